#include "app/critical_code_wrapper.h"

#include <cstdio>
#include <cstdlib>

#include <QMessageBox>

#include "app/ravere_app.h"
#include "log/logging.h"
#include "models/errors.h"

namespace {

FatalErrorPresenter& presenter()
{
    static FatalErrorPresenter instance = [](const QString& title, const QString& text) {
        QMessageBox::critical(nullptr, title, text);
    };
    return instance;
}

[[noreturn]] void end(const std::string& kind, const std::string& message, const std::string& frames)
{
    std::string trace = frames;
    if (!trace.empty())
        trace += '\n';
    trace += kind + ": " + message;
    logging::log_with_trace(*logging::get_logger("app"), spdlog::level::err, "Watchdog exception " + kind, trace);
    presenter()(QString::fromUtf8(RAVEREApp::APPNAME), fatal_error_text(kind, message));
    std::fflush(stdout);
    std::fflush(stderr);
    // At once: no quit sequence, no destructors; the system frees the instance lock.
    std::_Exit(1);
}

} // namespace

void set_fatal_error_presenter(FatalErrorPresenter new_presenter)
{
    presenter() = std::move(new_presenter);
}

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
