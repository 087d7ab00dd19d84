#include "DataDirectory.h"
#include "HostLogger.h"
#include "HostTest.h"
#include "NetworkProxyHelper.h"
#include "UUId.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

namespace {

class HostServicesTest : public testing::Test
{
protected:
    void TearDown() override
    {
        config.clear();
        for (const auto& [name, value] : environment)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // Sets or (with nullptr) removes a variable until the end of the test.
    void setEnv(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        environment.emplace(name, old ? std::make_optional<std::string>(old) : std::nullopt);
        value != nullptr ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }

    Configuration& config = Configuration::instance();
    std::map<std::string, std::optional<std::string>> environment;
    Sandbox sandbox;
};

// Overrides win over the file, unset hides a file key, readers never see half a value, and the
// proxy comes from the configuration or else the environment.
TEST_F(HostServicesTest, ConfigurationAndProxyLookup)
{
    // The values of keys, "-" for a missing one, each followed by "|".
    const auto read = [&](std::initializer_list<const char*> keys) {
        std::string out, value;
        for (const char* key : keys)
            out += (config.getValue(key, value, 0) == 0 ? value : "-") + "|";
        return out;
    };
    ASSERT_TRUE(writeFile(sandbox.file("haul.ini"), "[Downloader]\nMaxDownloads=7\nStatusInterval=250\n"
                                                    "[General]\nsecurity\\IgnoreSslErrors=true\n"
                                                    "[Identities]\nDomainID=a, b\nUserID=u\n"));
    ASSERT_TRUE(config.loadFile(sandbox.file("haul.ini")));
    config.set("Downloader/StatusInterval", "3");
    config.set("Proxy/Host", "");
    config.unset("Identities/UserID");
    EXPECT_EQ(read({"Downloader/MaxDownloads", "Downloader/StatusInterval", "General/security/IgnoreSslErrors",
                    "Identities/DomainID", "Identities/UserID", "Proxy/Host", "MaxDownloads"}),
              "7|3|true|a, b|-||-|");

    std::atomic<int> bad{0}, reading{8};
    inParallel(9, [&](int t) {
        for (int i = 0; t > 0 ? i < 20000 : reading > 0; ++i) {
            const std::string v = t > 0 ? read({"Downloader/MaxDownloads", "Downloader/StatusInterval"}) : "7|3|";
            if (t == 0)
                config.set("Downloader/StatusInterval", i % 2 == 0 ? "1000" : "2000000");
            bad += v != "7|3|" && v != "7|1000|" && v != "7|2000000|";
        }
        --reading;
    });
    EXPECT_EQ(bad.load(), 0);

    // Configuration first (an empty host is none), then <scheme>_proxy, then all_proxy, unless
    // no_proxy exempts the host.
    const auto proxy = [](const std::string& url) {
        const NetworkProxy p = NetworkProxyHelper::getProxy(url);
        // clang-format off
        return std::to_string(p.type) + " " + p.host + ":" + std::to_string(p.port) + " " + p.userName + ":" + p.password;
        // clang-format on
    };
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"})
        setEnv(name, nullptr);
    // "type host:port user:password"; type 1 SOCKS5, 2 none, 3 HTTP.
    const std::string none = "2 :0 :", http = "3 proxy.local:3128 user:p@ss";
    EXPECT_EQ(proxy("http://example.com/f"), none);
    setEnv("http_proxy", "http://user:p%40ss@proxy.local:3128");
    setEnv("HTTPS_PROXY", "secure.local:8443");
    setEnv("all_proxy", "socks5://sock.local:1085");
    setEnv("no_proxy", "localhost, .internal.example,example.org");
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"http://example.com/f", http}, {"https://example.com/f", "3 secure.local:8443 :"},
        {"ftp://example.com/f", "1 sock.local:1085 :"}, {"http://localhost:8080/x", none},
        {"http://a.b.internal.example/x", none}, {"http://internal.example/x", none},
        {"http://www.example.org/x", none}, {"http://notexample.org/x", http}};
    const char* const settings[][2] = {{"Proxy/Host", "configured.local"}, {"Proxy/Port", "1080"},
                                       {"Proxy/User", "u"}, {"Proxy/Password", "p w"}, {"Proxy/Type", "1"}};
    // clang-format on
    for (const auto& [url, expected] : rows)
        EXPECT_EQ(proxy(url), expected) << url;
    setEnv("NO_PROXY", "*");
    setEnv("no_proxy", nullptr);
    EXPECT_EQ(proxy("http://example.com/x"), none);
    for (const auto& setting : settings)
        config.set(setting[0], setting[1]);
    EXPECT_EQ(proxy("http://example.com/f"), "1 configured.local:1080 u:p w");
    config.set("Proxy/Port", "-1"); // falls back to the default instead of wrapping to 65535
    EXPECT_EQ(proxy("http://example.com/f"), "1 configured.local:1080 u:p w");
}

// Captured lines are exactly what was logged; file lines are whole and each starts with a
// timestamp, even with many threads logging at once.
TEST_F(HostServicesTest, LoggerLinesAreExactWholeAndTimestamped)
{
    HostLogger& logger = HostLogger::instance();
    const std::string path = sandbox.file("haul.log");
    ASSERT_TRUE(logger.setLogFile(path));
    logger.clearCapture();
    logger.startCapture();
    const auto text = [](int t) { return "  thread " + std::to_string(t) + std::string(200, 'x'); };
    inParallel(8, [&](int t) {
        for (int i = 0; i < 100; ++i)
            logger.error(text(t));
    });
    logger.error("");
    logger.stopCapture();
    logger.error("not captured");
    logger.setLogFile("");
    std::multiset<std::string> expected{""};
    for (int i = 0; i < 800; ++i)
        expected.insert(text(i / 100));
    const std::vector<std::string> captured = logger.captured();
    EXPECT_EQ(std::multiset<std::string>(captured.begin(), captured.end()), expected);

    std::istringstream in(readFile(path).toStdString());
    std::multiset<std::string> lines;
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (.*))");
    std::smatch parts;
    for (std::string line; std::getline(in, line);)
        lines.insert(std::regex_match(line, parts, stamped) ? parts[1].str() : "unstamped: " + line);
    expected.insert("not captured");
    EXPECT_EQ(lines, expected);
}

TEST_F(HostServicesTest, DataDirectoryDefaultsAndSetUp)
{
    setEnv("HOME", "/home/tester");
    setEnv("XDG_DATA_HOME", "/xdg/data");
    const std::string xdg = defaultDataPath();
    setEnv("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(xdg + " " + defaultDataPath(), "/xdg/data/haulwright/ /home/tester/.local/share/haulwright/");
    // Session identifiers travel in topics and file names: no braces, never repeated.
    const std::string id = UUId::generate().getValue();
    EXPECT_TRUE(id.size() == 36 && id != UUId::generate().getValue()) << id;

    const auto certs = [](const std::string& root) {
        const QDir dir(QString::fromStdString(root + "cert"));
        return dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).join(',').toStdString();
    };
    const std::string bundle = sandbox.file("bundle.crt"), root = sandbox.file("data/"), own = sandbox.file("own/");
    ASSERT_TRUE(writeFile(bundle, "-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(writeFile(own + "cert/mine.crt", "x"));
    for (int run = 0; run < 2; ++run) {
        prepareDataDirectory(root, bundle);
        prepareDataDirectory(own, bundle);
        prepareDataDirectory(sandbox.file("bare/"), sandbox.file("absent.crt"));
    }
    EXPECT_EQ(QFileInfo(QString::fromStdString(root + "cert/system-ca.crt")).symLinkTarget().toStdString(), bundle);
    // The bundle is linked only into an empty cert folder, and only when it exists.
    EXPECT_EQ(certs(root) + "|" + certs(own) + "|" + certs(sandbox.file("bare/")), "system-ca.crt|mine.crt|");
    ASSERT_TRUE(writeFile(sandbox.file("file"), "x"));
    EXPECT_THROW(prepareDataDirectory(sandbox.file("file/")), std::runtime_error);
}

} // namespace
