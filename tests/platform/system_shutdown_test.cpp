// system_shutdown against a logind mock on a private bus. The system bus connection is made once
// per process, so each call runs in the helper process with DBUS_SYSTEM_BUS_ADDRESS set.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include "child_program.h"
#include "temp_dir.h"

namespace {

// LOGIND is both the bus name the fixture waits for and the destination of its calls; MOCK is the
// interface of dbusmock's own control methods, reached on the same object path.
const QString LOGIND = QStringLiteral("org.freedesktop.login1");
const QString LOGIND_PATH = QStringLiteral("/org/freedesktop/login1");
const QString MOCK = QStringLiteral("org.freedesktop.DBus.Mock");

// One entry of the mock's call log, without its time stamp.
struct Call {
    QString method;
    QVariantList arguments;
};

// The helper exits with 0 when the call returned and 3 when it threw; -1 is set here when the
// helper did not end.
struct Outcome {
    int exit_code;
    QString output;
};

// Each test gets its own bus and, if it asks for one, its own mock, so logged calls and replaced
// methods cannot carry over to the next test.
class SystemShutdown : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The session configuration lets an ordinary user own the logind name, which a system bus
        // policy would refuse. The address option puts the socket in the temporary directory, and
        // --nofork keeps the daemon a direct child.
        _daemon = std::make_unique<ChildProgram>(
            "dbus-daemon", QStringList{"--config-file=/usr/share/dbus-1/session.conf",
                                       "--address=unix:path=" + QString::fromStdString((_dir.path() / "sys.sock").string()),
                                       "--nofork", "--print-address=1"});
        _daemon->start();
        // The daemon prints its address as one line, so the newline shows that the address is
        // complete.
        ASSERT_TRUE(_daemon->wait_for_stdout("\n")) << _daemon->std_err().toStdString();
        _address = _daemon->std_out().trimmed();
        // Qt keeps connections by name for the whole process, and reusing a name returns the
        // existing connection. The counter gives each test a new one, starting with
        // platform-test-probe-1.
        _probe_name = "platform-test-probe-" + QString::number(++_probes);
        _probe = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(_address, _probe_name));
        ASSERT_TRUE(_probe->isConnected()) << _probe->lastError().message().toStdString();
    }

    void TearDown() override
    {
        // Qt closes a connection only when no object refers to it any more, so the probe is
        // dropped before its name. The daemon goes last, after its clients.
        _probe.reset();
        QDBusConnection::disconnectFromBus(_probe_name);
        _logind.reset();
        _daemon.reset();
    }

    // Only child processes receive this address; the test process keeps its own environment.
    QProcessEnvironment environment_for(const QString& address) const
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
        return environment;
    }

    // Kept out of SetUp because one test needs a bus with no logind on it. The --system option
    // sends the mock to the address in its environment, which is the private bus.
    void start_logind()
    {
        _logind = std::make_unique<ChildProgram>(
            "/usr/bin/python3", QStringList{"-m", "dbusmock", "--system", "--template", "logind"},
            environment_for(_address));
        _logind->start();
        const QDeadlineTimer deadline(20000);
        // Polls until the name appears, 20 seconds pass or the mock exits; the check below then
        // decides by the name alone.
        while (!_probe->interface()->isServiceRegistered(LOGIND) && !deadline.hasExpired() && _logind->running())
            QThread::msleep(50);
        ASSERT_TRUE(_probe->interface()->isServiceRegistered(LOGIND)) << _logind->std_err().toStdString();
    }

    // Blocks until the answer comes. A failure also comes back as a message, so callers look at
    // its type.
    QDBusMessage call_mock(const QString& method, const QVariantList& arguments = {})
    {
        auto message = QDBusMessage::createMethodCall(LOGIND, LOGIND_PATH, MOCK, method);
        message.setArguments(arguments);
        return _probe->call(message);
    }

    std::vector<Call> recorded_calls()
    {
        const QDBusMessage reply = call_mock("GetCalls");
        std::vector<Call> calls;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            ADD_FAILURE() << "GetCalls failed: " << reply.errorMessage().toStdString();
            return calls;
        }
        // a(tsav): time, method name, arguments
        const auto list = reply.arguments().at(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            // Reading moves forward field by field in signature order, so the time has to be taken
            // out although it is not used.
            qulonglong time = 0;
            Call call;
            // As list is const, this picks the overload that reads a structure; the other one
            // writes.
            list.beginStructure();
            list >> time >> call.method >> call.arguments;
            list.endStructure();
            calls.push_back(call);
        }
        list.endArray();
        return calls;
    }

    Outcome run_shutdown(bool restart, const QString& address)
    {
        ChildProgram helper(PLATFORM_TEST_HELPER, {"shutdown", restart ? "reboot" : "poweroff"},
                            environment_for(address));
        helper.start();
        if (!helper.wait_finished())
            return {-1, "did not end"};
        return {helper.exit_code(), helper.std_out().trimmed()};
    }

    // Declared first and so destroyed last: the directory with the socket outlives the processes
    // that use it.
    TempDir _dir;
    QString _address;
    std::unique_ptr<ChildProgram> _daemon;
    std::unique_ptr<ChildProgram> _logind;
    QString _probe_name;
    std::unique_ptr<QDBusConnection> _probe;
    static inline int _probes = 0;
};

TEST_F(SystemShutdown, AsksLogindInteractivelyAndReturnsOnTheReply)
{
    start_logind();
    struct Case {
        bool restart;
        const char* method;
    };
    for (const Case c : {Case{true, "Reboot"}, Case{false, "PowerOff"}}) {
        // Empties the log on each pass; otherwise the PowerOff pass would also find the earlier
        // Reboot and count two calls.
        ASSERT_EQ(call_mock("ClearCalls").type(), QDBusMessage::ReplyMessage);
        const Outcome outcome = run_shutdown(c.restart, _address);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.output.toStdString();
        EXPECT_EQ(outcome.output, "returned");
        const auto calls = recorded_calls();
        ASSERT_EQ(calls.size(), 1u) << c.method;
        EXPECT_EQ(calls[0].method, c.method);
        ASSERT_EQ(calls[0].arguments.size(), 1);
        // toBool also converts numbers and strings, so the type is compared separately to prove
        // that a real D-Bus boolean was sent.
        EXPECT_EQ(calls[0].arguments[0].metaType(), QMetaType::fromType<bool>());
        EXPECT_TRUE(calls[0].arguments[0].toBool()) << "the interactive flag";
    }
}

TEST_F(SystemShutdown, RefusalByLogindIsRaisedWithTheErrorName)
{
    start_logind();
    // Replaces the template's Reboot with one that takes a boolean, returns nothing and raises a
    // named D-Bus error. Both the name and the message must reach the helper's output.
    const QDBusMessage added = call_mock(
        "AddMethod", {"org.freedesktop.login1.Manager", "Reboot", "b", "",
                      "raise dbus.exceptions.DBusException('Interactive authentication required.', "
                      "name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')"});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    const Outcome outcome = run_shutdown(true, _address);
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.output, "RuntimeError: logind Reboot failed: "
                              "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: "
                              "Interactive authentication required.");
}

TEST_F(SystemShutdown, BusWithoutLogindIsAnError)
{
    // No mock was started, so the bus itself answers. Only the start is compared, as the rest is
    // the daemon's wording.
    const Outcome outcome = run_shutdown(false, _address);
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_TRUE(outcome.output.startsWith(
        "RuntimeError: logind PowerOff failed: org.freedesktop.DBus.Error.ServiceUnknown: "))
        << outcome.output.toStdString();
}

TEST_F(SystemShutdown, UnreachableBusIsAnError)
{
    // Nothing listens on this path, so the failure comes while connecting, before any method call,
    // and has a different message from the case above.
    const QString absent = "unix:path=" + QString::fromStdString((_dir.path() / "absent.sock").string());
    const Outcome outcome = run_shutdown(true, absent);
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_TRUE(outcome.output.startsWith("RuntimeError: Cannot reach the system D-Bus for Reboot: "))
        << outcome.output.toStdString();
    // The path in the text shows that the helper tried the given address and not the machine's
    // real system bus.
    EXPECT_TRUE(outcome.output.contains("absent.sock")) << outcome.output.toStdString();
}

} // namespace
