#include "log/qt_stream_handler.h"

#include <QString>

#include "log/logger_proxy.h"

QtStreamHandler::QtStreamHandler(std::unique_ptr<spdlog::formatter> formatter)
    : spdlog::sinks::base_sink<std::mutex>(std::move(formatter)), _proxy(std::make_unique<LoggerProxy>())
{
}

QtStreamHandler::~QtStreamHandler() = default;

void QtStreamHandler::sink_it_(const spdlog::details::log_msg& record)
{
    const bool per_line = _proxy->has_receivers();
    const bool batching = _proxy->batching();
    if (!per_line && !batching)
        return;
    // The batch takes the text straight from the formatter; a line of its own only for the signal.
    if (batching)
        _proxy->add_to_batch(record, *formatter_);
    if (per_line) {
        _line.clear();
        formatter_->format(record, _line);
        Q_EMIT _proxy->new_line_added(QString::fromUtf8(_line.data(), static_cast<qsizetype>(_line.size())));
    }
}
