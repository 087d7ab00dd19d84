#include "Configuration.h"
#include "DataDirectory.h"
#include "Fixture.h"
#include "HostLogger.h"
#include "NetworkProxyHelper.h"
#include "UUId.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

std::string read(const std::string& key)
{
    std::string value;
    return Configuration::instance().getValue(key, value, 0) == 0 ? value : "<missing>";
}

// Sets variables for one scope and puts the previous values back afterwards.
class Environment
{
public:
    ~Environment()
    {
        for (auto it = previous.rbegin(); it != previous.rend(); ++it)
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }
    void set(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        previous.emplace_back(name, old ? std::make_optional<std::string>(old) : std::nullopt);
        value != nullptr ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> previous;
};

class HostServicesTest : public testing::Test
{
protected:
    void TearDown() override { Configuration::instance().clear(); }

    Configuration& config = Configuration::instance();
    Sandbox sandbox;
};

TEST_F(HostServicesTest, ConfigurationReadsIniAndOverridesHideOrReplaceIt)
{
    ASSERT_TRUE(writeFile(sandbox.file("haul.ini"), "[Downloader]\nMaxDownloads=7\nStatusInterval=250\n"
                                                    "[General]\nsecurity\\IgnoreSslErrors=true\n"
                                                    "[Identities]\nDomainID=\"a, b\"\nUserID=u\n"));
    ASSERT_TRUE(config.loadFile(sandbox.file("haul.ini")));
    EXPECT_FALSE(config.loadFile(sandbox.file("absent.ini")));
    EXPECT_EQ(ConfigurationManager::getDefaultInstance(), &config);
    config.set("Downloader/StatusInterval", "3");
    config.set("Proxy/Host", "");
    config.unset("Identities/UserID");
    const std::vector<std::pair<std::string, std::string>> rows = {{"Downloader/MaxDownloads", "7"},
                                                                   {"Downloader/StatusInterval", "3"},
                                                                   {"General/security/IgnoreSslErrors", "true"},
                                                                   {"Identities/DomainID", "a, b"},
                                                                   {"Identities/UserID", "<missing>"},
                                                                   {"Proxy/Host", ""},
                                                                   {"Downloader/RequestTimeout", "<missing>"},
                                                                   {"MaxDownloads", "<missing>"}};
    for (const auto& row : rows)
        EXPECT_EQ(read(row.first), row.second) << row.first;
    config.set("Identities/UserID", "x");
    EXPECT_EQ(read("Identities/UserID"), "x");
    config.clear();
    EXPECT_EQ(read("Downloader/MaxDownloads") + read("Downloader/StatusInterval"), "<missing><missing>");
}

TEST_F(HostServicesTest, ConfigurationReadersSeeWholeValuesWhileAWriterChangesThem)
{
    config.set("Downloader/MaxDownloads", "50");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            config.set("Downloader/StatusInterval", i % 2 == 0 ? "1000" : "2000000");
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::string v = read("Downloader/StatusInterval");
                bad += (v != "1000" && v != "2000000" && v != "<missing>") + (read("Downloader/MaxDownloads") != "50");
            }
        });
    for (auto& r : readers)
        r.join();
    stop = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
}

// Configuration first, then <scheme>_proxy, then all_proxy, unless no_proxy exempts the host.
TEST_F(HostServicesTest, ProxyLookupOrderAndNoProxy)
{
    using Settings = std::vector<std::pair<std::string, std::string>>;
    const Settings schemes = {{"http_proxy", "http://user:p%40ss@proxy.local:3128"},
                              {"HTTPS_PROXY", "secure.local:8443"},
                              {"all_proxy", "socks5://sock.local:1085"}};
    const Settings exempt = {{"http_proxy", "http://proxy.local:3128"},
                             {"no_proxy", "localhost, .internal.example,example.org"}};
    const Settings configured = {{"Proxy/Host", "configured.local"},
                                 {"Proxy/Port", "1080"},
                                 {"Proxy/User", "u"},
                                 {"Proxy/Password", "p w"},
                                 {"Proxy/Type", "1"}};
    // Expected: "type host:port user:password"; type 1 SOCKS5, 2 none, 3 HTTP.
    const std::vector<std::tuple<Settings, Settings, std::string, std::string>> rows = {
        {{}, {}, "http://example.com/f", "2 :0 :"},
        {schemes, {}, "http://example.com/f", "3 proxy.local:3128 user:p@ss"},
        {schemes, {}, "https://example.com/f", "3 secure.local:8443 :"},
        {schemes, {}, "ftp://example.com/f", "1 sock.local:1085 :"},
        {exempt, {}, "http://localhost:8080/x", "2 :0 :"},
        {exempt, {}, "http://a.b.internal.example/x", "2 :0 :"},
        {exempt, {}, "http://internal.example/x", "2 :0 :"},
        {exempt, {}, "http://www.example.org/x", "2 :0 :"},
        {exempt, {}, "http://notexample.org/x", "3 proxy.local:3128 :"},
        {exempt, {}, "http://example.com/x", "3 proxy.local:3128 :"},
        {{{"http_proxy", "http://proxy.local:3128"}, {"NO_PROXY", "*"}}, {}, "http://example.com/x", "2 :0 :"},
        {schemes, configured, "http://example.com/f", "1 configured.local:1080 u:p w"}};
    for (const auto& [environment, configuration, url, expected] : rows) {
        Environment env;
        for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy"}) {
            env.set(name, nullptr);
            env.set(QString::fromLatin1(name).toUpper().toStdString(), nullptr);
        }
        for (const auto& variable : environment)
            env.set(variable.first, variable.second.c_str());
        config.clear();
        for (const auto& setting : configuration)
            config.set(setting.first, setting.second);
        const NetworkProxy p = NetworkProxyHelper::getProxy(url);
        EXPECT_EQ(std::to_string(p.type) + " " + p.host + ":" + std::to_string(p.port) + " " + p.userName + ":" +
                      p.password,
                  expected)
            << url << " with " << environment.size() << " variables, " << configuration.size() << " settings";
    }
}

// Captured lines are exactly what was logged; file lines are whole and each starts with a
// timestamp, even with many threads logging at once.
TEST_F(HostServicesTest, LoggerLinesAreExactWholeAndTimestamped)
{
    HostLogger& logger = HostLogger::instance();
    EXPECT_EQ(Logger::getDefaultInstance(), &logger);
    logger.setQuiet(true);
    logger.clearCapture();
    logger.startCapture();
    const std::string path = sandbox.file("haul.log");
    ASSERT_TRUE(logger.setLogFile(path));
    EXPECT_FALSE(logger.setLogFile(sandbox.file("no/such/folder/log")));
    auto text = [](int t, int i) {
        return "  thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, 'x');
    };
    std::multiset<std::string> expected{""};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 100; ++i)
            expected.insert(text(t, i));
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                logger.error(text(t, i));
        });
    }
    for (auto& th : threads)
        th.join();
    logger.error("");
    logger.stopCapture();
    logger.error("not captured");
    logger.setLogFile("");
    logger.setQuiet(false);
    const std::vector<std::string> captured = logger.captured();
    logger.clearCapture();
    EXPECT_EQ(std::multiset<std::string>(captured.begin(), captured.end()), expected);

    std::istringstream in(readFile(path).toStdString());
    std::multiset<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(line.substr(0, blank)), Qt::ISODateWithMs).isValid())
            << line;
        lines.insert(line.substr(blank + 1));
    }
    expected.insert("not captured");
    EXPECT_EQ(lines, expected);
}

TEST_F(HostServicesTest, UuidsAreDistinctAndBraceFree)
{
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = UUId::generate().getValue();
        EXPECT_TRUE(id.size() == 36 && id.find_first_of("{}") == std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(HostServicesTest, DataDirectoryDefaultsAndSetUp)
{
    {
        Environment env;
        env.set("HOME", "/home/tester");
        for (const char* xdg : {"/xdg/data", "relative/ignored", static_cast<const char*>(nullptr)}) {
            env.set("XDG_DATA_HOME", xdg);
            EXPECT_EQ(defaultDataPath(), xdg != nullptr && xdg[0] == '/' ? "/xdg/data/haulwright/"
                                                                         : "/home/tester/.local/share/haulwright/");
        }
    }
    const std::string bundle = sandbox.file("bundle.crt");
    ASSERT_TRUE(writeFile(bundle, "-----BEGIN CERTIFICATE-----\n"));
    const std::string root = sandbox.file("data/");
    prepareDataDirectory(root, bundle);
    EXPECT_TRUE(QFileInfo(QString::fromStdString(root + "download")).isDir());
    const QFileInfo link(QString::fromStdString(root + "cert/system-ca.crt"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget().toStdString(), bundle);

    // A user's own certificate means the bundle is not linked.
    const std::string other = sandbox.file("other/");
    ASSERT_TRUE(writeFile(other + "cert/mine.crt", "x"));
    prepareDataDirectory(other, bundle);
    EXPECT_FALSE(fileExists(other + "cert/system-ca.crt"));

    // No bundle: folders only; running twice is harmless.
    const std::string bare = sandbox.file("bare/");
    prepareDataDirectory(bare, sandbox.file("absent.crt"));
    prepareDataDirectory(bare, sandbox.file("absent.crt"));
    EXPECT_TRUE(QFileInfo(QString::fromStdString(bare + "cert")).isDir());
    EXPECT_TRUE(QDir(QString::fromStdString(bare + "cert")).isEmpty());

    ASSERT_TRUE(writeFile(sandbox.file("file"), "x"));
    EXPECT_THROW(prepareDataDirectory(sandbox.file("file/")), std::runtime_error);
}

} // namespace
