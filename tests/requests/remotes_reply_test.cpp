// Both remotes on their own threads, as the application runs them, their requests carried out
// on this thread: each reply comes after its action, on TCP as on HTTP.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <QObject>

#include "config/config_records.h"
#include "http_client.h"
#include "raw_peer.h"
#include "remotes/command/command_server_thread.h"
#include "remotes/http/http_server.h"
#include "request_journal.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int WAIT = 30000; // ms

struct Exchange {
    const char* remote;
    // TCP: the line; HTTP: the target, then the body after a blank.
    std::string request;
    std::string body;
    std::string reply; // TCP: the reply line; HTTP: the status
    std::string carried_out;
};

// The client notes "reply <request>" when the reply has come; the dispatcher notes what it
// carried out, in the same journal: every action shows before its reply. This thread holds its
// loop while each request travels, so that a reply that did not wait for its action would come
// first.
TEST(RemotesReply, OnlyAfterTheActionHasBeenCarriedOut)
{
    RequestJournal journal;
    WatchdogConfig config;
    config.remote_endpoints.allow_shutdown = true;

    CommandContext command;
    command.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    command.check_process_name = [](std::string_view) { return true; };
    command.protocol_version = "2";
    command.requests = journal.dispatcher();
    CommandServerThread command_server(0, true, command);

    TempDir dir;
    dir.write("ui/index.html", "<h1>top</h1>");
    ApiContext api;
    api.config = [&config]() -> const WatchdogConfig& { return config; };
    api.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    api.check_process_name = [](std::string_view) { return true; };
    api.requests = journal.dispatcher();
    HTTPServer http_server(0, false, api, WebDirectories{dir.path() / "ui", built_docs_directory()});
    std::atomic<int> http_port{0};
    QObject receiver;
    QObject::connect(&http_server, &HTTPServer::listening, &receiver, [&](int port) { http_port = port; });
    http_server.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return http_port != 0 || http_server.isFinished(); }, 60000));
    ASSERT_NE(http_port, 0);

    const std::vector<Exchange> exchanges{
        {"TCP", "KILL:player\n", "", "302 Kill operation notified\r\n", "STOP PLAYER"},
        {"TCP", "KILLALL\n", "", "302 Killall operation notified\r\n", "STOP_ALL"},
        {"TCP", "MMODE:ON\n", "", "320 Entering maintenance mode\r\n", "SET_MODE MAINTENANCE_MODE"},
        {"TCP", "MMODE:OFF\n", "", "321 Leaving maintenance mode\r\n", "SET_MODE NORMAL_OPERATION"},
        {"TCP", "REBOOT\n", "", "301 Beginning reboot operation\r\n", "REBOOT"},
        {"TCP", "HALT\n", "", "302 Beginning halt operation\r\n", "POWER_OFF"},
        {"TCP", "QUITWD\n", "", "304 Watchdog shutdown requested\r\n", "QUIT"},
        {"HTTP", "/api/v1/processes/player:start", "", "204", "START player"},
        {"HTTP", "/api/v1/processes/player:stop", "", "204", "STOP player"},
        {"HTTP", "/api/v1/processes/player:restart", "", "204", "RESTART player"},
        {"HTTP", "/api/v1/processes:start", "", "204", "START_ALL"},
        {"HTTP", "/api/v1/processes:stop", "", "204", "STOP_ALL"},
        {"HTTP", "/api/v1/processes:restart", "", "204", "RESTART_ALL"},
        {"HTTP", "/api/v1/watchdog/mode", R"({"mode":"MAINTENANCE_MODE"})", "204", "SET_MODE MAINTENANCE_MODE"},
        {"HTTP", "/api/v1/system:reboot", "", "204", "REBOOT"},
        {"HTTP", "/api/v1/system:shutdown", "", "204", "POWER_OFF"},
        {"HTTP", "/api/v1/watchdog:quit", "", "204", "QUIT"},
    };
    std::vector<std::string> expected;
    for (const Exchange& exchange : exchanges) {
        expected.push_back(exchange.carried_out);
        expected.push_back("reply " + exchange.request);
    }

    std::atomic<std::size_t> sent{0}, replied{0};
    std::vector<std::string> faults;
    std::thread client([&] {
        RawPeer peer(command_server.port());
        if (!peer.connected() || !peer.read_until("]\r\n", WAIT))
            faults.push_back("no greeting");
        for (const Exchange& exchange : exchanges) {
            if (std::string(exchange.remote) == "TCP") {
                peer.received.clear();
                const bool delivered = peer.send_all(QByteArray::fromStdString(exchange.request), WAIT);
                ++sent;
                if (!delivered || !peer.read_until(QByteArray::fromStdString(exchange.reply), WAIT) ||
                    peer.received.toStdString() != exchange.reply)
                    faults.push_back(exchange.request + ": received " + peer.received.toStdString());
            } else {
                const int socket = connect_loopback(http_port);
                const std::string head = "POST " + exchange.request + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                         "Content-Type: application/json\r\nConnection: close\r\n" +
                                         "Content-Length: " + std::to_string(exchange.body.size()) + "\r\n\r\n";
                const bool delivered = socket >= 0 && send_all(socket, head + exchange.body);
                ++sent;
                const HttpReply reply = delivered ? read_reply(socket) : HttpReply{};
                if (socket >= 0)
                    ::close(socket);
                if (std::to_string(reply.status) != exchange.reply || !reply.body.empty())
                    faults.push_back(exchange.request + ": " + std::to_string(reply.status) + " " + reply.body);
            }
            journal.note("reply " + exchange.request);
            ++replied;
        }
    });
    bool ended = true;
    for (std::size_t i = 0; ended && i < exchanges.size(); ++i) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (sent <= i && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // The loop held a moment longer: the remote receives the request meanwhile.
        const auto held = std::chrono::steady_clock::now() + 200ms;
        while (replied <= i && std::chrono::steady_clock::now() < held)
            std::this_thread::sleep_for(1ms);
        ended = QTest::qWaitFor([&] { return replied > i; }, 60000);
    }
    client.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_EQ(journal.seen(), expected);
    EXPECT_FALSE(journal.ran_elsewhere());
    http_server.stop();
}

} // namespace
