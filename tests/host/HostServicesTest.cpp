#include "Configuration.h"
#include "DataDirectory.h"
#include "HostLogger.h"
#include "NetworkProxyHelper.h"
#include "Sandbox.h"
#include "UUId.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace {

std::string read(ConfigurationManager* config, const std::string& key, int* result = nullptr)
{
    std::string value = "<unset>";
    const int r = config->getValue(key, value, 0);
    if (result != nullptr)
        *result = r;
    return r == 0 ? value : "<missing>";
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sets variables for one test and puts the previous values back afterwards.
class Environment
{
public:
    ~Environment()
    {
        for (const auto& saved : previous) {
            if (saved.second.first)
                ::setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
            else
                ::unsetenv(saved.first.c_str());
        }
    }
    void set(const std::string& name, const char* value)
    {
        if (previous.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            previous[name] = {old != nullptr, old != nullptr ? old : ""};
        }
        if (value != nullptr)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::pair<bool, std::string>> previous;
};

class ConfigurationTest : public testing::Test
{
protected:
    void TearDown() override { Configuration::instance().clear(); }

    std::string writeIni(const std::string& text)
    {
        const std::string path = sandbox.file("haul.ini");
        std::ofstream(path) << text;
        return path;
    }

    Sandbox sandbox;
    Configuration& config = Configuration::instance();
};

TEST_F(ConfigurationTest, ReadsIniSectionsAndNestedKeys)
{
    ASSERT_TRUE(config.loadFile(writeIni("[Downloader]\nMaxDownloads=7\nStatusInterval=250\n"
                                         "[General]\nsecurity\\IgnoreSslErrors=true\n"
                                         "[Directories]\nDataPath=/data/haul/\n"
                                         "[Identities]\nDomainID=\"a, b\"\n")));
    ConfigurationManager* manager = ConfigurationManager::getDefaultInstance();
    EXPECT_EQ(manager, &config);
    EXPECT_EQ(read(manager, "Downloader/MaxDownloads"), "7");
    EXPECT_EQ(read(manager, "Downloader/StatusInterval"), "250");
    EXPECT_EQ(read(manager, "General/security/IgnoreSslErrors"), "true");
    EXPECT_EQ(read(manager, "Directories/DataPath"), "/data/haul/");
    EXPECT_EQ(read(manager, "Identities/DomainID"), "a, b");
    int result = 0;
    EXPECT_EQ(read(manager, "Downloader/RequestTimeout", &result), "<missing>");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(read(manager, "MaxDownloads"), "<missing>");
}

TEST_F(ConfigurationTest, OverridesHideAndReplaceFileValues)
{
    ASSERT_TRUE(config.loadFile(writeIni("[Downloader]\nMaxDownloads=7\n")));
    config.set("Downloader/MaxDownloads", "3");
    config.set("General/security/IgnoreSslErrors", "1");
    EXPECT_EQ(read(&config, "Downloader/MaxDownloads"), "3");
    EXPECT_EQ(read(&config, "General/security/IgnoreSslErrors"), "1");
    config.unset("Downloader/MaxDownloads");
    EXPECT_EQ(read(&config, "Downloader/MaxDownloads"), "<missing>");
    config.set("Downloader/MaxDownloads", "");
    EXPECT_EQ(read(&config, "Downloader/MaxDownloads"), ""); // present, empty
    config.clear();
    EXPECT_EQ(read(&config, "Downloader/MaxDownloads"), "<missing>");
    EXPECT_EQ(read(&config, "General/security/IgnoreSslErrors"), "<missing>");

    EXPECT_FALSE(config.loadFile(sandbox.file("absent.ini")));
}

TEST_F(ConfigurationTest, ConcurrentReadersSeeWholeValues)
{
    config.set("Downloader/MaxDownloads", "50");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            config.set("Downloader/StatusInterval", i % 2 == 0 ? "1000" : "2000000");
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::string v = read(&config, "Downloader/StatusInterval");
                if (v != "1000" && v != "2000000" && v != "<missing>")
                    ++bad;
                if (read(&config, "Downloader/MaxDownloads") != "50")
                    ++bad;
            }
        });
    }
    for (auto& r : readers)
        r.join();
    stop = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
}

class ProxyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy"}) {
            env.set(name, nullptr);
            env.set(QString::fromLatin1(name).toUpper().toStdString(), nullptr);
        }
    }
    void TearDown() override { Configuration::instance().clear(); }

    Environment env;
};

TEST_F(ProxyTest, NoProxyAnywhereMeansTypeTwo)
{
    const NetworkProxy proxy = NetworkProxyHelper::getProxy("http://example.com/file");
    EXPECT_EQ(proxy.type, 2);
    EXPECT_EQ(proxy.host, "");
    EXPECT_EQ(proxy.port, 0);
}

TEST_F(ProxyTest, SchemeVariableThenAllProxy)
{
    env.set("http_proxy", "http://user:p%40ss@proxy.local:3128");
    env.set("HTTPS_PROXY", "secure.local:8443");
    env.set("all_proxy", "socks5://sock.local:1085");

    NetworkProxy p = NetworkProxyHelper::getProxy("http://example.com/file");
    EXPECT_EQ(p.type, 3);
    EXPECT_EQ(p.host, "proxy.local");
    EXPECT_EQ(p.port, 3128);
    EXPECT_EQ(p.userName, "user");
    EXPECT_EQ(p.password, "p@ss");

    p = NetworkProxyHelper::getProxy("https://example.com/file");
    EXPECT_EQ(p.type, 3);
    EXPECT_EQ(p.host, "secure.local");
    EXPECT_EQ(p.port, 8443);
    EXPECT_EQ(p.userName, "");

    p = NetworkProxyHelper::getProxy("ftp://example.com/file");
    EXPECT_EQ(p.type, 1);
    EXPECT_EQ(p.host, "sock.local");
    EXPECT_EQ(p.port, 1085);
}

TEST_F(ProxyTest, NoProxyListExemptsHostSuffixes)
{
    env.set("http_proxy", "http://proxy.local:3128");
    env.set("no_proxy", "localhost, .internal.example,example.org");
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://localhost:8080/x").type, 2);
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://a.b.internal.example/x").type, 2);
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://internal.example/x").type, 2);
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://www.example.org/x").type, 2);
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://notexample.org/x").type, 3);
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://example.com/x").type, 3);
    env.set("no_proxy", nullptr);
    env.set("NO_PROXY", "*");
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://example.com/x").type, 2);
}

TEST_F(ProxyTest, ConfigurationComesBeforeTheEnvironment)
{
    env.set("http_proxy", "http://proxy.local:3128");
    Configuration& config = Configuration::instance();
    config.set("Proxy/Host", "configured.local");
    config.set("Proxy/Port", "1080");
    config.set("Proxy/User", "u");
    config.set("Proxy/Password", "p w");
    config.set("Proxy/Type", "1");
    const NetworkProxy p = NetworkProxyHelper::getProxy("http://example.com/file");
    EXPECT_EQ(p.host, "configured.local");
    EXPECT_EQ(p.port, 1080);
    EXPECT_EQ(p.userName, "u");
    EXPECT_EQ(p.password, "p w");
    EXPECT_EQ(p.type, 1);
    config.unset("Proxy/Host");
    EXPECT_EQ(NetworkProxyHelper::getProxy("http://example.com/file").host, "proxy.local");
}

class LoggerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        logger.setQuiet(true);
        logger.clearCapture();
        logger.startCapture();
    }
    void TearDown() override
    {
        logger.stopCapture();
        logger.clearCapture();
        logger.setLogFile("");
        logger.setQuiet(false);
    }

    HostLogger& logger = HostLogger::instance();
    Sandbox sandbox;
};

TEST_F(LoggerTest, CapturesLinesExactly)
{
    Logger* log = Logger::getDefaultInstance();
    EXPECT_EQ(log, &logger);
    log->error("Haulwright[120] -> HAULWRIGHT: failed");
    log->error("  leading blanks kept");
    log->error("");
    EXPECT_EQ(logger.captured(),
              (std::vector<std::string>{"Haulwright[120] -> HAULWRIGHT: failed", "  leading blanks kept", ""}));
    logger.stopCapture();
    log->error("not captured");
    EXPECT_EQ(logger.captured().size(), 3u);
}

TEST_F(LoggerTest, FileLinesCarryATimestampAndStayWhole)
{
    const std::string path = sandbox.file("haul.log");
    ASSERT_TRUE(logger.setLogFile(path));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                logger.error("  thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, 'x'));
        });
    }
    for (auto& th : threads)
        th.join();
    logger.setLogFile("");

    std::istringstream in(slurp(path));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        const std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(line.substr(0, blank)), Qt::ISODateWithMs).isValid())
            << line;
        seen.insert(line.substr(blank + 1));
    }
    EXPECT_EQ(seen.size(), 800u);
    EXPECT_EQ(seen.count("  thread 3 line 42" + std::string(200, 'x')), 1u);
    EXPECT_FALSE(logger.setLogFile(sandbox.file("no/such/folder/log")));
}

TEST(UUIdTest, GeneratesDistinctBraceFreeUuids)
{
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = UUId::generate().getValue();
        ASSERT_EQ(id.size(), 36u) << id;
        ASSERT_EQ(id.find_first_of("{}"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(DataDirectoryTest, DefaultPathFollowsXdgThenHome)
{
    Environment env;
    env.set("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(defaultDataPath(), "/xdg/data/haulwright/");
    env.set("XDG_DATA_HOME", "relative/ignored");
    env.set("HOME", "/home/tester");
    EXPECT_EQ(defaultDataPath(), "/home/tester/.local/share/haulwright/");
    env.set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(defaultDataPath(), "/home/tester/.local/share/haulwright/");
}

TEST(DataDirectoryTest, PrepareCreatesFoldersAndLinksTheCaBundleOnce)
{
    Sandbox sandbox;
    const std::string bundle = sandbox.file("bundle.crt");
    std::ofstream(bundle) << "-----BEGIN CERTIFICATE-----\n";
    const std::string root = sandbox.file("data/");
    prepareDataDirectory(root, bundle);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(root + "download")).isDir());
    const QFileInfo link(QString::fromStdString(root + "cert/system-ca.crt"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget().toStdString(), bundle);

    // A folder that already holds a certificate is left alone.
    const std::string other = sandbox.file("other/");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(other + "cert")));
    std::ofstream(other + "cert/mine.crt") << "x";
    prepareDataDirectory(other, bundle);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(other + "cert/system-ca.crt")));

    // No bundle: folders only. Running twice is harmless.
    const std::string bare = sandbox.file("bare/");
    prepareDataDirectory(bare, sandbox.file("absent.crt"));
    prepareDataDirectory(bare, sandbox.file("absent.crt"));
    EXPECT_TRUE(QFileInfo(QString::fromStdString(bare + "cert")).isDir());
    EXPECT_TRUE(QDir(QString::fromStdString(bare + "cert")).isEmpty());

    std::ofstream(sandbox.file("file")) << "x";
    EXPECT_THROW(prepareDataDirectory(sandbox.file("file/")), std::runtime_error);
}

} // namespace
