// The supervision invariants through the real binary: what a child inherits, what is left after
// the watchdog is killed, a quit that mode requests cannot stall, and a randomized run of
// requests through the command server and the HTTP API checked against /proc and the status
// records at settle points.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "child_program.h"
#include "http_client.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"
#include "proc_files.h"
#include "supervised_programs.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a wait for what the watchdog does at once may take on a loaded machine (sanitizers,
// parallel builds). Only a fault makes a wait run out: what is left behind stays.
constexpr std::chrono::milliseconds SETTLED = 30s;

class SupervisionInvariants : public ::testing::Test {
protected:
    struct Ports {
        int command = free_port();
        int http = free_port();
        int metrics = free_port();
    };

    std::string options(const std::string& more = {}) const
    {
        return "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n" + more +
               "remote_endpoints:\n  command_server_port: " + std::to_string(_ports.command) +
               "\n  http_port: " + std::to_string(_ports.http) + "\n  prometheus_port: " +
               std::to_string(_ports.metrics) + "\n";
    }

    static std::string entry(const std::string& name, const std::string& program, const std::string& arguments,
                             const std::string& more = {})
    {
        return "  - name: " + name + "\n    program: " + program + "\n    arguments: \"" + arguments +
               "\"\n    autostart_delay: 0\n    env: {" + MARK + ": \"" + mark_value(name) + "\"}\n" + more;
    }

    // In `cgroup` when given (the watchdog moved into it before it runs), else as it comes;
    // `subreaper` forces the weaker containment.
    std::unique_ptr<ChildProgram> start_watchdog(const std::string& config_text, const TestCgroup* cgroup = nullptr,
                                                 bool subreaper = false)
    {
        const QString config = QString::fromStdString(_dir.write("wdconf.yaml", config_text).string());
        QProcessEnvironment environment = headless_environment();
        if (subreaper)
            environment.insert("VUDEVUZERIZO_CONTAINMENT", "subreaper");
        const QString folder = QString::fromStdString(_dir.path().string());
        auto program = cgroup ? std::make_unique<ChildProgram>(
                                    "/bin/sh",
                                    QStringList{"-c", QString::fromStdString(cgroup->enter_script()),
                                                watchdog_binary(), "-c", config},
                                    environment, folder)
                              : std::make_unique<ChildProgram>(watchdog_binary(), QStringList{"-c", config},
                                                               environment, folder);
        program->start();
        return program;
    }

    bool api_up() const
    {
        return wait_until([&] { return http_request(_ports.http, "GET", "/api/v1/health", {}, {}, 1s).status == 200; },
                          20s);
    }

    std::map<std::string, json> statuses() const
    {
        std::map<std::string, json> result;
        const HttpReply reply = http_request(_ports.http, "GET", "/api/v1/processes");
        if (reply.status != 200) {
            ADD_FAILURE() << "process list: status " << reply.status << " " << reply.body;
            return result;
        }
        const json document = json::parse(reply.body);
        for (const json& status : document.at("process_statuses"))
            result[status.at("name").get<std::string>()] = status;
        return result;
    }

    Ports _ports;
    TempDir _dir;
};

// With every server of the watchdog open and a file log target, a child sees only 0, 1 and 2.
TEST_F(SupervisionInvariants, ChildInheritsOnlyTheStandardDescriptors)
{
    auto watchdog = start_watchdog(options("  log_target: file://" + (_dir.path() / "wd.log").string() + "\n") +
                                   "processes:\n" + entry("lister", CHILD_BEHAVIOUR, "fds wait"));
    ASSERT_TRUE(api_up()) << watchdog->std_err().toStdString();
    CommandLink link(_ports.command);
    ASSERT_TRUE(link.connected());
    ASSERT_EQ(http_request(_ports.metrics, "GET", "/metrics").status, 200);
    const std::filesystem::path log = _dir.path() / "wd.log";
    ASSERT_TRUE(wait_until([&] { return read_all(log).find("(lister/stdout): fds") != std::string::npos; }, 20s));
    const QRegularExpression line("\\(lister/stdout\\): (fds[^\\n]*)");
    const auto match = line.match(QString::fromStdString(read_all(log)));
    ASSERT_TRUE(match.hasMatch());
    EXPECT_EQ(match.captured(1).toStdString(), "fds 0 1 2");
    watchdog->send_signal(SIGTERM);
    EXPECT_TRUE(watchdog->wait_finished());
}

// The watchdog raises its own descriptor limit; its children get back the one it was started
// with, the hard limit left as it was.
TEST_F(SupervisionInvariants, ChildGetsTheDescriptorLimitTheWatchdogWasStartedWith)
{
    const QString config = QString::fromStdString(
        _dir.write("wdconf.yaml", options() + "processes:\n" + entry("limited", CHILD_BEHAVIOUR, "pid wait")).string());
    ChildProgram watchdog("prlimit", QStringList{"--nofile=256:1024", "--", watchdog_binary(), "-c", config},
                          headless_environment(), QString::fromStdString(_dir.path().string()));
    watchdog.start();
    ASSERT_TRUE(watchdog.wait_for_stderr("(limited/stdout): pid ")) << watchdog.std_err().toStdString();
    const auto live = marked_processes();
    ASSERT_EQ(live.count("limited"), 1u);
    ASSERT_EQ(live.at("limited").size(), 1u);
    const auto limits = [](long pid) {
        std::istringstream lines(read_all("/proc/" + std::to_string(pid) + "/limits"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Max open files", 0) == 0) {
                std::istringstream fields(line.substr(14));
                std::string soft, hard;
                fields >> soft >> hard;
                return soft + ":" + hard;
            }
        return std::string();
    };
    const ProcInfo child = live.at("limited").front();
    EXPECT_EQ(limits(child.parent), "1024:1024") << "the watchdog's own";
    EXPECT_EQ(limits(child.pid), "256:1024");
    watchdog.send_signal(SIGTERM);
    EXPECT_TRUE(watchdog.wait_finished());
}

// Killed with SIGKILL, the watchdog leaves nothing: neither the launcher script it started nor
// the program the script started, which ignores SIGTERM. Its reaper is the small program beside
// it; a watchdog copied away from that program reaps in a forked copy of itself.
TEST_F(SupervisionInvariants, KilledWatchdogLeavesNoChildBehind)
{
    const std::string built = watchdog_binary().toStdString();
    const std::filesystem::path alone = _dir.path() / "alone" / "vudevuzerizo";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(built, alone);
    struct Case {
        std::string binary;
        std::string reaper;
    };
    const std::string beside = (std::filesystem::path(built).parent_path() / "vudevuzerizo-reaper").string();
    for (const Case& c : {Case{built, beside}, Case{alone.string(), alone.string()}}) {
        SCOPED_TRACE(c.binary);
        const std::string script = std::string("'") + CHILD_BEHAVIOUR + "' ignore-term pid wait & wait";
        const QString config = QString::fromStdString(
            _dir.write("wdconf.yaml", options() + "processes:\n" +
                                          entry("launcher", "/bin/sh", "-c \\\"" + script + "\\\"") +
                                          entry("direct", CHILD_BEHAVIOUR, "ignore-term pid wait"))
                .string());
        ChildProgram watchdog(QString::fromStdString(c.binary), QStringList{"-c", config}, headless_environment(),
                              QString::fromStdString(_dir.path().string()));
        watchdog.start();
        ASSERT_TRUE(watchdog.wait_for_stderr("(launcher/stdout): pid ")) << watchdog.std_err().toStdString();
        ASSERT_TRUE(watchdog.wait_for_stderr("(direct/stdout): pid "));
        const auto before = marked_processes();
        ASSERT_EQ(before.count("launcher"), 1u);
        ASSERT_EQ(before.at("launcher").size(), 2u) << "the script and its program";
        const auto children = child_executables(watchdog.pid());
        EXPECT_EQ(std::count(children.begin(), children.end(), c.reaper), 1) << testing::PrintToString(children);
        watchdog.send_signal(SIGKILL);
        ASSERT_TRUE(watchdog.wait_finished());
        // The death signal and the reaper act at once; the bound only allows for a loaded machine,
        // while a program left behind stays for good.
        EXPECT_TRUE(wait_until([] { return marked_processes().empty(); }, SETTLED)) << "left behind";
    }
}

// Once the quit has begun, mode requests and further quits neither end its wait early nor stall
// it: it ends within the kill delay and a second, with no child left.
TEST_F(SupervisionInvariants, ModeRequestsDuringTheQuitNeitherCutItShortNorStallIt)
{
    std::string processes;
    for (int i = 0; i < 5; ++i)
        processes += entry("stubborn" + std::to_string(i), CHILD_BEHAVIOUR, "ignore-term pid wait", "    kill_delay: 1\n");
    auto watchdog = start_watchdog(options() + "processes:\n" + processes);
    ASSERT_TRUE(api_up());
    ASSERT_TRUE(watchdog->wait_for_stderr("(stubborn4/stdout): pid "));
    CommandLink link(_ports.command);
    ASSERT_TRUE(link.connected());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(link.send({"QUITWD"}, false));
    ASSERT_TRUE(watchdog->wait_for_stderr("Waiting for 5 processes to terminate"));
    ASSERT_TRUE(link.send({"MMODE:ON", "QUITWD", "MMODE:OFF", "MMODE:ON"}, false));
    // A stalled quit never ends; one cut short ends before the kill timers have killed.
    ASSERT_TRUE(watchdog->wait_finished(SETTLED));
    std::printf("quit with five TERM-ignoring children and mode requests: %lld ms (kill delay 1000 ms)\n",
                static_cast<long long>(clock.elapsed()));
    EXPECT_EQ(watchdog->exit_code(), 0);
    const QString log = watchdog->std_err();
    EXPECT_FALSE(log.contains("Setting operating mode")) << log.toStdString();
    EXPECT_EQ(log.count("Killing process stubborn"), 5) << log.toStdString();
    const auto last_kill = log.lastIndexOf("Killing process stubborn");
    EXPECT_GT(log.indexOf("All processes terminated"), last_kill) << log.toStdString();
    EXPECT_TRUE(wait_until([] { return marked_processes().empty(); }, SETTLED));
}

// Random requests, mostly close together, from both remote interfaces; at each settle point the
// invariants are checked from /proc and the status records.
// The run goes on one of the two containment paths: the watchdog in a cgroup this test makes
// (as root), or forced to the subreaper.
class RandomizedRun : public SupervisionInvariants, public ::testing::WithParamInterface<bool> {
protected:
    enum class Kind {
        DIES_ON_TERM,
        IGNORES_TERM,
        EXITS_AT_ONCE,
        CRASHES_SOON,
        CANNOT_START,
        LAUNCHER,
        DAEMONISER,   // its own program runs on; a grandchild leaves for a session of its own
        CRASHES_LATER, // crashes 1.5 s after each start unless ended first; deaf to TERM
    };
    static constexpr int KINDS = 8;
    static constexpr int KILL_DELAY = 1;
    // What a child that ends by itself prints just before: the test's count of its own ends.
    static constexpr const char* ENDING = "/stdout): ending";

    struct Model {
        Kind kind;
        bool wished_running = true;
        bool restarted_in_maintenance = false;
        bool touched = false; // a request that may start it since the last settle point
        std::optional<long> errors_at_settle;
        // Requests that may each have been for a child that then ended by itself (stops,
        // restarts, pauses): each makes at most one such end a requested one.
        long asked = 0;
    };

    static bool long_running(Kind kind)
    {
        return kind == Kind::DIES_ON_TERM || kind == Kind::IGNORES_TERM || kind == Kind::LAUNCHER ||
               kind == Kind::DAEMONISER;
    }
    static bool ends_by_itself(Kind kind)
    {
        return kind == Kind::EXITS_AT_ONCE || kind == Kind::CRASHES_SOON || kind == Kind::CRASHES_LATER;
    }

    std::unique_ptr<TestCgroup> _cgroup;

    std::string process_entry(const std::string& name, Kind kind, int respawn_delay) const
    {
        // Programs that end by themselves are never held back for long: each of their ends comes
        // in the quiet while of a settle point.
        const std::string more = "    respawn_delay: " + std::to_string(respawn_delay) +
                                 "\n    kill_delay: " + std::to_string(KILL_DELAY) + "\n" +
                                 (ends_by_itself(kind) ? "    crash_loop: {failures: 100000, window: 1}\n" : "");
        const std::string child = CHILD_BEHAVIOUR;
        switch (kind) {
        case Kind::DIES_ON_TERM: return entry(name, child, "wait", more);
        case Kind::IGNORES_TERM: return entry(name, child, "ignore-term wait", more);
        case Kind::EXITS_AT_ONCE: return entry(name, child, "out ending\\\\\\\\n exit 0", more);
        // SIGKILL: a sanitizer's runtime cannot turn it into an exit code.
        case Kind::CRASHES_SOON: return entry(name, child, "sleep 150 out ending\\\\\\\\n kill-self 9", more);
        case Kind::CRASHES_LATER:
            return entry(name, child, "ignore-term sleep 1500 out ending\\\\\\\\n kill-self 9", more);
        case Kind::DAEMONISER: {
            const auto script = _dir.write("daemonise.sh", "setsid sh -c '\"$0\" wait &' '" + child + "'\nexec '" +
                                                               child + "' wait\n");
            return entry(name, "/bin/sh", script.string(), more);
        }
        case Kind::CANNOT_START: return entry(name, (_dir.path() / "missing").string(), "", more);
        case Kind::LAUNCHER:
            return entry(name, "/bin/sh", "-c \\\"'" + child + "' ignore-term wait & '" + child + "' wait & wait\\\"", more);
        }
        return {};
    }

    // The watchdog's ancestry of a process reaches it (its own children and the orphans it adopted).
    static bool descends_from(long pid, long ancestor)
    {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            const auto info = proc_info(pid);
            if (!info)
                return true; // gone meanwhile
            if (info->parent == ancestor)
                return true;
            pid = info->parent;
        }
        return false;
    }

    // For each program that ends by itself: its announced ends less the errors recorded, that is
    // the ends taken as asked for. It grows only with requests.
    std::map<std::string, long> ends_taken_as_asked(const std::map<std::string, Model>& models,
                                                    const std::filesystem::path& log) const
    {
        std::map<std::string, long> taken;
        const auto records = statuses();
        const std::string log_text = read_all(log);
        for (const auto& [name, model] : models) {
            if (!ends_by_itself(model.kind) || !records.count(name))
                continue;
            const std::string announcement = "(" + name + ENDING;
            long announced = 0;
            for (auto at = log_text.find(announcement); at != std::string::npos; at = log_text.find(announcement, at + 1))
                ++announced;
            taken[name] = announced - records.at(name).at("errors_count").get<long>();
        }
        return taken;
    }

    // The violations at a settle point, one text each.
    std::vector<std::string> check(const std::map<std::string, Model>& models, bool maintenance, long watchdog_pid,
                                   const std::filesystem::path& log)
    {
        std::vector<std::string> violations;
        const std::string mode = http_request(_ports.http, "GET", "/api/v1/watchdog/mode").body;
        if (mode.find(maintenance ? "MAINTENANCE_MODE" : "NORMAL_OPERATION") == std::string::npos)
            return {"mode: " + mode};
        const auto live = marked_processes();
        const auto records = statuses();
        if (records.size() != models.size())
            return {"status records missing: " + std::to_string(records.size())};
        const std::string log_text = read_all(log);
        for (const auto& [name, model] : models) {
            const json& record = records.at(name);
            const std::string state = record.at("current_state").get<std::string>();
            const auto found = live.find(name);
            const std::vector<ProcInfo> processes = found == live.end() ? std::vector<ProcInfo>{} : found->second;
            std::set<long> groups;
            int direct = 0;
            long child_session = 0;
            for (const auto& info : processes)
                if (info.parent == watchdog_pid && info.pid == info.group) {
                    ++direct; // the supervised child: the leader of a session of its own
                    child_session = info.session;
                }
            int detached = 0;
            for (const auto& info : processes) {
                groups.insert(info.group);
                detached += info.session != child_session;
            }
            const auto fail = [&](const std::string& what) {
                violations.push_back(name + " (" + state + ", " + std::to_string(processes.size()) + " live): " + what);
            };
            if (direct > 1 || (model.kind == Kind::DAEMONISER ? detached > 1 : groups.size() > 1))
                fail("more than one child or group");
            // Every program of the process is held: in its cgroup, or adopted by the watchdog.
            for (const auto& info : processes) {
                if (_cgroup) {
                    const std::string place = cgroup_of(info.pid);
                    if (!place.empty() && (place.rfind(_cgroup->place() + "/", 0) != 0 ||
                                           place.size() < name.size() + 1 ||
                                           place.compare(place.size() - name.size() - 1, std::string::npos, "-" + name) != 0))
                        fail("program " + std::to_string(info.pid) + " outside its cgroup: " + place);
                } else if (!descends_from(info.pid, watchdog_pid)) {
                    fail("program " + std::to_string(info.pid) + " escaped the watchdog");
                }
            }
            const bool held = maintenance && !model.restarted_in_maintenance;
            if (held) {
                if (!processes.empty())
                    fail("a child lives during maintenance");
                if (state != "MAINTENANCE")
                    fail("not MAINTENANCE during maintenance");
            } else if (!model.wished_running) {
                // A settled stop is STOPPED, whatever it caught (INIT: stopped before it ever
                // started; MAINTENANCE: a restart during maintenance that waited for the old child
                // and that the stop then cancelled).
                if (!processes.empty())
                    fail("a child lives after a stop");
                if (state != "STOPPED" && state != "INIT" && !(maintenance && state == "MAINTENANCE"))
                    fail("not STOPPED after a stop");
            } else if (!maintenance && model.wished_running && long_running(model.kind)) {
                if (state != "RUNNING" || direct != 1)
                    fail("not running again");
            }
            const long errors = record.at("errors_count").get<long>();
            if (model.kind == Kind::CANNOT_START && !model.wished_running && !model.touched && model.errors_at_settle &&
                errors != *model.errors_at_settle)
                fail("retried after a stop");
            // The errors are the ends that nobody asked for: none for a program that never ends by
            // itself; for one that does, every end it announced, less at most one per request
            // that may have been for it.
            if (long_running(model.kind) && errors != 0)
                fail(std::to_string(errors) + " errors recorded for ends that were all asked for");
            if (ends_by_itself(model.kind)) {
                const std::string announcement = "(" + name + ENDING;
                long announced = 0;
                for (auto at = log_text.find(announcement); at != std::string::npos;
                     at = log_text.find(announcement, at + 1))
                    ++announced;
                if (errors > announced || errors < announced - model.asked)
                    fail(std::to_string(errors) + " errors for " + std::to_string(announced) + " ends by itself and " +
                         std::to_string(model.asked) + " requests that may have asked for one");
            }
        }
        return violations;
    }
};

TEST_P(RandomizedRun, InvariantsHoldUnderRandomRequests)
{
    const bool subreaper = GetParam();
    if (!subreaper) {
        const auto parent = writable_cgroup2();
        if (!parent)
            GTEST_SKIP() << "no cgroup v2 hierarchy this test may write (needs root)";
        _cgroup = std::make_unique<TestCgroup>(*parent, "e2e_supervision_invariants_test");
    }
    const char* seed_text = std::getenv("WD_RANDOM_SEED");
    const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : std::random_device{}();
    const char* count_text = std::getenv("WD_RANDOM_REQUESTS");
    const int requests = count_text ? std::atoi(count_text) : WD_RANDOM_REQUESTS;
    constexpr int PROCESSES = 20;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (WD_RANDOM_SEED=" + std::to_string(seed) + " repeats the run)");
    std::printf("randomized supervision run: seed %u, %d requests across %d processes\n", seed, requests, PROCESSES);
    std::mt19937 random(seed);

    std::map<std::string, Model> models;
    std::vector<std::string> names;
    std::string processes;
    for (int i = 0; i < PROCESSES; ++i) {
        const std::string name = "p" + std::to_string(i);
        const auto kind = static_cast<Kind>(i % KINDS);
        processes += process_entry(name, kind, i % 4 == 1 ? 0 : 1);
        models[name] = Model{kind, true, false, false, std::nullopt, 0};
        names.push_back(name);
    }
    // The log goes to a file: nobody reads the watchdog's standard error while requests are sent.
    const std::filesystem::path log = _dir.path() / "wd.log";
    auto watchdog = start_watchdog(options("  log_target: file://" + log.string() + "\n") + "processes:\n" + processes,
                                   _cgroup.get(), subreaper);
    ASSERT_TRUE(api_up()) << watchdog->std_err().toStdString();
    const long watchdog_pid = watchdog->pid();
    CommandLink link(_ports.command);
    ASSERT_TRUE(link.connected());

    bool maintenance = false;
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const auto settle = [&] {
        // The kill delay and a respawn delay, and a little; on a loaded machine the watchdog may
        // need longer, so a settle point that does not hold yet is looked at again for a while.
        // A broken invariant stays broken.
        std::this_thread::sleep_for(std::chrono::milliseconds(KILL_DELAY * 1000 + 1000 + 700));
        auto violations = check(models, maintenance, watchdog_pid, log);
        const QDeadlineTimer deadline(SETTLED);
        while (!violations.empty() && !deadline.hasExpired()) {
            std::this_thread::sleep_for(200ms);
            violations = check(models, maintenance, watchdog_pid, log);
        }
        for (const auto& violation : violations) {
            // The watchdog's own account of that process, for the report.
            const std::string name = violation.substr(0, violation.find(' '));
            std::istringstream lines(read_all(log));
            std::vector<std::string> about;
            for (std::string line; std::getline(lines, line);)
                if (line.find(" " + name + " ") != std::string::npos || line.find("operating mode") != std::string::npos ||
                    line.find("API: ") != std::string::npos)
                    about.push_back(line);
            std::string tail;
            for (std::size_t i = about.size() > 60 ? about.size() - 60 : 0; i < about.size(); ++i)
                tail += about[i] + "\n";
            ADD_FAILURE() << violation << "\n" << tail;
        }
        if (violations.empty() && !maintenance) {
            // The programs that end by themselves are restarted, and then left alone a while:
            // every end now is one nobody asked for, so none may be taken as asked for. Read twice
            // alike, so that no end is half recorded.
            for (auto& [name, model] : models)
                if (ends_by_itself(model.kind)) {
                    EXPECT_EQ(http_request(_ports.http, "POST", "/api/v1/processes/" + name + ":restart").status, 204);
                    model.wished_running = model.touched = true;
                    ++model.asked;
                }
            std::this_thread::sleep_for(1300ms);
            std::map<std::string, long> before = ends_taken_as_asked(models, log);
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(100ms);
                const auto again = ends_taken_as_asked(models, log);
                if (again == before)
                    break;
                before = again;
            }
            std::this_thread::sleep_for(2500ms);
            std::map<std::string, long> after = ends_taken_as_asked(models, log);
            const QDeadlineTimer deadline(5s);
            while (after != before && !deadline.hasExpired()) {
                std::this_thread::sleep_for(100ms);
                after = ends_taken_as_asked(models, log);
            }
            for (const auto& [name, taken] : after)
                if (taken != before[name]) {
                    ADD_FAILURE() << name << ": " << taken - before[name]
                                  << " ends by itself taken as asked for while nothing was asked";
                    violations.push_back(name);
                }
        }
        const auto records = statuses();
        for (auto& [name, model] : models) {
            model.touched = false;
            if (records.count(name))
                model.errors_at_settle = records.at(name).at("errors_count").get<long>();
        }
        return violations.empty();
    };

    // What the watchdog's end left to read, for a link that broke.
    const auto watchdog_end = [&] {
        std::string text = watchdog->running() ? "the watchdog runs" : "the watchdog ended with " +
                                                                            std::to_string(watchdog->exit_code());
        const std::string lines = read_all(log);
        return text + "; its stderr: " + watchdog->std_err().right(2000).toStdString() + "\nthe end of its log:\n" +
               lines.substr(lines.size() > 4000 ? lines.size() - 4000 : 0);
    };

    int sent = 0;
    int settles = 0;
    while (sent < requests) {
        // One batch: a few requests in one TCP write, or one HTTP request.
        const int choice = pick(100);
        std::vector<std::string> lines;
        const std::string name = names[static_cast<std::size_t>(pick(PROCESSES))];
        Model& model = models[name];
        // Entering maintenance forgets earlier restarts; leaving it resumes every process.
        const auto set_maintenance = [&](bool on) {
            for (auto& [n, m] : models) {
                if (on) {
                    m.restarted_in_maintenance = false;
                    ++m.asked;
                } else {
                    m.touched = true;
                }
            }
            maintenance = on;
        };
        const auto start_like = [&](bool restart) {
            model.wished_running = true;
            model.touched = true;
            model.asked += restart;
            if (restart && maintenance)
                model.restarted_in_maintenance = true;
        };
        if (choice < 40) {
            const int batch = 1 + pick(4);
            for (int k = 0; k < batch; ++k) {
                const int what = pick(10);
                const std::string target = names[static_cast<std::size_t>(pick(PROCESSES))];
                if (what < 6) {
                    lines.push_back("KILL:" + target);
                    models[target].wished_running = false;
                    ++models[target].asked;
                } else if (what < 7) {
                    lines.push_back("KILLALL");
                    for (auto& [n, m] : models) {
                        m.wished_running = false;
                        ++m.asked;
                    }
                } else {
                    const bool on = pick(2) == 0;
                    lines.push_back(on ? "MMODE:ON" : "MMODE:OFF");
                    set_maintenance(on);
                }
            }
            ASSERT_TRUE(link.send(lines)) << watchdog_end();
            sent += batch;
        } else {
            const int what = pick(10);
            HttpReply reply;
            if (what < 3) {
                start_like(false);
                reply = http_request(_ports.http, "POST", "/api/v1/processes/" + name + ":start");
            } else if (what < 6) {
                start_like(true);
                reply = http_request(_ports.http, "POST", "/api/v1/processes/" + name + ":restart");
            } else if (what < 8) {
                model.wished_running = false;
                ++model.asked;
                reply = http_request(_ports.http, "POST", "/api/v1/processes/" + name + ":stop");
            } else if (what < 9) {
                const int all = pick(3);
                const char* verbs[] = {"start", "restart", "stop"};
                for (auto& [n, m] : models) {
                    m.wished_running = all != 2;
                    m.touched = m.touched || all != 2;
                    m.restarted_in_maintenance = m.restarted_in_maintenance || (all == 1 && maintenance);
                    m.asked += all != 0;
                }
                reply = http_request(_ports.http, "POST", std::string("/api/v1/processes:") + verbs[all]);
            } else {
                const bool on = pick(2) == 0;
                set_maintenance(on);
                reply = http_request(_ports.http, "POST", "/api/v1/watchdog/mode",
                                     on ? R"({"mode":"MAINTENANCE_MODE"})" : R"({"mode":"NORMAL_OPERATION"})");
            }
            ASSERT_EQ(reply.status, 204) << reply.body;
            // The HTTP request reaches the main thread as a posted event, the command lines as
            // socket data, in no fixed order. Two round trips on the command link (a line it
            // refuses, changing nothing) let the event loop take the posted event first.
            ASSERT_TRUE(link.send({"MMODE:SYNC"})) << watchdog_end();
            ASSERT_TRUE(link.send({"MMODE:SYNC"})) << watchdog_end();
            ++sent;
        }
        // Mostly no gap or a short one; now and then a settle point.
        if (pick(100) < 2 || sent >= requests) {
            ++settles;
            if (!settle())
                FAIL() << "invariants broken after " << sent << " requests";
        } else if (pick(3) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(51)));
        }
    }

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(link.send({"QUITWD", "MMODE:OFF", "QUITWD"}, false));
    ASSERT_TRUE(watchdog->wait_finished(SETTLED)) << "the quit stalled";
    const qint64 quit_ms = clock.elapsed();
    EXPECT_EQ(watchdog->exit_code(), 0);
    EXPECT_TRUE(wait_until([] { return marked_processes().empty(); }, SETTLED)) << "children left after the quit";
    std::printf("randomized supervision run: %d requests, %d settle points, quit in %lld ms\n", sent, settles,
                static_cast<long long>(quit_ms));
}

INSTANTIATE_TEST_SUITE_P(Paths, RandomizedRun, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Subreaper" : "Cgroup"); });

} // namespace
