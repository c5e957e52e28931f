// The command server on its own thread, wired as the application wires it: actions carried out
// on this (the main) thread before their replies, reads answered without it, and a stop that
// ends both threads while actions are waiting for this one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>


#include <QCoreApplication>
#include <QThread>

#include "models/errors.h"
#include "platform/platform.h"
#include "listen_failures.h"
#include "raw_peer.h"
#include "remotes/command/command_server_thread.h"
#include "request_journal.h"
#include "supervision/watcher.h"
#include "supervision_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QByteArray STATUS_END = "220 Normal operation\r\n";

constexpr int WAIT = 30000; // ms

// A peer that has received the greeting.
std::unique_ptr<RawPeer> greeted_peer(quint16 port)
{
    auto peer = std::make_unique<RawPeer>(port);
    if (!peer->connected() || !peer->read_until("]\r\n", WAIT))
        return nullptr;
    peer->received.clear();
    return peer;
}

// Ends the test program when a stop hangs, rather than leaving it to the test's time limit.
class Deadman {
public:
    explicit Deadman(std::chrono::seconds limit)
        : _thread([this, limit] {
              std::unique_lock lock(_mutex);
              if (!_changed.wait_for(lock, limit, [this] { return _disarmed; })) {
                  std::fprintf(stderr, "the stop did not end within %lld s\n", static_cast<long long>(limit.count()));
                  std::abort();
              }
          })
    {
    }
    ~Deadman()
    {
        {
            std::lock_guard lock(_mutex);
            _disarmed = true;
        }
        _changed.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _disarmed = false;
    std::thread _thread;
};

class CommandServerThreadTest : public SupervisionTest {
protected:
    void TearDown() override
    {
        _server.reset();
        _requests.reset();
        _watcher.reset();
        SupervisionTest::TearDown();
    }

    // A registry and a server on its own thread, its requests carried out by a dispatcher on this
    // thread, each noting where it ran.
    void start_server(bool allow_shutdown, const std::vector<ProcessConfig>& processes = {})
    {
        _server.reset();
        // The dispatcher goes with the registry it reaches.
        _requests.reset();
        _watcher.reset();
        _watcher = std::make_unique<Watcher>([this] { return _mode_now.load(); });
        _watcher->setup_processes(processes);
        Watcher* watcher = _watcher.get();
        QThread* const main = QThread::currentThread();
        const auto read = [this, main] {
            if (QThread::currentThread() == main)
                _read_on_main = true;
        };
        CommandContext context;
        context.operating_mode = [this, read] {
            read();
            return _mode_now.load();
        };
        context.check_process_name = [watcher, read](std::string_view name) {
            read();
            return watcher->check_process_name(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        };
        context.get_processes_status = [watcher, read] {
            read();
            return watcher->get_processes_status();
        };
        context.app_name = "ORVL Watchdog";
        context.version = "5.2.2";
        context.protocol_version = "2";

        const auto act = [this, main](std::atomic<int>& count) {
            if (QThread::currentThread() != main)
                _action_off_main = true;
            ++count;
        };
        const auto carry_out = [this, act, watcher](const Request& request) {
            switch (request.kind) {
            case RequestKind::QUIT:
                return act(_quits);
            case RequestKind::REBOOT:
                return act(_reboots);
            case RequestKind::POWER_OFF:
                return act(_halts);
            case RequestKind::STOP:
                act(_stops);
                return watcher->request_stop_process(request.process);
            case RequestKind::STOP_ALL:
                act(_stop_alls);
                return watcher->stop_all_processes();
            case RequestKind::SET_MODE: {
                const bool on = request.mode == WatchdogOperatingMode::MAINTENANCE_MODE;
                act(on ? _modes_on : _modes_off);
                _mode_now = request.mode;
                if (on)
                    _watcher->activate_maintenance_mode();
                else
                    _watcher->deactivate_maintenance_mode();
                return;
            }
            default:
                ADD_FAILURE() << "not a request of the command server: " << text_form(request);
            }
        };
        _requests = std::make_unique<RequestJournal>(RequestJournal::Where::THIS_THREAD, carry_out);
        context.requests = _requests->dispatcher();
        _server = std::make_unique<CommandServerThread>(0, allow_shutdown, context);
        // The server accepts once this thread's loop has run.
        QCoreApplication::processEvents();
    }

    ProcessManager& process(const std::string& name) { return *_watcher->find_process(QString::fromStdString(name)); }

    std::atomic<WatchdogOperatingMode> _mode_now{WatchdogOperatingMode::NORMAL_OPERATION};
    std::atomic<bool> _read_on_main{false};
    std::atomic<bool> _action_off_main{false};
    std::atomic<int> _quits{0}, _reboots{0}, _halts{0}, _stops{0}, _stop_alls{0}, _modes_on{0}, _modes_off{0};
    std::unique_ptr<Watcher> _watcher;
    std::unique_ptr<RequestJournal> _requests;
    std::unique_ptr<CommandServerThread> _server;
};

// Each reply is read on a thread of its own while this thread runs its event loop: what the
// reply tells has happened by the time it arrives, and it happened here.
TEST_F(CommandServerThreadTest, ActionsAreCarriedOutOnTheMainThreadBeforeTheirReplies)
{
    auto player = child_config("player", {"wait"});
    start_server(true, {player});
    ASSERT_TRUE(wait_for_state(process("player"), ProcessState::RUNNING));
    ProcessManager& player_process = process("player");

    struct Step {
        const char* name;
        QByteArray request;
        QByteArray reply_end;
        std::function<bool()> carried_out; // checked as soon as the reply has arrived
    };
    const std::vector<Step> steps{
        {"maintenance on", "MMODE:ON\n", "320 Entering maintenance mode\r\n",
         [&] { return _mode_now == WatchdogOperatingMode::MAINTENANCE_MODE && _modes_on == 1; }},
        {"STATUS shows it", "STATUS\n", "210 MMODE:ON\r\n" + STATUS_END, [] { return true; }},
        {"maintenance off", "mmode:off\n", "321 Leaving maintenance mode\r\n",
         [&] { return _mode_now == WatchdogOperatingMode::NORMAL_OPERATION && _modes_off == 1; }},
        {"STATUS shows it", "STATUS\n", "210 MMODE:OFF\r\n" + STATUS_END, [] { return true; }},
        {"kill", "KILL:player\n", "302 Kill operation notified\r\n",
         [&] { return _stops == 1 && player_process.status().wished_state == ProcessWishedState::STOPPED; }},
        {"unknown name, nothing asked", "KILL:nobody\n", "502 Cannot kill\r\n", [&] { return _stops == 1; }},
        {"killall", "KILLALL\n", "302 Killall operation notified\r\n", [&] { return _stop_alls == 1; }},
        {"the reads ask for nothing", "ESTATUS\nINFO\n", " GB\r\n",
         [&] { return _quits + _reboots + _halts + _stops + _stop_alls + _modes_on + _modes_off == 4; }},
    };
    auto client = std::async(std::launch::async, [&] {
        std::vector<std::string> faults;
        const auto peer = greeted_peer(_server->port());
        if (!peer)
            return std::vector<std::string>{"no greeting"};
        for (const Step& step : steps) {
            peer->received.clear();
            if (!peer->send_all(step.request, 5000) || !peer->read_until(step.reply_end, WAIT))
                faults.push_back(std::string(step.name) + ": received " + peer->received.toStdString());
            else if (!step.carried_out())
                faults.push_back(std::string(step.name) + ": replied before it was carried out");
        }
        // The quit sequence asked for, then answered.
        for (const auto& [request, reply, count] : {std::tuple{"REBOOT\n", "301 Beginning reboot operation\r\n", &_reboots},
                                                    std::tuple{"HALT\n", "302 Beginning halt operation\r\n", &_halts},
                                                    std::tuple{"QUITWD\n", "304 Watchdog shutdown requested\r\n", &_quits}}) {
            peer->received.clear();
            if (!peer->send_all(request, 5000) || !peer->read_until(reply, WAIT))
                faults.push_back(std::string(request) + ": received " + peer->received.toStdString());
            else if (*count != 1)
                faults.push_back(std::string(request) + ": asked for " + std::to_string(*count) + " times at the reply");
        }
        return faults;
    });
    ASSERT_TRUE(wait_until([&] { return client.wait_for(0s) == std::future_status::ready; }));
    const auto faults = client.get();
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_FALSE(_action_off_main);
    EXPECT_FALSE(_read_on_main);
}

// This thread runs no event while the peer reads: the server answers from its own thread alone.
TEST_F(CommandServerThreadTest, ReadOnlyCommandsAreAnsweredWhileTheMainThreadIsBusy)
{
    auto player = child_config("player", {"wait"});
    start_server(false, {player});
    ASSERT_TRUE(wait_for_state(process("player"), ProcessState::RUNNING));
    auto client = std::async(std::launch::async, [&] {
        std::vector<std::string> faults;
        const auto peer = greeted_peer(_server->port());
        if (!peer)
            return std::vector<std::string>{"no greeting"};
        const struct {
            QByteArray request;
            QByteArray reply_end;
        } steps[] = {{"STATUS\n", "210 MMODE:OFF\r\n" + STATUS_END},
                     {"ESTATUS\n", STATUS_END},
                     {"INFO\n", " GB\r\n"},
                     {"status\r\ninfo\r\n", " GB\r\n"}};
        for (const auto& step : steps) {
            peer->received.clear();
            if (!peer->send_all(step.request, 5000) || !peer->read_until(step.reply_end, WAIT))
                faults.push_back(step.request.toStdString() + ": received " + peer->received.toStdString());
        }
        peer->received.clear();
        if (!peer->send_all("BYE\nSTATUS\n", 5000) || !peer->read_to_end(WAIT) || !peer->received.isEmpty())
            faults.push_back("BYE: received " + peer->received.toStdString());
        return faults;
    });
    ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
    const auto faults = client.get();
    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    EXPECT_FALSE(_read_on_main);
}

// Many peers send actions while this thread stops the server, as the application does once its
// quit sequence has begun: with the event loop turning until the first quit, and with this thread
// never turning it, so that the server's requests wait for it when the stop begins. Neither
// thread waits for the other; what the stop finds not carried out is dropped, and a completion
// on its way finds the server gone.
TEST_F(CommandServerThreadTest, StopWhilePeersSendActionsEndsBothThreads)
{
    const struct {
        const char* name;
        bool loop_until_quit;
    } cases[] = {{"event loop until the first quit", true}, {"main thread busy throughout", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _quits = _reboots = _halts = _stops = _stop_alls = _modes_on = _modes_off = 0;
        start_server(true, {child_config(unique_name("player-"), {"wait"})});
        const std::string name = _watcher->get_processes_status().front().name;
        const QByteArray actions = QByteArray("MMODE:ON\nKILL:") + name.c_str() + "\nKILLALL\nMMODE:OFF\nQUITWD\nHALT\n";

        constexpr int PEERS = 16;
        std::atomic<int> connected{0}, greeted{0};
        struct Received {
            int modes_on = 0, modes_off = 0, stops = 0, stop_alls = 0, quits = 0;
            bool closed = false;
            std::string text; // the last of it, shown when the connection stayed open
        };
        std::vector<Received> received(PEERS);
        std::vector<std::thread> clients;
        for (int i = 0; i < PEERS; ++i)
            clients.emplace_back([&, i] {
                const auto peer = std::make_unique<RawPeer>(_server->port());
                ++connected;
                // A peer still waiting to be accepted when the stop comes gets no greeting.
                const bool greeting = peer->connected() && peer->read_until("]\r\n", WAIT);
                if (greeting) {
                    ++greeted;
                } else {
                    received[i].closed = !peer->connected() || peer->read_to_end(WAIT);
                    received[i].text = "no greeting: " + peer->received.toStdString();
                    return;
                }
                // A batch at a time, until the server closes the connection.
                const auto deadline = Clock::now() + 60s;
                while (Clock::now() < deadline) {
                    if (!peer->send_all(actions, 5000) || !peer->read_until("302 Beginning halt operation\r\n", WAIT))
                        break;
                }
                received[i].closed = peer->read_to_end(WAIT);
                const QByteArray& all = peer->received;
                received[i].text = all.right(300).toStdString();
                received[i].modes_on = static_cast<int>(all.count("320 Entering maintenance mode\r\n"));
                received[i].modes_off = static_cast<int>(all.count("321 Leaving maintenance mode\r\n"));
                received[i].stops = static_cast<int>(all.count("302 Kill operation notified\r\n"));
                received[i].stop_alls = static_cast<int>(all.count("302 Killall operation notified\r\n"));
                received[i].quits = static_cast<int>(all.count("304 Watchdog shutdown requested\r\n"));
            });
        if (c.loop_until_quit) {
            EXPECT_TRUE(wait_until([&] { return _quits > 0; }));
        } else {
            while (connected < PEERS || greeted == 0)
                std::this_thread::sleep_for(1ms);
            // Time for the server's thread to submit actions.
            std::this_thread::sleep_for(500ms);
        }
        {
            const Deadman deadman(60s);
            _server->stop();
        }
        for (auto& client : clients)
            client.join();

        Received total;
        for (const Received& r : received) {
            EXPECT_TRUE(r.closed) << r.text;
            total.modes_on += r.modes_on;
            total.modes_off += r.modes_off;
            total.stops += r.stops;
            total.stop_alls += r.stop_alls;
            total.quits += r.quits;
        }
        // Every reply went out after its action had been carried out; the stop may have cut off
        // replies of carried out actions.
        if (c.loop_until_quit) {
            EXPECT_GT(_modes_on, 0);
        }
        EXPECT_LE(total.modes_on, _modes_on);
        EXPECT_LE(total.modes_off, _modes_off);
        EXPECT_LE(total.stops, _stops);
        EXPECT_LE(total.stop_alls, _stop_alls);
        EXPECT_FALSE(_action_off_main);
        // Nothing is asked for after the stop.
        const int quits = _quits, halts = _halts;
        (void)wait_until([] { return false; }, 200ms);
        EXPECT_EQ(_quits, quits);
        EXPECT_EQ(_halts, halts);
        if (!c.loop_until_quit) {
            // Not one was taken before the stop, so not one was carried out or answered.
            EXPECT_EQ(_quits + _reboots + _halts + _stops + _stop_alls + _modes_on + _modes_off, 0);
            EXPECT_EQ(total.modes_on + total.modes_off + total.stops + total.stop_alls + total.quits, 0);
        }
    }
}

TEST_F(CommandServerThreadTest, StopClosesEveryConnectionAndTheListener)
{
    start_server(false);
    const quint16 port = _server->port();
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(greeted_peer(port));
        ASSERT_TRUE(peers.back());
    }
    // One in the middle of a line, one with replies under way.
    ASSERT_TRUE(peers[1]->send_all("STAT", 5000));
    ASSERT_TRUE(peers[2]->send_all("INFO\nINFO\nINFO\n", 5000));
    _server->stop();
    for (auto& peer : peers)
        EXPECT_TRUE(peer->read_to_end(WAIT));
    RawPeer late(port);
    EXPECT_TRUE(!late.connected() || late.read_to_end(WAIT));
    EXPECT_TRUE(late.received.isEmpty());
    // A second stop finds nothing left to do.
    _server->stop();

    // The port is free again.
    _server.reset();
    CommandContext context;
    context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    CommandServerThread again(port, false, context);
    QCoreApplication::processEvents();
    const auto peer = greeted_peer(port);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_all("STATUS\n", 5000));
    EXPECT_TRUE(peer->read_until("210 MMODE:OFF\r\n" + STATUS_END, WAIT));
}

// As with a server of the main thread, a peer is served only once the main loop runs: not while
// the rest of the start-up, the processes for one, is still to come.
TEST_F(CommandServerThreadTest, PeersAreAcceptedOnceTheMainLoopHasRun)
{
    CommandContext context;
    context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    CommandServerThread server(0, false, context);
    RawPeer early(server.port());
    ASSERT_TRUE(early.connected());
    EXPECT_FALSE(early.read_until("]\r\n", 300)) << early.received.toStdString();
    EXPECT_TRUE(early.received.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(early.read_until("]\r\n", WAIT)) << early.received.toStdString();
    EXPECT_TRUE(early.send_all("STATUS\n", 5000));
    EXPECT_TRUE(early.read_until("210 MMODE:OFF\r\n" + STATUS_END, WAIT));
}

TEST_F(CommandServerThreadTest, ListenFailureIsThrownAtStart)
{
    start_server(false);
    CommandContext context;
    context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    expect_cannot_listen(
        _server->port(),
        [&](std::int64_t port) { return CommandServerThread(port, false, context).port(); },
        [this] { return log_lines(); });
    const auto peer = greeted_peer(_server->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_all("STATUS\n", 5000));
    EXPECT_TRUE(peer->read_until("210 MMODE:OFF\r\n" + STATUS_END, WAIT));
}

} // namespace
