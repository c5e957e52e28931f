// Containment through the real binary, on both of its paths: a cgroup per supervised process
// (the watchdog started in a cgroup this test makes) and the watchdog as subreaper (forced by
// VUDEVUZERIZO_CONTAINMENT). A daemonising program, whose grandchild leaves for a session of its
// own, ends with its process at a stop, at restarts, at the quit and when the watchdog or its
// reaper is killed.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "child_program.h"
#include "http_client.h"
#include "supervised_programs.h"
#include "temp_dir.h"
#include "test_paths.h"
#include "watchdog_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds SETTLED = 30s;

enum class Path { CGROUP, SUBREAPER };

std::string path_name(Path path)
{
    return path == Path::CGROUP ? "Cgroup" : "Subreaper";
}

class Containment : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        if (GetParam() == Path::CGROUP) {
            const auto parent = writable_cgroup2();
            if (!parent)
                GTEST_SKIP() << "no cgroup v2 hierarchy this test may write (needs root)";
            _cgroup = std::make_unique<TestCgroup>(*parent, "e2e_containment_test");
        }
    }

    // A program that daemonises: the grandchild leaves for a new session and its parent ends, so
    // the grandchild is an orphan; the child itself runs on.
    std::string daemoniser(const std::string& name)
    {
        const fs::path script = _dir.write("daemonise.sh", std::string("setsid sh -c '\"$0\" out \"grandchild\\n\" wait &' '") +
                                                               CHILD_BEHAVIOUR + "'\nexec '" + CHILD_BEHAVIOUR +
                                                               "' out 'ready\\n' wait\n");
        return "  - name: " + name + "\n    program: /bin/sh\n    arguments: \"" + script.string() +
               "\"\n    autostart_delay: 0\n    respawn_delay: 0\n    kill_delay: 1\n    env: {" + MARK + ": \"" +
               mark_value(name) + "\"}\n";
    }

    // A program that only waits.
    static std::string waiter(const std::string& name)
    {
        return "  - name: " + name + "\n    program: " + CHILD_BEHAVIOUR +
               "\n    arguments: \"out 'ready\\\\n' wait\"\n    autostart_delay: 0\n    env: {" + MARK + ": \"" +
               mark_value(name) + "\"}\n";
    }

    std::unique_ptr<ChildProgram> start_watchdog(const std::vector<std::string>& names, bool daemonising = true)
    {
        std::string config = "options:\n  quit_key: null\n  show_key: null\n  hide_key: null\n"
                             "remote_endpoints:\n  command_server_port: " +
                             std::to_string(_command) + "\n  http_port: " + std::to_string(_http) +
                             "\n  prometheus_port: " + std::to_string(free_port()) + "\nprocesses:\n";
        for (const auto& name : names)
            config += daemonising ? daemoniser(name) : waiter(name);
        const QString file = QString::fromStdString(_dir.write("wdconf.yaml", config).string());
        QProcessEnvironment environment = headless_environment();
        std::unique_ptr<ChildProgram> watchdog;
        if (_cgroup) {
            // Into the test's cgroup before it runs: everything it starts is born inside.
            const QString script = QString::fromStdString(_cgroup->enter_script());
            watchdog = std::make_unique<ChildProgram>("/bin/sh", QStringList{"-c", script, watchdog_binary(), "-c", file},
                                                      environment, QString::fromStdString(_dir.path().string()));
        } else {
            environment.insert("VUDEVUZERIZO_CONTAINMENT", "subreaper");
            watchdog = std::make_unique<ChildProgram>(watchdog_binary(), QStringList{"-c", file}, environment,
                                                      QString::fromStdString(_dir.path().string()));
        }
        watchdog->start();
        return watchdog;
    }

    // Both programs of every named process are up.
    ::testing::AssertionResult all_up(ChildProgram& watchdog, const std::vector<std::string>& names, int times = 1)
    {
        for (const auto& name : names)
            for (const char* line : {"/stdout): ready", "/stdout): grandchild"})
                if (!watchdog.wait_for_stderr_count(QString::fromStdString("(" + name + line), times, SETTLED))
                    return ::testing::AssertionFailure() << name << line << " not seen " << times << " times\n"
                                                         << watchdog.std_err().toStdString();
        return ::testing::AssertionSuccess();
    }

    // Each named process has its child and one grandchild, in its own cgroup on that path.
    void expect_contained(const std::vector<std::string>& names)
    {
        const auto live = marked_processes();
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            ASSERT_EQ(live.count(name), 1u);
            const auto& processes = live.at(name);
            EXPECT_EQ(processes.size(), 2u) << "the child and one grandchild";
            std::set<long> sessions;
            for (const auto& info : processes) {
                sessions.insert(info.session);
                if (_cgroup) {
                    const std::string place = cgroup_of(info.pid);
                    EXPECT_EQ(place.rfind(_cgroup->place() + "/", 0), 0u) << place;
                    EXPECT_NE(place.find("-" + name), std::string::npos) << place;
                }
            }
            EXPECT_EQ(sessions.size(), 2u) << "the grandchild has left the child's session";
        }
    }

    static bool nothing_left() { return marked_processes().empty(); }

    TempDir _dir;
    int _command = free_port();
    int _http = free_port();
    std::unique_ptr<TestCgroup> _cgroup;
};

TEST_P(Containment, TheStartUpLogSaysWhichContainmentHolds)
{
    auto watchdog = start_watchdog({"player"});
    ASSERT_TRUE(all_up(*watchdog, {"player"}));
    const std::string log = watchdog->std_err().toStdString();
    if (_cgroup)
        EXPECT_NE(log.find("INFO [OWD] Supervised programs are contained in cgroups under " + _cgroup->path().string()),
                  std::string::npos)
            << log;
    else
        EXPECT_NE(log.find("WARN [OWD] Supervised programs are followed as the watchdog's adopted orphans"),
                  std::string::npos)
            << log;
    expect_contained({"player"});
    watchdog->send_signal(SIGTERM);
    ASSERT_TRUE(watchdog->wait_finished(SETTLED));
    EXPECT_TRUE(wait_until(nothing_left, SETTLED));
}

// What an operator asks, and what may live afterwards: a stop ends both programs, restarts
// leave one copy, the quit ends everything.
TEST_P(Containment, StopsRestartsAndTheQuitEndEveryProgram)
{
    auto watchdog = start_watchdog({"stopped", "restarted"});
    ASSERT_TRUE(all_up(*watchdog, {"stopped", "restarted"}));
    expect_contained({"stopped", "restarted"});

    CommandLink link(_command);
    ASSERT_TRUE(link.connected());
    ASSERT_TRUE(link.send({"KILL:stopped"}));
    EXPECT_TRUE(wait_until([] { return marked_processes().count("stopped") == 0; }, SETTLED))
        << "a program of the stopped process lives";

    for (int i = 2; i <= 4; ++i) {
        ASSERT_EQ(http_request(_http, "POST", "/api/v1/processes/restarted:restart").status, 204);
        ASSERT_TRUE(all_up(*watchdog, {"restarted"}, i));
    }
    EXPECT_TRUE(wait_until([] { return marked_processes()["restarted"].size() == 2; }, SETTLED))
        << marked_processes()["restarted"].size() << " programs after three restarts";
    expect_contained({"restarted"});
    // The grandchildren killed meanwhile were waited for (as adopted orphans on the subreaper path).
    EXPECT_TRUE(wait_until([&] { return zombie_children(watchdog->pid()).empty(); }, SETTLED))
        << zombie_children(watchdog->pid()).size() << " zombies";

    ASSERT_TRUE(link.send({"QUITWD"}, false));
    ASSERT_TRUE(watchdog->wait_finished(SETTLED));
    EXPECT_EQ(watchdog->exit_code(), 0);
    EXPECT_TRUE(wait_until(nothing_left, SETTLED)) << "left after the quit";
    if (_cgroup) {
        // What the watchdog made is gone with it; only the leaf it moved into stays.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(_cgroup->path()))
            if (entry.is_directory())
                left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"supervisor"});
    }
}

// Killed with SIGKILL, the watchdog leaves nothing, also after its reaper was killed and
// replaced.
TEST_P(Containment, AKilledWatchdogLeavesNothingAlsoAfterItsReaperWasKilled)
{
    for (const bool kill_reaper_first : {false, true}) {
        SCOPED_TRACE(kill_reaper_first ? "reaper killed first" : "watchdog killed");
        auto watchdog = start_watchdog({"one", "two"});
        ASSERT_TRUE(all_up(*watchdog, {"one", "two"}));
        if (kill_reaper_first) {
            const auto reapers = children_running(watchdog->pid(), "vudevuzerizo-reaper");
            ASSERT_EQ(reapers.size(), 1u);
            ::kill(static_cast<pid_t>(reapers.front()), SIGKILL);
            ASSERT_TRUE(watchdog->wait_for_stderr("WARN [OWD] The reaper (pid " + QString::number(reapers.front()) +
                                                  ") ended unexpectedly (killed by signal 9); a new one runs as pid",
                                                  SETTLED))
                << watchdog->std_err().toStdString();
            ASSERT_TRUE(wait_until(
                [&] {
                    const auto now = children_running(watchdog->pid(), "vudevuzerizo-reaper");
                    return now.size() == 1 && now.front() != reapers.front();
                },
                SETTLED));
            // The new one has been told everything before the watchdog goes.
            std::this_thread::sleep_for(100ms);
        }
        expect_contained({"one", "two"});
        QElapsedTimer clock;
        clock.start();
        watchdog->send_signal(SIGKILL);
        ASSERT_TRUE(watchdog->wait_finished(SETTLED));
        EXPECT_TRUE(wait_until(nothing_left, SETTLED)) << "left behind";
        std::printf("%s path%s: nothing left %lld ms after SIGKILL of the watchdog\n", path_name(GetParam()).c_str(),
                    kill_reaper_first ? ", reaper replaced" : "", static_cast<long long>(clock.elapsed()));
        if (_cgroup) {
            EXPECT_TRUE(wait_until(
                [&] {
                    for (const auto& entry : fs::directory_iterator(_cgroup->path()))
                        if (entry.is_directory() && entry.path().filename() != "supervisor")
                            return false;
                    return true;
                },
                SETTLED))
                << "the reaper removes the cgroups";
        }
    }
}

// A new reaper is told of every process, more than its connection takes at once: when the
// watchdog is killed, every cgroup is removed and nothing is left.
TEST_P(Containment, ANewReaperIsToldOfEveryOneOfManyProcesses)
{
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i)
        names.push_back("w" + std::to_string(i));
    auto watchdog = start_watchdog(names, false);
    for (const auto& name : names)
        ASSERT_TRUE(watchdog->wait_for_stderr(QString::fromStdString("(" + name + "/stdout): ready"), SETTLED))
            << name;
    const auto reapers = children_running(watchdog->pid(), "vudevuzerizo-reaper");
    ASSERT_EQ(reapers.size(), 1u);
    ::kill(static_cast<pid_t>(reapers.front()), SIGKILL);
    ASSERT_TRUE(watchdog->wait_for_stderr("a new one runs as pid", SETTLED)) << watchdog->std_err().toStdString();
    // The records reach it as it reads them.
    std::this_thread::sleep_for(500ms);
    watchdog->send_signal(SIGKILL);
    ASSERT_TRUE(watchdog->wait_finished(SETTLED));
    EXPECT_TRUE(wait_until(nothing_left, SETTLED)) << marked_processes().size() << " processes left";
    if (_cgroup) {
        std::vector<std::string> left;
        EXPECT_TRUE(wait_until(
            [&] {
                left.clear();
                for (const auto& entry : fs::directory_iterator(_cgroup->path()))
                    if (entry.is_directory() && entry.path().filename() != "supervisor")
                        left.push_back(entry.path().filename().string());
                return left.empty();
            },
            SETTLED))
            << left.size() << " cgroups left, e.g. " << (left.empty() ? "" : left.front());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Containment, ::testing::Values(Path::CGROUP, Path::SUBREAPER),
                         [](const auto& info) { return path_name(info.param); });

} // namespace
