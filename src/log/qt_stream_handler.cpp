#include "log/qt_stream_handler.h"

#include <QString>

#include "log/logger_proxy.h"

QtStreamHandler::QtStreamHandler(std::unique_ptr<Formatter> formatter)
    : _formatter(std::move(formatter)), _proxy(std::make_unique<LoggerProxy>())
{
}

QtStreamHandler::~QtStreamHandler() = default;

void QtStreamHandler::log(const spdlog::details::log_msg& record)
{
    const bool batching = _proxy->batching();
    if (!_proxy->has_receivers()) {
        if (batching)
            _proxy->add_to_batch(record, *_formatter);
        return;
    }
    const std::lock_guard lock(_signal_mutex);
    // The batch takes the text straight from the formatter; a line of its own only for the signal.
    if (batching)
        _proxy->add_to_batch(record, *_formatter);
    spdlog::memory_buf_t line;
    _formatter->format(record, line);
    Q_EMIT _proxy->new_line_added(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}
