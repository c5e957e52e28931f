/*
 * Writes two shell scripts into a temporary directory and steers them through files beside them.
 * The setters write those files and the scripts look for them at each call, so behaviour can
 * change between calls without new scripts. What the scripts append, the call list and the process
 * ids of hung children, is read back by calls, hung_calls and hung_pid.
 */
#include "fake_tools.h"

#include <filesystem>
#include <fstream>

#include <signal.h>

namespace {

std::string script(const std::filesystem::path& dir, const std::string& name, const std::string& body)
{
    // The call is recorded before the hang check and the body, so hung and failing calls are
    // listed too. The directory stands in single quotes and must not contain one.
    return "#!/bin/sh\n"
           "dir='" + dir.string() + "'\n"
           "{ printf '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$dir/calls\"\n"
           // A hung tool: a grandchild that outlives a kill of the script alone.
           "if [ -f \"$dir/" + name + ".hang\" ]; then sleep 600 & echo $! >> \"$dir/hung.pid\"; wait; fi\n" +
           body;
}

} // namespace

FakeTools::FakeTools()
{
    namespace fs = std::filesystem;
    // For "--output DP-1 --rotate left" the second argument is DP-1, so the script fails if
    // rotate.DP-1.err exists; fail_rotation writes a file of that name.
    const auto xrandr = _dir.write("bin/xrandr", script(_dir.path(), "xrandr", R"sh(if [ "$1" = --query ]; then
  cat "$dir/query.out"
  [ -f "$dir/query.err" ] && cat "$dir/query.err" >&2
  exit "$(cat "$dir/query.status")"
fi
if [ -f "$dir/rotate.$2.err" ]; then cat "$dir/rotate.$2.err" >&2; exit 1; fi
exit 0
)sh"));
    const auto xinput = _dir.write("bin/xinput", script(_dir.path(), "xinput", R"sh(if [ -f "$dir/map.err" ]; then cat "$dir/map.err" >&2; exit 1; fi
exit 0
)sh"));
    for (const fs::path& tool : {xrandr, xinput})
        fs::permissions(tool, fs::perms::owner_all);
    // The script reads its answer and exit status from files, so they must exist before the first
    // query.
    set_query("");
}

void FakeTools::set_query(std::string_view output, int exit_status, std::string_view std_err) const
{
    _dir.write("query.out", output);
    _dir.write("query.status", std::to_string(exit_status));
    if (!std_err.empty())
        _dir.write("query.err", std_err);
}

void FakeTools::set_query_file(const std::string& fixture_path) const
{
    set_query(read_file(fixture_path));
}

void FakeTools::fail_rotation(const std::string& output, std::string_view std_err) const
{
    _dir.write("rotate." + output + ".err", std_err);
}

void FakeTools::fail_mapping(std::string_view std_err) const
{
    _dir.write("map.err", std_err);
}

std::string FakeTools::xrandr() const
{
    return (_dir.path() / "bin/xrandr").string();
}

std::string FakeTools::xinput() const
{
    return (_dir.path() / "bin/xinput").string();
}

std::vector<std::string> FakeTools::calls() const
{
    std::vector<std::string> lines;
    std::ifstream in(_dir.path() / "calls");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FakeTools::calls_after_query() const
{
    auto lines = calls();
    // Only a leading query is dropped; a second one later would stay in the list and show up in a
    // test.
    if (!lines.empty() && lines.front() == "xrandr [--query] [--verbose]")
        lines.erase(lines.begin());
    return lines;
}

void FakeTools::hang(const std::string& tool) const
{
    _dir.write(tool + ".hang", "");
}

void FakeTools::stop_hanging() const
{
    // The flags go first, so that a call starting now does not hang after the process ids have
    // been read.
    std::filesystem::remove(_dir.path() / "xrandr.hang");
    std::filesystem::remove(_dir.path() / "xinput.hang");
    std::ifstream in(_dir.path() / "hung.pid");
    for (long pid = 0; in >> pid;)
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::size_t FakeTools::hung_calls() const
{
    std::ifstream in(_dir.path() / "hung.pid");
    std::size_t count = 0;
    for (long pid = 0; in >> pid;)
        ++count;
    return count;
}

std::optional<long> FakeTools::hung_pid() const
{
    const auto path = _dir.path() / "hung.pid";
    if (!std::filesystem::exists(path))
        return std::nullopt;
    // The file has one id per line; stol stops at the first line feed and so gives the first.
    return std::stol(read_file(path));
}
