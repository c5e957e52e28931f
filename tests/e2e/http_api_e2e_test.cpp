// The HTTP API of the running program: real children, a real registry, the logind mock for
// the power routes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_program.h"
#include "http_client.h"
#include "raw_peer.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"
#include "xvfb_server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls until `condition` holds (or the time is up), letting the children's output be read.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s)
{
    // The condition is evaluated before the deadline is looked at, so one that already holds
    // returns without a sleep, even with a timeout of 0. After the last 50 ms sleep it gets one
    // more chance, and a slow condition, such as an HTTP request, can overrun the timeout.
    const QDeadlineTimer deadline(timeout.count());
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    return true;
}

// A private system bus with the logind mock on it.
class LogindMock {
public:
    // Each step needs the one before it: the bus must print its address before the probe can
    // connect, and the mock is started last, on that same address. If the bus prints nothing, the
    // constructor returns with `ready` false and `_probe` null, so a test has to check `ready`
    // before it calls called_methods.
    LogindMock()
    {
        // The socket lies in the temporary directory, so a reboot or power-off asked for on this
        // bus cannot reach the machine's own logind. `--nofork` keeps the daemon in the process
        // started here, and `--print-address=1` writes the address to standard output, which is
        // what the constructor waits for.
        _daemon = std::make_unique<ChildProgram>(
            "dbus-daemon", QStringList{"--config-file=/usr/share/dbus-1/session.conf",
                                       "--address=unix:path=" + QString::fromStdString((_dir.path() / "sys.sock").string()),
                                       "--nofork", "--print-address=1"});
        _daemon->start();
        if (!_daemon->wait_for_stdout("\n"))
            return;
        address = _daemon->std_out().trimmed();
        // A connection under a name of its own, apart from Qt's shared system and session buses.
        // The destructor has to disconnect the very same name.
        _probe = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "http-e2e-probe"));
        auto environment = QProcessEnvironment::systemEnvironment();
        // The mock's `--system` option would otherwise take it to the real system bus. The power
        // test gives the watchdog the same variable, so both meet on the private bus.
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
        _logind = std::make_unique<ChildProgram>(
            "/usr/bin/python3", QStringList{"-m", "dbusmock", "--system", "--template", "logind"}, environment);
        _logind->start();
        // A started mock process does not yet answer. The name on the bus is the sign that a
        // client can find logind there.
        ready = eventually([this] { return _probe->interface()->isServiceRegistered("org.freedesktop.login1"); }, 20s);
    }
    ~LogindMock()
    {
        // The handle goes first, then the named connection. The members follow in reverse order of
        // declaration: the mock before its bus, and the directory holding the socket last.
        _probe.reset();
        QDBusConnection::disconnectFromBus("http-e2e-probe");
    }

    // The names of the methods called on the mock, in order.
    QStringList called_methods()
    {
        // One message is reused for both queries, with its argument replaced each time. The result
        // is therefore grouped by method: the Reboot calls come first, then the PowerOff calls,
        // whatever their order in time. A single reboot request gives {"Reboot"}.
        auto message = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                      "org.freedesktop.DBus.Mock", "GetMethodCalls");
        QStringList names;
        for (const char* method : {"Reboot", "PowerOff"}) {
            message.setArguments({QString(method)});
            const QDBusMessage reply = _probe->call(message);
            // An error reply or an empty one adds no names, so a failed query looks like a method
            // that was not called. A test that expects a call still fails in that case, because
            // its name is missing from the list.
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                if (const auto calls = reply.arguments().at(0).value<QDBusArgument>(); !calls.atEnd()) {
                    calls.beginArray();
                    while (!calls.atEnd()) {
                        // Each record is a structure of a timestamp and the call's arguments.
                        // Neither value is used, but both have to be read out for the cursor to
                        // reach the next record; the name added comes from the query itself.
                        qulonglong time = 0;
                        QVariantList arguments;
                        calls.beginStructure();
                        calls >> time >> arguments;
                        calls.endStructure();
                        names << method;
                    }
                    calls.endArray();
                }
        }
        return names;
    }

    QString address;
    // Stays false unless the mock's name has appeared on the bus within the constructor's wait.
    bool ready = false;

private:
    TempDir _dir;
    std::unique_ptr<ChildProgram> _daemon;
    std::unique_ptr<ChildProgram> _logind;
    std::unique_ptr<QDBusConnection> _probe;
};

// What a test may vary about a run: `allow_shutdown` goes into the configuration that start()
// writes, while `arguments` follow `-c <path>` on the command line. The environment is built anew
// for each object, so a variable inserted by one test does not reach another.
struct Options {
    bool allow_shutdown = true;
    QStringList arguments;
    QProcessEnvironment environment = headless_environment();
};

// A configuration without hotkeys on the given ports, up to its processes.
std::string config_head(int http_port, int command_port, int metrics_port)
{
    // The text stops inside the `remote_endpoints` section, so a caller can add further keys to
    // it, as start() does with `allow_shutdown`, before it opens `processes:`. Keys added there
    // need the two-space indent.
    return "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n"
           "remote_endpoints:\n  http_port: " + std::to_string(http_port) +
           "\n  command_server_port: " + std::to_string(command_port) +
           "\n  prometheus_port: " + std::to_string(metrics_port) + "\n";
}

// Each test runs one watchdog at a time in a temporary directory of its own. start() suits tests
// content with the one "player" child; the others choose their ports, set `_port` and call
// launch() with their own configuration. get() and post() go to `_port`, so it has to be set
// before the first request.
class HttpApiE2E : public ::testing::Test {
protected:

    // Starts the program with one supervised child, "player", and waits for the API to answer.
    void start(const Options& options = Options())
    {
        // Chosen anew at every call, so a test that starts the program twice does not depend on
        // the first run's ports having been given back. The metrics port is not kept, since no
        // test that uses start() scrapes it.
        _port = free_port();
        _command_port = free_port();
        const std::string config =
            config_head(_port, _command_port, free_port()) +
            "  allow_shutdown: " + (options.allow_shutdown ? "true" : "false") +
            "\nprocesses:\n  - name: player\n    program: /bin/sleep\n    arguments: '1000'\n"
            "    autostart_delay: 0\n    respawn_delay: 1\n    kill_delay: 1\n    meta:\n      room: A1\n";
        // A failed ASSERT inside launch() leaves just launch(). The wrapper makes start() return
        // as well, and the tests wrap start() in the same way for the same reason.
        ASSERT_NO_FATAL_FAILURE(launch(config, options));
        // launch() returns on a log line that can come before the port is open, so the API is
        // polled until it really answers.
        ASSERT_TRUE(eventually([this] { return get("/api/v1/health").status == 200; })) << log();
    }

    // Runs the program on `config` until it has started its HTTP server thread.
    void launch(const std::string& config, const Options& options)
    {
        const QString path = QString::fromStdString(_dir.write("wdconf.yaml", config).string());
        const QString started = "Starting API/UI endpoint on port ";
        // Another program on this machine may hold the single-instance lock for a while.
        const QDeadlineTimer deadline(120000);
        // Each round replaces the previous child with a new one. A further round follows only when
        // the log names another running instance and the two minutes are not over; any other
        // failed start leaves the loop at once, and the assertion below shows its log.
        do {
            _watchdog = std::make_unique<ChildProgram>(watchdog_binary(), QStringList{"-c", path} + options.arguments,
                                                       options.environment,
                                                       QString::fromStdString(_dir.path().string()));
            _watchdog->start();
            if (_watchdog->wait_for_stderr(started))
                break;
            QThread::msleep(500);
        } while (_watchdog->std_err().contains("Another instance is currently running") && !deadline.hasExpired());
        ASSERT_TRUE(_watchdog->std_err().contains(started)) << log();
    }

    // Runs after a failed ASSERT or a skip too, so a program still up is ended here and cannot
    // disturb the next test. Tests that have seen their program finish pass straight through, as
    // do those that never filled `_watchdog`.
    void TearDown() override
    {
        if (_watchdog && _watchdog->running()) {
            _watchdog->send_signal(SIGTERM);
            EXPECT_TRUE(_watchdog->wait_finished());
        }
    }

    HttpReply get(const std::string& target) { return http_request(_port, "GET", target); }
    HttpReply post(const std::string& target, const std::string& body = {})
    {
        return http_request(_port, "POST", target, body);
    }
    // Looks the name up by its exact spelling and returns an empty object if it is not listed. The
    // callers read with value() and a default, so a missing process shows as the state "" and a
    // poll simply goes on. A reply that is not JSON makes parse throw and fails the test.
    json process(const std::string& name)
    {
        const json statuses = json::parse(get("/api/v1/processes").body);
        for (const json& status : statuses.at("process_statuses"))
            if (status.at("name") == name)
                return status;
        return json::object();
    }
    std::string state_of(const std::string& name) { return process(name).value("current_state", ""); }
    std::string log() { return _watchdog ? _watchdog->std_err().toStdString() : std::string(); }
    // Counts over everything logged since the start, so a test interested in new lines takes a
    // count first and compares with it later. The search resumes one character after each match,
    // so overlapping matches count too: "aa" occurs twice in "aaa".
    int count_in_log(const std::string& text)
    {
        int count = 0;
        const std::string all = log();
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    // The reply lines of the command server to STATUS, up to its closing "220" line.
    std::vector<std::string> command_status()
    {
        // Stays empty when the connection or the request fails, so command_status_has() then
        // answers false and a poll can try again.
        std::vector<std::string> lines;
        const int fd = connect_loopback(_command_port, 5s);
        if (fd < 0 || !send_all(fd, "STATUS\n"))
            return lines;
        std::string data;
        char buffer[4096];
        // The closing line is recognised by "220 " right after a newline, so the same digits
        // inside another line do not end the reading. A closed connection or a receive error ends
        // it as well, with what has arrived so far.
        while (data.find("\n220 ") == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        // Splits at newlines and drops a tail that has none. The newline is cut off but a carriage
        // return before it stays, which is why command_status_has() removes one: "210
        // MMODE:ON\r\n" becomes "210 MMODE:ON\r" here and "210 MMODE:ON" there.
        for (std::size_t start = 0, end; (end = data.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(data.substr(start, end - start));
        return lines;
    }
    bool command_status_has(const std::string& line)
    {
        // The loop takes each line as a copy so that it can be shortened. The whole line has to
        // match, so asking for "210 MMODE:O" would not find "210 MMODE:ON".
        for (std::string reply : command_status()) {
            if (!reply.empty() && reply.back() == '\r')
                reply.pop_back();
            if (reply == line)
                return true;
        }
        return false;
    }

    // Declared before `_watchdog`, and so destroyed after it: the directory is the program's
    // working directory and holds its configuration.
    TempDir _dir;
    int _port = 0;
    int _command_port = 0;
    std::unique_ptr<ChildProgram> _watchdog;
};

TEST_F(HttpApiE2E, ReadingRoutesAnswerFromTheRunningProgram)
{
    ASSERT_NO_FATAL_FAILURE(start());

    HttpReply reply = get("/");
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("Location"), "/ui");
    reply = get("/api/v1/health");
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");

    // A health reply of 200 does not promise that the system state is RUNNING yet, so this is
    // polled before the single reading below is checked in detail.
    ASSERT_TRUE(eventually([this] { return json::parse(get("/api/v1/system").body).at("state") == "RUNNING"; }));
    const json system = json::parse(get("/api/v1/system").body);
    EXPECT_EQ(system.at("watchdog_version"), "5.2.2");
    EXPECT_TRUE(system.at("system_stats").is_object());

    const json config = json::parse(get("/api/v1/watchdog/config").body);
    // The configuration comes back with its types: numbers stay numbers, and `log_target`, which
    // start() did not write, is present as null instead of being left out.
    EXPECT_EQ(config.at("remote_endpoints").at("http_port"), _port);
    EXPECT_EQ(config.at("processes").at(0).at("kill_delay"), 1);
    EXPECT_TRUE(config.at("options").at("log_target").is_null());
    EXPECT_EQ(get("/api/v1/watchdog/mode").body, R"({"mode":"NORMAL_OPERATION"})");

    ASSERT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();
    const json player = process("player");
    // A braced list of name and value pairs becomes a JSON object, here {"room":"A1"}. The plain
    // list of two strings used further down for "loc" becomes an array.
    EXPECT_EQ(player.at("meta"), json({{"room", "A1"}}));
    EXPECT_EQ(player.at("wished_state"), "RUNNING");
    EXPECT_EQ(player.at("last_errors"), json::array());

    const json lines = json::parse(get("/api/v1/logs").body);
    ASSERT_TRUE(lines.is_array());
    bool found = false;
    for (const json& line : lines)
        found = found || line.get<std::string>().find("Starting API/UI endpoint on port") != std::string::npos;
    EXPECT_TRUE(found) << lines.dump();
    // One hour ahead in milliseconds since the epoch. No line logged so far can be that late, so
    // the filter has to leave an empty array.
    const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                           .count();
    EXPECT_EQ(get("/api/v1/logs?from_timestamp=" + std::to_string(later)).body, "[]");
    reply = get("/api/v1/logs?from_timestamp=abc");
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(json::parse(reply.body).at("detail").at(0).at("loc"), json({"query", "from_timestamp"}));

    reply = get("/openapi.json");
    EXPECT_EQ(json::parse(reply.body).at("info").at("title"), "VUDEVuzerizo API");
    EXPECT_EQ(get("/ui").header("Location"), "/ui/");
    EXPECT_EQ(get("/ui/").status, 200);
    // The parent of the UI directory must not be served, whether or not a README.md exists there.
    // The unknown API path below gives 404 too, while a known path with the wrong method gives
    // 405.
    EXPECT_EQ(get("/ui/../README.md").status, 404);
    EXPECT_EQ(get("/api/v1/nothing").status, 404);
    EXPECT_EQ(http_request(_port, "PUT", "/api/v1/health").status, 405);
    // No access log without --debug.
    EXPECT_EQ(count_in_log("\"GET /api/v1/health HTTP/1.1\" 200"), 0);
}

// The runtime facts of the running registry, in configuration order; a process named "runtime"
// is reached by the by-name routes as any other, the runtime route lies beside them.
TEST_F(HttpApiE2E, RuntimeRouteListsTheFactsOfEveryProcessInOrder)
{
    _port = free_port();
    // "crasher" kills its own shell with SIGSEGV after 0.2 s and comes back without a delay, so it
    // soon gathers the failures that make a crash loop. "runtime" just sleeps and is the steady
    // entry to compare with.
    const std::string config =
        config_head(_port, free_port(), free_port()) +
        "processes:\n  - name: runtime\n    program: /bin/sleep\n    arguments: '1000'\n"
        "    autostart_delay: 0\n    kill_delay: 1\n"
        "  - name: crasher\n    program: /bin/sh\n    arguments: \"-c 'sleep 0.2; kill -SEGV $$'\"\n"
        "    autostart_delay: 0\n    respawn_delay: 0\n";
    ASSERT_NO_FATAL_FAILURE(launch(config, Options()));
    ASSERT_TRUE(eventually([this] { return get("/api/v1/health").status == 200; })) << log();

    json entries;
    ASSERT_TRUE(eventually([&] {
        entries = json::parse(get("/api/v1/runtime/processes").body);
        // The size is tested first because at() throws when the index is out of range. `entries`
        // keeps the last reply, so the checks below look at the very snapshot that satisfied the
        // poll.
        return entries.size() == 2 && entries.at(0).at("pid").is_number() && entries.at(1).at("crash_loop") == true;
    })) << entries.dump() << log();
    EXPECT_EQ(entries.at(0).at("name"), "runtime");
    EXPECT_EQ(entries.at(0).at("starts"), 1);
    EXPECT_TRUE(entries.at(0).at("last_exit").is_null());
    EXPECT_TRUE(entries.at(0).at("uptime_seconds").is_number());
    const json& crasher = entries.at(1);
    EXPECT_EQ(crasher.at("name"), "crasher");
    // Lower bounds, because the crasher goes on restarting while the test polls. The steady
    // process can be held to exactly one start.
    EXPECT_GE(crasher.at("starts").get<int>(), 3);
    EXPECT_GE(crasher.at("recent_failures").get<int>(), 3);
    EXPECT_EQ(crasher.at("last_exit"),
              json({{"exit_code", nullptr}, {"signal", 11}, {"signal_name", "SIGSEGV"},
                    {"text", "killed by signal 11 (SIGSEGV)"}}));

    // The specified records are as they were: the status has no runtime member.
    EXPECT_FALSE(process("crasher").contains("crash_loop"));
    EXPECT_EQ(post("/api/v1/processes/runtime:stop").status, 204);
    EXPECT_TRUE(eventually([this] { return state_of("runtime") == "STOPPED"; })) << log();
    EXPECT_TRUE(eventually([this] {
        return json::parse(get("/api/v1/runtime/processes").body).at(0).at("pid").is_null();
    }));
    // The earlier stop reached the process named "runtime" through its by-name route. A plain GET
    // of that name must not fall through to the runtime listing.
    EXPECT_EQ(get("/api/v1/processes/runtime").status, 404);
}

TEST_F(HttpApiE2E, ProcessRoutesReachTheRegistry)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();

    // Letter case ignored by the registry, logged as written; the child really restarts.
    EXPECT_EQ(post("/api/v1/processes/PLAYER:restart").status, 204);
    ASSERT_TRUE(_watchdog->wait_for_stderr("INFO [OWD] API: Restart process PLAYER"));
    // The state alone would prove nothing here, as "player" is RUNNING both before and after a
    // restart. The two transitions in the log show that it really went down and came up again.
    EXPECT_TRUE(_watchdog->wait_for_stderr("Process player changed state RUNNING -> STOPPING"));
    EXPECT_TRUE(_watchdog->wait_for_stderr("Process player changed state STOPPED -> STARTING")) << log();

    HttpReply reply = post("/api/v1/processes/nobody:stop");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"detail":"Process name nobody not found"})");
    // Told back whole: past a NUL, and with U+FFFD for a byte that is not UTF-8.
    for (const auto& [target, body] :
         {std::pair{"/api/v1/processes/player%00x:stop", R"({"detail":"Process name player\u0000x not found"})"},
          std::pair{"/api/v1/processes/player%FF:stop", "{\"detail\":\"Process name player\xEF\xBF\xBD not found\"}"}}) {
        SCOPED_TRACE(target);
        reply = post(target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, body);
    }

    EXPECT_EQ(post("/api/v1/processes/player:stop").status, 204);
    // Both values are taken from one status record. The wished state has to change with the stop,
    // or the process would merely be down for the moment.
    EXPECT_TRUE(eventually([this] {
        const json player = process("player");
        return player.value("current_state", "") == "STOPPED" && player.value("wished_state", "") == "STOPPED";
    })) << log();
    EXPECT_EQ(post("/api/v1/processes:start").status, 204);
    EXPECT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();
    EXPECT_EQ(post("/api/v1/processes:stop").status, 204);
    EXPECT_TRUE(eventually([this] { return state_of("player") == "STOPPED"; })) << log();
    EXPECT_EQ(post("/api/v1/processes/Player:start").status, 204);
    EXPECT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();
    EXPECT_EQ(post("/api/v1/processes:restart").status, 204);
    EXPECT_TRUE(_watchdog->wait_for_stderr("INFO [OWD] API: Restart all processes"));

    EXPECT_EQ(count_in_log("API: Stop process nobody"), 0);
    EXPECT_EQ(count_in_log("Process name nobody not found"), 0);
    // The match is by substring, so a logged stop of "player%00x" or "player%FF" would count as
    // "Stop process player" as well. A count of exactly 1 thus also shows that those refused
    // requests left no such line.
    for (const char* line : {"API: Stop process player", "API: Start all processes", "API: Stop all processes",
                             "API: Start process Player"})
        EXPECT_EQ(count_in_log(std::string("INFO [OWD] ") + line), 1) << line;
}

TEST_F(HttpApiE2E, ModeChangeReachesTheApplication)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();

    // An unknown mode, an empty body and broken JSON are all refused with 422. The accepted
    // request below carries an extra member, "by", which does no harm.
    for (const std::string body : {R"({"mode":"HOLIDAY"})", "", R"({"mode":)"})
        EXPECT_EQ(post("/api/v1/watchdog/mode", body).status, 422) << body;
    EXPECT_EQ(post("/api/v1/watchdog/mode", R"({"mode":"MAINTENANCE_MODE","by":"test"})").status, 204);
    EXPECT_TRUE(_watchdog->wait_for_stderr("INFO [OWD] API: Operating mode change to MAINTENANCE_MODE requested"));
    // The 204 tells that the change was requested, not that it has been made, so the mode is
    // polled. Once it shows, the system state and the command server must agree without further
    // waiting; the child's own state may follow later.
    ASSERT_TRUE(eventually([this] { return get("/api/v1/watchdog/mode").body == R"({"mode":"MAINTENANCE_MODE"})"; }));
    EXPECT_EQ(json::parse(get("/api/v1/system").body).at("state"), "MAINTENANCE");
    EXPECT_TRUE(command_status_has("210 MMODE:ON"));
    EXPECT_TRUE(eventually([this] { return state_of("player") == "MAINTENANCE"; })) << log();

    EXPECT_EQ(post("/api/v1/watchdog/mode", R"({"mode":"NORMAL_OPERATION"})").status, 204);
    EXPECT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();
    EXPECT_EQ(json::parse(get("/api/v1/system").body).at("state"), "RUNNING");
    EXPECT_TRUE(command_status_has("210 MMODE:OFF"));
}

TEST_F(HttpApiE2E, DisplayRoutesOnAVirtualScreen)
{
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.display().isEmpty());
    Options options;
    options.environment.insert("DISPLAY", xvfb.display());
    ASSERT_NO_FATAL_FAILURE(start(options));

    const json displays = json::parse(get("/api/v1/displays").body).at("displays");
    ASSERT_EQ(displays.size(), 1u) << displays.dump();
    const std::string name = displays.at(0).at("name");
    EXPECT_EQ(json::parse(get("/api/v1/displays/" + name).body).at("name"), name);

    // "_all_" stands for every display just in the rotation route; here it is looked up as a name
    // and not found. An unknown display gives 404 when read but 400 when a rotation is asked for.
    HttpReply reply = get("/api/v1/displays/_all_");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"detail":"No display named '_all_'"})");
    reply = post("/api/v1/displays/nowhere/rotation", R"({"rotation":"left"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"detail":"No display named 'nowhere'"})");
    // The virtual screen cannot rotate: the tool's refusal comes back as a refused rotation.
    reply = post("/api/v1/displays/_all_/rotation", R"({"rotation":"left"})");
    EXPECT_EQ(reply.status, 400);
    // The request said "_all_", yet the refusal names the real display, which shows that the
    // wildcard was resolved before the tool ran.
    EXPECT_NE(json::parse(reply.body).at("detail").get<std::string>().find("Failed to rotate display " + name),
              std::string::npos)
        << reply.body;
    EXPECT_EQ(post("/api/v1/displays/_all_/rotation", R"({"rotation":"upside"})").status, 422);
}

TEST_F(HttpApiE2E, PowerRoutesAreRefusedWhenShutdownIsNotAllowed)
{
    Options options;
    options.allow_shutdown = false;
    ASSERT_NO_FATAL_FAILURE(start(options));
    for (const std::string route : {"/api/v1/system:reboot", "/api/v1/system:shutdown"}) {
        const HttpReply reply = post(route);
        EXPECT_EQ(reply.status, 403) << route;
        EXPECT_EQ(reply.body, R"({"detail":"Access denied"})");
    }
    EXPECT_EQ(get("/api/v1/health").status, 200);
    EXPECT_TRUE(_watchdog->running());
    // A refused power request leaves no "API: System" line, so the log does not suggest that a
    // reboot or shutdown was under way.
    EXPECT_EQ(count_in_log("API: System"), 0);
}

TEST_F(HttpApiE2E, PowerRoutesEndInASystemShutdownAfterTheQuitSequence)
{
    // What one route must lead to: the API's log line, the action word in the shutdown log line
    // and the method called on logind.
    struct Case {
        std::string route;
        std::string log_line;
        std::string action;
        QString method;
    };
    for (const Case& c : {Case{"/api/v1/system:reboot", "API: System restart requested", "REBOOT", "Reboot"},
                          Case{"/api/v1/system:shutdown", "API: System shutdown requested", "HALT", "PowerOff"}}) {
        SCOPED_TRACE(c.route);
        // A new mock for each route starts with no recorded calls, so the list compared below
        // belongs to this request alone.
        LogindMock logind;
        ASSERT_TRUE(logind.ready);
        Options options;
        options.environment.insert("DBUS_SYSTEM_BUS_ADDRESS", logind.address);
        ASSERT_NO_FATAL_FAILURE(start(options));
        ASSERT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();

        EXPECT_EQ(post(c.route).status, 204);
        ASSERT_TRUE(_watchdog->wait_finished());
        EXPECT_EQ(_watchdog->exit_code(), 0);
        const QString text = _watchdog->std_err();
        // indexOf gives -1 for a missing text. The first check rules that out for the request, and
        // each strict comparison after it rules it out for the later line, so together they prove
        // that all three are present and in order.
        const qsizetype request = text.indexOf(QString::fromStdString("INFO [OWD] " + c.log_line));
        const qsizetype terminated = text.indexOf("All processes terminated");
        const qsizetype shutdown =
            text.indexOf(QString::fromStdString("INFO [OWD] Performing system shutdown: " + c.action));
        EXPECT_GE(request, 0) << log();
        EXPECT_GT(terminated, request) << log();
        EXPECT_GT(shutdown, terminated) << log();
        // Equality with a one-element list shows that the right method was called exactly once and
        // the other not at all. It is read after the program has ended, when no further call can
        // come from it.
        EXPECT_EQ(logind.called_methods(), QStringList{c.method});
        // Removes the finished program while its bus still exists, before the next round starts
        // another.
        _watchdog.reset();
    }
}

TEST_F(HttpApiE2E, QuitRouteEndsTheProgramAndItsChildren)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([this] { return state_of("player") == "RUNNING"; })) << log();
    EXPECT_EQ(post("/api/v1/watchdog:quit").status, 204);
    ASSERT_TRUE(_watchdog->wait_finished());
    EXPECT_EQ(_watchdog->exit_code(), 0);
    EXPECT_EQ(count_in_log("INFO [OWD] API: Watchdog quit requested"), 1);
    EXPECT_EQ(count_in_log("All processes terminated"), 1) << log();
}

TEST_F(HttpApiE2E, DebugRunWritesTheAccessLog)
{
    Options options;
    options.arguments = {"--debug"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    EXPECT_EQ(get("/api/v1/watchdog/mode").status, 200);
    // The access line may be written after the client already has its reply, so it is waited for
    // instead of looked up once.
    EXPECT_TRUE(_watchdog->wait_for_stderr("\"GET /api/v1/watchdog/mode HTTP/1.1\" 200")) << log();
}

TEST_F(HttpApiE2E, TakenPortIsAnErrorAndTheUiComesUpOnceItIsFree)
{
    HeldPort held;
    // The port is taken before the program starts and is then written into its configuration.
    // launch() still succeeds, because the line it waits for is logged even when binding fails;
    // start() would not do, as it waits for the health route.
    _port = held.port();
    ASSERT_NE(_port, 0);

    const std::string config = config_head(_port, free_port(), free_port()) + "processes:\n";
    ASSERT_NO_FATAL_FAILURE(launch(config, Options()));
    const std::string error = "ERRO [OWD] Cannot listen on port " + std::to_string(_port) +
                              ": bind: Address already in use";
    EXPECT_TRUE(eventually([&] { return count_in_log(error) == 1; })) << log();
    EXPECT_TRUE(eventually([&] { return count_in_log("No processes configured. Standing by") == 1; })) << log();
    EXPECT_TRUE(_watchdog->running());
    held.release();
    // The same process answers once the port is free: the server has gone on trying, and no
    // restart was needed.
    EXPECT_TRUE(eventually([this] { return get("/ui/").status == 200; })) << log();
    _watchdog->send_signal(SIGTERM);
    EXPECT_TRUE(_watchdog->wait_finished());
    EXPECT_EQ(_watchdog->exit_code(), 0);
}

// 1,100 connections held under a descriptor limit far below them: the ones beyond the reserve
// are closed at once, the child still starts and the metrics endpoint answers, and once the
// connections are gone the HTTP API and the command server answer again.
TEST_F(HttpApiE2E, HeldConnectionsBeyondTheDescriptorsLeaveEverythingWorkingAfterwards)
{
    constexpr int HELD = 1100;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Each held connection costs this test process a descriptor too, so it needs 1,100 and some to
    // spare. With a hard limit of 1,200 the test is skipped, with 4,096 the soft limit becomes
    // 4,096, and without a limit it becomes 1,300.
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < HELD + 200)
        GTEST_SKIP() << "this test needs " << HELD + 200 << " descriptors, the hard limit is " << own.rlim_max;
    own.rlim_cur = own.rlim_max == RLIM_INFINITY ? HELD + 200 : own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    _port = free_port();
    _command_port = free_port();
    const int metrics_port = free_port();
    const std::string config =
        config_head(_port, _command_port, metrics_port) +
        "processes:\n  - {name: flicker, program: /bin/true, autostart_delay: 0, respawn_delay: 1}\n";
    const QString path = QString::fromStdString(_dir.write("wdconf.yaml", config).string());
    // prlimit sets the soft and the hard limit to 200 and then turns into the watchdog by exec, so
    // the process id stays the same and SIGTERM reaches the program itself.
    _watchdog = std::make_unique<ChildProgram>("prlimit", QStringList{"--nofile=200:200", "--", watchdog_binary(), "-c", path},
                                               headless_environment(), QString::fromStdString(_dir.path().string()));
    _watchdog->start();
    ASSERT_TRUE(eventually([this] { return get("/api/v1/health").status == 200; })) << log();

    std::vector<std::unique_ptr<RawPeer>> held;
    for (int i = 0; i < HELD; ++i) {
        held.push_back(std::make_unique<RawPeer>(_port, 4096));
        ASSERT_TRUE(held.back()->connected()) << i;
    }
    // Each asks, so that the ones the server took are busy connections.
    for (auto& peer : held)
        peer->send_all("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
    ASSERT_TRUE(eventually([this] { return count_in_log("Few descriptors left: HTTP connections are closed") == 1; }))
        << log();
    // While they are held, the descriptors kept in reserve serve the children and the metrics.
    int starts = count_in_log("Starting process flicker");
    EXPECT_TRUE(eventually([&] { return count_in_log("Starting process flicker") >= starts + 2; }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return http_request(metrics_port, "GET", "/metrics").status == 200; }, 30s));
    held.clear();

    EXPECT_TRUE(eventually([this] { return get("/api/v1/health").status == 200; }, 30s)) << log();
    EXPECT_TRUE(eventually([this] { return command_status_has("220 Normal operation"); }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return http_request(metrics_port, "GET", "/metrics").status == 200; }, 30s));
    // Counted again after the release, so that starts made under pressure do not pass for the
    // recovery.
    starts = count_in_log("Starting process flicker");
    EXPECT_TRUE(eventually([&] { return count_in_log("Starting process flicker") >= starts + 2; }, 30s)) << log();
    EXPECT_TRUE(_watchdog->running());
    _watchdog->send_signal(SIGTERM);
    EXPECT_TRUE(_watchdog->wait_finished());
    EXPECT_EQ(_watchdog->exit_code(), 0);
    // The messages of the undefined-behaviour and address sanitizers. In a build without them
    // these two checks hold trivially.
    EXPECT_FALSE(_watchdog->std_err().contains("runtime error")) << log();
    EXPECT_FALSE(_watchdog->std_err().contains("ERROR: AddressSanitizer")) << log();
}

// The main loop blocked for real: the program writes its log to a standard error that nobody
// reads, and its child fills that quickly. Health says so, and recovers once the pipe is read.
TEST_F(HttpApiE2E, HealthTellsAMainLoopBlockedOnItsOwnLog)
{
    _port = free_port();
    // The child waits two seconds so that the API can come up first, then writes 50,000 lines of
    // 28 bytes, about 1.4 MB, far beyond the 64 KiB a Linux pipe usually holds. The final sleep
    // keeps it alive, so it is not restarted to write them all again.
    const std::string config =
        config_head(_port, free_port(), free_port()) +
        "processes:\n  - name: chatter\n    program: /bin/sh\n"
        "    arguments: \"-c 'sleep 2; yes chatter-line-of-some-length | head -n 50000; exec sleep 1000'\"\n"
        "    autostart_delay: 0\n";
    const std::string path = _dir.write("wdconf.yaml", config).string();

    int pipe_ends[2];
    // Both ends close on exec. The copy that dup2 puts on standard error does not inherit that
    // flag, so the program keeps just this one end of the pipe. `_watchdog` stays null in this
    // test, so TearDown does nothing and the test has to end and reap the process itself.
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string binary = watchdog_binary().toStdString();
    // `argv` and, below, `envp` hold pointers into these strings, so neither list of words may
    // change or go away before posix_spawn has returned. Both arrays end with the null pointer
    // that exec requires.
    std::vector<std::string> words{binary, "-c", path};
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_words;
    for (const QString& entry : headless_environment().toStringList())
        environment_words.push_back(entry.toStdString());
    std::vector<char*> envp;
    for (auto& word : environment_words)
        envp.push_back(word.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    const int log_pipe = pipe_ends[0];

    // Up while the pipe still takes the start-up lines.
    EXPECT_TRUE(eventually([this] { return get("/api/v1/health").status == 200; }));
    HttpReply stalled;
    // The reply is assigned inside the condition, so the one that carried the 503 is still at hand
    // for the check of its body.
    EXPECT_TRUE(eventually([&] { return (stalled = get("/api/v1/health")).status == 503; }, 30s));
    EXPECT_NE(stalled.body.find("The main loop has not turned for "), std::string::npos) << stalled.body;

    // Read from now on, in the background.
    std::atomic<bool> reading{true};
    // Written by the reader thread alone and read here after join(), so it needs no lock. The flag
    // is shared while both threads run and is therefore atomic.
    std::string drained;
    std::thread reader([&] {
        char buffer[65536];
        while (reading) {
            // The 100 ms limit lets the thread look at `reading` again when the pipe is silent; a
            // plain read could block for good and join() with it.
            pollfd entry{log_pipe, POLLIN, 0};
            if (::poll(&entry, 1, 100) == 1) {
                const ssize_t got = ::read(log_pipe, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                drained.append(buffer, static_cast<std::size_t>(got));
            }
        }
    });
    EXPECT_TRUE(eventually([this] { return get("/api/v1/health").status == 200; }, 60s));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Cleared after waitpid, because the program goes on logging while it shuts down. With nobody
    // reading, it could block on the full pipe and not exit.
    reading = false;
    reader.join();
    ::close(log_pipe);
    // The exit status means something only if the process exited by itself, so that is asked
    // first; death by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(drained.find("chatter-line-of-some-length"), std::string::npos);
}

} // namespace

// Under a descriptor limit of 200, a burst of 400 connections held open through each port in
// turn: each server closes what its cap or its descriptor reserve does not let it keep and says so, and once the connections are gone
// every port answers again (a STATUS line, the health route, a scrape).
TEST_F(HttpApiE2E, EachPortAnswersAgainAfterABurstBeyondTheDescriptors)
{
    constexpr int BURST = 400;
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < BURST + 200)
        GTEST_SKIP() << "this test needs " << BURST + 200 << " descriptors, the hard limit is " << own.rlim_max;
    // 600 descriptors are enough for this process. When the hard limit is finite, a soft limit
    // that is already higher is kept: 1,024 stays 1,024, while 256 becomes 600.
    own.rlim_cur = own.rlim_max == RLIM_INFINITY ? BURST + 200 : std::max<rlim_t>(own.rlim_cur, BURST + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

    _port = free_port();
    _command_port = free_port();
    const int metrics_port = free_port();
    const QString path =
        QString::fromStdString(_dir.write("wdconf.yaml", config_head(_port, _command_port, metrics_port) + "processes:\n").string());
    _watchdog = std::make_unique<ChildProgram>(
        "prlimit", QStringList{"--nofile=200:200", "--", watchdog_binary(), "-c", path}, headless_environment(),
        QString::fromStdString(_dir.path().string()));
    _watchdog->start();
    const auto scrape_answers = [&] { return http_request(metrics_port, "GET", "/metrics").status == 200; };
    const auto health_answers = [this] { return get("/api/v1/health").status == 200; };
    const auto status_answers = [this] { return command_status_has("220 Normal operation"); };
    ASSERT_TRUE(eventually(health_answers)) << log();
    ASSERT_TRUE(eventually(scrape_answers)) << log();

    // One round of the loop: the port to fill and the warning its server must log. The three texts
    // differ, so the count for one port is not disturbed by the rounds before it.
    struct Burst {
        const char* port_name;
        int port;
        const char* warning;
    };
    const Burst bursts[] = {
        {"command", _command_port, "WARN [OWD] Too many command connections: "},
        {"HTTP", _port, "WARN [OWD] Few descriptors left: HTTP connections are closed"},
        // Its cap comes before its reserve under this limit.
        {"metrics", metrics_port, "WARN [OWD] Too many metrics connections: "},
    };
    for (const Burst& burst : bursts) {
        SCOPED_TRACE(burst.port_name);
        {
            // Lives in a block of its own: the connections stay open while the warning is awaited
            // and are gone before the recovery is checked. These peers send nothing, so idle
            // connections alone have to bring out the warning.
            std::vector<std::unique_ptr<RawPeer>> held;
            for (int i = 0; i < BURST; ++i)
                held.push_back(std::make_unique<RawPeer>(burst.port, 4096));
            EXPECT_TRUE(eventually([&] { return count_in_log(burst.warning) == 1; }, 30s)) << log();
        }
        // All three ports are asked after every burst, not just the one that was filled, since the
        // servers share the process's 200 descriptors.
        EXPECT_TRUE(eventually(status_answers, 30s)) << log();
        EXPECT_TRUE(eventually(health_answers, 30s)) << log();
        EXPECT_TRUE(eventually(scrape_answers, 30s)) << log();
    }
    EXPECT_TRUE(_watchdog->running());
    _watchdog->send_signal(SIGTERM);
    EXPECT_TRUE(_watchdog->wait_finished());
    EXPECT_EQ(_watchdog->exit_code(), 0);
}
