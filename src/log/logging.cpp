/*
 * Keeps the process-wide table of named loggers and decides where their records go. Every logger
 * made here holds the same root sink, so `init` and `reset` redirect loggers already handed out by
 * swapping the outputs behind that sink. Until `init` runs, a bare standard error output stands
 * in. Logger creation and output changes share one mutex, while `buffer_handler` and
 * `flush_outputs` work without it.
 */
#include "log/logging.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/pattern_formatter.h>

#include "log/buffer_handler.h"
#include "log/formatter.h"
#include "log/log_target.h"
#include "log/qt_stream_handler.h"
#include "log/root_sink.h"
#include "log/stderr_sink.h"
#include "log/syslog_sink.h"
#include "log/weekly_file_sink.h"
#include "models/errors.h"
#include "platform/event_log_sink.h"
#include "platform/platform_log.h"

namespace {

std::vector<RootSink::Output> initial_outputs()
{
    // The empty last argument is the formatter's line ending: StderrSink adds the line feed
    // itself.
    auto bare = std::make_shared<StderrSink>(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, std::string()));
    // `reset` swaps outputs before it raises the logger levels, so this threshold stops lower
    // records in between.
    bare->set_level(spdlog::level::warn);
    return {{"standard error", bare}};
}

struct State {
    std::mutex mutex; // guards the logger table and the level
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    spdlog::level::level_enum level = spdlog::level::warn;
    std::shared_ptr<RootSink> root = std::make_shared<RootSink>(initial_outputs());
    std::atomic<BufferHandler*> buffer_handler{nullptr};
};

// Never destroyed: any thread, and destructors of other static objects, may log until the
// process ends.
State& state()
{
    static State* const instance = new State();
    return *instance;
}

// The lock spans swap and level loop, so a logger created concurrently is either in the table for
// the loop or starts with the new level.
void set_outputs(State& s, std::vector<RootSink::Output> outputs, spdlog::level::level_enum level,
                 BufferHandler* history)
{
    std::lock_guard lock(s.mutex);
    s.root->set_outputs(std::move(outputs));
    s.level = level;
    for (const auto& [name, logger] : s.loggers)
        logger->set_level(level);
    // Release pairs with the acquire in `buffer_handler`, so a reader that sees the pointer sees a
    // finished object. The raw pointer stays valid after later swaps because the root sink keeps
    // replaced outputs.
    s.buffer_handler.store(history, std::memory_order_release);
}

std::shared_ptr<spdlog::sinks::sink> make_target(const LogTarget& target, const Formatter& formatter)
{
    switch (target.kind) {
    case LogTarget::Kind::SYSLOG:
        return std::make_shared<SyslogSink>(target.host, target.port, target.facility, formatter.clone());
    case LogTarget::Kind::FILE:
        // With an empty clock, rotation goes by each record's own time.
        return std::make_shared<WeeklyFileSink>(target.file_name, formatter.clone(), WeeklyFileSink::Clock(),
                                                target.max_file_size);
    case LogTarget::Kind::WINDOWS_EVENT_LOG:
        return platform::make_event_log_sink(formatter.clone());
    case LogTarget::Kind::STANDARD_ERROR:
        break;
    }
    return std::make_shared<StderrSink>(formatter.clone());
}

} // namespace

namespace logging {

std::shared_ptr<spdlog::logger> get_logger(const std::string& name)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A new name inserts a null pointer, which the test below takes as first use.
    auto& logger = s.loggers[name];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name, s.root);
        logger->set_level(s.level);
    }
    return logger;
}

std::shared_ptr<spdlog::logger> get_child_output_logger()
{
    return get_logger(std::string(Formatter::CHILD_OUTPUT_LOGGER));
}

LoggerProxy* init(const std::optional<std::string>& log_target, std::optional<std::int64_t> max_buffer_lines,
                  bool debug)
{
    // What the platform layer notices on its own is a warning of its logger.
    platform::set_warning_sink([log = get_logger("platform")](const std::string& text) { log->warn("{}", text); });
    const auto level = debug ? spdlog::level::debug : spdlog::level::info;
    const LogTarget target = parse_log_target(log_target.value_or(std::string()));
    // Feed and history reuse this template, since the root sink formats a record once for all
    // outputs.
    const Formatter formatter(target.kind == LogTarget::Kind::SYSLOG ? Formatter::Template::SYSLOG
                                                                     : Formatter::Template::NORMAL);
    // An unusable target throws here, before `set_outputs`, so the previous outputs stay attached.
    auto target_output = make_target(target, formatter);
    target_output->set_level(level);

    auto feed = std::make_shared<QtStreamHandler>(std::make_unique<Formatter>(formatter.line_template()));
    feed->set_level(level);

    auto history = std::make_shared<BufferHandler>(max_buffer_lines, formatter.clone());
    history->set_level(level);

    // Both raw pointers are taken before the moves below empty `feed` and `history`.
    LoggerProxy* proxy = feed->proxy();
    BufferHandler* history_pointer = history.get();
    set_outputs(state(),
                {{"log target", std::move(target_output)},
                 {"window feed", std::move(feed)},
                 {"log history", std::move(history)}},
                level, history_pointer);
    return proxy;
}

BufferHandler* buffer_handler()
{
    return state().buffer_handler.load(std::memory_order_acquire);
}

void log_with_trace(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                    std::string_view trace)
{
    // Only one line feed goes: "a\nb\n" becomes "a\nb", and a lone "\n" leaves just the message.
    if (!trace.empty() && trace.back() == '\n')
        trace.remove_suffix(1);
    if (trace.empty()) {
        // Passed as a string view, not a format string, so braces in the message stay literal.
        logger.log(level, spdlog::string_view_t(message.data(), message.size()));
        return;
    }
    std::string text;
    text.reserve(message.size() + 1 + trace.size());
    text.append(message).append(1, '\n').append(trace);
    logger.log(level, spdlog::string_view_t(text.data(), text.size()));
}

void flush_outputs()
{
    state().root->flush();
}

void reset()
{
    set_outputs(state(), initial_outputs(), spdlog::level::warn, nullptr);
}

} // namespace logging
