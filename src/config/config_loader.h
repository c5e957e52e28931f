#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_errors.h"
#include "config/config_records.h"

namespace config {

// "wdconf.yaml", "vudevuzerizo.yaml"
const std::vector<std::string>& DEFAULT_FILES();
// The directories searched, in order; fixed by `init_search_paths` at program start.
const std::vector<std::filesystem::path>& SEARCH_PATHS();
// Every directory joined with every default file name, directory by directory.
const std::vector<std::filesystem::path>& SEARCH_FILES();

// Fixes the search places once, before the command line is parsed: `argv0` is the first word
// of the command line. Later calls change nothing.
void init_search_paths(std::string_view argv0);

// The search directories for `argv0`: working directory, home, home/deploy, the program's
// directory, then the system directories (on POSIX /etc/ravere and /etc/vudevuzerizo).
std::vector<std::filesystem::path> make_search_paths(std::string_view argv0);
// The same with other system directories in place of the fixed ones.
std::vector<std::filesystem::path> make_search_paths(std::string_view argv0,
                                                     const std::vector<std::filesystem::path>& system_dirs);
// Replaces the search directories (and so the candidate files), whatever was set before; for tests.
void set_search_paths(std::vector<std::filesystem::path> paths);

// `path` with repeated separators and "." segments dropped; ".." is kept as written.
std::filesystem::path normalised_path(const std::filesystem::path& path);

WatchdogConfig load(std::string_view yaml_text);
WatchdogConfig load(std::istream& stream);

// Finds (unless `config_file` names it), reads and validates the file; returns the record
// and the path actually read.
std::pair<WatchdogConfig, std::filesystem::path> load_from_file(const std::optional<std::string>& config_file);

} // namespace config
