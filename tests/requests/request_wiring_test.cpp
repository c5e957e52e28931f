#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include "remotes/command/command_server.h"
#include "requests/app_controller.h"
#include "requests/request_wiring.h"

namespace {

// Receivers that note each request as "<action> <argument>" with the thread it ran on.
struct Recorder {
    struct Call {
        std::string what;
        QThread* thread;
    };
    std::vector<Call> calls;
    QObject context;

    RequestReceivers receivers()
    {
        const auto note = [this](std::string what) { calls.push_back({std::move(what), QThread::currentThread()}); };
        const auto plain = [note](const char* what) { return [note, what] { note(what); }; };
        const auto named = [note](const char* what) {
            return [note, what](const QString& name) { note(std::string(what) + " " + name.toStdString()); };
        };
        RequestReceivers r;
        r.context = &context;
        r.quit = plain("quit");
        r.shutdown = plain("shutdown");
        r.reboot = plain("reboot");
        r.change_mode = [note](WatchdogOperatingMode mode) { note("mode " + std::string(enum_name(mode))); };
        r.start_process = named("start");
        r.stop_process = named("stop");
        r.restart_process = named("restart");
        r.start_all_processes = plain("start_all");
        r.stop_all_processes = plain("stop_all");
        r.restart_all_processes = plain("restart_all");
        return r;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& call : calls)
            out.push_back(call.what);
        return out;
    }
};

// Every action of the bridge, emitted once in this order.
void emit_every_request(AppController& bridge)
{
    Q_EMIT bridge.on_quit();
    Q_EMIT bridge.on_shutdown();
    Q_EMIT bridge.on_reboot();
    Q_EMIT bridge.on_change_mode(WatchdogOperatingMode::MAINTENANCE_MODE);
    Q_EMIT bridge.on_start_process("a");
    Q_EMIT bridge.on_stop_process("b");
    Q_EMIT bridge.on_restart_process("c");
    Q_EMIT bridge.on_start_all_processes();
    Q_EMIT bridge.on_stop_all_processes();
    Q_EMIT bridge.on_restart_all_processes();
}

const std::vector<std::string> EVERY_REQUEST{"quit",    "shutdown", "reboot",    "mode MAINTENANCE_MODE",
                                             "start a", "stop b",   "restart c", "start_all",
                                             "stop_all", "restart_all"};

// On the receivers' thread each request has been carried out when its emission returns: the
// command server replies only after that.
TEST(RequestWiring, RequestsFromTheMainThreadAreCarriedOutWithinTheEmission)
{
    AppController bridge;
    Recorder recorder;
    connect_requests(bridge, recorder.receivers());
    emit_every_request(bridge);
    EXPECT_EQ(recorder.names(), EVERY_REQUEST);
}

// From a worker thread they are queued: nothing runs on the worker, all run in order on the
// receivers' thread once its loop turns.
TEST(RequestWiring, RequestsFromAnotherThreadAreQueuedToTheReceiversThread)
{
    AppController bridge;
    Recorder recorder;
    connect_requests(bridge, recorder.receivers());
    std::thread worker([&bridge] { emit_every_request(bridge); });
    worker.join();
    EXPECT_TRUE(recorder.calls.empty()) << "carried out on the emitting thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.names(), EVERY_REQUEST);
    for (const auto& call : recorder.calls)
        EXPECT_EQ(call.thread, QThread::currentThread()) << call.what;
}

// The receivers' context ends the connections: a later request reaches nobody.
TEST(RequestWiring, ConnectionsEndWithTheReceiversContext)
{
    AppController bridge;
    {
        Recorder recorder;
        connect_requests(bridge, recorder.receivers());
        Q_EMIT bridge.on_quit();
        EXPECT_EQ(recorder.names(), std::vector<std::string>{"quit"});
    }
    Q_EMIT bridge.on_quit(); // would crash on the destroyed recorder if still connected
}

// The command server's own signals reach the bridge under the bridge's names, at once.
TEST(RequestWiring, CommandServerRequestsArriveAsTheBridgesOwn)
{
    AppController bridge;
    Recorder recorder;
    connect_requests(bridge, recorder.receivers());
    CommandContext context;
    context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    CommandServer server(0, true, context);
    connect_to_bridge(server, bridge);

    Q_EMIT server.on_quit();
    Q_EMIT server.on_reboot();
    Q_EMIT server.on_shutdown();
    Q_EMIT server.on_kill_process("P");
    Q_EMIT server.on_kill_all_processes();
    Q_EMIT server.on_change_mode(WatchdogOperatingMode::NORMAL_OPERATION);
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"quit", "reboot", "shutdown", "stop P", "stop_all",
                                                         "mode NORMAL_OPERATION"}));
}

} // namespace
