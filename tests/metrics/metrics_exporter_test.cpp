/*
 * Tests the HTTP endpoint that exposes the metrics, from the outside, over real loopback
 * connections. Most tests start an exporter on port 0, ask it which port the kernel gave it, and
 * then talk to it through http_get or through raw sockets when the exact bytes matter. The raw
 * sockets block the test's thread while they wait, so the exporter has to serve from threads of
 * its own. Two tests also look at the listening socket itself, through the tables under /proc.
 */
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "exposition_check.h"
#include "metrics/metrics_exporter.h"
#include "metrics/metrics_registry.h"
#include "models/errors.h"

namespace {

struct ListeningSocket {
    std::string local_address; // hexadecimal, as /proc/net/tcp shows it
    // The kernel's number for the socket, which also stands in the link targets under
    // /proc/self/fd and so leads from a port to a descriptor.
    std::string inode;
};

// The listening IPv4 socket on `port`, from the kernel's table.
std::optional<ListeningSocket> listening_socket(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Drops the heading line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The columns are separated by blanks and read in order; those before the inode have to be
        // read to get to it, though only three are used.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = local.find(':');
        // State 0A is TCP_LISTEN, which leaves out established connections that have the same
        // local port. Address and port are hexadecimal: "00000000:1F90" is port 8080 on address
        // 00000000.
        if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return ListeningSocket{local.substr(0, colon), inode};
    }
    return std::nullopt;
}

TEST(MetricsExporter, ServesTheExpositionOnEveryIPv4Interface)
{
    // Metrics are registered apart from any exporter, and the body may hold other families too, so
    // the test looks for this family's text within it and does not compare the whole.
    metrics::gauge_family("test_exporter_level", "Exporter gauge").Add({}).Set(2.5);
    metrics::MetricsExporter exporter(0);
    ASSERT_GT(exporter.port(), 0);

    const HttpReply reply = http_get(exporter.port());
    ASSERT_EQ(reply.status, 200);
    // rfind with position 0 can match only at the start, so this is a test for the prefix;
    // parameters such as the charset may follow.
    EXPECT_EQ(reply.content_type.rfind("text/plain", 0), 0u) << reply.content_type;
    EXPECT_NE(reply.body.find("# HELP test_exporter_level Exporter gauge\n# TYPE test_exporter_level gauge\n"
                              "test_exporter_level 2.5\n"),
              std::string::npos)
        << reply.body;
    EXPECT_EQ(promtool_problems(reply.body), "") << reply.body;

    const auto socket = listening_socket(exporter.port());
    ASSERT_TRUE(socket.has_value());
    EXPECT_EQ(socket->local_address, "00000000");
}

// The endpoint's socket must not pass to the supervised children: a child left running after the
// watchdog ended would keep the port, and the next start would fail.
TEST(MetricsExporter, ListeningSocketIsClosedOnExec)
{
    metrics::MetricsExporter exporter(0);
    const auto socket = listening_socket(exporter.port());
    ASSERT_TRUE(socket.has_value());
    // Without this flag the test would pass when no descriptor matched and the check in the loop
    // never ran.
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read; the error code makes that a
        // skipped entry instead of an exception.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // The link of a socket reads like "socket:[12345]", with the inode between the brackets.
        if (error || target.string() != "socket:[" + socket->inode + "]")
            continue;
        found = true;
        // The name of the entry is the descriptor's number. F_GETFD reads the flags of the
        // descriptor, where FD_CLOEXEC is kept, and not the status flags of the open file.
        const int flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
}

// Clients that connect and send nothing (idle, or slow on purpose) hold a serving thread each
// until the request time limit: more of them than threads must still not starve a scrape.
TEST(MetricsExporter, IdleConnectionsDoNotHoldUpScrapes)
{
    metrics::MetricsExporter exporter(0);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Derived from the exporter's own constant, so the connections still outnumber the threads
    // when that constant changes.
    for (int i = 0; i < metrics::MetricsExporter::SERVING_THREADS + 4; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost("127.0.0.1", static_cast<quint16>(exporter.port()));
        ASSERT_TRUE(idle.back()->waitForConnected(10000));
    }
    // Each scrape gets 10 s.
    for (int scrape = 0; scrape < 14; ++scrape) {
        SCOPED_TRACE(scrape);
        EXPECT_EQ(http_get(exporter.port()).status, 200);
    }
    // The server closes them itself.
    for (const auto& socket : idle)
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(10000));
}

// The status line and headers of the answer to `request`, sent as it is, each ended by CR LF.
std::string raw_answer_head(int port, const QByteArray& request)
{
    // Reads up to the blank line that ends the headers, whatever comes after it. A failure gives a
    // text that equals no expected status line: "not connected", or at most one byte when the
    // blank line never came, since indexOf is then -1.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(port));
    if (!socket.waitForConnected(10000))
        return "not connected";
    socket.write(request);
    QByteArray raw;
    while (!raw.contains("\r\n\r\n") && socket.waitForReadyRead(10000))
        raw += socket.readAll();
    // The 2 keeps the CR LF of the last header, so each header, the last one included, can be
    // searched for with a line end on both sides.
    return raw.left(raw.indexOf("\r\n\r\n") + 2).toStdString();
}

TEST(MetricsExporter, OnlyAGetOfTheScrapePathIsAnswered)
{
    metrics::MetricsExporter exporter(0);
    // The path is compared without its query, so "?name[]=up" still gets the metrics, while a
    // longer path such as /metrics/x does not. A wrong method on the right path is 405 and names
    // the method allowed.
    const struct {
        const char* request;
        const char* status_line;
        const char* header; // a further header the answer carries, or null
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8"},
        {"GET /metrics?name[]=up HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
        {"GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed",
         "Allow: GET"},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        const std::string head = raw_answer_head(exporter.port(), row.request);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), row.status_line) << head;
        if (row.header) {
            EXPECT_NE(head.find(std::string("\r\n") + row.header + "\r\n"), std::string::npos) << head;
        }
    }
    // A request the server cannot parse ends its connection, and the next scrape is served.
    QTcpSocket garbage;
    garbage.connectToHost("127.0.0.1", static_cast<quint16>(exporter.port()));
    ASSERT_TRUE(garbage.waitForConnected(10000));
    // The blank line at the end makes this a complete request head, so the server has to judge it
    // and cannot just wait for more.
    garbage.write("\x01\x02 not http\r\n\r\n");
    EXPECT_TRUE(garbage.waitForDisconnected(10000));
    EXPECT_EQ(http_get(exporter.port()).status, 200);
}

// Keep-alive clients read an answer's body by its Content-Length, and none after a HEAD: the next
// answer on the connection must start right where that reading ends, whatever the status.
TEST(MetricsExporter, NextAnswerOnAKeptConnectionStartsWhereTheLastOneEnds)
{
    metrics::gauge_family("test_exporter_kept", "Exporter gauge").Add({}).Set(0.25);
    metrics::MetricsExporter exporter(0);
    // The path is judged before the method: PUT on / is 404, while POST and DELETE on /metrics are
    // 405.
    const struct {
        const char* request;
        const char* status_line;
        const char* same_head_as; // the GET whose head a HEAD's answer repeats, or null
    } cases[] = {
        {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"HEAD /metrics?name[]=up HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         "GET /metrics?name[]=up HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"HEAD /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found",
         "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", nullptr},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed",
         nullptr},
        {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", nullptr},
        {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", static_cast<quint16>(exporter.port()));
        ASSERT_TRUE(socket.waitForConnected(10000));
        // Collects all that arrives on this connection, both answers, and is never cut, so
        // positions in it stay valid.
        QByteArray raw;
        // Stops when the condition holds, but also when nothing arrives for 10 s or the connection
        // closes, so a caller has to check what it got.
        const auto read_until = [&](const auto& done) {
            while (!done() && socket.waitForReadyRead(10000))
                raw += socket.readAll();
        };
        socket.write(row.request);
        read_until([&] { return raw.contains("\r\n\r\n"); });
        const auto head_end = raw.indexOf("\r\n\r\n");
        ASSERT_GE(head_end, 0) << raw.toStdString();
        const std::string head = raw.left(head_end + 2).toStdString();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), row.status_line) << head;

        const std::string length_field = "\r\nContent-Length: ";
        // Searched for with the line end before it, so that it matches only at the start of a
        // header; stoul then stops at the CR after the digits.
        const auto length_at = head.find(length_field);
        ASSERT_NE(length_at, std::string::npos) << head;
        const auto length = std::stoul(head.substr(length_at + length_field.size()));
        const bool bodiless = std::string_view(row.request).starts_with("HEAD ");
        if (bodiless) {
            // Compares the whole head, so the answer to a HEAD must also state the length of the
            // body that the GET would send, although no body follows.
            EXPECT_EQ(head, raw_answer_head(exporter.port(), row.same_head_as));
        } else {
            EXPECT_GT(length, 0u) << head;
        }

        // The 4 is the blank line's CR LF CR LF. With head_end at 100 and a length of 20, the next
        // answer starts at 124, and after a HEAD at 104.
        const auto next_at = head_end + 4 + (bodiless ? 0 : static_cast<qsizetype>(length));
        // Waits for the body before sending again, so the second request is not sent ahead of the
        // first answer's end.
        read_until([&] { return raw.size() >= next_at; });
        socket.write("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        // Searches from next_at on, since the blank line of the first answer is still in the
        // buffer.
        read_until([&] { return raw.indexOf("\r\n\r\n", next_at) >= 0; });
        // A body sent after a HEAD, or one longer than its stated length, would stand here in
        // place of the status line.
        EXPECT_TRUE(raw.mid(next_at).startsWith("HTTP/1.1 404 Not Found\r\n")) << raw.toStdString();
    }
}

// Many clients that hold connections open, idle or sending a request a byte at a time, take no
// thread from a scrape: each scrape is answered while all of them are connected.
TEST(MetricsExporter, ScrapesAreAnsweredWhileManyConnectionsAreHeldOpen)
{
    metrics::MetricsExporter exporter(0);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost("127.0.0.1", static_cast<quint16>(exporter.port()));
        ASSERT_TRUE(held.back()->waitForConnected(10000));
        // Every second client, 50 of the 100, sends a request that breaks off within a header and
        // so never becomes complete. The wait below gets the bytes out, as no event loop runs here
        // to send them.
        if (i % 2) {
            held.back()->write("GET /metrics HTTP/1.1\r\nHost");
            ASSERT_TRUE(held.back()->waitForBytesWritten(10000));
        }
    }
    for (int scrape = 0; scrape < 5; ++scrape) {
        SCOPED_TRACE(scrape);
        EXPECT_EQ(http_get(exporter.port()).status, 200);
    }
    int still_connected = 0;
    for (const auto& socket : held)
        still_connected += socket->state() == QAbstractSocket::ConnectedState;
    EXPECT_GT(still_connected, 0) << "the scrapes were not made while the connections were held";
}

TEST(MetricsExporter, PortThatCannotBeListenedOnIsARuntimeError)
{
    QTcpServer occupant;
    // Listens on all IPv4 interfaces like the exporter does, so the two are sure to collide on the
    // port.
    ASSERT_TRUE(occupant.listen(QHostAddress::AnyIPv4, 0));
    const int taken = occupant.serverPort();

    struct Case {
        // Wider than a port number, so that -1 and 65536, the values just outside the range, reach
        // the constructor unchanged. Port 0 is valid and asks for a free port.
        std::int64_t port;
        std::string message_part;
    };
    for (const Case& c : {Case{taken, "on port " + std::to_string(taken) + " (in use or not permitted)"},
                          Case{-1, "invalid port -1"}, Case{65536, "invalid port 65536"}}) {
        SCOPED_TRACE(c.port);
        // The failure has to come out of the constructor. The message must name both the port's
        // problem and the endpoint, so that whoever reads it knows which setting to change.
        try {
            metrics::MetricsExporter exporter(c.port);
            ADD_FAILURE() << "listening on " << exporter.port();
        } catch (const RuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("Prometheus endpoint"), std::string::npos) << error.what();
        }
    }
    // The occupant is untouched.
    EXPECT_TRUE(occupant.isListening());
}

} // namespace
