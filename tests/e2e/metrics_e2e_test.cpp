/*
 * Starts the real watchdog binary, scrapes its Prometheus endpoint over HTTP and compares the
 * parsed text with the log, with this machine's login accounting and with what the configured
 * children do. The usual path is to pick a free port, write it into a configuration, start, wait
 * for the "System stats: " log line, scrape, parse and stop with SIGTERM. That wait has to come
 * before the first scrape, since starting the child does not mean that the endpoint already
 * answers. The port-in-use test leaves this path: its start has to fail, and the program ends once
 * the error box is closed.
 */
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include "child_program.h"
#include "exposition_check.h"
#include "message_box.h"
#include "models/enums.h"
#include "models/records.h"
#include "platform/linux/system_stats_linux.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"
#include "xvfb_server.h"

namespace {

// Keeps the order of the exposition, so comparing the result with a list checks order and
// completeness at once. rfind() with position 0 can match only at the start of the name, which
// makes it a prefix test.
std::vector<std::string> family_names(const std::vector<ExposedFamily>& families, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& family : families)
        if (family.name.rfind(prefix, 0) == 0)
            names.push_back(family.name);
    return names;
}

// The test picks the Prometheus port and passes it in, because it needs the same number again to
// scrape.
class MetricsEndToEnd : public ::testing::Test {
protected:
    // Own ports for every endpoint, so that nothing else on the machine is in the way.
    QString write_config(const std::string& processes, int prometheus_port)
    {
        // With the hotkeys set to null a headless start needs no X display. The caller's text
        // comes last and must bring its own top-level processes key.
        const std::string text = "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n"
                                 "remote_endpoints:\n  command_server_port: " +
                                 std::to_string(free_port()) + "\n  http_port: " + std::to_string(free_port()) +
                                 "\n  prometheus_port: " + std::to_string(prometheus_port) + "\n" + processes;
        return QString::fromStdString(_dir.write("wdconf.yaml", text).string());
    }

    // Returns right after start(), when the endpoint may not be listening yet. The default
    // environment is headless; the port-in-use test passes an X display because it needs the error
    // box.
    std::unique_ptr<ChildProgram> start_watchdog(const QString& config,
                                                 const QProcessEnvironment& environment = headless_environment())
    {
        auto program = std::make_unique<ChildProgram>(watchdog_binary(), QStringList{"-c", config}, environment,
                                                      QString::fromStdString(_dir.path().string()));
        program->start();
        return program;
    }

    // A failed ASSERT returns from this helper only and not from the test that called it, so
    // nothing that relies on a stopped watchdog should follow the call. It does keep the exit
    // status from being read while the program still runs.
    static void stop(ChildProgram& watchdog)
    {
        watchdog.send_signal(SIGTERM);
        ASSERT_TRUE(watchdog.wait_finished());
        EXPECT_EQ(watchdog.exit_code(), 0) << watchdog.std_err().toStdString();
    }

    // Lives longer than the child handles, which are locals of the test bodies, so the
    // configuration is still there while a watchdog runs.
    TempDir _dir;
};

// The endpoint of a watchdog without processes: identity, the process families still empty, and
// the boot-history families of this machine's real login-accounting file (absent or empty will do).
TEST_F(MetricsEndToEnd, ScrapeAnswersValidTextWithIdentityAndBootHistory)
{
    const int port = free_port();
    // Port 0 would not name an endpoint that can be scraped, so the test ends here before anything
    // is started.
    ASSERT_GT(port, 0);
    auto watchdog = start_watchdog(write_config("processes:\n", port));
    // This is the last line of the order checked below, so the log read next already holds the
    // whole sequence.
    ASSERT_TRUE(watchdog->wait_for_stderr("System stats: ")) << watchdog->std_err().toStdString();

    const QString log = watchdog->std_err();
    const QStringList expected_in_order{
        "INFO [OWD] ORVL Watchdog v5.2.2 starting up",
        "INFO [OWD] Starting Prometheus endpoint on port " + QString::number(port),
        "INFO [OWD] Node  : ",
        "INFO [OWD] No processes configured. Standing by",
        "INFO [OWD] System stats: ",
    };
    EXPECT_EQ(first_line_out_of_order(log, expected_in_order).toStdString(), "") << "missing or out of order\n" << log.toStdString();
    // The expected figures are read from the same machine by this process, so the test needs no
    // fixed numbers and holds with any boot history.
    const SystemStats expected = platform::read_wtmp_stats();
    // The line break at the end makes the match reach the end of the line, so additional text
    // after the figures would fail.
    EXPECT_TRUE(log.contains("INFO [OWD] System stats: " + QString::fromStdString(text_form(expected)) + "\n"))
        << log.toStdString();

    const HttpReply reply = http_get(port);
    ASSERT_EQ(reply.status, 200);
    // An empty string means that no problem was found; otherwise its text is printed together with
    // the scraped body.
    EXPECT_EQ(promtool_problems(reply.body), "") << reply.body;
    const auto families = parse_exposition(reply.body);

    const ExposedFamily* info = find_family(families, "vudevuzerizo_info");
    // find_family() gives a null pointer for a name that was not exposed, so this has to be an
    // ASSERT: the next lines dereference the result.
    ASSERT_NE(info, nullptr) << reply.body;
    EXPECT_EQ(info->help, "VUDEVuzerizo information");
    EXPECT_EQ(info->type, "gauge");
    ASSERT_EQ(info->samples.size(), 1u);
    // The whole label map is compared, so an additional label fails just like an absent or wrong
    // one.
    EXPECT_EQ(info->samples[0].labels, (std::map<std::string, std::string>{
                                           {"core_version", "5.2.2"},
                                           {"comm_proto_version", "2"},
                                           {"node", QSysInfo::machineHostName().toStdString()},
                                       }));
    // An info family carries its content in the labels, and the value is a constant 1.
    EXPECT_EQ(info->samples[0].value, 1.0);

    // Before any process exists: help and type lines, no samples.
    for (const auto& [name, help, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"vudevuzerizo_process_errors_total", "Process errors", "counter"},
             {"vudevuzerizo_process_clean_exits_total", "Process clean exits", "counter"},
             {"vudevuzerizo_process_states", "Process states", "gauge"},
         }) {
        SCOPED_TRACE(name);
        const ExposedFamily* family = find_family(families, name);
        ASSERT_NE(family, nullptr) << reply.body;
        EXPECT_EQ(family->help, help);
        EXPECT_EQ(family->type, type);
        // The family must be found and yet be empty: its help and type are announced although
        // there is no process to report on.
        EXPECT_TRUE(family->samples.empty());
    }

    // Comparing whole lists fixes the order too. A new family with this prefix has to be added
    // here, or the test fails.
    EXPECT_EQ(family_names(families, "vudevuzerizo_system_"),
              (std::vector<std::string>{"vudevuzerizo_system_total_uptime", "vudevuzerizo_system_average_uptime",
                                        "vudevuzerizo_system_total_startups_count",
                                        "vudevuzerizo_system_power_failures_count",
                                        "vudevuzerizo_system_last_shutdown_reason",
                                        "vudevuzerizo_system_commission_timestamp"}));
    // Gives -1 when the family is absent or does not have exactly one sample, so a comparison
    // below fails with a readable number instead of using a null pointer.
    const auto value = [&](const std::string& name) {
        const ExposedFamily* family = find_family(families, name);
        return family && family->samples.size() == 1 ? family->samples[0].value : -1.0;
    };
    EXPECT_EQ(value("vudevuzerizo_system_total_uptime"), expected.total_uptime);
    EXPECT_EQ(value("vudevuzerizo_system_average_uptime"), expected.average_uptime);
    EXPECT_EQ(value("vudevuzerizo_system_total_startups_count"), static_cast<double>(expected.total_startups));
    EXPECT_EQ(value("vudevuzerizo_system_power_failures_count"), static_cast<double>(expected.power_failures));
    // Without a commission date the gauge is still exposed and reads 0.
    if (!expected.commission_datetime) {
        EXPECT_EQ(value("vudevuzerizo_system_commission_timestamp"), 0.0);
    }
    const ExposedFamily* reason = find_family(families, "vudevuzerizo_system_last_shutdown_reason");
    ASSERT_NE(reason, nullptr);
    // There is one sample for each possible reason, told apart by a label with the same name as
    // the family. The sample of the last reason reads 1 and the other two read 0.
    ASSERT_EQ(reason->samples.size(), 3u);
    for (const auto& sample : reason->samples)
        EXPECT_EQ(sample.value,
                  sample.labels.at("vudevuzerizo_system_last_shutdown_reason") == enum_name(expected.last_shutdown_reason)
                      ? 1.0
                      : 0.0);

    stop(*watchdog);
}

// A process that starts at once and one that never starts: counters at 0 from the set-up for
// both, state samples only for the one that changed state.
TEST_F(MetricsEndToEnd, ProcessFamiliesAfterAnAutostart)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    // sleep 600 outlasts the test, so the player does not end by itself and both of its counters
    // stay at 0.
    auto watchdog = start_watchdog(write_config("processes:\n"
                                                "  - name: player\n    program: /bin/sleep\n    arguments: '600'\n"
                                                "    autostart_delay: 0\n"
                                                "  - name: idle\n    program: /bin/sleep\n    arguments: '600'\n"
                                                "    autostart: false\n",
                                                port));
    ASSERT_TRUE(watchdog->wait_for_stderr("System stats: ")) << watchdog->std_err().toStdString();

    // Scraped while the start goes on: the player is seen in STARTING or RUNNING only, in that
    // order, always with exactly one state at 1.
    std::vector<std::string> seen;
    // Both keep the last scrape, so the checks after the loop judge the very answer that ended it.
    std::vector<ExposedFamily> families;
    std::string body;
    // 200 rounds with a pause of 50 ms give the player at least 10 s to reach RUNNING; the loop
    // leaves as soon as it does.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const HttpReply reply = http_get(port);
        ASSERT_EQ(reply.status, 200);
        body = reply.body;
        families = parse_exposition(body);
        const ExposedFamily* states = find_family(families, "vudevuzerizo_process_states");
        ASSERT_NE(states, nullptr) << body;
        const auto player = samples_with(*states, {{"name", "player"}});
        // A player without samples has not changed state yet. Such a scrape is passed over and is
        // no failure.
        if (!player.empty()) {
            // One sample for each member of ProcessState. A new state changes this number, while
            // the expected list further down follows the enum by itself.
            ASSERT_EQ(player.size(), 8u) << body;
            std::vector<std::string> at_one;
            for (const auto& sample : player)
                if (sample.value == 1.0)
                    at_one.push_back(sample.labels.at("vudevuzerizo_process_states"));
            ASSERT_EQ(at_one.size(), 1u) << body;
            // Records changes only: scrapes showing STARTING, STARTING, RUNNING leave STARTING,
            // RUNNING in the list.
            if (seen.empty() || seen.back() != at_one[0])
                seen.push_back(at_one[0]);
            if (at_one[0] == "RUNNING")
                break;
        }
        QThread::msleep(50);
    }
    ASSERT_FALSE(seen.empty()) << body;
    EXPECT_EQ(seen.back(), "RUNNING") << body;
    // STARTING may come and go between two scrapes, so RUNNING alone is accepted too. Another
    // state or a step back to STARTING fails.
    EXPECT_TRUE(seen == std::vector<std::string>{"RUNNING"} ||
                seen == (std::vector<std::string>{"STARTING", "RUNNING"}))
        << testing::PrintToString(seen);
    // The state is published before its log line is written.
    EXPECT_TRUE(watchdog->wait_for_stderr("Process player changed state STARTING -> RUNNING"));
    const QString log = watchdog->std_err();
    const qsizetype starting = log.indexOf("Process player changed state INIT -> STARTING");
    // indexOf() gives -1 for text that is not found, and the comparison below would then hold for
    // any position. This check rules that out.
    EXPECT_GE(starting, 0) << log.toStdString();
    EXPECT_GT(log.indexOf("Process player changed state STARTING -> RUNNING"), starting) << log.toStdString();

    EXPECT_EQ(promtool_problems(body), "") << body;
    const ExposedFamily* states = find_family(families, "vudevuzerizo_process_states");
    ASSERT_NE(states, nullptr);
    std::vector<std::pair<std::string, double>> player_states;
    for (const auto& sample : samples_with(*states, {{"name", "player"}})) {
        // The two labels are the process name and the state.
        EXPECT_EQ(sample.labels.size(), 2u);
        player_states.emplace_back(sample.labels.at("vudevuzerizo_process_states"), sample.value);
    }
    std::vector<std::pair<std::string, double>> expected_states;
    // Built from the enum, so the comparison covers the names, the values and the order of the
    // states.
    for (const ProcessState state : enum_members<ProcessState>())
        expected_states.emplace_back(enum_name(state), state == ProcessState::RUNNING ? 1.0 : 0.0);
    EXPECT_EQ(player_states, expected_states);
    // The idle process has not changed state, so it has no samples at all, not eight zeros.
    EXPECT_TRUE(samples_with(*states, {{"name", "idle"}}).empty()) << body;

    for (const char* name : {"vudevuzerizo_process_errors_total", "vudevuzerizo_process_clean_exits_total"}) {
        SCOPED_TRACE(name);
        const ExposedFamily* counter = find_family(families, name);
        ASSERT_NE(counter, nullptr) << body;
        EXPECT_EQ(counter->type, "counter");
        for (const char* process : {"player", "idle"}) {
            const auto samples = samples_with(*counter, {{"name", process}});
            ASSERT_EQ(samples.size(), 1u) << process << "\n" << body;
            // The name on the sample line must carry the _total ending as well, not only the name
            // of the family.
            EXPECT_EQ(samples[0].name, name);
            EXPECT_EQ(samples[0].value, 0.0);
        }
    }

    stop(*watchdog);
}

// The runtime families: a child that keeps crashing, one that runs and one never started. The
// exit gauges appear with the first end; the crash-loop gauge follows the failures.
TEST_F(MetricsEndToEnd, RuntimeFamiliesFollowStartsEndsAndACrashLoop)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    // Taken before the launch, so the start time exposed for the player cannot lie much before it.
    const auto before = std::chrono::system_clock::now();
    // In the crasher, $$ is the process id of the shell, which therefore ends itself with SIGSEGV
    // about 0.1 s after each start. With no respawn delay the failures add up quickly. The player
    // and the idle process show that the crash loop of one does not colour the others.
    auto watchdog = start_watchdog(write_config("processes:\n"
                                                "  - name: player\n    program: /bin/sleep\n    arguments: '600'\n"
                                                "    autostart_delay: 0\n"
                                                "  - name: crasher\n    program: /bin/sh\n"
                                                "    arguments: \"-c 'sleep 0.1; kill -SEGV $$'\"\n"
                                                "    autostart_delay: 0\n    respawn_delay: 0\n"
                                                "  - name: idle\n    program: /bin/sleep\n    arguments: '600'\n"
                                                "    autostart: false\n",
                                                port));
    ASSERT_TRUE(watchdog->wait_for_stderr("System stats: ")) << watchdog->std_err().toStdString();

    // An empty optional means that the family is absent or that the process does not have exactly
    // one sample. It compares unequal to any number, and it lets the checks below tell an absent
    // sample from one that reads 0.
    const auto value = [](const std::vector<ExposedFamily>& families, const char* family, const char* process) {
        const ExposedFamily* found = find_family(families, family);
        if (!found)
            return std::optional<double>();
        const auto samples = samples_with(*found, {{"name", process}});
        return samples.size() == 1 ? std::optional<double>(samples[0].value) : std::optional<double>();
    };
    std::string body;
    std::vector<ExposedFamily> families;
    // 600 rounds with a pause of 50 ms allow at least 30 s for the crash loop to be recognised.
    for (int attempt = 0; attempt < 600; ++attempt) {
        const HttpReply reply = http_get(port);
        ASSERT_EQ(reply.status, 200);
        body = reply.body;
        families = parse_exposition(body);
        // Both conditions have to hold in the same scrape, because the checks below read this last
        // answer only.
        if (value(families, "vudevuzerizo_process_crash_loop", "crasher") == 1.0 &&
            value(families, "vudevuzerizo_process_starts_total", "player") == 1.0)
            break;
        QThread::msleep(50);
    }
    EXPECT_EQ(promtool_problems(body), "") << body;

    const std::vector<std::pair<const char*, const char*>> types{
        {"vudevuzerizo_process_starts_total", "counter"},
        {"vudevuzerizo_process_start_time_seconds", "gauge"},
        {"vudevuzerizo_process_last_exit_code", "gauge"},
        {"vudevuzerizo_process_last_exit_signal", "gauge"},
        {"vudevuzerizo_process_crash_loop", "gauge"},
    };
    for (const auto& [name, type] : types) {
        const ExposedFamily* family = find_family(families, name);
        ASSERT_NE(family, nullptr) << name << "\n" << body;
        EXPECT_EQ(family->type, type) << name;
    }
    EXPECT_EQ(value(families, "vudevuzerizo_process_crash_loop", "crasher"), 1.0) << body;
    // A lower bound, as the crasher keeps being started and the exact count depends on when the
    // scrape falls. An absent sample counts as 0 and fails.
    EXPECT_GE(value(families, "vudevuzerizo_process_starts_total", "crasher").value_or(0), 3.0);
    EXPECT_EQ(value(families, "vudevuzerizo_process_last_exit_signal", "crasher"), 11.0);
    // SIGSEGV is signal 11 on Linux. The exit code follows the shell convention of 128 plus the
    // signal number, here 139.
    EXPECT_EQ(value(families, "vudevuzerizo_process_last_exit_code", "crasher"), 128.0 + 11);

    EXPECT_EQ(value(families, "vudevuzerizo_process_starts_total", "player"), 1.0);
    EXPECT_EQ(value(families, "vudevuzerizo_process_crash_loop", "player"), 0.0);
    const double started = value(families, "vudevuzerizo_process_start_time_seconds", "player").value_or(0);
    const double since = std::chrono::duration<double>(before.time_since_epoch()).count();
    // The second of slack lets a start time pass that was rounded down. An absent sample was
    // turned into 0 above and fails here.
    EXPECT_GE(started, since - 1);
    EXPECT_LE(started, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Tests for the absence of the sample, not for the value 0: a 0 would look like a clean exit
    // of a process that still runs.
    EXPECT_FALSE(value(families, "vudevuzerizo_process_last_exit_code", "player")) << "no end yet";

    // The start counter is there from the set-up and reads 0, whereas the exit gauge has no sample
    // without an end.
    EXPECT_EQ(value(families, "vudevuzerizo_process_starts_total", "idle"), 0.0);
    EXPECT_FALSE(value(families, "vudevuzerizo_process_last_exit_signal", "idle"));

    stop(*watchdog);
}

// The fatal-error guard shows its modal box, so this start gets an X server and a person who
// closes the box.
TEST_F(MetricsEndToEnd, PortInUseEndsTheStartWithStatus1)
{
    // Listens for the whole test, so the port stays taken. Port 0 lets the system pick a free one,
    // and serverPort() tells which it was.
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::AnyIPv4, 0));
    const int port = occupant.serverPort();

    // Destroyed after the watchdog handle, which is declared later, so the display outlasts the
    // child.
    XvfbServer x_server;
    ASSERT_FALSE(x_server.display().isEmpty());
    auto environment = x_display_environment(x_server.display());

    auto watchdog = start_watchdog(write_config("processes:\n", port), environment);
    // The guard logs the exception, so this wait shows that the start has failed before the box is
    // dealt with.
    ASSERT_TRUE(watchdog->wait_for_stderr("Watchdog exception RuntimeError")) << watchdog->std_err().toStdString();

    // A key press can reach the box before it takes the focus: press again until it closes.
    ASSERT_TRUE(dismiss_message_box(x_server.display(), *watchdog));
    EXPECT_EQ(watchdog->exit_code(), 1);
    const QString log = watchdog->std_err();
    EXPECT_TRUE(log.contains("INFO [OWD] Starting Prometheus endpoint on port " + QString::number(port))) << log.toStdString();
    EXPECT_TRUE(log.contains("Cannot start the Prometheus endpoint on port " + QString::number(port))) << log.toStdString();
    // The other tests take this line as the sign of a finished start, so here it must not appear.
    EXPECT_FALSE(log.contains("System stats: ")) << log.toStdString();
    // The occupant must still hold its port: the watchdog has to give way, not take the port over.
    EXPECT_TRUE(occupant.isListening());
}

// Idle connections, more of them than the endpoint has threads, while Prometheus scrapes.
TEST_F(MetricsEndToEnd, IdleConnectionsDoNotHoldUpScrapes)
{
    const int port = free_port();
    auto watchdog = start_watchdog(write_config("processes:\n", port));
    ASSERT_TRUE(watchdog->wait_for_stderr("System stats: ")) << watchdog->std_err().toStdString();
    // The vector keeps the sockets open during the scrapes. They send nothing, so the endpoint
    // sees connections without a request.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost("127.0.0.1", static_cast<quint16>(port));
        // Each connection is established before the scrapes begin, so all 20 are there when the
        // first one runs.
        ASSERT_TRUE(idle.back()->waitForConnected(10000));
    }
    // Each scrape gets 10 s.
    for (int scrape = 0; scrape < 14; ++scrape) {
        SCOPED_TRACE(scrape);
        EXPECT_EQ(http_get(port).status, 200);
    }
    // The endpoint has to drop the idle connections from its side, as the test does not close
    // them. The state is looked at first because waitForDisconnected() returns false for a socket
    // that is already unconnected.
    for (const auto& socket : idle)
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(10000));
    // The stop must still end with 0 after the idle connections.
    stop(*watchdog);
}

} // namespace
