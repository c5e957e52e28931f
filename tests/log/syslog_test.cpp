/*
 * Sends log records through the logging setup to a UDP socket on loopback and compares the bytes
 * that arrive. A test binds a server, puts its port into a syslog URL for logging::init, logs
 * through named loggers and then reads one datagram per record. The global logging state is reset
 * around each test, so targets and history do not leak from one to the next. A failed send is
 * observed through captured standard error.
 */
#include <string>
#include <vector>

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include "log/buffer_handler.h"
#include "log/logger_proxy.h"
#include "log/logging.h"
#include "stderr_capture.h"

namespace {

// A syslog server stand-in: a UDP socket on loopback.
class SyslogServer {
public:
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port() tells which
    // one it chose.
    explicit SyslogServer(const QHostAddress& address) { _bound = _socket.bind(address, 0); }
    bool bound() const { return _bound; }
    quint16 port() const { return _socket.localPort(); }
    std::string receive()
    {
        // Waiting is skipped when a datagram is already queued. Otherwise, after up to ten
        // seconds, the placeholder text makes the caller's comparison fail.
        if (!_socket.hasPendingDatagrams() && !_socket.waitForReadyRead(10000))
            return "(nothing received)";
        const QByteArray data = _socket.receiveDatagram().data();
        return std::string(data.constData(), static_cast<std::size_t>(data.size()));
    }

private:
    QUdpSocket _socket;
    bool _bound = false;
};

// A message on the wire ends with a NUL byte, which has to be added explicitly because a string
// built from a literal stops before it.
std::string datagram(const std::string& text)
{
    return text + std::string(1, '\0');
}

class SyslogTargetTest : public ::testing::Test {
protected:
    void SetUp() override { logging::reset(); }
    void TearDown() override { logging::reset(); }
};

TEST_F(SyslogTargetTest, EachRecordIsOneDatagramWithThePriorityOfFacilityAndLevel)
{
    struct Case {
        std::string facility_path;
        spdlog::level::level_enum level;
        std::string expected;
    };
    // The number is facility times 8 plus severity: local3 is 19, so info gives 19 * 8 + 6 = 158.
    // An empty path or a bare slash falls back to facility 22, giving 182 for info and 180 for a
    // warning. A trailing slash after a name changes nothing.
    const std::vector<Case> cases = {
        {"/local3", spdlog::level::info, "<158>INFO [OWD] msg"},
        {"", spdlog::level::info, "<182>INFO [OWD] msg"},
        {"/", spdlog::level::warn, "<180>WARN [OWD] msg"},
        {"/kern", spdlog::level::critical, "<2>CRIT [OWD] msg"},
        {"/auth", spdlog::level::err, "<35>ERRO [OWD] msg"},
        {"/local7/", spdlog::level::debug, "<191>DEBU [OWD] msg"},
    };
    SyslogServer server(QHostAddress::LocalHost);
    ASSERT_TRUE(server.bound());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected);
        logging::init("syslog://127.0.0.1:" + std::to_string(server.port()) + row.facility_path, 10, true);
        logging::get_logger("m")->log(row.level, "msg");
        EXPECT_EQ(server.receive(), datagram(row.expected));
    }
}

TEST_F(SyslogTargetTest, WindowAndHistoryShowTheSameLinesWithoutTime)
{
    SyslogServer server(QHostAddress::LocalHost);
    ASSERT_TRUE(server.bound());
    // An upper-case scheme and a user name in the URL are accepted and leave no trace in the
    // records.
    LoggerProxy* proxy =
        logging::init("SYSLOG://someone@127.0.0.1:" + std::to_string(server.port()) + "/local3", 10, false);
    std::vector<std::string> fed;
    QObject::connect(proxy, &LoggerProxy::new_line_added, [&](const QString& line) { fed.push_back(line.toStdString()); });

    logging::get_logger("m")->info("plain");
    logging::get_child_output_logger()->info("player: ready");
    logging::log_with_trace(*logging::get_logger("app"), spdlog::level::err, "Watchdog exception RuntimeError",
                            "  at a\n  at b");
    logging::get_logger("m")->info("marker");

    EXPECT_EQ(server.receive(), datagram("<158>INFO [OWD] plain"));
    EXPECT_EQ(server.receive(), datagram("<158>INFO [APP] player: ready"));
    // The trace travels in the same datagram: the next one is the marker.
    EXPECT_EQ(server.receive(), datagram("<155>ERRO [OWD] Watchdog exception RuntimeError\n  at a\n  at b"));
    EXPECT_EQ(server.receive(), datagram("<158>INFO [OWD] marker"));

    const std::vector<std::string> expected = {"INFO [OWD] plain", "INFO [APP] player: ready",
                                               "ERRO [OWD] Watchdog exception RuntimeError\n  at a\n  at b",
                                               "INFO [OWD] marker"};
    // Neither the priority in front nor the closing NUL belongs to the text kept in the history
    // and passed to the window.
    EXPECT_EQ(logging::buffer_handler()->entries(), expected);
    EXPECT_EQ(fed, expected);
}

TEST_F(SyslogTargetTest, IPv6LiteralAndHostNames)
{
    SyslogServer v6(QHostAddress::LocalHostIPv6);
    // The skip leaves the whole test body, so the localhost part below does not run either.
    if (!v6.bound())
        GTEST_SKIP() << "no IPv6 loopback here";
    logging::init("syslog://[::1]:" + std::to_string(v6.port()) + "/local3", 10, false);
    logging::get_logger("m")->info("over IPv6");
    EXPECT_EQ(v6.receive(), datagram("<158>INFO [OWD] over IPv6"));

    // "localhost" may resolve to either family first: a dual-stack socket hears both.
    SyslogServer any(QHostAddress::Any);
    ASSERT_TRUE(any.bound());
    logging::init("syslog://localhost:" + std::to_string(any.port()), 10, false);
    logging::get_logger("m")->warn("by name");
    EXPECT_EQ(any.receive(), datagram("<180>WARN [OWD] by name"));
}

TEST_F(SyslogTargetTest, ASendFailureIsReportedAndLaterRecordsAreSent)
{
    SyslogServer server(QHostAddress::LocalHost);
    ASSERT_TRUE(server.bound());
    const std::string target = "syslog://127.0.0.1:" + std::to_string(server.port());
    logging::init(target, 10, false);
    auto logger = logging::get_logger("m");

    StderrCapture capture;
    // One UDP datagram over IPv4 carries at most 65507 bytes, so 70000 make the send fail with the
    // system's error text expected below.
    logging::log_with_trace(*logger, spdlog::level::err, "too big", std::string(70000, 'x'));
    const std::string reported = capture.stop();
    logger->info("after");

    EXPECT_NE(reported.find("Logging error: a record was lost for the log target: Cannot send to syslog host "
                            "127.0.0.1 port " +
                            std::to_string(server.port()) + ": Message too long"),
              std::string::npos)
        << reported;
    EXPECT_EQ(server.receive(), datagram("<182>INFO [OWD] after"));
    const auto history = logging::buffer_handler()->entries();
    // The record that could not be sent is still in the history; only the syslog target lost it.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].substr(0, 18), "ERRO [OWD] too big");
}

} // namespace
