#include "platform/event_log_sink.h"

#include <mutex>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

namespace platform {

namespace {

class EventLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit EventLogSink(std::unique_ptr<spdlog::formatter> formatter)
        : spdlog::sinks::base_sink<std::mutex>(std::move(formatter)), _source(SOURCE)
    {
    }

protected:
    void sink_it_(const spdlog::details::log_msg& record) override
    {
        _text.clear();
        formatter_->format(record, _text);
        std::string_view text(_text.data(), _text.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        // A refused event is lost like a datagram to an absent syslog server: logging goes on.
        _source.report(windows::event_type(record.level), 1, text);
    }
    void flush_() override {}

private:
    static constexpr const char* SOURCE = "vudevuzerizo";
    win32::EventSource _source;
    spdlog::memory_buf_t _text;
};

} // namespace

bool has_event_log()
{
    return true;
}

std::shared_ptr<spdlog::sinks::sink> make_event_log_sink(std::unique_ptr<spdlog::formatter> formatter)
{
    // Without the rights to enter the source in the registry the events are still written;
    // the event viewer then shows them with a note about the unknown source.
    win32::add_event_source_to_registry("vudevuzerizo", "Application");
    return std::make_shared<EventLogSink>(std::move(formatter));
}

} // namespace platform
