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
    if (!_proxy->has_receivers())
        return;
    _line.clear();
    formatter_->format(record, _line);
    Q_EMIT _proxy->new_line_added(QString::fromUtf8(_line.data(), static_cast<qsizetype>(_line.size())));
}
