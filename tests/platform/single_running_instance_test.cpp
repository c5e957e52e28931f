#include "platform/single_running_instance.h"

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QString>
#include <QTest>
#include <QStringList>

#include "child_program.h"
#include "models/errors.h"

namespace {

// A fresh abstract name per case, so that tests running side by side never share one; the
// system's own name is left to the real program.
std::string fresh_name()
{
    static int counter = 0;
    return std::string(1, '\0') + "wd-test-lock-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

QString visible_part(const std::string& name)
{
    return QString::fromStdString(name.substr(1));
}

// A second process holding `name` through the lock class.
std::unique_ptr<ChildProgram> start_holder(const std::string& name, const char* mode = "lock")
{
    auto holder = std::make_unique<ChildProgram>(PLATFORM_TEST_HELPER, QStringList{mode, visible_part(name)});
    holder->start();
    return holder;
}

// Binds the name from Python, whose address length is exactly the name's bytes: this only
// collides with our lock when both ask for the identical name.
QString python_bind(const std::string& name)
{
    ChildProgram python("/usr/bin/python3",
                        {"-c",
                         "import socket, sys\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                         "try:\n"
                         "    s.bind(b'\\0' + sys.argv[1].encode())\n"
                         "    print('bound')\n"
                         "except OSError as e:\n"
                         "    print('refused', e.errno)\n",
                         visible_part(name)});
    python.start();
    python.wait_finished();
    return python.std_out().trimmed();
}

TEST(SingleRunningInstance, SystemNameIsAZeroByteAndTwelveCharacters)
{
    EXPECT_EQ(SingleRunningInstance::SOCKET_PATH.size(), 13u);
    EXPECT_EQ(SingleRunningInstance::SOCKET_PATH[0], '\0');
    EXPECT_EQ(SingleRunningInstance::SOCKET_PATH.substr(1), "vudevuzerizo");
}

TEST(SingleRunningInstance, OneHolderPerNameUntilUnlockOrDestruction)
{
    const std::string name = fresh_name();
    SingleRunningInstance first(name);
    ASSERT_TRUE(first.lock());
    {
        SingleRunningInstance second(name);
        EXPECT_FALSE(second.lock());
        SingleRunningInstance other(fresh_name());
        EXPECT_TRUE(other.lock());
    }
    first.unlock();
    {
        SingleRunningInstance third(name);
        EXPECT_TRUE(third.lock());
    } // destroyed: frees the name
    SingleRunningInstance fourth(name);
    EXPECT_TRUE(fourth.lock());
}

TEST(SingleRunningInstance, ReleasedObjectNeverBindsAgain)
{
    const std::string name = fresh_name();
    SingleRunningInstance instance(name);
    ASSERT_TRUE(instance.lock());
    instance.unlock();
    instance.unlock();
    // Most likely reuses the closed descriptor's number; the released lock must not bind it.
    const int stranger = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    EXPECT_FALSE(instance.lock());
    SingleRunningInstance next(name);
    EXPECT_TRUE(next.lock());
    ::close(stranger);
}

TEST(SingleRunningInstance, RejectsNamesOutsideTheAbstractNamespace)
{
    const std::vector<std::string> bad = {
        "",
        std::string(1, '\0'),            // nothing after the zero byte: the kernel would pick a name
        "wd-test-lock",                  // a file-system path
        std::string(1, '\0') + std::string(108, 'x'), // longer than the address holds
    };
    for (const auto& name : bad)
        EXPECT_THROW(SingleRunningInstance instance(name), std::invalid_argument) << name.size() << " bytes";

    std::string longest = fresh_name();
    longest.resize(108, 'x');
    SingleRunningInstance instance(longest);
    EXPECT_TRUE(instance.lock());
}

TEST(SingleRunningInstance, NoSocketIsAnErrorNotAnotherInstance)
{
    ChildProgram helper(PLATFORM_TEST_HELPER, {"lock-no-files"});
    helper.start();
    ASSERT_TRUE(helper.wait_finished());
    EXPECT_EQ(helper.std_out().trimmed(),
              "RuntimeError: Cannot create the single-instance socket: Too many open files");
}

TEST(SingleRunningInstance, AnotherProcessHoldsTheExactNameUntilKilled)
{
    const std::string name = fresh_name();
    auto holder = start_holder(name);
    ASSERT_TRUE(holder->wait_for_stdout("locked\n")) << holder->std_out().toStdString();

    SingleRunningInstance here(name);
    EXPECT_FALSE(here.lock());
    EXPECT_EQ(python_bind(name), "refused 98"); // EADDRINUSE: the identical name, no padding counted

    holder->send_signal(SIGKILL);
    ASSERT_TRUE(holder->wait_finished());
    SingleRunningInstance after(name);
    EXPECT_TRUE(after.lock()); // no stale lock after a crash

    auto late = start_holder(name);
    EXPECT_TRUE(late->wait_for_stdout("refused\n")) << late->std_out().toStdString();
}

TEST(SingleRunningInstance, NameHeldByPythonRefusesTheLock)
{
    const std::string name = fresh_name();
    ChildProgram python("/usr/bin/python3",
                        {"-c",
                         "import socket, sys, time\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                         "s.bind(b'\\0' + sys.argv[1].encode())\n"
                         "print('bound', flush=True)\n"
                         "time.sleep(300)\n",
                         visible_part(name)});
    python.start();
    ASSERT_TRUE(python.wait_for_stdout("bound\n")) << python.std_err().toStdString();
    SingleRunningInstance here(name);
    EXPECT_FALSE(here.lock());
}

TEST(SingleRunningInstance, ChildrenOfTheHolderDoNotKeepTheName)
{
    const std::string name = fresh_name();
    auto holder = start_holder(name, "lock-spawn");
    ASSERT_TRUE(holder->wait_for_stdout("\n")) << holder->std_err().toStdString();
    const QStringList reply = holder->std_out().trimmed().split(' ');
    ASSERT_EQ(reply.size(), 2) << reply.join(' ').toStdString();
    ASSERT_EQ(reply[0], "locked");
    const pid_t child = static_cast<pid_t>(reply[1].toInt());
    ASSERT_GT(child, 0);
    const struct Reaper {
        pid_t pid;
        ~Reaper() { ::kill(pid, SIGKILL); }
    } reaper{child};

    holder->send_signal(SIGKILL);
    ASSERT_TRUE(holder->wait_finished());
    ASSERT_EQ(::kill(child, 0), 0) << "the child should outlive the holder";
    // The name goes with the holder's last descriptor; on a busy machine that may come a moment
    // after its end is reported. The child lives on until the end of the test, so a child that
    // kept the name would never let it go.
    SingleRunningInstance after(name);
    EXPECT_TRUE(QTest::qWaitFor([&after] { return after.lock(); }, 5000));
}

} // namespace
