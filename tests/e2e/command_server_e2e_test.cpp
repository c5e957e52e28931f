// The command protocol of the running program: the application's wiring of the requests, the
// quit after QUITWD, a reboot that reaches the logind mock, a port that cannot be opened, and
// peers that flood it, never read, or hold every connection they can get.
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "child_program.h"
#include "exposition_check.h"
#include "message_box.h"
#include "platform/platform.h"
#include "raw_peer.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"
#include "xvfb_server.h"

namespace {

// A blocking protocol client.
class Client {
public:
    bool connect_to(quint16 port)
    {
        // The program may still be starting.
        const QDeadlineTimer deadline(20000);
        do {
            _socket.connectToHost(QHostAddress::LocalHost, port);
            if (_socket.waitForConnected(2000))
                return true;
            _socket.abort();
            QThread::msleep(100);
        } while (!deadline.hasExpired());
        return false;
    }

    void send(const QByteArray& line)
    {
        _socket.write(line);
        _socket.waitForBytesWritten(5000);
    }

    // The next line without its CR LF; nullopt when none arrives or the connection ends first.
    std::optional<std::string> line()
    {
        while (!_buffer.contains("\r\n")) {
            if (!_socket.waitForReadyRead(10000))
                return std::nullopt;
            _buffer += _socket.readAll();
        }
        const auto end = _buffer.indexOf("\r\n");
        std::string text = _buffer.left(end).toStdString();
        _buffer.remove(0, end + 2);
        return text;
    }

    std::vector<std::string> ask(const QByteArray& request, int lines)
    {
        send(request);
        std::vector<std::string> reply;
        for (int i = 0; i < lines; ++i)
            reply.push_back(line().value_or("(nothing)"));
        return reply;
    }

    bool wait_closed()
    {
        return _socket.state() == QAbstractSocket::UnconnectedState || _socket.waitForDisconnected(20000);
    }

private:
    QTcpSocket _socket;
    QByteArray _buffer;
};

using Lines = std::vector<std::string>;

// A figure of /proc/<pid>/status in kB ("VmRSS"), 0 when it cannot be read.
long proc_status_kb(qint64 pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// The soft and hard limit of open descriptors of a process, from /proc/<pid>/limits.
std::pair<std::string, std::string> descriptor_limits(qint64 pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    return {};
}

int count_of(const QString& text, const QString& part)
{
    return static_cast<int>(text.count(part));
}

class CommandServerE2E : public ::testing::Test {
protected:
    // Two idle children; hotkeys off, so no X display is needed.
    QString write_config(bool allow_shutdown, quint16 command_port)
    {
        const std::string text = "options:\n  quit_key:\n  show_key:\n  hide_key:\n"
                                 "remote_endpoints:\n"
                                 "  command_server_port: " + std::to_string(command_port) + "\n"
                                 "  http_port: " + std::to_string(free_port()) + "\n"
                                 "  prometheus_port: " + std::to_string(free_port()) + "\n"
                                 "  allow_shutdown: " + (allow_shutdown ? "true" : "false") + "\n"
                                 "processes:\n"
                                 "  - {name: Player, program: /bin/sleep, arguments: '3600', autostart_delay: 0}\n"
                                 "  - {name: screen, program: /bin/sleep, arguments: '3600', autostart_delay: 0}\n";
        return QString::fromStdString(_dir.write("wdconf.yaml", text).string());
    }

    // A child that ends at once and is started again every second: its starts show that the
    // main loop turns.
    QString write_flicker_config(quint16 command_port, quint16 metrics_port)
    {
        const std::string text = "options:\n  quit_key:\n  show_key:\n  hide_key:\n"
                                 "remote_endpoints:\n"
                                 "  command_server_port: " + std::to_string(command_port) + "\n"
                                 "  http_port: " + std::to_string(free_port()) + "\n"
                                 "  prometheus_port: " + std::to_string(metrics_port) + "\n"
                                 "processes:\n"
                                 "  - {name: flicker, program: /bin/true, autostart_delay: 0, respawn_delay: 1}\n";
        return QString::fromStdString(_dir.write("wdconf.yaml", text).string());
    }

    // Waits until the child has been started `more` times after `starts` starts.
    static bool starts_again(ChildProgram& watchdog, int starts, int more)
    {
        return watchdog.wait_for_stderr_count("Starting process flicker", starts + more, std::chrono::seconds(30));
    }

    std::unique_ptr<ChildProgram> start_watchdog(const QString& config,
                                                 const QProcessEnvironment& environment = headless_environment())
    {
        auto program = std::make_unique<ChildProgram>(watchdog_binary(), QStringList{"-c", config}, environment,
                                                      QString::fromStdString(_dir.path().string()));
        program->start();
        return program;
    }

    // Connects and checks the greeting.
    void connect_client(quint16 port)
    {
        ASSERT_TRUE(_client.connect_to(port));
        EXPECT_EQ(_client.line(), "101 RAVERE Pv2 [" + platform::get_node_name() + "]");
    }

    // The STATUS reply for two processes, each "200 <name>:<word>" without the time.
    Lines status()
    {
        Lines shown = _client.ask("STATUS\n", 4);
        for (std::size_t i = 0; i < 2; ++i)
            if (const auto time_at = shown[i].find(':', shown[i].find(':') + 1); time_at != std::string::npos)
                shown[i].erase(time_at);
        return shown;
    }

    static Lines status_lines(const char* player, const char* screen, const char* mode)
    {
        return {std::string("200 Player:") + player, std::string("200 screen:") + screen,
                std::string("210 MMODE:") + mode, "220 Normal operation"};
    }

    // Asks for STATUS until the reply is `expected`.
    bool status_becomes(const Lines& expected)
    {
        Lines shown;
        const QDeadlineTimer deadline(20000);
        while ((shown = status()) != expected && !deadline.hasExpired())
            QThread::msleep(50);
        if (shown == expected)
            return true;
        ADD_FAILURE() << "last STATUS reply: " << ::testing::PrintToString(shown);
        return false;
    }

    TempDir _dir;
    Client _client;
};

TEST_F(CommandServerE2E, RequestsReachTheRegistryAndQuitwdEndsWithStatus0)
{
    const quint16 port = free_port();
    auto watchdog = start_watchdog(write_config(false, port));
    connect_client(port);
    EXPECT_EQ(_client.ask("info\n", 6).front(), "210 ORVL Watchdog v5.2.2");

    EXPECT_TRUE(status_becomes(status_lines("PS_FOUND", "PS_FOUND", "OFF")));
    // Each operation has run within its request, before the reply.
    EXPECT_EQ(_client.ask("MMODE:ON\n", 1), Lines{"320 Entering maintenance mode"});
    EXPECT_EQ(status(), status_lines("PS_NOTFOUND", "PS_NOTFOUND", "ON"));
    // Paused processes are in maintenance before their children have ended; resuming is left
    // until they have.
    EXPECT_TRUE(watchdog->wait_for_stderr("Process Player exited with code"));
    EXPECT_TRUE(watchdog->wait_for_stderr("Process screen exited with code"));
    EXPECT_EQ(_client.ask("MMODE:OFF\n", 1), Lines{"321 Leaving maintenance mode"});
    EXPECT_TRUE(status_becomes(status_lines("PS_FOUND", "PS_FOUND", "OFF")));
    EXPECT_EQ(_client.ask("kill:player\n", 1), Lines{"302 Kill operation notified"});
    EXPECT_EQ(status(), status_lines("PS_NOTFOUND", "PS_FOUND", "OFF"));
    EXPECT_EQ(_client.ask("KILL:nobody\n", 1), Lines{"502 Cannot kill"});

    // Not allowed here: refused, and the program goes on.
    EXPECT_EQ(_client.ask("REBOOT\nHALT\n", 2), (Lines{"403 Access denied", "403 Access denied"}));
    EXPECT_EQ(status(), status_lines("PS_NOTFOUND", "PS_FOUND", "OFF"));

    EXPECT_EQ(_client.ask("QUITWD\n", 1), Lines{"304 Watchdog shutdown requested"});
    EXPECT_TRUE(_client.wait_closed());
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
    const std::string log = watchdog->std_err().toStdString();
    EXPECT_NE(log.find("INFO [OWD] Starting command server on port " + std::to_string(port)), std::string::npos);
    for (const char* request : {"KILL args: ['PLAYER']", "REBOOT args: None", "HALT args: None", "QUITWD args: None"})
        EXPECT_NE(log.find(std::string(" requested ") + request), std::string::npos) << request << "\n" << log;
    EXPECT_NE(log.find("Setting operating mode to MAINTENANCE_MODE"), std::string::npos);
    EXPECT_NE(log.find("All processes terminated"), std::string::npos) << log;
    EXPECT_EQ(log.find("Performing system shutdown"), std::string::npos) << log;
}

TEST_F(CommandServerE2E, AllowedRebootRunsTheQuitSequenceAndAsksLogind)
{
    // A private system bus with the logind mock, which logs each call it gets.
    const QString bus_socket = QString::fromStdString((_dir.path() / "system_bus").string());
    ChildProgram bus("dbus-daemon", {"--config-file=/usr/share/dbus-1/session.conf", "--address=unix:path=" + bus_socket,
                                     "--nofork", "--print-address=1"});
    bus.start();
    ASSERT_TRUE(bus.wait_for_stdout("\n")) << bus.std_err().toStdString();
    const QString address = bus.std_out().trimmed();
    auto environment = headless_environment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    const QString calls_log = QString::fromStdString((_dir.path() / "logind.log").string());
    ChildProgram logind("/usr/bin/python3", {"-m", "dbusmock", "--system", "--template", "logind", "-l", calls_log},
                        environment);
    logind.start();
    {
        auto probe = QDBusConnection::connectToBus(address, "command-e2e-probe");
        const QDeadlineTimer deadline(20000);
        while (!probe.interface()->isServiceRegistered("org.freedesktop.login1") && !deadline.hasExpired() &&
               logind.running())
            QThread::msleep(50);
        ASSERT_TRUE(probe.interface()->isServiceRegistered("org.freedesktop.login1")) << logind.std_err().toStdString();
    }
    QDBusConnection::disconnectFromBus("command-e2e-probe");

    const quint16 port = free_port();
    auto watchdog = start_watchdog(write_config(true, port), environment);
    connect_client(port);
    EXPECT_TRUE(status_becomes(status_lines("PS_FOUND", "PS_FOUND", "OFF")));
    EXPECT_EQ(_client.ask("REBOOT\n", 1), Lines{"301 Beginning reboot operation"});
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
    const std::string log = watchdog->std_err().toStdString();
    const auto terminated = log.find("All processes terminated");
    const auto shutdown = log.find("INFO [OWD] Performing system shutdown: REBOOT");
    ASSERT_NE(terminated, std::string::npos) << log;
    ASSERT_NE(shutdown, std::string::npos) << log;
    EXPECT_LT(terminated, shutdown);
    // The mock writes its log on its own time.
    const auto read_calls = [&] {
        QFile file(calls_log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QString calls;
    const QDeadlineTimer deadline(10000);
    while (!(calls = read_calls()).contains("Reboot True") && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_TRUE(calls.contains("Reboot True")) << calls.toStdString();
    EXPECT_FALSE(calls.contains("PowerOff")) << calls.toStdString();
}

// Peers keep asking for actions while the program quits on another peer's QUITWD: the actions
// that reach the main thread during the quit sequence hold up neither it nor the server's thread,
// the program ends with 0 and every connection is closed.
TEST_F(CommandServerE2E, ActionsDuringTheQuitHangNothing)
{
    const quint16 port = free_port();
    auto watchdog = start_watchdog(write_config(false, port));
    connect_client(port);
    EXPECT_TRUE(status_becomes(status_lines("PS_FOUND", "PS_FOUND", "OFF")));

    constexpr int PEERS = 16;
    const QByteArray actions = "MMODE:ON\nKILL:player\nKILLALL\nMMODE:OFF\n";
    std::atomic<int> batches{0};
    std::atomic<int> closed{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < PEERS; ++i)
        peers.emplace_back([&] {
            RawPeer peer(port);
            if (!peer.connected() || !peer.read_until("]\r\n", 20000))
                return;
            const QDeadlineTimer deadline(60000);
            while (!deadline.hasExpired() && peer.send_all(actions, 5000) &&
                   peer.read_until("321 Leaving maintenance mode\r\n", 20000))
                ++batches;
            if (peer.read_to_end(20000))
                ++closed;
        });
    // Waiting here reads the program's output, which it would otherwise wait for once the pipe
    // is full; so QUITWD is sent from another thread.
    EXPECT_TRUE(watchdog->wait_for_stderr_count("requested KILLALL", 3 * PEERS));
    std::string quit_reply;
    std::thread quitter([&] {
        RawPeer peer(port);
        if (peer.connected() && peer.read_until("]\r\n", 20000) && peer.send_all("QUITWD\n", 5000))
            peer.read_until("\r\n304 Watchdog shutdown requested\r\n", 20000);
        quit_reply = peer.received.toStdString();
    });
    EXPECT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
    quitter.join();
    EXPECT_TRUE(quit_reply.ends_with("]\r\n304 Watchdog shutdown requested\r\n")) << quit_reply;
    for (auto& peer : peers)
        peer.join();
    EXPECT_EQ(closed, PEERS);
    EXPECT_GT(batches, 0);
    // The quit sequence ran its stop of the processes (KILLALL may have left none running).
    const QString log = watchdog->std_err();
    EXPECT_TRUE(log.contains("All processes terminated") || log.contains("No processes left to terminate"))
        << log.toStdString();
}

// The fatal-error guard shows its box; a person closes it, and the program ends with 1.
TEST_F(CommandServerE2E, PortInUseIsCannotListenAndEndsWithStatus1)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    XvfbServer x_server;
    ASSERT_FALSE(x_server.display().isEmpty());
    auto environment = headless_environment();
    environment.insert("DISPLAY", x_server.display());
    environment.insert("QT_QPA_PLATFORM", "xcb");
    auto watchdog = start_watchdog(write_config(false, holder.serverPort()), environment);
    ASSERT_TRUE(watchdog->wait_for_stderr("Watchdog exception RuntimeError")) << watchdog->std_err().toStdString();

    ASSERT_TRUE(dismiss_message_box(x_server.display(), *watchdog));
    EXPECT_EQ(watchdog->exit_code(), 1);
    EXPECT_TRUE(watchdog->std_err().contains("Cannot listen")) << watchdog->std_err().toStdString();
}

// A peer that sends STATUS without end and never reads, and one that sends 65 KB of INFO and
// never reads: the program's memory stays put, the other peers are answered, children respawn.
TEST_F(CommandServerE2E, NonReadingAndFloodingPeersHoldUpNothingAndTakeBoundedMemory)
{
    const quint16 port = free_port();
    // Under the address sanitizer freed memory is held back for a while, which would count here.
    auto environment = headless_environment();
    const QString asan = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "quarantine_size_mb=0");
    auto watchdog = start_watchdog(write_flicker_config(port, free_port()), environment);
    connect_client(port);
    ASSERT_TRUE(watchdog->wait_for_stderr("Starting process flicker"));
    const long rss_before = proc_status_kb(watchdog->pid(), "VmRSS");
    ASSERT_GT(rss_before, 0);

    // Up to 16 MB of requests (some 200 MB of replies), until the program stops taking them.
    RawPeer status_sender(port, 4096);
    ASSERT_TRUE(status_sender.connected());
    QByteArray chunk;
    while (chunk.size() < 64 * 1024)
        chunk += "STATUS\n";
    qint64 sent = 0;
    while (sent < 16 * 1024 * 1024) {
        const long count = status_sender.send_some(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        ASSERT_GE(count, 0);
        sent += count;
        if (count == 0 && !status_sender.wait_writable(2000))
            break;
    }
    RawPeer info_sender(port, 4096);
    ASSERT_TRUE(info_sender.connected());
    QByteArray infos;
    while (infos.size() < 65 * 1024)
        infos += "INFO\n";
    // Taken whole: the program's input buffer and the system's hold it.
    EXPECT_TRUE(info_sender.send_all(infos, 10000));

    const int starts = count_of(watchdog->std_err(), "Starting process flicker");
    EXPECT_EQ(_client.ask("STATUS\n", 3).back(), "220 Normal operation");
    EXPECT_EQ(_client.ask("INFO\n", 6).front(), "210 ORVL Watchdog v5.2.2");
    EXPECT_TRUE(starts_again(*watchdog, starts, 2));
    const long rss_after = proc_status_kb(watchdog->pid(), "VmRSS");
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << "kB before " << rss_before << ", after " << rss_after
                                                 << ", requests sent " << sent;

    status_sender.close();
    info_sender.close();
    EXPECT_EQ(_client.ask("STATUS\n", 3).back(), "220 Normal operation");
    EXPECT_EQ(_client.ask("QUITWD\n", 1), Lines{"304 Watchdog shutdown requested"});
    ASSERT_TRUE(watchdog->wait_finished());
    EXPECT_EQ(watchdog->exit_code(), 0);
    EXPECT_FALSE(watchdog->std_err().contains("does not read its replies")) << watchdog->std_err().toStdString();
}

// 1,100 connections held under a low descriptor limit: the ones beyond the cap or the reserve
// are closed at once, children still start, the metrics endpoint answers, and afterwards the
// command server does too.
TEST_F(CommandServerE2E, HeldConnectionsLeaveDescriptorsForChildrenAndTheOtherServers)
{
    constexpr int HELD = 1100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < HELD + 200)
        GTEST_SKIP() << "this test needs " << HELD + 200 << " descriptors, the hard limit is " << own.rlim_max;
    own.rlim_cur = own.rlim_max == RLIM_INFINITY ? HELD + 200 : own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    struct Case {
        const char* title;
        const char* limit; // soft:hard for the program
        const char* raised_to;
    };
    for (const Case& c : {Case{"the cap, with the soft limit raised to the hard one", "256:1024", "1024"},
                          Case{"the descriptor reserve", "200:200", "200"}}) {
        SCOPED_TRACE(c.title);
        const quint16 port = free_port();
        const quint16 metrics_port = free_port();
        const QString config = write_flicker_config(port, metrics_port);
        auto watchdog = std::make_unique<ChildProgram>(
            "prlimit", QStringList{QString("--nofile=") + c.limit, "--", watchdog_binary(), "-c", config},
            headless_environment(), QString::fromStdString(_dir.path().string()));
        watchdog->start();
        {
            Client first;
            ASSERT_TRUE(first.connect_to(port));
            ASSERT_TRUE(first.line().has_value());
        }
        EXPECT_EQ(descriptor_limits(watchdog->pid()), std::make_pair(std::string(c.raised_to), std::string(c.raised_to)));

        // Opened a few at a time, each greeted or closed before many more follow: the system's
        // queue of connections not yet accepted is short, and beyond it a connection waits for
        // the client's retries, seconds apart.
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<RawPeer>> held;
        std::vector<bool> settled;
        int greeted = 0;
        int closed = 0;
        const QDeadlineTimer deadline(60000);
        while (greeted + closed < HELD && !deadline.hasExpired()) {
            while (held.size() < static_cast<std::size_t>(HELD) &&
                   static_cast<int>(held.size()) - greeted - closed < 32) {
                held.push_back(std::make_unique<RawPeer>(port));
                settled.push_back(false);
            }
            std::vector<pollfd> waiting;
            std::vector<std::size_t> index;
            for (std::size_t i = 0; i < held.size(); ++i)
                if (!settled[i]) {
                    waiting.push_back(pollfd{held[i]->descriptor(), POLLIN, 0});
                    index.push_back(i);
                }
            if (::poll(waiting.data(), waiting.size(), 1000) <= 0)
                continue;
            for (std::size_t k = 0; k < waiting.size(); ++k) {
                if (!waiting[k].revents)
                    continue;
                RawPeer& peer = *held[index[k]];
                const bool open = peer.read_available();
                if (peer.received.contains("\r\n")) {
                    EXPECT_TRUE(peer.received.startsWith("101 RAVERE Pv2 [")) << peer.received.toStdString();
                    settled[index[k]] = true;
                    ++greeted;
                } else if (!open) {
                    settled[index[k]] = true;
                    ++closed;
                }
            }
        }
        EXPECT_EQ(greeted + closed, HELD) << greeted << " greeted, " << closed << " closed";
        EXPECT_GE(greeted, 10);
        EXPECT_LE(greeted, 128);

        // While they are held.
        const int starts = count_of(watchdog->std_err(), "Starting process flicker");
        EXPECT_TRUE(starts_again(*watchdog, starts, 2));
        EXPECT_EQ(http_get(metrics_port).status, 200);
        {
            RawPeer refused(port);
            pollfd entry{refused.descriptor(), POLLIN, 0};
            EXPECT_EQ(::poll(&entry, 1, 20000), 1);
            EXPECT_FALSE(refused.read_available());
            EXPECT_TRUE(refused.received.isEmpty()) << refused.received.toStdString();
        }

        held.clear();
        Client after;
        ASSERT_TRUE(after.connect_to(port));
        ASSERT_TRUE(after.line().has_value());
        EXPECT_EQ(after.ask("STATUS\n", 3).back(), "220 Normal operation");
        EXPECT_EQ(after.ask("QUITWD\n", 1), Lines{"304 Watchdog shutdown requested"});
        ASSERT_TRUE(watchdog->wait_finished());
        EXPECT_EQ(watchdog->exit_code(), 0);
        const QString log = watchdog->std_err();
        // At most once a minute.
        const int warnings = count_of(log, "WARN [OWD] Too many command connections: ");
        EXPECT_GE(warnings, 1) << log.toStdString();
        EXPECT_LE(warnings, 1 + clock.elapsed() / 60000) << log.toStdString();
        EXPECT_FALSE(log.contains("Cannot accept")) << log.toStdString();
        EXPECT_FALSE(log.contains("Too many open files")) << log.toStdString();
        EXPECT_FALSE(log.contains("reports an error: Failed")) << log.toStdString();
    }
}

} // namespace
