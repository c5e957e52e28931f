#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

// Stand-ins for the query/rotation tool and the XInput tool: shell scripts that append each
// call, every argument in brackets, to one call list and answer from files set up here.
class FakeTools {
public:
    FakeTools();

    // What the query answers: standard output, exit status and standard error.
    void set_query(std::string_view output, int exit_status = 0, std::string_view std_err = {}) const;
    void set_query_file(const std::string& fixture_path) const;
    // Rotating `output` fails with exit status 1 and this standard error.
    void fail_rotation(const std::string& output, std::string_view std_err) const;
    // Every mapping fails with exit status 1 and this standard error.
    void fail_mapping(std::string_view std_err) const;

    // Every later call of "xrandr" or "xinput" hangs (in a child of the script) until killed.
    void hang(const std::string& tool) const;
    // Later calls answer again, and every call that hangs now ends.
    void stop_hanging() const;
    // How many calls hang now or did.
    std::size_t hung_calls() const;
    // The process id of the first hanging child, once a call has hung.
    std::optional<long> hung_pid() const;

    std::string xrandr() const;
    std::string xinput() const;
    // "xrandr [--output] [HDMI-1] [--rotate] [left]", in call order.
    std::vector<std::string> calls() const;
    // The calls after the query.
    std::vector<std::string> calls_after_query() const;

private:
    TempDir _dir;
};
