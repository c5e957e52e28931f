#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include "models/errors.h"
#include "models/json_writer.h"
#include "platform/platform.h"
#include "raw_peer.h"
#include "remotes/command/command_server.h"
#include "request_journal.h"
#include "supervision/watcher.h"
#include "supervision_fixture.h"
#include "listen_failures.h"
#include "temp_dir.h"

namespace {

// The whole answer to STATUS in normal mode with no process registered: no 200 lines, only the
// mode and the closing line.
const QByteArray STATUS_OFF = "210 MMODE:OFF\r\n220 Normal operation\r\n";
// Sent after a request: its reply comes after the request's own, so a request that gets no
// reply (or too many lines) shows.
const QByteArray MARKER = "NOP\n";
// Holds only as long as NOP is no command of the server. Were it given a meaning, every exchange
// would fail.
const QByteArray MARKER_REPLY = "500 Command unknown\r\n";

// Makes line ends visible but keeps the text broken into lines: each "\n" is shown as an escape
// followed by a real line break.
std::string printable(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).replace("\r", "\\r").replace("\n", "\\n\n").toStdString();
}

// A protocol peer: a real socket on loopback, with everything it received kept.
class Peer {
public:
    // Returns before the connection is made; it completes while the event loop runs. The handler
    // captures this, so a peer has to stay at one address for as long as its socket lives.
    Peer(const QHostAddress& address, quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        socket.connectToHost(address, port);
    }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        // Hands the bytes to the system now instead of on the next turn of the loop. Tests that
        // send a line in pieces depend on each piece leaving by itself.
        socket.flush();
    }

    // Counts all bytes held, not just new ones, so anything left over from an earlier reply counts
    // towards the size.
    bool wait_for(qsizetype size)
    {
        return SupervisionTest::wait_until([&] { return received.size() >= size; });
    }

    // Waits for `count` complete lines and takes them out of the received bytes.
    std::optional<QByteArrayList> take_lines(int count)
    {
        // If too few lines come, nothing is taken out, so the caller can still print what did
        // arrive.
        const bool arrived = SupervisionTest::wait_until([&] { return received.count("\r\n") >= count; });
        if (!arrived)
            return std::nullopt;
        QByteArrayList lines;
        for (int i = 0; i < count; ++i) {
            // With "A\r\nB\r\n" held, the end is at 1: "A" is taken and three bytes are removed,
            // leaving "B\r\n". The lines returned carry no line end.
            const auto end = received.indexOf("\r\n");
            lines.append(received.left(end));
            received.remove(0, end + 2);
        }
        return lines;
    }

    // Also true for a connection that never came about, since such a socket ends in the same
    // state.
    bool wait_disconnected()
    {
        return SupervisionTest::wait_until([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }

    QTcpSocket socket;
    // What has arrived and not yet been consumed. take_lines removes from the front and a
    // successful exchange empties it; tests that compare it directly have to clear it themselves.
    QByteArray received;
};

// Sends all of `bytes` to a peer that does not read, running the server's event loop meanwhile.
bool send_all(RawPeer& peer, const QByteArray& bytes)
{
    // Kept outside the lambda so that each new attempt goes on where the last one stopped.
    qsizetype sent = 0;
    return SupervisionTest::wait_until([&] {
        while (sent < bytes.size()) {
            const long count = peer.send_some(bytes.constData() + sent, static_cast<std::size_t>(bytes.size() - sent));
            // Nothing more fits for now. Returning false lets the event loop run, so the server
            // can read and make room before the next attempt; a lasting failure shows only as the
            // wait running out.
            if (count <= 0)
                return false;
            sent += count;
        }
        return true;
    });
}

class CommandServerTest : public SupervisionTest {
protected:
    void TearDown() override
    {
        _peers.clear();
        _server.reset();
        _requests.reset();
        _watcher.reset();
        SupervisionTest::TearDown();
    }

    // A server on a free port, wired to a real registry as the application wires it.
    void start_server(bool allow_shutdown, const std::vector<ProcessConfig>& processes = {},
                      const CommandServerLimits& limits = {})
    {
        _watcher = std::make_unique<Watcher>([this] { return _mode; });
        _watcher->setup_processes(processes);
        Watcher* watcher = _watcher.get();
        CommandContext context;
        context.operating_mode = [this] { return _mode; };
        context.check_process_name = [watcher](std::string_view name) {
            return watcher->check_process_name(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        };
        context.get_processes_status = [watcher] { return watcher->get_processes_status(); };
        context.app_name = "ORVL Watchdog";
        context.version = "5.2.2";
        context.protocol_version = "2";
        // On this thread, as the server: each request is carried out within its line's handler.
        _requests = std::make_unique<RequestJournal>(RequestJournal::Where::THIS_THREAD, [this, watcher](const Request& request) {
            if (request.kind == RequestKind::STOP)
                watcher->request_stop_process(request.process);
            if (request.kind == RequestKind::STOP_ALL)
                watcher->stop_all_processes();
            if (request.kind == RequestKind::SET_MODE) {
                _mode = request.mode;
                if (request.mode == WatchdogOperatingMode::MAINTENANCE_MODE)
                    _watcher->activate_maintenance_mode();
                else
                    _watcher->deactivate_maintenance_mode();
            }
        });
        context.requests = _requests->dispatcher();
        _server = std::make_unique<CommandServer>(0, allow_shutdown, context, limits);
    }

    // A connected peer that has received the greeting (checked here).
    Peer& connect_peer(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
    {
        // Tests hold references to several peers at once. The vector may move its pointers when it
        // grows, but the peers themselves stay where they are.
        auto& peer = *_peers.emplace_back(std::make_unique<Peer>(address, _server->serverPort()));
        // Taking the greeting out leaves the buffer empty, as exchange needs it. If none comes,
        // the failure is recorded and the peer is returned all the same.
        const auto greeting = peer.take_lines(1);
        EXPECT_TRUE(greeting.has_value()) << "no greeting";
        if (greeting) {
            EXPECT_EQ(greeting->front().toStdString(), "101 RAVERE Pv2 [" + platform::get_node_name() + "]");
        }
        return peer;
    }

    // Sends `request` and the marker; the reply must be exactly `reply`.
    ::testing::AssertionResult exchange(Peer& peer, const QByteArray& request, const QByteArray& reply)
    {
        // The marker goes out in the same write, so its reply closes the answer. An extra line
        // would stand where the marker's reply is expected, and a missing one would leave the
        // total short. With an empty request and reply this checks that nothing stray is waiting.
        peer.send(request + MARKER);
        const QByteArray expected = reply + MARKER_REPLY;
        // The result is not needed: after a timeout the comparison below fails and shows what did
        // arrive.
        peer.wait_for(expected.size());
        if (peer.received != expected)
            return ::testing::AssertionFailure() << "request:\n" << printable(request) << "\nreceived:\n"
                                                 << printable(peer.received) << "\nexpected:\n" << printable(expected);
        // Cleared only on success; after a failure the leftovers remain and a later exchange on
        // the same peer fails too.
        peer.received.clear();
        return ::testing::AssertionSuccess();
    }

    // The request lines logged since `from` lines of history.
    std::vector<std::string> requests_logged(std::size_t from) const
    {
        std::vector<std::string> found;
        const auto lines = log_lines();
        // The log is one growing history, so callers note its length before they send and only
        // later entries are looked at.
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(" requested ") != std::string::npos)
                found.push_back(lines[i].substr(lines[i].find("] ") + 2));
        return found;
    }

    // "<address>:<port>" of a peer as the server's log shows it.
    std::string peer_text(const Peer& peer) const
    {
        // The client's local port is the server's peer port, which identifies the connection. The
        // answer comes from the live list, so a test that expects a disconnect has to ask for it
        // beforehand.
        for (QTcpSocket* socket : _server->peers())
            if (socket->peerPort() == peer.socket.localPort())
                return socket->peerAddress().toString().toStdString() + ":" + std::to_string(socket->peerPort());
        return "(not connected)";
    }

    // The name has to be one that was passed to start_server, as the lookup result is dereferenced
    // directly.
    ProcessManager& process(const std::string& name) { return *_watcher->find_process(QString::fromStdString(name)); }

    std::unique_ptr<Watcher> _watcher;
    std::unique_ptr<RequestJournal> _requests;
    std::unique_ptr<CommandServer> _server;
    std::vector<std::unique_ptr<Peer>> _peers;
};

struct ExchangeCase {
    const char* name;
    QByteArray request;
    // Without the marker's reply, which exchange adds. Empty means that the server has to stay
    // silent.
    QByteArray reply;
    // What follows "requested " in the request log line; null when nothing is logged.
    const char* logged;
};

TEST_F(CommandServerTest, EveryRequestLineGetsItsExactReplyAndLogLine)
{
    start_server(false);
    const std::vector<ExchangeCase> cases{
        {"CR LF", "status\r\n", STATUS_OFF, nullptr},
        {"blanks around, LF", " Status \n", STATUS_OFF, nullptr},
        {"LF", "STATUS\n", STATUS_OFF, nullptr},
        {"Unicode white space", "\tSTATUS\xC2\xA0\xE3\x80\x80\r\n", STATUS_OFF, nullptr},
        {"arguments ignored", "STATUS:X:Y\n", STATUS_OFF, nullptr},
        {"a blank is not a separator", "STATUS X\n", "500 Command unknown\r\n", nullptr},
        {"no processes", "estatus\n", "220 Normal operation\r\n", nullptr},
        {"empty line", "\n", "", nullptr},
        {"blank line", "  \t \r\n", "", nullptr},
        {"CR alone", "\r\n", "", nullptr},
        {"empty word", ":\n", "500 Command unknown\r\n", nullptr},
        {"unknown word", "HELLO\n", "500 Command unknown\r\n", nullptr},
        {"prefix of a word", "STATU\n", "500 Command unknown\r\n", nullptr},
        {"invalid UTF-8", "\xFF\xFESTATUS\n", "", nullptr},
        {"truncated sequence", "STATUS\xC3\n", "", nullptr},
        {"encoded surrogate", "\xED\xA0\x80STATUS\n", "", nullptr},
        {"MMODE alone", "MMODE\n", "550 Syntax error\r\n", "MMODE args: None"},
        {"MMODE empty", "MMODE:\n", "550 Syntax error\r\n", "MMODE args: ['']"},
        {"MMODE lower case", "MMODE:on\n", "320 Entering maintenance mode\r\n", "MMODE args: ['ON']"},
        {"MMODE extra", "MMODE:ON:X\n", "320 Entering maintenance mode\r\n", "MMODE args: ['ON', 'X']"},
        {"MMODE off", "mmode:off\n", "321 Leaving maintenance mode\r\n", "MMODE args: ['OFF']"},
        {"MMODE unknown", "MMODE:ONX\n", "550 Syntax error\r\n", "MMODE args: ['ONX']"},
        {"arguments untrimmed", "MMODE: ON\n", "550 Syntax error\r\n", "MMODE args: [' ON']"},
        {"STATUS in maintenance", "MMODE:ON\nSTATUS\n",
         "320 Entering maintenance mode\r\n210 MMODE:ON\r\n220 Normal operation\r\n", "MMODE args: ['ON']"},
        {"KILL alone", "KILL\n", "550 Syntax error\r\n", "KILL args: None"},
        {"KILL empty", "KILL:\n", "502 Cannot kill\r\n", "KILL args: ['']"},
        {"KILL unknown", "kill:nobody\n", "502 Cannot kill\r\n", "KILL args: ['NOBODY']"},
        {"single quote", "KILL:it's\n", "502 Cannot kill\r\n", "KILL args: [\"IT'S\"]"},
        {"both quotes", "KILL:a'b\"c\n", "502 Cannot kill\r\n", "KILL args: ['A\\'B\"C']"},
        {"tab and backslash", "KILL:a\tb\\c\n", "502 Cannot kill\r\n", "KILL args: ['A\\tB\\\\C']"},
        {"control character", "KILL:a\x01" "b\n", "502 Cannot kill\r\n", "KILL args: ['A\\x01B']"},
        {"Unicode upper case", "kill:\xC3\xA4rger\n", "502 Cannot kill\r\n", "KILL args: ['\xC3\x84RGER']"},
        {"KILLALL", "killall\n", "302 Killall operation notified\r\n", "KILLALL args: None"},
        {"REBOOT refused", "REBOOT\n", "403 Access denied\r\n", "REBOOT args: None"},
        {"HALT refused", "halt:now\n", "403 Access denied\r\n", "HALT args: ['NOW']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _mode = WatchdogOperatingMode::NORMAL_OPERATION;
        Peer& peer = connect_peer();
        const auto from = log_lines().size();
        EXPECT_TRUE(exchange(peer, c.request, c.reply));
        const auto logged = requests_logged(from);
        if (c.logged) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0], "INFO [OWD] Peer " + peer_text(peer) + " requested " + c.logged);
        } else {
            EXPECT_TRUE(logged.empty()) << logged.front();
        }
        // Bad input never closes the connection.
        EXPECT_EQ(peer.socket.state(), QAbstractSocket::ConnectedState);
    }
    const auto asked = _requests->seen();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "REBOOT"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "POWER_OFF"), 0);
}

// The expected facts come from the same platform calls the test makes itself, so it holds on any
// machine. Memory and disk space can change between two readings and are checked by form alone.
TEST_F(CommandServerTest, InfoGivesTheHostFactsUnderPaddedLabelsAndIsNotLogged)
{
    start_server(false);
    Peer& peer = connect_peer();
    for (const QByteArray request : {"INFO\r\n", "info:anything\n"}) {
        SCOPED_TRACE(request.toStdString());
        const auto from = log_lines().size();
        peer.send(request);
        // One INFO reply is six lines, 210 to 215.
        const auto lines = peer.take_lines(6);
        ASSERT_TRUE(lines.has_value()) << printable(peer.received);
        EXPECT_EQ((*lines)[0], "210 ORVL Watchdog v5.2.2");
        EXPECT_EQ((*lines)[1].toStdString(), "211 Node  : " + platform::get_node_name());
        EXPECT_EQ((*lines)[2].toStdString(), "212 OS    : " + platform::get_os_version());
        EXPECT_EQ((*lines)[3].toStdString(), "213 CPU   : " + platform::get_cpu());
        // Memory and disk figures move between two readings.
        EXPECT_TRUE(QRegularExpression(R"(^214 RAM   : \d+\.\d\dGB/\d+\.\d\dGB$)").match((*lines)[4]).hasMatch())
            << (*lines)[4].toStdString();
        EXPECT_TRUE(QRegularExpression(R"(^215 FSpace: \d+\.\d\d\d GB$)").match((*lines)[5]).hasMatch())
            << (*lines)[5].toStdString();
        EXPECT_TRUE(requests_logged(from).empty());
    }
    // Shows that neither request left a seventh line behind.
    EXPECT_TRUE(exchange(peer, "", ""));
}

// Both failed and missing end in the state FAILED, yet one reads PS_NOTFOUND and the other
// PS_VANISHED: the state alone does not decide the word. A running process is PS_FOUND even with
// an error on record.
TEST_F(CommandServerTest, StatusWordFollowsStateAndRecordedErrors)
{
    const std::string base = unique_name();
    const std::string marker_file = (_dir.path() / "ran-once").string();
    auto idle = child_config("idle-" + base, {"wait"});
    // Never started, so it stands for a process without any history.
    idle.autostart = false;
    auto running = child_config("Running-" + base, {"wait"});
    // Ends cleanly once (an error), then runs.
    auto recovered = child_config("recovered-" + base, {"once", marker_file, "wait"});
    auto stopped = child_config("stopped-" + base, {"wait"});
    // Ends cleanly (an error) and is not started again.
    auto exited = child_config("exited-" + base, {"exit", "0"});
    exited.respawn_delay = std::nullopt;
    auto failed = child_config("failed-" + base, {"exit", "3"});
    failed.respawn_delay = std::nullopt;
    auto missing = child_config("missing-" + base, {});
    missing.program = (_dir.path() / "no-such-program").string();
    missing.respawn_delay = std::nullopt;
    start_server(false, {idle, running, recovered, stopped, exited, failed, missing});

    // Each process has to reach its final state before STATUS is asked, or the words would depend
    // on timing.
    ASSERT_TRUE(wait_for_state(process(running.name), ProcessState::RUNNING));
    ASSERT_TRUE(wait_for_state(process(stopped.name), ProcessState::RUNNING));
    process(stopped.name).stop();
    ASSERT_TRUE(wait_for_state(process(stopped.name), ProcessState::STOPPED));
    ASSERT_TRUE(wait_for_state(process(exited.name), ProcessState::EXITED));
    ASSERT_TRUE(wait_for_state(process(failed.name), ProcessState::FAILED));
    ASSERT_TRUE(wait_for_state(process(missing.name), ProcessState::FAILED));
    // RUNNING alone could also be seen during the first short run; only together with a recorded
    // error does it mean the second one.
    ASSERT_TRUE(wait_until([&] {
        return process(recovered.name).state() == ProcessState::RUNNING &&
               !process(recovered.name).status().last_errors.empty();
    }));

    struct Expected {
        std::string name;
        const char* word;
    };
    // Opens a new connection for each check and compares one line per process, in the order of the
    // configuration. A failed ASSERT leaves only this lambda, not the test.
    const auto check_status = [&](const std::vector<Expected>& expected, const char* mode_line) {
        Peer& peer = connect_peer();
        // Rounded down here and up after the reply, so the reported time has to lie between the
        // two whole seconds around the request.
        const double before = std::floor(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        peer.send("STATUS\n");
        // One line for each process, then the mode line and the closing line: nine for seven
        // processes.
        const auto lines = peer.take_lines(static_cast<int>(expected.size()) + 2);
        const double after = std::ceil(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        ASSERT_TRUE(lines.has_value()) << printable(peer.received);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const QString line = QString::fromUtf8((*lines)[static_cast<qsizetype>(i)]);
            SCOPED_TRACE(line.toStdString());
            // A line such as "200 name:PS_FOUND:1781234567.5:AS_UNAWARE" gives four fields. This
            // works because the names used here contain no colon.
            const QStringList fields = line.split(':');
            ASSERT_EQ(fields.size(), 4);
            EXPECT_EQ(fields[0].toStdString(), "200 " + expected[i].name);
            EXPECT_EQ(fields[1].toStdString(), expected[i].word);
            EXPECT_EQ(fields[3], "AS_UNAWARE");
            // Seconds since the epoch, written as the shortest text that reads back the same.
            bool number = false;
            const double time = fields[2].toDouble(&number);
            ASSERT_TRUE(number);
            EXPECT_EQ(format_float(time), fields[2].toStdString());
            EXPECT_GE(time, before);
            EXPECT_LE(time, after);
        }
        EXPECT_EQ((*lines)[static_cast<qsizetype>(expected.size())], mode_line);
        EXPECT_EQ((*lines)[static_cast<qsizetype>(expected.size()) + 1], "220 Normal operation");
        EXPECT_TRUE(exchange(peer, "", ""));
    };

    check_status({{idle.name, "PS_NOTFOUND"},
                  {running.name, "PS_FOUND"},
                  {recovered.name, "PS_FOUND"},
                  {stopped.name, "PS_NOTFOUND"},
                  {exited.name, "PS_VANISHED"},
                  {failed.name, "PS_NOTFOUND"},
                  {missing.name, "PS_VANISHED"}},
                 "210 MMODE:OFF");

    // Paused, a process with recorded errors has vanished; one without has not been found.
    Peer& control = connect_peer();
    EXPECT_TRUE(exchange(control, "MMODE:ON\n", "320 Entering maintenance mode\r\n"));
    // The reply arrives before the processes have been paused, so the states must be waited for.
    // Processes that were not running keep their words from the first check.
    ASSERT_TRUE(wait_for_state(process(running.name), ProcessState::MAINTENANCE));
    ASSERT_TRUE(wait_for_state(process(recovered.name), ProcessState::MAINTENANCE));
    check_status({{idle.name, "PS_NOTFOUND"},
                  {running.name, "PS_NOTFOUND"},
                  {recovered.name, "PS_VANISHED"},
                  {stopped.name, "PS_NOTFOUND"},
                  {exited.name, "PS_VANISHED"},
                  {failed.name, "PS_NOTFOUND"},
                  {missing.name, "PS_VANISHED"}},
                 "210 MMODE:ON");
}

// Both processes are waited for until they settle, because the records are read again after the
// reply; a change of state in between would make the two texts differ.
TEST_F(CommandServerTest, ExtendedStatusIsOneCompactJsonRecordPerProcess)
{
    const std::string base = unique_name();
    auto first = child_config("first-" + base, {"wait"});
    auto second = child_config("second \"quoted\" " + base, {"exit", "0"});
    second.respawn_delay = std::nullopt;
    // The line break inside the value has to be escaped in the reply. Sent as it is, it would
    // split the record into two protocol lines.
    second.meta = StringMap{{"room", "lobby\nfloor 2"}};
    start_server(false, {first, second});
    ASSERT_TRUE(wait_for_state(process(first.name), ProcessState::RUNNING));
    ASSERT_TRUE(wait_for_state(process(second.name), ProcessState::EXITED));

    Peer& peer = connect_peer();
    peer.send("ESTATUS\n");
    const auto lines = peer.take_lines(3);
    ASSERT_TRUE(lines.has_value()) << printable(peer.received);
    const auto statuses = _watcher->get_processes_status();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ((*lines)[0].toStdString(), "240 " + to_json(statuses[0]));
    EXPECT_EQ((*lines)[1].toStdString(), "240 " + to_json(statuses[1]));
    EXPECT_TRUE((*lines)[1].startsWith("240 {\"name\":\"second \\\"quoted\\\" ")) << (*lines)[1].toStdString();
    EXPECT_TRUE((*lines)[1].contains("\"lobby\\nfloor 2\"")) << (*lines)[1].toStdString();
    EXPECT_TRUE((*lines)[1].contains("\"error\":\"Unexpected clean exit\"")) << (*lines)[1].toStdString();
    EXPECT_EQ((*lines)[2], "220 Normal operation");
    EXPECT_TRUE(exchange(peer, "", ""));
}

TEST_F(CommandServerTest, PipelinedLinesAreAllAnsweredInOrder)
{
    start_server(false);
    Peer& peer = connect_peer();
    // Two commands in one segment.
    peer.send("STATUS\r\nINFO\r\n");
    // Two lines for STATUS and six for INFO, so index 7 is the last line of INFO.
    const auto lines = peer.take_lines(8);
    ASSERT_TRUE(lines.has_value()) << printable(peer.received);
    EXPECT_EQ((*lines)[0], "210 MMODE:OFF");
    EXPECT_EQ((*lines)[1], "220 Normal operation");
    EXPECT_EQ((*lines)[2], "210 ORVL Watchdog v5.2.2");
    EXPECT_TRUE((*lines)[7].startsWith("215 FSpace: "));

    // Many at once.
    QByteArray burst;
    QByteArray expected;
    // Two different replies alternate, 250 of each, so a swapped, lost or doubled reply changes
    // the expected bytes. ESTATUS closes with the same line in maintenance mode.
    for (int i = 0; i < 500; ++i) {
        burst += i % 2 ? "ESTATUS\n" : "MMODE:ON\n";
        expected += i % 2 ? "220 Normal operation\r\n" : "320 Entering maintenance mode\r\n";
    }
    EXPECT_TRUE(exchange(peer, burst, expected));
}

TEST_F(CommandServerTest, BytesWithoutLineEndWaitForIt)
{
    start_server(false);
    // This peer uses plain sends: exchange would append the marker, whose line end would complete
    // the partial line as "STATNOP".
    Peer& waiting = connect_peer();
    Peer& other = connect_peer();
    waiting.send("STAT");
    // A full round trip on another connection: the server has had the partial line meanwhile.
    EXPECT_TRUE(exchange(other, "ESTATUS\n", "220 Normal operation\r\n"));
    EXPECT_TRUE(waiting.received.isEmpty()) << printable(waiting.received);
    waiting.send("US");
    EXPECT_TRUE(exchange(other, "ESTATUS\n", "220 Normal operation\r\n"));
    EXPECT_TRUE(waiting.received.isEmpty()) << printable(waiting.received);
    waiting.send("\r\n");
    // The pieces "STAT", "US" and the line end have to be joined into one command with one reply.
    ASSERT_TRUE(waiting.wait_for(STATUS_OFF.size()));
    EXPECT_EQ(waiting.received, STATUS_OFF);
}

TEST_F(CommandServerTest, OversizedLineIsDiscardedUpToItsLineEnd)
{
    start_server(false);
    Peer& peer = connect_peer();
    Peer& other = connect_peer();
    // "KILL:" is 5 bytes, so the line is exactly as long as allowed. The line end does not count
    // towards the limit, with or without CR.
    const QByteArray at_limit = "KILL:" + QByteArray(CommandServer::MAX_LINE_LENGTH - 5, 'A');
    ASSERT_EQ(at_limit.size(), CommandServer::MAX_LINE_LENGTH);
    // At the limit a line is read, CR or not.
    EXPECT_TRUE(exchange(peer, at_limit + "\n", "502 Cannot kill\r\n"));
    EXPECT_TRUE(exchange(peer, at_limit + "\r\n", "502 Cannot kill\r\n"));
    EXPECT_EQ(count_lines("WARN [OWD] Peer"), 0);

    // One byte more, in one piece or in many, and it is dropped without a reply.
    EXPECT_TRUE(exchange(peer, at_limit + "A\nSTATUS\n", STATUS_OFF));
    EXPECT_EQ(count_lines("WARN [OWD] Peer " + peer_text(peer) + " sent a line longer than 4096 bytes: discarded"), 1);
    const QByteArray long_line = "KILL:" + QByteArray(40000, 'B');
    // Sends 40,005 bytes in 41 pieces. The round trip on the other connection after each one makes
    // the server take the pieces separately. The total stays below the 65536 bytes at which a peer
    // is disconnected.
    for (qsizetype at = 0; at < long_line.size(); at += 1000) {
        peer.send(long_line.mid(at, 1000));
        EXPECT_TRUE(exchange(other, "ESTATUS\n", "220 Normal operation\r\n"));
    }
    EXPECT_TRUE(exchange(peer, "\r\nSTATUS\n", STATUS_OFF));
    // One report for the line above and one for this one: a line that arrives in many pieces is
    // reported once, not once per piece.
    EXPECT_EQ(count_lines(" sent a line longer than 4096 bytes: discarded"), 2);
    EXPECT_EQ(peer.socket.state(), QAbstractSocket::ConnectedState);
}

// Too long a line is only discarded, but too many bytes without any line end cost the peer its
// connection. That holds even if a line end follows later or a good command came first.
TEST_F(CommandServerTest, FloodingPeerIsDisconnectedWhileOthersAreServed)
{
    start_server(false);
    Peer& other = connect_peer();
    struct Flood {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Flood> floods{
        {"just over the bound", QByteArray(CommandServer::MAX_UNREAD_INPUT + 1, 'X')},
        {"much more, line end too late", QByteArray(1 << 20, 'Y') + "\nSTATUS\n"},
        {"after a good command", "STATUS\n" + QByteArray(200000, 'Z')},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        Peer& flooder = connect_peer();
        // Noted while the peer is still connected, since a disconnected one is no longer in the
        // server's list.
        const std::string address = peer_text(flooder);
        flooder.send(flood.bytes);
        EXPECT_TRUE(flooder.wait_disconnected());
        EXPECT_EQ(count_lines("WARN [OWD] Peer " + address + " sent more than 65536 bytes without a line end: "
                              "disconnected"),
                  1);
        EXPECT_TRUE(exchange(other, "STATUS\n", STATUS_OFF));
    }
    // Exactly the bound, without a line end, is still kept.
    Peer& patient = connect_peer();
    // 5 + 65531 = 65536 bytes, which is the bound itself. The line end that follows finishes an
    // oversized line, so it is dropped without a reply and only STATUS is answered.
    patient.send("KILL:" + QByteArray(CommandServer::MAX_UNREAD_INPUT - 5, 'W'));
    EXPECT_TRUE(exchange(other, "ESTATUS\n", "220 Normal operation\r\n"));
    EXPECT_TRUE(exchange(patient, "\nSTATUS\n", STATUS_OFF));
    // Only the observer and the patient peer are left; all three flooding peers are gone from the
    // list.
    EXPECT_TRUE(wait_until([&] { return _server->peers().size() == 2; }));
}

TEST_F(CommandServerTest, KillStopsTheNamedProcessOnly)
{
    auto player = child_config("player", {"wait"});
    auto other = child_config(unique_name("-other"), {"wait"});
    start_server(false, {player, other});
    ASSERT_TRUE(wait_for_state(process("player"), ProcessState::RUNNING));
    ASSERT_TRUE(wait_for_state(process(other.name), ProcessState::RUNNING));

    Peer& peer = connect_peer();
    const auto from = log_lines().size();
    // The argument is logged as PLAYER while the process is called player, so the name is found
    // regardless of case.
    EXPECT_TRUE(exchange(peer, "kill:player\n", "302 Kill operation notified\r\n"));
    EXPECT_EQ(requests_logged(from),
              std::vector<std::string>{"INFO [OWD] Peer " + peer_text(peer) + " requested KILL args: ['PLAYER']"});
    // The stop was asked for before the reply was written.
    EXPECT_EQ(process("player").status().wished_state, ProcessWishedState::STOPPED);
    ASSERT_TRUE(wait_for_state(process("player"), ProcessState::STOPPED));
    EXPECT_EQ(process(other.name).state(), ProcessState::RUNNING);
    // It stays stopped.
    EXPECT_TRUE(exchange(peer, "", ""));
    EXPECT_EQ(process("player").state(), ProcessState::STOPPED);
}

TEST_F(CommandServerTest, KillallStopsAndMaintenancePausesAndResumesEveryProcess)
{
    const std::string base = unique_name();
    const std::vector<ProcessConfig> configs{child_config("a-" + base, {"wait"}), child_config("b-" + base, {"wait"})};
    start_server(false, configs);
    // True only when all the processes are in the given state at the same moment.
    const auto all_in = [&](ProcessState state) {
        return wait_until([&] {
            for (const auto& config : configs)
                if (process(config.name).state() != state)
                    return false;
            return true;
        });
    };
    ASSERT_TRUE(all_in(ProcessState::RUNNING));
    Peer& peer = connect_peer();

    EXPECT_TRUE(exchange(peer, "MMODE:ON\n", "320 Entering maintenance mode\r\n"));
    EXPECT_EQ(_mode, WatchdogOperatingMode::MAINTENANCE_MODE);
    EXPECT_TRUE(all_in(ProcessState::MAINTENANCE));
    EXPECT_TRUE(exchange(peer, "MMODE:OFF\n", "321 Leaving maintenance mode\r\n"));
    EXPECT_EQ(_mode, WatchdogOperatingMode::NORMAL_OPERATION);
    EXPECT_TRUE(all_in(ProcessState::RUNNING));

    EXPECT_TRUE(exchange(peer, "KILLALL\n", "302 Killall operation notified\r\n"));
    // The wish has to be set for each process by the time the reply is in; reaching STOPPED is
    // waited for afterwards.
    for (const auto& config : configs)
        EXPECT_EQ(process(config.name).status().wished_state, ProcessWishedState::STOPPED);
    EXPECT_TRUE(all_in(ProcessState::STOPPED));
}

// Carried out within the handler, then answered: the reply tells that the quit sequence has
// been asked for, and still reaches the peer.
TEST_F(CommandServerTest, AllowedPowerRequestsAreCarriedOutThenAnswered)
{
    start_server(true);
    Peer& peer = connect_peer();
    struct Case {
        QByteArray request;
        QByteArray reply;
        std::string asked;
    };
    for (const Case& c : {Case{"REBOOT\n", "301 Beginning reboot operation\r\n", "REBOOT"},
                          Case{"halt\n", "302 Beginning halt operation\r\n", "POWER_OFF"}}) {
        SCOPED_TRACE(c.request.toStdString());
        _requests->clear();
        EXPECT_TRUE(exchange(peer, c.request, c.reply));
        EXPECT_EQ(_requests->seen(), std::vector<std::string>{c.asked});
    }
}

// The line after QUITWD waits for the quit's reply and is answered after it.
TEST_F(CommandServerTest, QuitIsCarriedOutThenAnsweredAndTheNextLineAfterIt)
{
    start_server(false);
    Peer& peer = connect_peer();
    const auto from = log_lines().size();
    EXPECT_TRUE(exchange(peer, "QUITWD\nSTATUS\n", "304 Watchdog shutdown requested\r\n" + STATUS_OFF));
    EXPECT_EQ(_requests->seen(), std::vector<std::string>{"QUIT"});
    EXPECT_EQ(requests_logged(from),
              std::vector<std::string>{"INFO [OWD] Peer " + peer_text(peer) + " requested QUITWD args: None"});
}

// Without a dispatcher an action gets no reply, and the peer's next line its own.
TEST_F(CommandServerTest, ActionWithoutDispatcherIsNotAnswered)
{
    CommandContext context;
    context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    context.protocol_version = "2";
    _server = std::make_unique<CommandServer>(0, false, context);
    Peer& peer = connect_peer();
    EXPECT_TRUE(exchange(peer, "KILLALL\nMMODE:ON\n", ""));
}

// Needs IPv6 loopback on the machine, as the second client connects through it.
TEST_F(CommandServerTest, PeersOfBothFamiliesByeAndDisconnectLeaveTheList)
{
    start_server(false);
    Peer& first = connect_peer();
    Peer& second = connect_peer(QHostAddress(QHostAddress::LocalHostIPv6));
    ASSERT_EQ(_server->peers().size(), 2);
    // Both families on one listener: an IPv4 peer shows as an IPv4-mapped address.
    EXPECT_EQ(peer_text(first), "::ffff:127.0.0.1:" + std::to_string(first.socket.localPort()));
    EXPECT_EQ(peer_text(second), "::1:" + std::to_string(second.socket.localPort()));
    // Becomes null when the socket object is destroyed, which shows that the server deletes it and
    // does not merely drop it from the list.
    QPointer<QTcpSocket> first_socket = _server->peers()[0];

    // The reply before BYE is written; nothing after BYE is read.
    first.send("STATUS\nbye\nSTATUS\n");
    EXPECT_TRUE(first.wait_disconnected());
    // Exactly one STATUS reply: the one before the farewell. The line after it has to go
    // unanswered.
    EXPECT_EQ(first.received, STATUS_OFF);
    EXPECT_TRUE(wait_until([&] { return first_socket.isNull(); })) << "the socket is deleted";
    ASSERT_EQ(_server->peers().size(), 1);

    // A peer that goes away leaves the list too.
    second.socket.disconnectFromHost();
    EXPECT_TRUE(wait_until([&] { return _server->peers().isEmpty(); }));

    Peer& third = connect_peer();
    // An argument does not change the command. The marker's reply would arrive if lines after it
    // were still read.
    third.send("BYE:now\n" + MARKER);
    EXPECT_TRUE(third.wait_disconnected());
    EXPECT_TRUE(third.received.isEmpty()) << printable(third.received);
}

TEST_F(CommandServerTest, ListeningFailureIsCannotListen)
{
    start_server(false);
    CommandContext context;
    context.operating_mode = [] { return WatchdogOperatingMode::NORMAL_OPERATION; };
    context.app_name = "ORVL Watchdog";
    context.version = "5.2.2";
    context.protocol_version = "2";
    expect_cannot_listen(
        _server->serverPort(),
        [&context](std::int64_t port) { return CommandServer(port, false, context).serverPort(); },
        [this] { return log_lines(); });
    // The first server is not disturbed.
    EXPECT_TRUE(exchange(connect_peer(), "STATUS\n", STATUS_OFF));
}

TEST_F(CommandServerTest, RepliesWaitingForANonReadingPeerAreBoundedAndAllFollowOnceItReads)
{
    // Above this many unsent bytes the server stops answering a peer until they drain.
    CommandServerLimits limits;
    limits.paused_output = 16 * 1024;
    start_server(false, {}, limits);
    Peer& other = connect_peer();
    // Little held on the peer's side: the replies back up in the server.
    RawPeer peer(_server->serverPort(), 4096);
    ASSERT_TRUE(peer.connected());
    // The list has to hold both connections before index 1 is used.
    ASSERT_TRUE(wait_until([&] { return _server->peers().size() == 2; }));
    QTcpSocket* server_side = _server->peers()[1];
    // A small system buffer on the server's side too, so that the replies wait in the server.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(static_cast<int>(server_side->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small,
                           sizeof small),
              0);

    // Some 2.5 MB of replies, far more than the connection holds.
    constexpr int REQUESTS = 10000;
    QByteArray requests;
    for (int i = 0; i < REQUESTS; ++i)
        requests += "INFO\n";
    ASSERT_TRUE(send_all(peer, requests));
    ASSERT_TRUE(wait_until([&] { return server_side->bytesToWrite() > limits.paused_output; }));
    // Serves two ends: the other peer is still answered, and the server gets several turns in
    // which it could wrongly go on filling the paused peer's output.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(exchange(other, "ESTATUS\n", "220 Normal operation\r\n"));
    // Paused: at most one reply beyond the bound.
    EXPECT_LE(server_side->bytesToWrite(), limits.paused_output + 512);
    EXPECT_EQ(server_side->state(), QAbstractSocket::ConnectedState);

    // Every request is answered, in order, once the peer reads.
    ASSERT_TRUE(wait_until([&] { return !peer.read_available() || peer.received.count("215 FSpace: ") >= REQUESTS; }));
    EXPECT_EQ(peer.received.count("215 FSpace: "), REQUESTS);
    // The greeting, which is still in this peer's buffer, and six lines per request: 60,001.
    EXPECT_EQ(peer.received.count("\r\n"), 1 + 6 * REQUESTS);
    EXPECT_TRUE(peer.received.endsWith(" GB\r\n")) << printable(peer.received.right(200));
    EXPECT_EQ(count_lines("does not read its replies"), 0);
}

// Replies of one turn that pass the pause bound but that the system takes at once leave nothing
// waiting: the peer is not paused for a drain that would never be reported.
TEST_F(CommandServerTest, RepliesPassingThePauseBoundThatTheSystemTakesAllFollow)
{
    CommandServerLimits limits;
    limits.paused_output = 2048;
    start_server(false, {}, limits);
    Peer& peer = connect_peer();
    constexpr int REQUESTS = 200;
    QByteArray requests;
    for (int i = 0; i < REQUESTS; ++i)
        requests += "INFO\n";
    peer.send(requests + MARKER);
    // The marker's reply comes last, so seeing it means that all the earlier requests have been
    // handled.
    EXPECT_TRUE(wait_until([&] { return peer.received.endsWith(MARKER_REPLY); })) << printable(peer.received.right(200));
    EXPECT_EQ(peer.received.count("210 ORVL Watchdog v5.2.2\r\n"), REQUESTS);
    EXPECT_EQ(count_lines("does not read its replies"), 0);
}

// Both bounds are below the size of a single reply, so one reply is enough to pass the upper one.
// The lines go out in one write, so that the second is already there while the first reply waits.
TEST_F(CommandServerTest, PeerIsDisconnectedWhenRepliesPassTheUpperBound)
{
    CommandServerLimits limits;
    limits.paused_output = 64;
    limits.max_output = 128;
    start_server(false, {}, limits);
    Peer& other = connect_peer();
    Peer& peer = connect_peer();
    const std::string address = peer_text(peer);
    // One INFO reply (some 250 bytes) waits when the second line is read.
    peer.send("INFO\nINFO\n");
    EXPECT_TRUE(peer.wait_disconnected());
    // The text stops at the bracket, as the figure after it depends on the size of the reply.
    EXPECT_EQ(count_lines("WARN [OWD] Peer " + address + " does not read its replies ("), 1);
    EXPECT_TRUE(exchange(other, "STATUS\n", STATUS_OFF));
}

// The server has to take turns between peers. If it handled one peer's whole buffer first, KILLALL
// would come after some 3000 other lines in the log.
TEST_F(CommandServerTest, ManyBufferedLinesOfOnePeerDoNotHoldUpAnother)
{
    start_server(false);
    Peer& busy = connect_peer();
    Peer& other = connect_peer();
    const auto from = log_lines().size();
    // Logged requests, so that the log shows the order in which they were handled.
    constexpr int REQUESTS = 3000;
    QByteArray burst;
    for (int i = 0; i < REQUESTS; ++i)
        burst += "MMODE:OFF\n";
    busy.send(burst);
    other.send("KILLALL\n");
    // sizeof counts the closing null character of the literal, hence the 1 taken off.
    ASSERT_TRUE(other.wait_for(qsizetype(sizeof "302 Killall operation notified\r\n" - 1)));
    ASSERT_TRUE(busy.wait_for(REQUESTS * qsizetype(sizeof "321 Leaving maintenance mode\r\n" - 1)));
    EXPECT_EQ(busy.received.count("321 Leaving maintenance mode\r\n"), REQUESTS);

    const auto handled = requests_logged(from);
    // Each request is logged once: 3000 mode requests and one KILLALL.
    ASSERT_EQ(handled.size(), std::size_t(REQUESTS) + 1);
    const auto killall = std::find_if(handled.begin(), handled.end(),
                                      [](const std::string& line) { return line.find("KILLALL") != std::string::npos; });
    // Position 1500 is the limit. Had the line not been found, the position would be 3001 and fail
    // as well.
    EXPECT_LT(killall - handled.begin(), REQUESTS / 2) << "handled only after most lines of the other peer";
}

TEST_F(CommandServerTest, IdlePeerIsDisconnectedAndAnActiveOneIsNot)
{
    CommandServerLimits limits;
    limits.idle_timeout = std::chrono::seconds(2);
    start_server(false, {}, limits);
    Peer& quiet = connect_peer();
    Peer& active = connect_peer();
    const std::string address = peer_text(quiet);
    // Half a line is no command.
    quiet.send("STAT");
    // Sixteen rounds of 250 ms last four seconds, twice the allowed time. The active peer survives
    // only if each of its commands starts its time anew.
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(exchange(active, "ESTATUS\n", "220 Normal operation\r\n"));
        QTest::qWait(250);
    }
    EXPECT_TRUE(quiet.wait_disconnected());
    EXPECT_EQ(active.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(count_lines("INFO [OWD] Peer " + address + " sent no command for 2 s: disconnected"), 1);
    EXPECT_TRUE(wait_until([&] { return _server->peers().size() == 1; }));
}

// Three connections are refused, but only the first is reported at once, which is why the message
// says 1 and appears a single time.
TEST_F(CommandServerTest, ConnectionsBeyondTheCapAreClosedAtOnceAndLoggedOnce)
{
    CommandServerLimits limits;
    limits.max_peers = 3;
    start_server(false, {}, limits);
    for (int i = 0; i < limits.max_peers; ++i)
        connect_peer();
    for (int i = 0; i < 3; ++i) {
        // Made directly and not through connect_peer, which expects a greeting; a refused peer
        // gets no bytes at all. It also stays out of the list that is checked below.
        Peer refused(QHostAddress(QHostAddress::LocalHost), _server->serverPort());
        EXPECT_TRUE(refused.wait_disconnected());
        EXPECT_TRUE(refused.received.isEmpty()) << printable(refused.received);
    }
    EXPECT_EQ(count_lines("WARN [OWD] Too many command connections: 1 refused since the last report (3 peers "
                          "connected, at most 3)"),
              1);
    EXPECT_EQ(count_lines("Too many command connections"), 1);
    for (const auto& peer : _peers)
        EXPECT_TRUE(exchange(*peer, "STATUS\n", STATUS_OFF));

    // A place that frees up is taken again.
    _peers.front()->socket.disconnectFromHost();
    // The server learns of the disconnect only while the loop runs; connecting earlier could still
    // meet a full list.
    ASSERT_TRUE(wait_until([&] { return _server->peers().size() == 2; }));
    EXPECT_TRUE(exchange(connect_peer(), "STATUS\n", STATUS_OFF));
}

} // namespace

namespace {

// The STATUS time is written as every float of the records is: the shortest digits that read
// back as the same value, ".0" when there is no fraction.
TEST(StatusTime, IsWrittenAsFormatFloatWritesIt)
{
    // Covers present-day times, whole numbers, zero, a negative value and sizes where doubles have
    // no room for a fraction: 4503599627370496.5 is held as 4503599627370496.
    const double times[] = {1781234567.1234567, 1781234567.0,  1781234567.5,   1781234567.0000002,
                            1700000000.1,       1.0,           1.5,            999999999999999.9,
                            1e15,               9999999999999998.0, 0.25,      0.0,
                            1e16,               1e17,          -1781234567.25, 4503599627370496.5};
    for (const double seconds : times) {
        SCOPED_TRACE(seconds);
        // Starts with text in place, as the function has to append and leave what is there
        // untouched.
        std::string out = "200 player:PS_FOUND:";
        CommandServer::append_epoch_text(out, seconds);
        EXPECT_EQ(out, "200 player:PS_FOUND:" + format_float(seconds));
    }
    // Every millisecond of a present-day hour, read back exactly.
    for (int step = 0; step < 3600 * 1000; step += 7) {
        // The step of 7 ms takes about 514,000 moments from the hour.
        const double seconds = 1781234567.0 + step / 1000.0;
        std::string out;
        CommandServer::append_epoch_text(out, seconds);
        // Stops at the first mismatch, so that one wrong rule does not produce a report for every
        // step.
        ASSERT_EQ(out, format_float(seconds));
        ASSERT_EQ(std::stod(out), seconds);
    }
}

} // namespace
