#include "app/critical_code_wrapper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTimer>

#include "log/logging.h"
#include "models/errors.h"
#include "models/version.h"
#include "platform/desktop_session.h"

namespace {

using std::chrono::milliseconds;

// A test seam, not a setting: the end-to-end tests shorten the box's wait through this variable
// (milliseconds) so that they need not wait a minute.
constexpr const char* TEST_BOX_TIMEOUT_VARIABLE = "VUDEVUZERIZO_TEST_FATAL_BOX_TIMEOUT_MS";

bool set_platform_here = false;
bool fell_back_without_display = false;

milliseconds box_timeout()
{
    bool valid = false;
    const qint64 value = qEnvironmentVariable(TEST_BOX_TIMEOUT_VARIABLE).toLongLong(&valid);
    return valid && value >= 0 ? milliseconds(value) : milliseconds(FATAL_ERROR_BOX_TIMEOUT);
}

// Only a real display can show the box: not a missing application object, nor Qt's headless
// platforms (also the fallback when no X display could be opened).
bool box_can_be_shown()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// The line under the box's text that tells when it closes.
QString fatal_error_countdown_text(std::chrono::seconds remaining)
{
    const auto count = std::max<std::chrono::seconds::rep>(remaining.count(), 0);
    return QStringLiteral("This message closes and the watchdog ends in %1 %2.")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("second") : QStringLiteral("seconds"));
}

void show_box(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
    const QDeadlineTimer deadline(box_timeout());
    std::chrono::seconds shown{-1};
    const auto update = [&] {
        const auto remaining = std::chrono::ceil<std::chrono::seconds>(milliseconds(deadline.remainingTime()));
        if (remaining != shown)
            box.setInformativeText(fatal_error_countdown_text(remaining));
        shown = remaining;
    };
    update();
    QTimer::singleShot(std::chrono::ceil<milliseconds>(deadline.remainingTimeAsDuration()), &box, [&box] { box.done(QMessageBox::Ok); });
    QTimer tick;
    tick.setInterval(std::chrono::milliseconds(200));
    QObject::connect(&tick, &QTimer::timeout, &box, update);
    tick.start();
    box.exec();
}

// A modal critical box that closes itself, or, when no display can show one, a line on
// standard error.
void tell_user(const QString& title, const QString& text)
{
    if (box_can_be_shown()) {
        show_box(title, text);
        return;
    }
    QString line = title + ": " + text;
    line.replace(QLatin1String("\n\n"), QLatin1String(": "));
    std::fputs((line + '\n').toLocal8Bit().constData(), stderr);
}

[[noreturn]] void end(const std::string& kind, const std::string& message, const std::string& frames)
{
    std::string trace = frames;
    if (!trace.empty())
        trace += '\n';
    trace += kind + ": " + message;
    logging::log_with_trace(*logging::get_logger("app"), spdlog::level::err, "Watchdog exception " + kind, trace);
    tell_user(QString::fromUtf8(APPNAME), fatal_error_text(kind, message));
    std::fflush(stdout);
    std::fflush(stderr);
    // At once: no quit sequence, no destructors; the system frees the instance lock.
    std::_Exit(1);
}

} // namespace

QString fatal_error_text(const std::string& kind, const std::string& message)
{
    return QStringLiteral("Watchdog error\n\n%1 : %2").arg(QString::fromStdString(kind), QString::fromStdString(message));
}

void end_with_fatal_error(const std::exception& error)
{
    end(error_kind(error), error.what(), error_trace(error));
}

void end_with_fatal_error_unknown()
{
    end("UnknownError", "an error of unknown type", {});
}

void allow_start_without_display()
{
    const char* plugins = platform::platform_plugins_with_fallback();
    // An explicit choice of platform, or a Wayland session, is left as it is.
    if (!plugins || qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return;
    qputenv("QT_QPA_PLATFORM", plugins);
    set_platform_here = true;
}

bool started_without_display()
{
    return fell_back_without_display;
}

void restore_display_environment()
{
    if (set_platform_here) {
        qunsetenv("QT_QPA_PLATFORM");
        fell_back_without_display = QGuiApplication::platformName() == QLatin1String("offscreen");
    }
    set_platform_here = false;
}
