#include "config/config_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/config_validator.h"
#include "config/yaml_reader.h"
#include "log/logging.h"
#include "platform/user_directories.h"

namespace fs = std::filesystem;

namespace config {
namespace {

fs::path working_directory()
{
    // A working directory that cannot be determined becomes ".", so the search list can still be
    // built.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

fs::path home_directory()
{
    return platform::home_directory(working_directory());
}

std::vector<fs::path> system_directories()
{
    return platform::system_config_directories(working_directory());
}

// The lock guards the other fields; set does not take it, so callers must hold it already.
struct SearchPlaces {
    std::mutex lock;
    bool fixed = false;
    std::vector<fs::path> paths;
    std::vector<fs::path> files;

    void set(std::vector<fs::path> directories)
    {
        paths = std::move(directories);
        files.clear();
        // Directory order outranks name order: for /a and /b, both names in /a are tried before
        // the first name in /b.
        for (const auto& dir : paths)
            for (const auto& name : DEFAULT_FILES())
                files.push_back(dir / name);
        fixed = true;
    }
};

SearchPlaces& places()
{
    static SearchPlaces instance;
    return instance;
}

SearchPlaces& fixed_places()
{
    // The lock is released on return, so references handed out refer to the live vectors, which a
    // later set_search_paths changes.
    auto& p = places();
    std::lock_guard guard(p.lock);
    if (!p.fixed)
        p.set(make_search_paths({}));
    return p;
}

// A regular file, or a link to one. Nothing there, a broken or looping link, or another kind of
// file does not count; a place that cannot be examined (no permission) is an error.
bool is_config_candidate(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
        return false;
    if (ec) {
        // These errors mean there is no usable file here, so the search moves on. Others throw, so
        // that an unreadable place is not silently passed over for a later one.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long)
            return false;
        throw RuntimeError("Cannot examine configuration file (" + path.string() + "): " + ec.message());
    }
    return status.type() == fs::file_type::regular;
}

std::string read_text(const fs::path& path)
{
    // Cleared so that a failure message cannot report a stale error number.
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
    if (!file)
        throw RuntimeError("Cannot open configuration file (" + path.string() +
                           "): " + std::error_code(errno, std::generic_category()).message());
    std::string text;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        text.append(buffer, n);
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 65536 bytes takes a second read, which returns 0.
        if (n < sizeof buffer) {
            if (std::ferror(file.get()))
                throw RuntimeError("Cannot read configuration file (" + path.string() +
                                   "): " + std::error_code(errno, std::generic_category()).message());
            break;
        }
    }
    return text;
}

} // namespace

const std::vector<std::string>& DEFAULT_FILES()
{
    static const std::vector<std::string> names{"wdconf.yaml", "vudevuzerizo.yaml"};
    return names;
}

const std::vector<fs::path>& SEARCH_PATHS()
{
    return fixed_places().paths;
}

const std::vector<fs::path>& SEARCH_FILES()
{
    return fixed_places().files;
}

void init_search_paths(std::string_view argv0)
{
    auto& p = places();
    std::lock_guard guard(p.lock);
    // Does nothing once the places are fixed. make_search_paths runs under the lock, so it must
    // not call back into SEARCH_PATHS or SEARCH_FILES.
    if (!p.fixed)
        p.set(make_search_paths(argv0));
}

std::vector<fs::path> make_search_paths(std::string_view argv0)
{
    return make_search_paths(argv0, system_directories());
}

std::vector<fs::path> make_search_paths(std::string_view argv0, const std::vector<fs::path>& system_dirs)
{
    const fs::path cwd = working_directory();
    const fs::path home = home_directory();
    // "/opt/wd/bin/prog" gives /opt/wd/bin; a bare "prog" has no parent and falls back to the
    // working directory.
    fs::path program_dir = fs::path(argv0).parent_path();
    if (program_dir.empty())
        program_dir = cwd;
    std::vector<fs::path> paths{cwd, home, home / "deploy", program_dir};
    paths.insert(paths.end(), system_dirs.begin(), system_dirs.end());
    return paths;
}

void set_search_paths(std::vector<fs::path> paths)
{
    auto& p = places();
    std::lock_guard guard(p.lock);
    p.set(std::move(paths));
}

fs::path normalised_path(const fs::path& path)
{
    // Purely textual: "./a//b/" becomes "a/b". A ".." is kept, since folding it could change the
    // target when links are involved.
    fs::path out;
    for (const auto& part : path) {
        // Iteration already folds repeated separators; a trailing one shows as an empty part.
        if (part.empty() || part == ".")
            continue;
        out /= part;
    }
    return out.empty() ? fs::path(".") : out;
}

WatchdogConfig load(std::string_view yaml_text)
{
    // Stored files may rely on the later value winning, so a repetition is no error; it is told,
    // as it silently drops what the earlier one held (a whole list of programs, say).
    const auto log = logging::get_logger("config");
    const YamlNodePtr document = read_yaml(yaml_text, [&log](const YamlNode& earlier, const YamlNode& later) {
        log->warn("Configuration key {} repeated at lines {} and {}: the later one is used", later.text,
                  earlier.mark.line, later.mark.line);
    });
    return validate_config(*document);
}

WatchdogConfig load(std::istream& stream)
{
    std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad())
        throw RuntimeError("Cannot read the configuration text from its stream");
    return load(std::string_view(text));
}

std::pair<WatchdogConfig, fs::path> load_from_file(const std::optional<std::string>& config_file)
{
    fs::path path;
    if (config_file) {
        // An explicit path is taken as it is: never completed with a file name, never searched for.
        if (!is_config_candidate(fs::path(*config_file)))
            throw ConfigError("Configuration file not found (" + normalised_path(*config_file).string() + ")");
        path = normalised_path(*config_file);
    } else {
        bool found = false;
        // The first regular file wins; if it then fails to parse or validate, no later candidate
        // is tried.
        for (const auto& candidate : SEARCH_FILES()) {
            if (is_config_candidate(candidate)) {
                path = candidate;
                found = true;
                break;
            }
        }
        if (!found) {
            std::string message = "Default configuration file not found. Search paths:";
            for (const auto& dir : SEARCH_PATHS())
                message += "\n- " + dir.string();
            throw ConfigError(message);
        }
    }
    // The temporary text lives until load returns, which keeps the view valid throughout.
    WatchdogConfig config = load(std::string_view(read_text(path)));
    return {std::move(config), path};
}

} // namespace config
