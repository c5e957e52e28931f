#pragma once

#include <memory>
#include <string_view>

#include <spdlog/formatter.h>

// The one line format of all outputs. The component tag of a record comes from its logger: the
// child-output logger's records carry CHILD_OUTPUT_COMPONENT, all others DEFAULT_COMPONENT.
class Formatter final : public spdlog::formatter {
public:
    static constexpr std::string_view DEFAULT_COMPONENT = "OWD";
    static constexpr std::string_view CHILD_OUTPUT_COMPONENT = "APP";
    static constexpr std::string_view CHILD_OUTPUT_LOGGER = "child_output";

    enum class Template {
        NORMAL, // "[<time>] <LEVL> [<component>] <message>"
        SYSLOG, // "<LEVL> [<component>] <message>" (the syslog server stamps its own time)
    };

    explicit Formatter(Template line_template = Template::NORMAL);

    // Appends the record's text (without line end) to `dest`.
    void format(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

    Template line_template() const { return _template; }

    // While one exists on a thread, the record it names is formatted once: every Formatter of
    // the same template on this thread copies the text the first one made. The record object
    // must outlive the scope; a nested scope (an output that logs) makes the outer record's
    // later outputs format it anew.
    class DispatchScope {
    public:
        explicit DispatchScope(const spdlog::details::log_msg& record);
        ~DispatchScope();
        DispatchScope(const DispatchScope&) = delete;
        DispatchScope& operator=(const DispatchScope&) = delete;

    private:
        const void* _outer;
    };

    // The record's text (without line end) as `formatter` makes it. Inside a DispatchScope for
    // the record, a Formatter's text is made once and shared, and the view is of that text;
    // otherwise the text is made in `scratch`. The view lasts until this thread formats another
    // record or `scratch` changes.
    static std::string_view text_of(spdlog::formatter& formatter, const spdlog::details::log_msg& record,
                                    spdlog::memory_buf_t& scratch);

    // The four-letter form of a level ("DEBU", "INFO", "WARN", "ERRO", "CRIT").
    static std::string_view level_name(spdlog::level::level_enum level);
    static std::string_view component_of(const spdlog::details::log_msg& record);

private:
    void _write(const spdlog::details::log_msg& record, spdlog::memory_buf_t& dest) const;
    std::string_view _shared_text(const spdlog::details::log_msg& record) const;

    Template _template;
};
