// What the owner takes from outside, piece by piece: the input policy, texts made safe for
// clients, the folders a request may name, the bounded event queues, and every parser of
// outside text given input far beyond its bounds (a recursive or quadratic one would crash or
// meet the watchdog).
#include "AllowedFolders.h"
#include "ApiAccess.h"
#include "ApiRoute.h"
#include "EventHub.h"
#include "Fixture.h"
#include "InputPolicy.h"
#include "JsonInput.h"
#include "SafeText.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace inputPolicy;

TEST(InputPolicyTest, EachValueIsRefusedWithItsReasonOrAccepted)
{
    const std::string longUrl = "http://127.0.0.1/" + std::string(300000, 'a');
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"http://127.0.0.1/a.bin", ""},
        {"FTP://127.0.0.1:21/a", ""},
        {"http://127.0.0.1/" + std::string(8100, 'a'), ""},
        // Counted decoded: 3,000 escapes are 3,000 bytes.
        {"http://127.0.0.1/" + std::string(3000 * 3, '%').replace(0, 9000, 3000, 'x'), ""},
        {"http://127.0.0.1/" + std::string(8200, 'a'), "longer than 8 KiB"},
        {longUrl, "longer than 8 KiB"},
        {"http://127.0.0.1/a b", "contains a space"},
        {"http://127.0.0.1/a\nb", "control characters"},
        {"gopher://127.0.0.1/", "unsupported scheme \"gopher\""},
        {"http://127.0.0.1:99999/", "out of range"},
        {"http:///path", "missing host"},
        {"", "bad URL: empty"},
    };
    for (const auto& [url, wanted] : urls) {
        const std::string problem = urlProblem(url);
        EXPECT_TRUE(wanted.empty() ? problem.empty() : problem.find(wanted) != std::string::npos)
            << url.substr(0, 60) << ": " << problem;
        EXPECT_LT(problem.size(), 400u) << "a refusal quotes a little of the input, not all of it";
    }
    for (const auto& [id, accepted] :
         std::vector<std::pair<std::string, bool>>{{"1483cc72-0b4a-4b4e-9c1e-3f0f0c0d0e0f", true},
                                                   {"run_2.iso~a+b:c@d", true},
                                                   {std::string(200, 'i'), true},
                                                   {std::string(201, 'i'), false},
                                                   {std::string(2200, 'i'), false},
                                                   {"", false},
                                                   {"a/b", false},
                                                   {"a\\b", false},
                                                   {"..", false},
                                                   {".hidden", false},
                                                   {"a b", false},
                                                   {"a\nb", false},
                                                   {"r\xc3\xa9sum\xc3\xa9", false}})
        EXPECT_EQ(accepted, idProblem(id).empty()) << id.substr(0, 40);
    std::string digest = "AB" + std::string(38, 'c');
    EXPECT_EQ("", sha1Problem(digest));
    EXPECT_EQ("ab" + std::string(38, 'c'), digest);
    for (std::string bad : {std::string(39, 'a'), std::string(40, 'g'), std::string(100000, 'a')})
        EXPECT_NE("", sha1Problem(bad));
    EXPECT_NE("", fieldProblem("dir", std::string(5000, 'd')));
    EXPECT_NE("", fieldProblem("user", std::string("a\0b", 3)));
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"{\"a\":[[\"[[[[[[[[[[\"]]]}", ""}, // brackets in strings do not count
        {"[[[[[[[[1]]]]]]]]", ""},
        {"[[[[[[[[[1]]]]]]]]]", "nested deeper than 8 levels"},
        {"{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}", ""}, // one key in different objects
        // The parser leaks the value a repeated key replaces, however the key is spelled.
        {"{\"a\":[1],\"a\":1}", "a key twice in one object: \"a\""},
        {"{\"a\":[1],\"\\u0061\":1}", "a key twice"},
        {"{\"\xf0\x9f\x98\x80\":[1],\"\\ud83d\\ude00\":1}", "a key twice"},
        {"{\"k\":\"\xff\"}", "not UTF-8"},
        {"{\"k\":\"\xed\xa0\x80\"}", "not UTF-8"},
        {"{\"k\":\"r\xc3\xa9sum\xc3\xa9\"}", ""},
    };
    for (const auto& [text, wanted] : shapes) {
        const std::string problem = jsonShapeProblem(text.data(), text.size());
        EXPECT_TRUE(wanted.empty() ? problem.empty() : problem.find(wanted) != std::string::npos)
            << text << ": " << problem;
    }
}

TEST(SafeTextTest, ClientsSeeOneBoundedLineWithoutCredentials)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Error transferring http://alice:s3cret@host/x - denied", "Error transferring http://host/x - denied"},
        {"ftp://u@h/a and https://v:w@k:8/b?c=d@e", "ftp://h/a and https://k:8/b?c=d@e"},
        {"mail me: bob@example.org", "mail me: bob@example.org"},
        {"https://alice:p@ss@example.org/file", "https://example.org/file"}, // up to the last "@"
        {"://x@y and 9://x@y", "://x@y and 9://x@y"},                        // a scheme starts with a letter
        {"a+b.c-d://u@h", "a+b.c-d://h"},
        {"http://a b@h", "http://a b@h"},
    };
    for (const auto& [text, wanted] : rows)
        EXPECT_EQ(wanted, withoutUserInfo(text));
    EXPECT_EQ("550 No such file\\r\\nfailed: forged\\x1b[31m\\t",
              oneLine("550 No such file\r\nfailed: forged\x1b[31m\t"));
    // Cut at a character boundary: "é" is two bytes.
    EXPECT_EQ("ab…", clientText("ab\xc3\xa9", 3));
    EXPECT_EQ("http://h/\\n", clientText("http://u:p@h/\n"));
}

TEST(SafeTextTest, EveryParserOfOutsideTextReturnsOnInputFarBeyondItsBounds)
{
    const std::string many(4 << 20, 'a');
    std::string schemes;
    while (schemes.size() < (4u << 20))
        schemes += "a://";
    EXPECT_EQ(schemes, withoutUserInfo(schemes));
    EXPECT_EQ("a://", withoutUserInfo("a://" + many + "@@"));
    EXPECT_EQ(many.size(), oneLine(many).size());
    EXPECT_NE("", urlProblem("http://127.0.0.1/?" + std::string(10 << 20, '%')));
    EXPECT_NE("", idProblem(many));

    std::string nested(1 << 20, '[');
    std::string error;
    EXPECT_TRUE(jsonObjectFrom(nested.data(), nested.size(), &error).isEmpty());
    EXPECT_NE(std::string::npos, error.find("nested deeper than 8"));
    std::vector<DownloadRequest> requests;
    EXPECT_FALSE(decodeDownloads("{\"downloads\":" + nested + "}", requests, error));
    const std::string huge = "{\"downloads\":[{\"url\":\"" + std::string(900000, 'u') + "\"}]}";
    ASSERT_TRUE(decodeDownloads(huge, requests, error));
    EXPECT_EQ(900000u, requests.at(0).url.size()) << "decoded as given; the service refuses it by length";
    EXPECT_FALSE(decodeDownloads(std::string(2 << 20, ' '), requests, error));

    const ApiRoute route = routeOf("POST", "/v1/downloads/" + many + "/pause");
    EXPECT_EQ(ApiRoute::Kind::Control, route.kind);
    EXPECT_LE(route.path.size(), 203u) << "the request log gets a bounded line";
    EXPECT_EQ("", queryValue(std::string(4 << 20, '&'), "token"));
    EXPECT_EQ("t", queryValue(std::string(1 << 20, '=') + "&token=t", "token"));

    ApiAccess access(std::string(64, 't'), {"127.0.0.1:8"}, 8);
    EXPECT_FALSE(access.authorized("Bearer " + many, std::string(4 << 20, ';'), many, true));
    EXPECT_NE("", access.hostProblem(1, many, ""));

    std::string deep;
    while (deep.size() < 4000)
        deep += "/a";
    EXPECT_EQ(deep, AllowedFolders::resolve(deep).substr(AllowedFolders::resolve("/").size() - 1));
}

TEST(AllowedFoldersTest, DotsAndLinksAreResolvedBeforeAFolderIsJudged)
{
    Sandbox sandbox;
    const std::string root = AllowedFolders::resolve(sandbox.path());
    ASSERT_TRUE(writeFile(sandbox.file("allowed/kept"), "x"));
    ASSERT_TRUE(writeFile(sandbox.file("outside/kept"), "x"));
    ASSERT_EQ(0, ::symlink((root + "/outside").c_str(), sandbox.file("allowed/out").c_str()));
    ASSERT_EQ(0, ::symlink((root + "/outside/none").c_str(), sandbox.file("allowed/dangling").c_str()));
    ASSERT_EQ(0, ::symlink((root + "/allowed").c_str(), sandbox.file("inside").c_str()));
    const AllowedFolders allowed(root + "/allowed:" + root + "/also", sandbox.path());
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"allowed", "/allowed"},
        {"allowed/new/deeper", "/allowed/new/deeper"},
        {"allowed/new/../b", "/allowed/b"},
        {"inside/c", "/allowed/c"}, // a link into an allowed folder is that folder
        {"also/x", "/also/x"},      // allowed before it exists
        {"allowed/../outside", ""},
        {"allowed/new/../../outside", ""},
        {"allowed/out/x", ""},
        {"allowed/dangling/x", ""}, // would create folders wherever the link points
        {"allowed/kept/x", ""},     // a file is no folder
        {"allowedx", ""},
    };
    for (const auto& [dir, wanted] : rows) {
        std::string problem;
        const std::string admitted = allowed.admit(sandbox.file(dir), &problem);
        EXPECT_EQ(wanted.empty() ? "" : root + wanted, admitted) << dir;
        EXPECT_EQ(wanted.empty(), !problem.empty()) << dir;
    }
    std::string problem;
    AllowedFolders(std::string(), sandbox.path()).admit("/etc", &problem);
    EXPECT_NE(std::string::npos, problem.find("Service/AllowedDirectories")) << problem;
}

TEST(EventHubTest, ASubscriberFallingBehindIsDroppedWithALastEventAndTheRestGoOn)
{
    EventHub hub(EventHub::Limits{1000, 2500});
    const auto slow = hub.subscribe("");
    const auto fast = hub.subscribe("");
    const auto own = hub.subscribe("", false);
    const auto other = hub.subscribe("elsewhere");
    std::vector<ServiceEvent> taken;
    int fastSeen = 0, ownSeen = 0;
    for (int i = 0; i < 200; ++i) {
        hub.publish(ServiceEvent{"", "d", std::string(90, 'x')});
        fastSeen += fast->take(taken, 0) ? int(taken.size()) : 0;
        EXPECT_LE(hub.queuedBytes(), 2500u);
    }
    ownSeen += own->take(taken, 0) ? int(taken.size()) : 0;
    EXPECT_EQ(200, fastSeen);
    EXPECT_EQ(200, ownSeen) << "the owner's own subscriber is never dropped";
    ASSERT_TRUE(slow->take(taken, 0));
    ASSERT_EQ(1u, taken.size()) << "what it had waiting is replaced by one event";
    EXPECT_NE(std::string::npos, taken.back().json.find("\"type\":\"Dropped\""));
    EXPECT_FALSE(slow->take(taken, 0));
    EXPECT_FALSE(other->take(taken, 0) && !taken.empty());

    // Over the whole bound (two of 819 bytes each) the subscriber furthest behind goes, though
    // neither is over its own.
    EventHub small(EventHub::Limits{1000, 1500});
    const auto a = small.subscribe(""), b = small.subscribe(""), c = small.subscribe("");
    int bSeen = 0;
    for (int i = 0; i < 9; ++i) {
        small.publish(ServiceEvent{"", "d", std::string(90, 'x')});
        bSeen += b->take(taken, 0) ? int(taken.size()) : 0;
    }
    EXPECT_EQ(9, bSeen);
    ASSERT_TRUE(a->take(taken, 0));
    EXPECT_NE(std::string::npos, taken.back().json.find("\"type\":\"Dropped\""));
    ASSERT_TRUE(c->take(taken, 0));
    EXPECT_EQ(9u, taken.size());
}

} // namespace
