// The server over real sockets on loopback.
#include <chrono>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>

#include <sys/socket.h>
#include <unistd.h>

#include "http_client.h"
#include "log/buffer_handler.h"
#include "log/logging.h"
#include "remotes/http/http_server.h"
#include "remotes/http/web_application.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Sockets closed with the object.
class Sockets {
public:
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

bool closed_by_peer(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!logging::buffer_handler())
            logging::init(std::nullopt, 5000, false);
    }

    HttpServerTest()
    {
        _dir.write("ui/index.html", "<h1>top</h1>");
        _dir.write("outside/secret.txt", "secret");
        std::filesystem::create_directory_symlink(_dir.path() / "outside", _dir.path() / "ui" / "escape");
        _config.remote_endpoints.allow_shutdown = false;
        // The raw requests here name the host "x".
        _config.remote_endpoints.http_allowed_hosts = {"x"};
    }

    std::unique_ptr<HTTPServer> make_server(std::int64_t port = 0, bool access_log = false,
                                            std::function<WatchdogOperatingMode()> operating_mode = {})
    {
        ApiContext context;
        context.config = [this]() -> const WatchdogConfig& { return _config; };
        context.operating_mode = operating_mode ? std::move(operating_mode)
                                                : [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
        return std::make_unique<HTTPServer>(port, access_log, context,
                                            WebDirectories{_dir.path() / "ui", built_docs_directory()});
    }

    // Starts the server and returns the port it listens on (0 when it did not come up).
    int start(HTTPServer& server)
    {
        int port = 0;
        QObject receiver;
        QObject::connect(&server, &HTTPServer::listening, &receiver, [&port](int bound) { port = bound; });
        server.start();
        (void)QTest::qWaitFor([&] { return port != 0 || server.isFinished(); }, 10000);
        return port;
    }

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
};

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
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("Location"), "/ui");

    reply = http_request(port, "GET", "/ui/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<h1>top</h1>");
    reply = http_request(port, "HEAD", "/ui/index.html");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), "12");
    EXPECT_TRUE(reply.body.empty());

    for (const std::string target : {"/ui/../outside/secret.txt", "/ui/%2e%2e/outside/secret.txt",
                                     "/ui/%252e%252e/outside/secret.txt", "/ui/..%2Foutside%2Fsecret.txt",
                                     "/ui/escape/secret.txt", "/ui/./../outside/secret.txt"}) {
        SCOPED_TRACE(target);
        reply = http_request(port, "GET", target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }

    reply = http_request(port, "POST", "/api/v1/system:reboot");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, R"({"detail":"Access denied"})");

    reply = http_request(port, "DELETE", "/api/v1/health");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("Allow"), "GET");
}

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
    EXPECT_EQ(read_reply(fd).body, "null");
    EXPECT_EQ(read_reply(fd).body, R"({"mode":"NORMAL_OPERATION"})");
    EXPECT_EQ(read_reply(fd).status, 404);
}

TEST_F(HttpServerTest, OversizedRequestsAreRefused)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    const HttpReply refused = http_request(port, "POST", "/api/v1/watchdog/mode", std::string(100 * 1024, ' '));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, R"({"detail":"Request body too large"})");
    // Far too large: the connection ends while the body is read.
    EXPECT_EQ(http_request(port, "POST", "/api/v1/watchdog/mode", std::string(4 * 1024 * 1024, ' ')).status, 0);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, {{"X-Big", std::string(64 * 1024, 'x')}}).status, 0);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health?" + std::string(64 * 1024, 'q')).status, 0);
    Headers many;
    for (int i = 0; i < 200; ++i)
        many.emplace_back("X-Many-" + std::to_string(i), "1");
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, many).status, 0);
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health").status, 200);
}

TEST_F(HttpServerTest, FreshRequestIsAnsweredWhileIdleAndSlowClientsAreConnectedAndStopEndsWithThem)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets idle;
    Sockets slow;
    for (int i = 0; i < 100; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        idle.add(fd);
        ASSERT_TRUE(send_all(fd, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_EQ(read_reply(fd).status, 200);
    }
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
    HTTPServer* running = nullptr;
    std::thread stopper;
    auto server = make_server(0, false, [&] {
        stopper = std::thread([running] { running->stop(); });
        // Long enough for the stop to reach the event loop before this reply is made.
        std::this_thread::sleep_for(300ms);
        return WatchdogOperatingMode::MAINTENANCE_MODE;
    });
    running = server.get();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    const HttpReply reply = http_request(port, "GET", "/api/v1/watchdog/mode");
    stopper.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"mode":"MAINTENANCE_MODE"})");
    EXPECT_TRUE(server->wait(HTTPServer::SHUTDOWN_MAX_WAIT));
    // Nothing new is accepted once the stop was asked.
    EXPECT_EQ(http_request(port, "GET", "/api/v1/health", {}, {}, 2s).status, 0);
}

TEST_F(HttpServerTest, ClientsIdleOrSlowerThanTheTimeLimitAreDisconnected)
{
    auto server = make_server();
    const int port = start(*server);
    ASSERT_NE(port, 0);
    Sockets sockets;
    const int idle = connect_loopback(port, 30s);
    sockets.add(idle);
    ASSERT_TRUE(send_all(idle, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(read_reply(idle).status, 200);
    const int slow = connect_loopback(port, 30s);
    sockets.add(slow);
    ASSERT_TRUE(send_all(slow, "GET /api/v1/health HTTP/1.1\r\n"));
    // Both are closed by the server (a read that returns 0) before the client's own time-out.
    EXPECT_TRUE(closed_by_peer(idle));
    EXPECT_TRUE(closed_by_peer(slow));
}

TEST_F(HttpServerTest, PortInUseIsLoggedAsErrorAndTheThreadEnds)
{
    const HeldPort held;
    const int port = held.port();
    ASSERT_NE(port, 0);

    const auto before = mark();
    auto server = make_server(port);
    EXPECT_EQ(start(*server), 0);
    EXPECT_TRUE(server->wait(10000));
    EXPECT_NE(log_since(before).find("ERRO [OWD] Cannot serve the API/UI endpoint on port " + std::to_string(port) +
                                     ": "),
              std::string::npos)
        << log_since(before);
    server->stop();
}

TEST_F(HttpServerTest, AccessLogOnlyWhenEnabled)
{
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        auto server = make_server(0, enabled);
        const int port = start(*server);
        ASSERT_NE(port, 0);
        const auto before = mark();
        ASSERT_EQ(http_request(port, "GET", "/api/v1/watchdog/mode?x=1").status, 200);
        server->stop();
        const bool logged = log_since(before).find("INFO [OWD] 127.0.0.1:") != std::string::npos &&
                            log_since(before).find(" - \"GET /api/v1/watchdog/mode?x=1 HTTP/1.1\" 200") !=
                                std::string::npos;
        EXPECT_EQ(logged, enabled) << log_since(before);
    }
}

TEST_F(HttpServerTest, StopBeforeTheServerExistsKeepsItFromServing)
{
    auto server = make_server();
    server->stop();
    EXPECT_EQ(start(*server), 0);
    EXPECT_TRUE(server->wait(10000));
}

} // namespace
