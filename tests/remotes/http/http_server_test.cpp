// The server over real sockets on loopback.
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "display/linux_display_manager.h"
#include "fake_tools.h"
#include "http_client.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "models/json_writer.h"
#include "remotes/http/api_v1.h"
#include "remotes/http/http_server.h"
#include "request_journal.h"
#include "remotes/http/web_application.h"
#include "temp_dir.h"
#include "thread_gate.h"

namespace {

using namespace std::chrono_literals;

// Sockets closed with the object.
class Sockets {
public:
    // Runs on an early return from a failed ASSERT too. A descriptor handed to add must not be
    // closed elsewhere; a -1 from a failed connect does no harm, as close then just reports an
    // error.
    ~Sockets()
    {
        for (const int fd : _fds)
            ::close(fd);
    }
    void add(int fd) { _fds.push_back(fd); }
    const std::vector<int>& all() const { return _fds; }

private:
    std::vector<int> _fds;
};

// True only for an orderly end of the stream. A time-out or a reset gives -1 and a byte still
// unread gives 1, so replies must be read completely before this is asked. It blocks for up to the
// socket's receive time-out.
bool closed_by_peer(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// A health request of the raw clients here.
constexpr std::string_view HEALTH_REQUEST = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

// Opens `count` connections into `held`, each with one health request answered: the server then
// counts them as open.
void open_answered_connections(Sockets& held, int port, int count)
{
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        held.add(fd);
        ASSERT_TRUE(send_all(fd, HEALTH_REQUEST));
        ASSERT_EQ(read_reply(fd).status, 200);
    }
}

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Logging may already have been set up by another suite in the same process, and is then
        // left as it is.
        if (!logging::buffer_handler())
            logging::init(std::nullopt, 5000, false);
    }

    HttpServerTest()
    {
        // The tree has ui/ as the served directory, outside/ next to it, and a link ui/escape that
        // leads from the first into the second. The path tests try to reach outside/secret.txt
        // from /ui.
        _dir.write("ui/index.html", "<h1>top</h1>");
        _dir.write("outside/secret.txt", "secret");
        std::filesystem::create_directory_symlink(_dir.path() / "outside", _dir.path() / "ui" / "escape");
        // This is what makes the reboot request come back as 403.
        _config.remote_endpoints.allow_shutdown = false;
        // The raw requests here name the host "x".
        _config.remote_endpoints.http_allowed_hosts = {"x"};
    }

    std::unique_ptr<HTTPServer> make_server(std::int64_t port = 0, bool access_log = false,
                                            std::function<WatchdogOperatingMode()> operating_mode = {},
                                            std::function<std::unique_ptr<DisplayManager>()> displays = {})
    {
        ApiContext context;
        context.create_display_manager = std::move(displays);
        context.config = [this]() -> const WatchdogConfig& { return _config; };
        context.operating_mode = operating_mode ? std::move(operating_mode)
                                                : [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
        context.requests = _requests.dispatcher();
        return std::make_unique<HTTPServer>(port, access_log, context,
                                            WebDirectories{_dir.path() / "ui", built_docs_directory()});
    }

    // A mode for make_server whose handler waits at the gate, then answers MAINTENANCE_MODE.
    static std::function<WatchdogOperatingMode()> held_mode(ThreadGate& gate)
    {
        return [&gate] {
            gate.pass();
            return WatchdogOperatingMode::MAINTENANCE_MODE;
        };
    }

    // Starts the server and returns the port it listens on (0 when it did not come up).
    int start(HTTPServer& server)
    {
        int port = 0;
        QObject receiver;
        // The receiver lives in the test's thread, so a signal emitted from the server's thread is
        // queued and runs while qWaitFor processes events. That keeps port free of concurrent
        // access. The receiver is destroyed before port, which ends the connection in time.
        QObject::connect(&server, &HTTPServer::listening, &receiver, [&port](int bound) { port = bound; });
        server.start();
        (void)QTest::qWaitFor([&] { return port != 0 || server.isFinished(); }, 10000);
        return port;
    }

    // A position in the log buffer, to be passed to log_since later. The pair relies on entries
    // keeping their index between the two calls.
    static std::size_t mark() { return logging::buffer_handler()->entries().size(); }
    static std::string log_since(std::size_t mark)
    {
        std::string text;
        const auto lines = logging::buffer_handler()->entries();
        for (std::size_t i = mark; i < lines.size(); ++i)
            text += lines[i] + "\n";
        return text;
    }

    TempDir _dir;
    WatchdogConfig _config;
    // On a thread of its own: this one waits on the clients while the server answers.
    RequestJournal _requests{RequestJournal::Where::OWN_THREAD};
};

// Walks through the basic answers on separate connections: an API route, a redirect, a UI file,
// HEAD, forbidden paths, a disabled action and a wrong method.
TEST_F(HttpServerTest, AnswersOverTcpAndRefusesPathsOutsideTheUi)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);

    HttpReply reply = http_request(port, "GET", "/api/v1/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");

    reply = http_request(port, "GET", "/");
    // The client does not follow redirects, so the 307 itself can be checked.
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("Location"), "/ui");

    reply = http_request(port, "GET", "/ui/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<h1>top</h1>");
    reply = http_request(port, "HEAD", "/ui/index.html");
    EXPECT_EQ(reply.status, 200);
    // "<h1>top</h1>" is 4 + 3 + 5 = 12 bytes. HEAD must announce the length that GET would send.
    EXPECT_EQ(reply.header("Content-Length"), "12");
    EXPECT_TRUE(reply.body.empty());

    // Each target would end at outside/secret.txt if it were resolved carelessly: plain dots,
    // encoded dots, dots encoded twice (%252e decodes to %2e first), encoded slashes, the symbolic
    // link, and a "./" in front of the dots.
    for (const std::string target : {"/ui/../outside/secret.txt", "/ui/%2e%2e/outside/secret.txt",
                                     "/ui/%252e%252e/outside/secret.txt", "/ui/..%2Foutside%2Fsecret.txt",
                                     "/ui/escape/secret.txt", "/ui/./../outside/secret.txt"}) {
        SCOPED_TRACE(target);
        reply = http_request(port, "GET", target);
        EXPECT_EQ(reply.status, 404);
        // The word is both the file's content and part of its name, so this also fails if the
        // error message repeats the path.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }

    reply = http_request(port, "POST", "/api/v1/system:reboot");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"detail":"Access denied"})");

    reply = http_request(port, "DELETE", "/api/v1/health");
    EXPECT_EQ(reply.status, 405);
    // The 405 has to name the method that the route does accept.
    EXPECT_EQ(reply.header("Allow"), "GET");
}

// All three requests leave in one send, so the server finds the later ones already waiting behind
// the first. The three answers differ, so a swapped order would show.
TEST_F(HttpServerTest, KeptAliveConnectionAnswersPipelinedRequestsInOrder)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    const int fd = connect_loopback(port);
    sockets.add(fd);
    ASSERT_TRUE(send_all(fd, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /api/v1/watchdog/mode HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    // read_reply consumes exactly one reply for each call, which leaves the next at the front of
    // the socket.
    EXPECT_EQ(read_reply(fd).body, "null");
    EXPECT_EQ(read_reply(fd).body, R"({"mode":"NORMAL_OPERATION"})");
    EXPECT_EQ(read_reply(fd).status, 404);
}

// Goes over the limits for the body and for the head in turn, then checks that the server still
// answers.
TEST_F(HttpServerTest, OversizedRequestsAreRefused)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    // The client writes the whole body before it reads, so the 413 is seen only if the server lets
    // those 100 KiB go out.
    const HttpReply refused = http_request(port, "POST", "/api/v1/watchdog/mode", std::string(100 * 1024, ' '));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"detail":"Request body too large"})");
    // Far too large: the connection ends while the body is read, after a 400 that the client sees
    // unless the reset of the unread rest overtakes it; either way nothing is accepted.
    const int far_too_large = http_request(port, "POST", "/api/v1/watchdog/mode", std::string(4 * 1024 * 1024, ' ')).status;
    // 0 stands for a send that failed or a reply lost to the reset.
    EXPECT_TRUE(far_too_large == 400 || far_too_large == 0) << far_too_large;
    // A head beyond the limits is answered 400 and the connection closed.
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, {{"X-Big", std::string(64 * 1024, 'x')}}).status, 400);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health?" + std::string(64 * 1024, 'q')).status, 400);
    // 200 short headers come to 2890 bytes in all, so this case is about their number, where the
    // two before it are about size.
    Headers many;
    for (int i = 0; i < 200; ++i)
        many.emplace_back("X-Many-" + std::to_string(i), "1");
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, many).status, 400);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
}

TEST_F(HttpServerTest, FreshRequestIsAnsweredWhileIdleAndSlowClientsAreConnectedAndStopEndsWithThem)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets idle;
    Sockets slow;
    ASSERT_NO_FATAL_FAILURE(open_answered_connections(idle, port, 100));
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        slow.add(fd);
        // A request that never ends its headers.
        ASSERT_TRUE(send_all(fd, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    // Well below the time limit at which the server drops the waiting clients.
    const HttpReply fresh = http_request(port, "GET", "/api/v1/health", {}, {}, 5s);
    EXPECT_EQ(fresh.status, 200);

    server->stop();
    EXPECT_TRUE(server->isFinished()) << "the thread did not end within SHUTDOWN_MAX_WAIT";
    for (const int fd : idle.all())
        EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, {}, 2s).status, 0);
}

// The quit route asks for the stop and then answers: its reply must still go out.
TEST_F(HttpServerTest, ReplyUnderWayWhenTheStopIsAskedIsStillSent)
{
    // The handler has to be given before the server exists, so it captures this pointer by
    // reference. It is filled in before the server starts, hence before any request can call the
    // handler.
    HTTPServer* running = nullptr;
    std::thread stopper;
    int port = 0;
    auto server = make_server(0, false, [&] {
        // stop waits for the server to end, and the server waits for this handler's reply, so the
        // call needs a thread of its own.
        stopper = std::thread([running] { running->stop(); });
        // This reply is made only once the stop has reached the event loop: the port no longer
        // takes connections then.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The deadline lets the test fail if the port stays open, where an endless loop would hang
        // it.
        while (std::chrono::steady_clock::now() < deadline) {
            const int probe = connect_loopback(port, 200ms);
            if (probe < 0)
                break;
            ::close(probe);
            std::this_thread::sleep_for(5ms);
        }
        return WatchdogOperatingMode::MAINTENANCE_MODE;
    });
    running = server.get();
    port = start(*server);
    ASSERT_NE(port, 0);
    const HttpReply reply = http_request(port, "GET", "/api/v1/watchdog/mode");
    // A thread that is still joinable when destroyed ends the process, so it is joined before the
    // checks that follow.
    stopper.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"mode":"MAINTENANCE_MODE"})");
    EXPECT_TRUE(server->wait(HTTPServer::SHUTDOWN_MAX_WAIT));
    // Nothing new is accepted once the stop was asked.
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, {}, 2s).status, 0);
}

// Every request whose handler runs when the stop comes is answered, on connections of its own.
TEST_F(HttpServerTest, RepliesInFlightAtTheStopAreAllSent)
{
    constexpr int IN_FLIGHT = HTTPServer::WORKER_THREADS;
    ThreadGate gate;
    auto server = make_server(0, false, held_mode(gate));
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    for (int i = 0; i < IN_FLIGHT; ++i) {
        const int fd = connect_loopback(port, 30s);
        ASSERT_GE(fd, 0);
        sockets.add(fd);
        ASSERT_TRUE(send_all(fd, "GET /api/v1/watchdog/mode HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(gate.wait_arrived(IN_FLIGHT));

    std::thread stopper([&server] { server->stop(); });
    // The stop has reached the event loop once the port no longer takes connections.
    for (;;) {
        const int probe = connect_loopback(port, 200ms);
        if (probe < 0)
            break;
        ::close(probe);
        std::this_thread::sleep_for(5ms);
    }
    gate.open();
    for (const int fd : sockets.all()) {
        const HttpReply reply = read_reply(fd);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"mode":"MAINTENANCE_MODE"})");
    }
    stopper.join();
    EXPECT_TRUE(server->isFinished());
}

TEST_F(HttpServerTest, ClientsIdleOrSlowerThanTheTimeLimitAreDisconnected)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    const int idle = connect_loopback(port, 30s);
    sockets.add(idle);
    ASSERT_TRUE(send_all(idle, HEALTH_REQUEST));
    ASSERT_EQ(read_reply(idle).status, 200);
    const int slow = connect_loopback(port, 30s);
    sockets.add(slow);
    ASSERT_TRUE(send_all(slow, "GET /api/v1/health HTTP/1.1\r\n"));
    // Both are closed by the server (a read that returns 0) before the client's own time-out.
    EXPECT_TRUE(closed_by_peer(idle));
    EXPECT_TRUE(closed_by_peer(slow));
}

// The held port makes the first attempt to listen fail. The test then frees it and expects the
// same server object to come up on it without being started again.
TEST_F(HttpServerTest, PortInUseIsTriedAgainUntilItIsFree)
{
    HeldPort held;
    const int port = held.port();
    ASSERT_NE(port, 0);

    const auto before = mark();
    auto server = make_server(port);
    // Connected by hand because the fixture's start would wait for a port that cannot come up yet.
    int bound = 0;
    QObject receiver;
    QObject::connect(server.get(), &HTTPServer::listening, &receiver, [&bound](int value) { bound = value; });
    server->start();
    // Ends before the system's reason, whose wording is not part of the check.
    const std::string error = "ERRO [OWD] Cannot listen on port " + std::to_string(port) + ": ";
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_since(before).find(error) != std::string::npos; }, 10000))
        << log_since(before);
    // The thread has to stay alive, as it is the one that tries again.
    EXPECT_FALSE(server->isFinished());

    held.release();
    // Three intervals leave room for an attempt that has just failed when the port is freed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bound != 0; }, 3 * HTTPServer::LISTEN_RETRY_INTERVAL));
    EXPECT_EQ(bound, port);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
    // Equal results from find and rfind mean a single occurrence; the wait above has already shown
    // that there is one.
    const std::string log = log_since(before);
    // The error once; the warnings of a longer wait come at most once a minute.
    EXPECT_EQ(log.find(error), log.rfind(error)) << log;
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO [OWD] API/UI endpoint listening on port " + std::to_string(port)), std::string::npos)
        << log;
}

// The port stays taken for the whole test, so the thread can end only because stop cuts the wait
// for the next attempt short.
TEST_F(HttpServerTest, StopWhileWaitingForThePortEndsTheThread)
{
    const HeldPort held;
    auto server = make_server(held.port());
    const auto before = mark();
    server->start();
    // Stopping before the first failed attempt would not exercise the waiting state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_since(before).find("Cannot listen on port") != std::string::npos; },
                                10000));
    server->stop();
    EXPECT_TRUE(server->isFinished());
}

// 65536 is one past the highest port and -1 lies below the lowest. Cut to 16 bits they would turn
// into 0 and 65535, so the check has to come before any conversion.
TEST_F(HttpServerTest, PortOutsideTheTcpRangeIsAnErrorWithoutRetries)
{
    for (const std::int64_t port : {std::int64_t{65536}, std::int64_t{-1}}) {
        SCOPED_TRACE(port);
        const auto before = mark();
        auto server = make_server(port);
        // start gives 0 after a time-out as well, so the wait below is what shows that the thread
        // ended by itself.
        EXPECT_EQ(start(*server), 0);
        EXPECT_TRUE(server->wait(10000));
        EXPECT_NE(log_since(before).find("ERRO [OWD] Cannot listen on port " + std::to_string(port) +
                                         ": not a TCP port"),
                  std::string::npos)
            << log_since(before);
    }
}

// A handler that never returns by itself (a display tool that hangs, say) neither holds up the
// stop nor breaks anything when it returns after the server object is gone.
TEST_F(HttpServerTest, StopIsBoundedWhileAHandlerBlocksAndItsLateEndIsHarmless)
{
    ThreadGate gate;
    auto server = make_server(0, false, held_mode(gate));
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    const int blocked = connect_loopback(port, 30s);
    sockets.add(blocked);
    ASSERT_TRUE(send_all(blocked, "GET /api/v1/watchdog/mode HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.wait_arrived(1));

    server->stop();
    EXPECT_TRUE(server->isFinished()) << "stop returned with the thread still running";
    server.reset();

    gate.open();
    // The handler's end lets the last of the loop go, which closes the connection.
    EXPECT_TRUE(closed_by_peer(blocked));
}

// Each case gets a new connection, because the server closes it after the 400.
TEST_F(HttpServerTest, MalformedRequestsAreAnswered400AndClosed)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    struct Case {
        const char* title;
        const char* request;
    };
    // The last two cases leave the end of the body ambiguous, so the start of a following request
    // could not be told either. That is why closing matters as much as the 400.
    for (const Case& c : {
             Case{"lower-case method", "get /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"},
             Case{"space in the path", "GET /api/v1/he alth HTTP/1.1\r\nHost: x\r\n\r\n"},
             Case{"header without a colon", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n"},
             Case{"Content-Length with chunked", "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: x\r\n"
                                                 "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                 "0\r\n\r\n"},
             Case{"two different Content-Lengths", "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: x\r\n"
                                                   "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
         }) {
        SCOPED_TRACE(c.title);
        Sockets sockets;
        const int fd = connect_loopback(port);
        sockets.add(fd);
        ASSERT_TRUE(send_all(fd, c.request));
        const HttpReply reply = read_reply(fd);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_EQ(reply.body, R"({"detail":"Invalid request"})");
        // The reply has been read completely, so the next thing on the socket must be the end of
        // the stream.
        EXPECT_TRUE(closed_by_peer(fd));
    }
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
}

// RFC 9110: no Content-Length on 204; the connection stays usable after it.
TEST_F(HttpServerTest, AnswersCarryDateAndNoContentAnswersNoLength)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    const int fd = connect_loopback(port);
    sockets.add(fd);
    const std::string body = R"({"mode":"NORMAL_OPERATION"})";
    // The body is 27 bytes long and the GET follows it directly. The server must take exactly that
    // many bytes to find the second request.
    ASSERT_TRUE(send_all(fd, "POST /api/v1/watchdog/mode HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                             "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Without a Content-Length read_reply takes no body, so stray bytes after the 204 would spoil
    // the next reply.
    const HttpReply empty = read_reply(fd);
    EXPECT_EQ(empty.status, 204);
    EXPECT_FALSE(empty.has_header("Content-Length"));
    EXPECT_FALSE(empty.has_header("Transfer-Encoding"));
    EXPECT_TRUE(empty.has_header("Date"));
    EXPECT_EQ(empty.header("Connection"), "keep-alive");
    const HttpReply next = read_reply(fd);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "null");
    // The length of "null".
    EXPECT_EQ(next.header("Content-Length"), "4");
    EXPECT_TRUE(next.has_header("Date"));
}

// Runs a fresh heartbeat and one that is a second past the limit. The server is built directly, as
// make_server does not set a heartbeat.
TEST_F(HttpServerTest, HealthTellsAStalledMainLoop)
{
    struct Case {
        std::chrono::milliseconds age;
        int status;
    };
    for (const Case& c : {Case{0ms, 200}, Case{std::chrono::milliseconds(MAIN_LOOP_STALL_LIMIT) + 1s, 503}}) {
        SCOPED_TRACE(c.status);
        ApiContext context;
        context.config = [this]() -> const WatchdogConfig& { return _config; };
        // Computed once, so the heartbeat stands still and its age only grows while the request is
        // on its way.
        const auto beat = std::chrono::steady_clock::now() - c.age;
        context.main_loop_heartbeat = [beat] { return beat; };
        HTTPServer server(0, false, context, WebDirectories{_dir.path() / "ui", built_docs_directory()});
        const int port = start(server);
        ASSERT_NE(port, 0);
        const HttpReply reply = http_request(port, "GET", "/api/v1/health");
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 503)
            EXPECT_TRUE(reply.body.starts_with(R"({"detail":"The main loop has not turned for )")) << reply.body;
        else
            EXPECT_EQ(reply.body, "null");
    }
}

// The write time limit is about a connection that takes nothing: a client that reads steadily
// gets an answer that takes many times the limit to send.
TEST_F(HttpServerTest, SlowReaderGetsALargeAnswerWhole)
{
    constexpr std::size_t SIZE = 12 * 1024 * 1024;
    std::string content(SIZE, '\0');
    // The pattern repeats every 23 bytes, which does not divide any power of two, so a block of
    // such a size that is lost, doubled or out of place changes the content.
    for (std::size_t i = 0; i < SIZE; ++i)
        content[i] = static_cast<char>('a' + i % 23);
    _dir.write("ui/large.bin", content);

    ApiContext context;
    context.config = [this]() -> const WatchdogConfig& { return _config; };
    // The last argument lowers the write time limit to one second, so that a transfer of about
    // three seconds outlasts it.
    HTTPServer server(0, false, context, WebDirectories{_dir.path() / "ui", built_docs_directory()}, nullptr, 1s);
    const int port = start(server);
    ASSERT_NE(port, 0);

    Sockets sockets;
    // connect_loopback is of no use here: the receive buffer has to be set before the connect to
    // shape the window that TCP agrees on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockets.add(fd);
    // A small receive window, so that the answer cannot go into buffers at once.
    const int window = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(send_all(fd, "GET /ui/large.bin HTTP/1.1\r\nHost: x\r\n\r\n"));

    // About 4 MB/s: 64 KiB each 16 ms, some three seconds in all, three times the limit.
    std::string received;
    char buffer[64 * 1024];
    // The server may keep the connection open after the answer, so the loop ends once the whole
    // body has arrived and does not wait for a close. 12 MiB in pieces of at most 64 KiB takes at
    // least 192 reads.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
        const auto end = received.find("\r\n\r\n");
        if (end != std::string::npos && received.size() - end - 4 >= SIZE)
            break;
        std::this_thread::sleep_for(16ms);
    }
    const auto end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(received.find("Content-Length: " + std::to_string(SIZE) + "\r\n"), std::string::npos);
    // The loop also stops on an error or an early close, so the size is checked again; surplus
    // bytes would fail here too.
    EXPECT_EQ(received.size() - end - 4, SIZE);
    // Compared as a plain truth value, which keeps 12 MiB out of the failure message.
    EXPECT_TRUE(received.compare(end + 4, std::string::npos, content) == 0) << "the body differs";
}

// Connections beyond the cap are closed at once; the ones within it are served, and once they
// are gone new ones are accepted again.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    const auto before = mark();
    {
        Sockets held;
        ASSERT_NO_FATAL_FAILURE(open_answered_connections(held, port, HTTPServer::MAX_CONNECTIONS));
        for (int i = 0; i < 20; ++i) {
            const int fd = connect_loopback(port);
            ASSERT_GE(fd, 0);
            held.add(fd);
            EXPECT_TRUE(closed_by_peer(fd));
        }
        // The held ones are still served.
        const int first = held.all().front();
        ASSERT_TRUE(send_all(first, HEALTH_REQUEST));
        EXPECT_EQ(read_reply(first).status, 200);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return http_request(port, "GET", "/api/v1/health", {}, {}, 2s).status == 200; },
                                10000));
    const std::string log = log_since(before);
    const std::string warning = "WARN [OWD] 256 HTTP connections are open: further ones are closed";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
}

// The length of the queue of connections not yet accepted on a listening IPv4 port of this
// network namespace, read from the open /proc/net/tcp; -1 when no such socket is listed.
int accept_queue_length(int proc_net_tcp, int port)
{
    std::string text;
    char buffer[16384];
    ::lseek(proc_net_tcp, 0, SEEK_SET);
    // The kernel hands the table out in pieces, so it is read until nothing more comes.
    for (ssize_t got; (got = ::read(proc_net_tcp, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    char local[32];
    // Port 8080 gives ":1F90 ", the four-digit upper-case hex form the table uses.
    std::snprintf(local, sizeof local, ":%04X ", port);
    // The title line passes through as well, but its fourth field is "st" and never matches a
    // state.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        // "sl local_address rem_address st tx_queue:rx_queue ...", LISTEN is state 0A.
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        // Splitting into fields drops the blank, so it is added back to match the pattern. For a
        // listening socket the second queue figure counts the waiting connections:
        // "00000000:00000001" gives 1.
        if (state == "0A" && (address + " ").ends_with(local))
            return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

// With no descriptor left the accept fails; the server accepts again once there are some.
// Nothing is logged while none is left (the logging itself may need descriptors).
TEST_F(HttpServerTest, AcceptingResumesAfterTheDescriptorsRanOut)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.add(fd);
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int table = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(table, 0);
    sockets.add(table);
    ASSERT_EQ(accept_queue_length(table, port), 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    const auto before = mark();
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The server's accept, woken by the connection, fails; the connection stays queued.
    const bool queued = QTest::qWaitFor([&] { return accept_queue_length(table, port) == 1; }, 10000);
    // The connection is queued before the server's thread has tried to take it: the limit stays
    // for three of the acceptor's looks (500 ms apart), so that on a loaded machine the accept has
    // failed before descriptors are given back (else it would simply succeed, nothing to resume).
    if (queued)
        QTest::qWait(1500);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(queued);

    ASSERT_TRUE(send_all(fd, HEALTH_REQUEST));
    EXPECT_EQ(read_reply(fd).status, 200);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return log_since(before).find("WARN [OWD] HTTP connections could not be accepted for a while (no "
                                          "descriptor left?): accepting again") != std::string::npos;
        },
        10000))
        << log_since(before);
}

// Runs the same request with the access log on and off and expects the line in the first case
// only.
TEST_F(HttpServerTest, AccessLogOnlyWhenEnabled)
{
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        auto server = make_server(0, enabled);
        const int port = start(*server);
        ASSERT_NE(port, 0);
        // Taken after the start, so that the lines of the start-up do not count.
        const auto before = mark();
        ASSERT_EQ(http_request(port, "GET", "/api/v1/watchdog/mode?x=1").status, 200);
        // The log is read once the server has been stopped, so that a line written after the reply
        // is not missed.
        server->stop();
        // Looked for in two parts, because the client's port between them changes with each
        // connection.
        const bool logged = log_since(before).find("INFO [OWD] 127.0.0.1:") != std::string::npos &&
                            log_since(before).find(" - \"GET /api/v1/watchdog/mode?x=1 HTTP/1.1\" 200") !=
                                std::string::npos;
        EXPECT_EQ(logged, enabled) << log_since(before);
    }
}

// Display tools that hang hold at most WORKER_THREADS - 2 requests; health and quit are still
// answered, and the other display requests wait their turn.
TEST_F(HttpServerTest, HangingDisplayToolsLeaveWorkersForTheOtherRoutes)
{
    // Declared before the server, which uses it through the reference in the factory.
    const FakeTools tools;
    tools.hang("xrandr");
    auto server = make_server(0, false, {}, [&tools]() -> std::unique_ptr<DisplayManager> {
        // Longer than any client here waits: a request stuck behind a hung tool fails the test.
        return std::make_unique<LinuxDisplayManager>(tools.xrandr(), tools.xinput(), 60s);
    });
    const int port = start(*server);
    ASSERT_NE(port, 0);

    Sockets displays;
    // Six requests, alternating between the list and a single display. The number must be greater
    // than the lane below, or none would have to wait.
    for (int i = 0; i < 6; ++i) {
        const int fd = connect_loopback(port, 30s);
        ASSERT_GE(fd, 0);
        displays.add(fd);
        ASSERT_TRUE(send_all(fd, i % 2 ? "GET /api/v1/displays/HDMI-1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                       : "GET /api/v1/displays HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    constexpr std::size_t lane = HTTPServer::WORKER_THREADS - 2;
    // Waits until the lane is full; before that the other routes would find free workers anyway.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tools.hung_calls() == lane; }, 10000)) << tools.hung_calls();

    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/watchdog/mode").status, 200);
    // The server must go on after this 204, since the display requests are still to be answered.
    const HttpReply quit = http_request(port, "POST", "/api/v1/watchdog:quit");
    EXPECT_EQ(quit.status, 204);
    // Still only the first display requests run their tool: none ended, none more began.
    EXPECT_EQ(tools.calls().size(), lane);
    EXPECT_EQ(tools.hung_calls(), lane);

    tools.stop_hanging();
    for (const int fd : displays.all()) {
        const HttpReply reply = read_reply(fd);
        EXPECT_TRUE(reply.status == 200 || reply.status == 404) << reply.status << " " << reply.body;
    }
    // Each request ran its tool once, including those that had to wait.
    EXPECT_EQ(tools.calls().size(), 6u);
}

// A large history goes out whole and byte for byte, to several readers at once, also when a
// reader leaves in the middle.
TEST_F(HttpServerTest, LogHistoryIsStreamedWholeToParallelReaders)
{
    const auto log = logging::get_logger("stream_test");
    // Forty lines of 100 KiB make about 4 MB, and the quotes in each line have to be escaped in
    // the JSON form.
    const std::string big(100 * 1024, 'x');
    for (int i = 0; i < 40; ++i)
        log->info("line {} \"quoted\" {}", i, big);
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);

    // One reader reads the head only and leaves.
    const int leaving = connect_loopback(port);
    ASSERT_GE(leaving, 0);
    ASSERT_TRUE(send_all(leaving, "GET /api/v1/logs HTTP/1.1\r\nHost: x\r\n\r\n"));
    char head[512];
    // At least one byte has arrived, so the answer is under way when the reader closes with most
    // of it unread.
    ASSERT_GT(::recv(leaving, head, sizeof head, 0), 0);
    ::close(leaving);

    // The replies are compared with this copy, so nothing may be logged between here and the last
    // answer; the access log is off for that reason too.
    const std::vector<std::string> entries = logging::buffer_handler()->entries();
    std::string text;
    for (const auto& entry : entries)
        text += entry + "\n";
    // Sized in advance, because each thread keeps a reference to its own element and a growing
    // vector would move them.
    std::vector<HttpReply> json_replies(4);
    std::vector<HttpReply> text_replies(2);
    {
        std::vector<std::thread> readers;
        for (auto& reply : json_replies)
            readers.emplace_back([&reply, port] { reply = http_request(port, "GET", "/api/v1/logs"); });
        for (auto& reply : text_replies)
            readers.emplace_back([&reply, port] { reply = http_request(port, "GET", "/api/v1/logs.txt"); });
        for (auto& reader : readers)
            reader.join();
    }
    for (const HttpReply& reply : json_replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        // A plain truth value again, so that a failure prints the size and not megabytes of text.
        EXPECT_TRUE(reply.body == to_json(entries)) << reply.body.size() << " bytes";
    }
    for (const HttpReply& reply : text_replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(reply.body == text) << reply.body.size() << " bytes";
    }
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
}

// A stop asked before the start has to be remembered: the thread ends without listening, and start
// sees it finish and returns 0.
TEST_F(HttpServerTest, StopBeforeTheServerExistsKeepsItFromServing)
{
    auto server = make_server();
    server->stop();
    EXPECT_EQ(start(*server), 0);
    EXPECT_TRUE(server->wait(10000));
}

} // namespace
