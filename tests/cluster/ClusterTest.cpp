// Many hosts, one queue: `haul serve --cluster` processes with their own data directories on a
// real nats-server, downloads from a throttled loopback server, clients that own nothing.
#include "OwnerProcess.h"
#include "ScriptServer.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// nats-server with JetStream on a free loopback port, its storage in the sandbox.
class NatsServer
{
public:
    explicit NatsServer(std::string store) : port(freePort()), store(std::move(store)) {}
    ~NatsServer() { stop(); }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }
    quint16 port;
    bool start(const QStringList& extra = {})
    {
        process.start("nats-server",
                      QStringList{"-js", "-a", "127.0.0.1", "-p", QString::number(port), "-sd", store.c_str()} + extra);
        return waitUntil([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(200);
        });
    }
    void stop()
    {
        process.terminate();
        process.waitForFinished();
    }
    void kill()
    {
        process.kill();
        process.waitForFinished();
    }
    // Stopped, its storage gone, started again: a new server with nothing of the old one.
    bool restartEmpty()
    {
        stop();
        QDir(store.c_str()).removeRecursively();
        return start();
    }

private:
    std::string store;
    QProcess process;
};

// What anyone who may publish on the server can send: one message in NATS's own words, without
// the client library, as user when given; what the server answered up to the PONG of the PING
// after it (so a message was taken, or refused, once "PONG" is there).
QByteArray publishByHand(quint16 port, const QByteArray& subject, const QByteArray& payload,
                         const QByteArray& user = {}, const QByteArray& password = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    const QByteArray login = user.isEmpty() ? "" : ",\"user\":\"" + user + "\",\"pass\":\"" + password + "\"";
    socket.write("CONNECT {\"verbose\":false" + login + "}\r\nPUB " + subject + " " +
                 QByteArray::number(payload.size()) + "\r\n" + payload + "\r\nPING\r\n");
    QByteArray seen;
    while (!seen.contains("PONG") && socket.waitForReadyRead(5000))
        seen += socket.readAll();
    return seen;
}

// The request queue's stream as the server describes it, asked in NATS's own words; empty when
// it does not answer.
QByteArray streamInfo(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("CONNECT {\"verbose\":false}\r\nSUB probe.answer 1\r\nPUB $JS.API.STREAM.INFO.HAUL_REQUESTS "
                 "probe.answer 0\r\n\r\n");
    QByteArray seen;
    while (!seen.contains("\"messages\":") && socket.waitForReadyRead(3000))
        seen += socket.readAll();
    return seen;
}

// How many requests the server's queue holds (taken ones included until they end); -1 when it
// does not answer.
int queuedRequests(quint16 port)
{
    const QByteArray seen = streamInfo(port);
    const int at = seen.indexOf("\"messages\":");
    return at < 0 ? -1 : seen.mid(at + 11, 12).split(',').value(0).toInt();
}

class ClusterTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(files.start()); }

    // A host on its own data directory, once it says it joined (or, when told, that it cannot).
    OwnerProcess& host(const std::string& name, int places, const std::string& awaited = "joined the cluster",
                       const QStringList& extra = {})
    {
        hosts[name].reset(new OwnerProcess(sandbox.file(name + "/")));
        OwnerProcess& owner = *hosts[name];
        EXPECT_TRUE(owner.serve(QStringList{"--cluster", clusterUrl(), "--set", "Cluster/AckWaitSeconds=3", "--set",
                                            ("Downloader/MaxDownloads=" + std::to_string(places)).c_str()} +
                                extra));
        EXPECT_TRUE(waitUntil([&] { return owner.errorSoFar().contains(awaited.c_str()); }, 20000))
            << owner.errorSoFar().data();
        return owner;
    }
    Outcome client(const QStringList& args)
    {
        return HaulProcess(sandbox.file("client/")).run(QStringList{"--cluster", clusterUrl()} + args);
    }
    // count downloads named f0..f(count-1) of size bytes at rate bytes a second, queued by a client.
    void submit(int count, int size, int rate)
    {
        QByteArray list;
        for (int i = 0; i < count; ++i)
            list += files.url(QString("/f%1?size=%2&seed=%1&rate=%3").arg(i).arg(size).arg(rate)).c_str() +
                    QByteArray("\n");
        ASSERT_TRUE(writeFile(sandbox.file("urls"), list));
        EXPECT_TRUE(client({"get", "--detach", "-i", sandbox.file("urls").c_str()}).shows(0, "started: f0"));
    }
    // Where each finished file is, by name; a name saved twice appears twice.
    std::multimap<std::string, std::string> saved() const
    {
        std::multimap<std::string, std::string> where;
        for (const auto& item : hosts) {
            const QString folder = (sandbox.file(item.first + "/") + "download/").c_str();
            for (const QString& name : QDir(folder).entryList({"f*"}, QDir::Files))
                if (!name.endsWith(".part"))
                    where.emplace(name.toStdString(), item.first);
        }
        return where;
    }
    // Every one of count files saved exactly once with its content.
    void expectAllOnce(int count, int size)
    {
        if (!waitUntil([&] { return saved().size() >= std::size_t(count); }, 60000)) {
            ADD_FAILURE() << saved().size() << " of " << count << " saved";
            for (const auto& item : hosts)
                std::cerr << "--- host " << item.first << ":\n" << item.second->errorSoFar().data();
        }
        const auto where = saved();
        for (int i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i);
            ASSERT_EQ(where.count(name), 1u) << name;
            const std::string path = sandbox.file(where.find(name)->second + "/") + "download/" + name;
            EXPECT_EQ(sha1Hex(readFile(path)), bodySha1(size, quint32(i))) << name;
        }
        EXPECT_EQ(where.size(), std::size_t(count));
    }
    // The ids a host runs with bytes already received.
    static QStringList receiving(OwnerProcess& owner)
    {
        QStringList ids;
        for (const QJsonValue& value : owner.client.get("/v1/downloads").body.value("downloads").toArray())
            if (value.toObject().value("state") == "running" && value.toObject().value("bytes").toDouble() > 0)
                ids << QUrl(value.toObject().value("url").toString()).path().mid(1);
        return ids;
    }

    QString clusterUrl() const { return serverList.isEmpty() ? nats.url().c_str() : serverList; }

    Sandbox sandbox;
    ScriptServer files;
    NatsServer nats{sandbox.file("nats/")};
    QString serverList; // what --cluster names, when not the one server
    std::map<std::string, std::unique_ptr<OwnerProcess>> hosts;
};

// Three hosts share sixty downloads: each is saved once with its content, and each host did some.
TEST_F(ClusterTest, ThreeHostsShareTheQueue)
{
    ASSERT_TRUE(nats.start());
    for (const char* name : {"a", "b", "c"})
        host(name, 4);
    submit(60, 65536, 65536);
    // A host takes no more than it has places for: nothing waits in its own queue.
    int queued = 0;
    waitUntil(
        [&] {
            for (const auto& item : hosts)
                for (const QJsonValue& value :
                     item.second->client.get("/v1/downloads").body.value("downloads").toArray())
                    queued += value.toObject().value("state") == "queued";
            return saved().size() >= 60;
        },
        40000);
    EXPECT_EQ(queued, 0);
    expectAllOnce(60, 65536);
    std::map<std::string, int> share;
    for (const auto& item : saved())
        ++share[item.second];
    EXPECT_EQ(share.size(), 3u);
}

// A host killed mid-transfer: what it was fetching finishes on the others, nothing twice.
TEST_F(ClusterTest, KilledHostsDownloadsFinishElsewhere)
{
    ASSERT_TRUE(nats.start());
    for (const char* name : {"a", "b", "c"})
        host(name, 3);
    // Four seconds each: the kill lands well before any of the host's transfers ends.
    submit(12, 131072, 32768);
    QStringList lost;
    ASSERT_TRUE(waitUntil([&] { return !(lost = receiving(*hosts["b"])).isEmpty(); }, 20000));
    hosts["b"]->stop(SIGKILL);
    expectAllOnce(12, 131072);
    if (HasFatalFailure())
        return;
    for (const QString& name : lost)
        EXPECT_NE(saved().find(name.toStdString())->second, "b") << name.toStdString();
}

// Pause, resume and abort reach the host from a client that owns nothing; a download nobody
// holds gets an answer that says so.
TEST_F(ClusterTest, ControlFromAnotherProcess)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& owner = host(
        "a", 4, "joined the cluster",
        {"--set", "Cluster/MaxDeliveries=2", "--set", "Cluster/RetryDelaySeconds=1", "--set", "Cluster/HostName=a"});
    // f0 in two pieces: the request carries its connections to the host.
    for (const char* id : {"f0", "f1"})
        EXPECT_TRUE(client({"get", "--detach", "--id", id, "-x", id[1] == '0' ? "2" : "1",
                            files.url(QString("/%1?size=4000000&seed=%2&rate=65536").arg(id).arg(id[1] - '0')).c_str()})
                        .shows(0, "started: "));
    ASSERT_TRUE(waitUntil([&] { return receiving(owner).size() == 2; }, 20000));
    ASSERT_TRUE(waitUntil([&] {
        const QList<Request> seen = files.requests();
        return std::any_of(seen.begin(), seen.end(),
                           [](const Request& r) { return r.header("Range") == "bytes=2000000-3999999"; });
    }));
    EXPECT_TRUE(client({"pause", "f0"}).shows(0, " bytes kept on a)"));
    EXPECT_TRUE(client({"abort", "f1"}).shows(0, "aborted: f1"));
    EXPECT_TRUE(client({"pause", "f1"}).shows(1, "no host holds it: it has aborted"));
    EXPECT_TRUE(client({"abort", "nothing"}).shows(1, "no host holds it (unknown"));
    const Outcome listed = client({"list"});
    EXPECT_TRUE(
        listed.shows(0, "f0  " + files.url("/f0?size=4000000&seed=0&rate=65536") + "\n  to (data directory) on a, "));
    EXPECT_TRUE(listed.shows(0, " bytes) of 3.8 MiB, paused\n") && !listed.out.contains("f1"));
    files.script("/f0", "size=4000000&seed=0");
    EXPECT_TRUE(client({"resume", "f0"}).shows(0, "saved: " + sandbox.file("a/") + "download/f0 [id f0 on a]"));
    EXPECT_EQ(sha1Hex(readFile(sandbox.file("a/download/f0"))), bodySha1(4000000, 0));
    EXPECT_TRUE(QDir(sandbox.file("a/download").c_str()).entryList({"f1*"}).isEmpty());
    EXPECT_TRUE(client({"get", "--id", "f0", files.url("/f0").c_str()}).shows(1, "the id f0 is taken (finished"));
    // A server error is tried again, up to the deliveries allowed; then it has failed for good.
    files.clearRequests();
    const Outcome failed = client({"get", files.url("/busy?status=503").c_str()});
    EXPECT_TRUE(failed.shows(1, "busy  retrying in 1s (1/1): HTTP 503, failed on a\n"));
    EXPECT_TRUE(failed.shows(1, "failed: busy: HTTP 503 Service Unavailable (code 260) [WasFailed, id "));
    EXPECT_TRUE(failed.out.endsWith(" on a]\n")) << failed.out.data();
    EXPECT_EQ(files.requests().size(), 2);
}

// The one front end on the cluster's back end: --json lines in the order the host sent them
// though they come on two subjects, refusals and list entries as objects, a download paused by
// another command ends its follower's line, and a Ctrl-C leaves a download running where it is.
TEST_F(ClusterTest, SameLinesAndStatusesAsOneDataDirectory)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& owner = host("a", 4, "joined the cluster", {"--set", "Cluster/HostName=a"});
    const std::string small = files.url("/small?size=1000&seed=1");
    for (int i = 0; i < 5; ++i) {
        const Outcome saved = client({"--json", "get", "--id", ("s" + std::to_string(i)).c_str(), small.c_str()});
        const QList<QByteArray> lines = saved.out.trimmed().split('\n');
        const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
        EXPECT_EQ(saved.status, 0);
        EXPECT_EQ(QJsonDocument::fromJson(lines.value(lines.size() - 2)).object().value("type"), "WasFinished")
            << saved.out.data();
        EXPECT_EQ(last.value("state"), "finished");
        EXPECT_EQ(last.value("host"), "a");
    }
    const Outcome taken = client({"--json", "get", "--id", "s0", small.c_str()});
    EXPECT_TRUE(taken.shows(1, "{\"code\":275,\"session\":\"s0\",\"text\":\"the id s0 is taken (finished on a)\""));

    const QString slow = files.url("/%1?size=4000000&seed=2&rate=65536").c_str();
    HaulProcess interrupted(sandbox.file("client/")), paused(sandbox.file("client/"));
    interrupted.start({"--cluster", nats.url().c_str(), "get", "--id", "left", slow.arg("left")});
    paused.start({"--cluster", nats.url().c_str(), "get", "--id", "stopped", slow.arg("stopped")});
    ASSERT_TRUE(waitUntil([&] { return receiving(owner).size() == 2; }, 20000));
    const Outcome left = interrupted.stop(SIGINT);
    EXPECT_TRUE(left.shows(130, "interrupted: the downloads go on in the cluster at " + nats.url() +
                                    "; pause them with: haul --cluster " + nats.url() + " pause left\n"));
    EXPECT_TRUE(client({"pause", "stopped"}).shows(0, "paused: stopped ("));
    EXPECT_TRUE(paused.finish().shows(1, "paused: stopped ("));
    const Outcome listed = client({"--json", "list"});
    EXPECT_TRUE(listed.shows(0, "\"host\":\"a\",\"id\":\"left\"")) << "still running after the Ctrl-C";
    EXPECT_TRUE(listed.out.contains("\"state\":\"running\"") && listed.out.contains("\"state\":\"paused\""));
    EXPECT_EQ(listed.out.count('\n'), 2);
}

// Messages a stranger publishes by hand, outside the rules every door applies: dropped or
// refused before they touch the bucket or a folder, and the hosts go on serving.
TEST_F(ClusterTest, HandMadeRequestsOutsideTheRulesChangeNothing)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& owner = host("a", 2);
    const QByteArray url = files.url("/x?size=1000&seed=1").c_str();
    const std::string outside = sandbox.file("outside/");
    const std::pair<QByteArray, QByteArray> messages[] = {
        {"x", "{\"id\":\"" + QByteArray(2200, 'i') + "\",\"url\":\"" + url + "\"}"},
        {"x", "{\"id\":\"../up\",\"url\":\"" + url + "\"}"},
        {"long", "{\"id\":\"long\",\"url\":\"http://127.0.0.1/" + QByteArray(300000, 'u') + "\"}"},
        {"nested", "{\"id\":\"nested\",\"url\":" + QByteArray(5000, '[') + "}"},
        {"x", QByteArray(900000, '{')},
        {"other", "{\"id\":\"x\",\"url\":\"" + url + "\"}"},
        {"elsewhere",
         "{\"id\":\"elsewhere\",\"url\":\"" + url + "\",\"dir\":\"" + QByteArray(outside.c_str()) + "\"}"}};
    for (const auto& message : messages)
        ASSERT_TRUE(publishByHand(nats.port, "haul.request." + message.first, message.second).contains("PONG"));
    EXPECT_TRUE(waitUntil([&] { return owner.errorSoFar().count("dropped a request from the queue") == 6; }, 20000))
        << owner.errorSoFar().data();
    EXPECT_TRUE(owner.errorSoFar().contains("id is longer than 200 characters"));
    EXPECT_TRUE(owner.errorSoFar().contains("its subject does not name its id"));
    EXPECT_TRUE(waitUntil([&] {
        return client({"get", "--id", "elsewhere", url.constData()}).shows(1, "the id elsewhere is taken (refused on ");
    }));
    EXPECT_FALSE(QFileInfo::exists(outside.c_str())) << "no folder outside Service/AllowedDirectories";
    EXPECT_EQ(0, files.requests().size());
    // The host kept its connection: a request from a client goes through as before.
    EXPECT_TRUE(client({"get", url.constData()}).shows(0, "saved: " + sandbox.file("a/") + "download/x"));
}

// A server that is not there yet: the host serves locally and joins once it is; a client fails
// clearly. A server away mid-run for longer than the ack wait loses no request and saves none
// twice.
TEST_F(ClusterTest, ServerAwayAndBack)
{
    OwnerProcess& first = host("a", 2, "cannot reach the cluster at " + nats.url());
    EXPECT_TRUE(first.client.reachable());
    EXPECT_TRUE(client({"list"}).shows(1, "haul: cannot reach the cluster at " + nats.url()));
    ASSERT_TRUE(nats.start());
    EXPECT_TRUE(waitUntil([&] { return first.errorSoFar().contains("joined the cluster"); }, 20000));
    host("b", 2);
    submit(16, 131072, 65536);
    ASSERT_TRUE(waitUntil([&] { return saved().size() >= 4; }, 20000));
    nats.stop();
    // Away for longer than the ack wait, while transfers run: their hosts let go of them.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(nats.start());
    expectAllOnce(16, 131072);
}

// A server restarted with its storage lost: the hosts make the queue, the shared consumer and
// the records again and take new requests; a client that waited on a request the lost storage
// held is told it was lost instead of waiting for ever.
TEST_F(ClusterTest, ServerThatLostItsStorageIsSetUpAgain)
{
    ASSERT_TRUE(nats.start());
    // An ack wait longer than the restart: the holder keeps its download through it.
    OwnerProcess& owner =
        host("a", 1, "joined the cluster", {"--set", "Cluster/HostName=a", "--set", "Cluster/AckWaitSeconds=10"});
    // About eight seconds: still running when the server comes back empty.
    const QString slow = files.url("/%1?size=500000&seed=3&rate=65536").c_str();
    HaulProcess waiting(sandbox.file("client/"));
    EXPECT_TRUE(client({"get", "--detach", "--id", "held", slow.arg("held")}).shows(0, "started: "));
    ASSERT_TRUE(waitUntil([&] { return receiving(owner).size() == 1; }, 20000));
    // Queued behind the running one: only the server's storage has it.
    waiting.start({"--cluster", nats.url().c_str(), "get", "--id", "queued", slow.arg("queued")});
    ASSERT_TRUE(waitUntil([&] { return queuedRequests(nats.port) == 2; }, 10000));
    ASSERT_TRUE(nats.restartEmpty());
    EXPECT_TRUE(waiting.finish().shows(1, "failed: queued: the cluster lost this request"));
    EXPECT_TRUE(waitUntil([&] { return owner.errorSoFar().contains("making the request queue again"); }, 20000))
        << owner.errorSoFar().data();
    // The running one goes on: its host writes its record again.
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists((sandbox.file("a/") + "download/held").c_str()); }, 20000))
        << owner.errorSoFar().data();
    EXPECT_EQ(sha1Hex(readFile(sandbox.file("a/") + "download/held")), bodySha1(500000, 3));
    const std::string small = files.url("/after?size=1000&seed=4");
    EXPECT_TRUE(client({"get", small.c_str()}).shows(0, "saved: " + sandbox.file("a/") + "download/after"));
}

// A server that wants a password, named before one that is not there: hosts and clients
// reach it, and the password appears in no message of either, nor in a refusal.
TEST_F(ClusterTest, PasswordsOfTheServerAreNeverShown)
{
    ASSERT_TRUE(nats.start({"--user", "probe", "--pass", "s3cret"}));
    QTcpServer unused;
    unused.listen(QHostAddress::LocalHost);
    const QString dead = QString(",nats://probe:s3cret@127.0.0.1:%1").arg(unused.serverPort());
    unused.close();
    serverList = QString("nats://probe:s3cret@127.0.0.1:%1").arg(nats.port) + dead;
    OwnerProcess& owner = host("a", 2);
    const Outcome saved = client({"get", files.url("/x?size=1000&seed=1").c_str()});
    EXPECT_TRUE(saved.shows(0, "saved: " + sandbox.file("a/") + "download/x"));
    serverList = QString("nats://probe:wrong@127.0.0.1:%1").arg(nats.port);
    const Outcome refused = client({"list"});
    EXPECT_TRUE(refused.shows(1, "cannot reach the cluster at nats://127.0.0.1:"));
    for (const QByteArray& text : {saved.out, saved.err, refused.out, refused.err, owner.errorSoFar()})
        EXPECT_FALSE(text.contains("s3cret") || text.contains("wrong")) << text.data();
}

// A host stopped (SIGSTOP) for longer than the ack wait while the rest of its transfer waits in
// its socket: another host takes the download over, and when the first continues, its completion
// finds the claim gone and saves nothing. One copy, by the host that took over.
TEST_F(ClusterTest, HostStoppedPastTheAckWaitSavesNothingTwice)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& first = host("a", 1, "joined the cluster", {"--set", "Cluster/HostName=a"});
    EXPECT_TRUE(client({"get", "--detach", "--id", "f0", files.url("/f0?size=300000&seed=0&rate=100000").c_str()})
                    .shows(0, "started: "));
    ASSERT_TRUE(waitUntil([&] { return receiving(first).size() == 1; }, 20000));
    ::kill(first.pid(), SIGSTOP);
    OwnerProcess& second = host("b", 1, "joined the cluster", {"--set", "Cluster/HostName=b"});
    ASSERT_TRUE(waitUntil([&] { return receiving(second).size() == 1; }, 20000));
    ::kill(first.pid(), SIGCONT);
    const std::string kept = sandbox.file("b/") + "download/f0";
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(kept.c_str()); }, 20000)) << second.errorSoFar().data();
    EXPECT_TRUE(waitUntil([&] { return first.errorSoFar().contains("another host took over f0"); }, 10000))
        << first.errorSoFar().data();
    expectAllOnce(1, 300000);
    EXPECT_TRUE(QDir((sandbox.file("a/") + "download").c_str()).entryList({"f0*"}, QDir::Files).isEmpty());
}

// A host that cannot save (its download folder is a file) hands what it takes back instead of
// failing it, and after a few such failures in a row stops taking requests for a while: the
// healthy host saves every file.
TEST_F(ClusterTest, HostThatCannotSaveStepsBack)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& broken =
        host("a", 4, "joined the cluster", {"--set", "Cluster/HostName=a", "--set", "Cluster/RetryDelaySeconds=1"});
    ASSERT_TRUE(QDir(sandbox.file("a/download").c_str()).removeRecursively());
    ASSERT_TRUE(writeFile(sandbox.file("a/download"), "not a folder"));
    host("b", 2, "joined the cluster", {"--set", "Cluster/HostName=b", "--set", "Cluster/RetryDelaySeconds=1"});
    submit(12, 20000, 200000);
    expectAllOnce(12, 20000);
    EXPECT_TRUE(broken.errorSoFar().contains("taking no requests for ")) << broken.errorSoFar().data();
}

// Pause and abort of downloads no host has taken yet stay on their records and are honoured
// when a host reaches them: the aborted one is never fetched, the paused one waits (and the
// command that followed it is told), a resume puts it back in the queue. A list names a host
// that should have answered and did not.
TEST_F(ClusterTest, QueuedDownloadsAreControlledWhereTheyWait)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& owner = host("a", 1, "joined the cluster", {"--set", "Cluster/HostName=a"});
    // Holds the one place until it is aborted.
    EXPECT_TRUE(client({"get", "--detach", "--id", "busy", files.url("/busy?size=2000000&seed=1&rate=65536").c_str()})
                    .shows(0, "started: "));
    ASSERT_TRUE(waitUntil([&] { return receiving(owner).size() == 1; }, 20000));
    HaulProcess follower(sandbox.file("client/"));
    follower.start(
        {"--cluster", nats.url().c_str(), "get", "--id", "later", files.url("/later?size=1000&seed=2").c_str()});
    EXPECT_TRUE(client({"get", "--detach", "--id", "never", files.url("/never?size=1000&seed=3").c_str()})
                    .shows(0, "started: "));
    ASSERT_TRUE(waitUntil([&] { return queuedRequests(nats.port) == 3; }, 10000));
    EXPECT_TRUE(client({"get", "--id", "never", files.url("/x").c_str()}).shows(1, "the id never is taken (queued)"));
    EXPECT_TRUE(client({"pause", "later"}).shows(0, "paused: later (0 bytes kept)"));
    EXPECT_TRUE(client({"pause", "later"}).shows(0, "paused: later (0 bytes kept)"));
    EXPECT_TRUE(client({"abort", "never"}).shows(0, "aborted: never"));
    EXPECT_TRUE(client({"resume", "never"}).shows(1, "no host holds it: it has aborted"));
    EXPECT_TRUE(follower.finish().shows(1, "paused: later (0 bytes kept)"));
    // The place frees: the host reaches both requests and starts neither.
    EXPECT_TRUE(client({"abort", "busy"}).shows(0, "aborted: busy"));
    EXPECT_TRUE(waitUntil([&] { return queuedRequests(nats.port) == 0; }, 10000));
    for (const Request& request : files.requests())
        EXPECT_EQ(request.path, "/busy");
    EXPECT_TRUE(
        client({"resume", "later"}).shows(0, "saved: " + sandbox.file("a/") + "download/later [id later on a]"));
    EXPECT_EQ(sha1Hex(readFile(sandbox.file("a/download/later"))), bodySha1(1000, 2));

    OwnerProcess& silent = host("b", 1, "joined the cluster", {"--set", "Cluster/HostName=b"});
    ::kill(silent.pid(), SIGSTOP);
    const Outcome listed = client({"list"});
    ::kill(silent.pid(), SIGCONT);
    EXPECT_TRUE(listed.shows(1, "haul: no answer from b: what they hold is not listed"));
}

// A holder that confirmed it saves the file may be slow to write its last record (a server's
// failover): another host receiving the request again waits for it, far longer than for a
// holder that went silent while it ran, and fetches nothing meanwhile.
TEST_F(ClusterTest, HolderSavingTheFileIsNotOvertaken)
{
    ASSERT_TRUE(nats.start());
    OwnerProcess& other = host("b", 1, "joined the cluster", {"--set", "Cluster/HostName=b"});
    for (const auto& [id, record] : {std::pair<QByteArray, QByteArray>{"r", R"({"host":"gone","state":"running"})"},
                                     {"s", R"({"host":"ghost","state":"saving"})"}}) {
        const QByteArray url = files.url("/" + id + "?size=1000&seed=1").c_str();
        ASSERT_TRUE(publishByHand(nats.port, "$KV.haul-downloads." + id, record).contains("PONG"));
        ASSERT_TRUE(publishByHand(nats.port, "haul.request." + id, R"({"id":")" + id + R"(","url":")" + url + "\"}")
                        .contains("PONG"));
    }
    // The silent runner is taken over within a few beats; the saver is still waited for.
    EXPECT_TRUE(waitUntil([&] { return other.errorSoFar().contains("took over r from gone"); }, 15000))
        << other.errorSoFar().data();
    QThread::sleep(4);
    for (const Request& request : files.requests())
        EXPECT_EQ(request.path.toStdString(), "/r");
    EXPECT_FALSE(other.errorSoFar().contains("took over s")) << other.errorSoFar().data();
}

// A host stopped (SIGTERM) while it downloads hands the download back: the command that waits
// on it is told and goes on to the true end on another host. Started again, the first host drops
// the partial file it kept, and saves no second copy.
TEST_F(ClusterTest, StoppedHostsDownloadEndsElsewhere)
{
    ASSERT_TRUE(nats.start());
    const QStringList named = {"--set", "Cluster/HostName=a"};
    OwnerProcess& first = host("a", 1, "joined the cluster", named);
    HaulProcess waiting(sandbox.file("client/"));
    waiting.start({"--cluster", nats.url().c_str(), "get", "--id", "f0",
                   files.url("/f0?size=300000&seed=0&rate=100000").c_str()});
    ASSERT_TRUE(waitUntil([&] { return receiving(first).size() == 1; }, 20000));
    host("b", 1, "joined the cluster", {"--set", "Cluster/HostName=b"});
    EXPECT_EQ(first.stop(SIGTERM).status, 0);
    const Outcome ended = waiting.finish();
    EXPECT_TRUE(ended.shows(0, "saved: " + sandbox.file("b/") + "download/f0 [id f0 on b]"));
    expectAllOnce(1, 300000);
    // Even with downloads resumed as the owner starts, before it joins.
    OwnerProcess& again = host("a", 1, "joined the cluster", named + QStringList{"--set", "Service/ResumeOnStart=yes"});
    EXPECT_TRUE(waitUntil([&] { return again.errorSoFar().contains("dropped f0, kept here from before"); }, 10000))
        << again.errorSoFar().data();
    EXPECT_TRUE(waitUntil(
        [&] { return QDir(sandbox.file("a/download").c_str()).entryList({"f0*"}, QDir::Files).isEmpty(); }, 10000));
}

// The same command run twice (as after a kill mid-submission) queues nothing twice: ids are made
// from the batch, URL and folder, and the second run follows what the first queued. A host that
// asks for other shared settings says so and uses the cluster's.
TEST_F(ClusterTest, SameCommandTwiceQueuesNothingTwice)
{
    ASSERT_TRUE(nats.start());
    host("a", 2);
    OwnerProcess& other =
        host("b", 2, "joined the cluster", {"--set", "Cluster/AckWaitSeconds=10", "--set", "Cluster/MaxDeliveries=2"});
    EXPECT_TRUE(other.errorSoFar().contains("the cluster's settings differ from this host's (ack wait 10 s, 2 "
                                            "deliveries, retries after 10 s): using the cluster's, ack wait 3 s, 5 "
                                            "deliveries, retries after 10 s"))
        << other.errorSoFar().data();
    EXPECT_TRUE(other.errorSoFar().contains("(ack wait 3 s)"));
    submit(8, 65536, 65536);
    const Outcome again = client({"get", "-i", sandbox.file("urls").c_str()});
    EXPECT_EQ(again.status, 0) << again.out.data() << again.err.data();
    EXPECT_EQ(again.out.count("saved: "), 8);
    expectAllOnce(8, 65536);
    EXPECT_EQ(files.requests().size(), 8);
    const std::string first = files.url("/f0?size=65536&seed=0&rate=65536");
    EXPECT_TRUE(client({"get", "--batch", "another", first.c_str()}).shows(0, "saved: "));
    EXPECT_EQ(files.requests().size(), 9);
}

// Three servers forming one JetStream cluster, the queue, its consumer and the records made with
// three replicas: one server killed mid-run loses no request and saves nothing twice.
TEST_F(ClusterTest, ThreeServersOneKilled)
{
    NatsServer second{sandbox.file("nats2/")}, third{sandbox.file("nats3/")};
    NatsServer* servers[] = {&nats, &second, &third};
    const quint16 routes[] = {freePort(), freePort(), freePort()};
    QStringList routeUrls, clientUrls;
    for (int i = 0; i < 3; ++i) {
        routeUrls << QString("nats://127.0.0.1:%1").arg(routes[i]);
        clientUrls << servers[i]->url().c_str();
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(servers[i]->start({"-n", QString("s%1").arg(i), "--cluster_name", "haul", "--cluster", routeUrls[i],
                                       "--routes", routeUrls.join(',')}));
    serverList = clientUrls.join(',');
    for (const char* name : {"a", "b"})
        host(name, 3, "joined the cluster", {"--set", "Cluster/Replicas=3"});
    submit(24, 65536, 65536);
    ASSERT_TRUE(waitUntil([&] { return saved().size() >= 4; }, 20000));
    EXPECT_TRUE(streamInfo(second.port).contains("\"num_replicas\":3"));
    nats.kill();
    expectAllOnce(24, 65536);
}

// The server's permissions from the README: hosts may do everything, clients submit, control
// and read, strangers nothing. A client's forged result or record and a stranger's request are
// refused by the server, and the hosts and clients work as before.
TEST_F(ClusterTest, PermissionsKeepClientsAndStrangersToTheirPart)
{
    const QByteArray readme = readFile(HAUL_SOURCE_DIR "/README.md");
    const int from = readme.indexOf("authorization {");
    ASSERT_GE(from, 0);
    QByteArray permissions = readme.mid(from, readme.indexOf("\n\n", from) - from);
    ASSERT_TRUE(
        writeFile(sandbox.file("nats.conf"), permissions.replace("HOSTPASS", "h0st").replace("CLIENTPASS", "cl1ent")));
    ASSERT_TRUE(nats.start({"-c", sandbox.file("nats.conf").c_str()}));
    serverList = QString("nats://host:h0st@127.0.0.1:%1").arg(nats.port);
    host("a", 1, "joined the cluster", {"--set", "Cluster/HostName=a"});
    serverList = QString("nats://client:cl1ent@127.0.0.1:%1").arg(nats.port);
    const std::string small = files.url("/x?size=1000&seed=1");
    EXPECT_TRUE(client({"get", "--id", "x", small.c_str()}).shows(0, "saved: " + sandbox.file("a/") + "download/x"));
    EXPECT_TRUE(client({"get", "--detach", "--id", "slow", files.url("/slow?size=4000000&seed=2&rate=65536").c_str()})
                    .shows(0, "started: "));
    EXPECT_TRUE(client({"get", "--detach", "--id", "waiting", small.c_str()}).shows(0, "started: "));
    EXPECT_TRUE(client({"abort", "waiting"}).shows(0, "aborted: waiting"));
    EXPECT_TRUE(client({"list"}).shows(0, "slow  "));
    EXPECT_TRUE(client({"abort", "slow"}).shows(0, "aborted: slow"));
    for (const auto& forged : {std::make_pair("haul.ended.x", "{\"session\":\"x\",\"state\":\"finished\"}"),
                               std::make_pair("$KV.haul-downloads.x", "{\"host\":\"a\",\"state\":\"finished\"}")})
        EXPECT_TRUE(publishByHand(nats.port, forged.first, forged.second, "client", "cl1ent")
                        .contains("Permissions Violation for Publish"))
            << forged.first;
    EXPECT_TRUE(
        publishByHand(nats.port, "haul.request.y", "{\"id\":\"y\",\"url\":\"" + QByteArray(small.c_str()) + "\"}")
            .contains("Authorization Violation"));
    serverList = QString("nats://127.0.0.1:%1").arg(nats.port);
    EXPECT_TRUE(client({"list"}).shows(1, "cannot reach the cluster at nats://127.0.0.1:"));
    EXPECT_TRUE(files.requests().size() <= 2);
}

// TLS with client certificates: a host and a client with the CA, their certificate and key reach
// the server; a client without a certificate does not.
TEST_F(ClusterTest, TlsWithClientCertificates)
{
    const std::string folder = sandbox.file("tls");
    ASSERT_TRUE(QDir().mkpath(folder.c_str()));
    ASSERT_TRUE(makeCertificates(folder));
    const QString tls = QString::fromStdString(folder) + "/";
    ASSERT_TRUE(nats.start({"--tlscert", tls + "server.crt", "--tlskey", tls + "server.key", "--tlscacert",
                            tls + "ca.crt", "--tlsverify"}));
    serverList = QString("tls://127.0.0.1:%1").arg(nats.port);
    const QStringList access = {"--set", "Cluster/CAFile=" + tls + "ca.crt",
                                "--set", "Cluster/CertFile=" + tls + "client.crt",
                                "--set", "Cluster/KeyFile=" + tls + "client.key"};
    host("a", 1, "joined the cluster", access);
    const std::string small = files.url("/x?size=1000&seed=1");
    EXPECT_TRUE(
        client(access + QStringList{"get", small.c_str()}).shows(0, "saved: " + sandbox.file("a/") + "download/x"));
    EXPECT_TRUE(
        client(access.mid(0, 2) + QStringList{"list"}).shows(1, "cannot reach the cluster at tls://127.0.0.1:"));
    EXPECT_TRUE(client({"--set", "Cluster/CredentialsFile=" + tls + "none.creds", "list"})
                    .shows(1, "cannot read Cluster/CredentialsFile " + folder + "/none.creds: No such file"));
}

// A host holding more than one message can carry answers a list in parts, and the client puts
// them together: forty downloads with URLs near the longest allowed, all listed by a server that
// takes at most 200 kB a message.
TEST_F(ClusterTest, LargeListsComeInParts)
{
    ASSERT_TRUE(writeFile(sandbox.file("nats.conf"), "max_payload: 200000\n"));
    ASSERT_TRUE(nats.start({"-c", sandbox.file("nats.conf").c_str()}));
    OwnerProcess& owner = host("a", 40, "joined the cluster", {"--set", "Cluster/HostName=a"});
    QByteArray list;
    const QString padding(7000, 'p');
    for (int i = 0; i < 40; ++i)
        list += files.url(QString("/f%1?size=4000000&seed=%1&rate=4096&pad=%2").arg(i).arg(padding)).c_str() +
                QByteArray("\n");
    ASSERT_TRUE(writeFile(sandbox.file("urls"), list));
    EXPECT_TRUE(client({"get", "--detach", "-i", sandbox.file("urls").c_str()}).shows(0, "started: f0"));
    ASSERT_TRUE(waitUntil([&] { return receiving(owner).size() == 40; }, 30000));
    const Outcome listed = client({"--json", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err.data();
    EXPECT_EQ(listed.out.count("\"host\":\"a\""), 40);
    EXPECT_GT(listed.out.size(), 200000);
}

// Two hosts saving same-named files into one shared folder: every file keeps its own name, none
// replaces another.
TEST_F(ClusterTest, SameNamesIntoOneSharedFolder)
{
    ASSERT_TRUE(nats.start());
    const std::string shared = sandbox.file("shared/");
    ASSERT_TRUE(QDir().mkpath(shared.c_str()));
    for (const char* name : {"a", "b"})
        host(name, 6, "joined the cluster", {"--set", ("Service/AllowedDirectories=" + shared).c_str()});
    QByteArray list;
    for (int i = 0; i < 20; ++i)
        list +=
            files.url(QString("/%1/same%2.bin?size=20000&seed=%3").arg(i % 2 ? "x" : "y").arg(i / 2).arg(i)).c_str() +
            QByteArray("\n");
    ASSERT_TRUE(writeFile(sandbox.file("urls"), list));
    EXPECT_EQ(client({"get", "-d", shared.c_str(), "-i", sandbox.file("urls").c_str()}).status, 0);
    std::multiset<std::string> digests;
    for (const QString& name : QDir(shared.c_str()).entryList(QDir::Files))
        digests.insert(sha1Hex(readFile(shared + name.toStdString())));
    EXPECT_EQ(digests.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(digests.count(bodySha1(20000, quint32(i))), 1u) << i;
}

} // namespace
