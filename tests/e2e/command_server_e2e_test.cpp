// The command protocol of the running program: the application's wiring of the requests, the
// quit after QUITWD, a reboot that reaches the logind mock, and a port that cannot be opened.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "child_program.h"
#include "message_box.h"
#include "platform/platform.h"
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

} // namespace
