#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_records.h"
#include "models/errors.h"

// The configuration file cannot be found.
WD_DECLARE_ERROR_KIND(ConfigError);
// The text is not well-formed YAML, holds a second document or an application tag; the message
// names the line and column.
WD_DECLARE_ERROR_KIND(YAMLError);
// The document does not validate; the message lists every offending value with its path.
WD_DECLARE_ERROR_KIND(ValidationError);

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

WatchdogConfig load(std::string_view yaml_text);
WatchdogConfig load(std::istream& stream);

// Finds (unless `config_file` names it), reads and validates the file; returns the record
// and the path actually read.
std::pair<WatchdogConfig, std::filesystem::path> load_from_file(const std::optional<std::string>& config_file);

} // namespace config
