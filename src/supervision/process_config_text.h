#pragma once

#include <string>

#include "config/config_records.h"

// The entry's text form for "Process <name> set up with config: <entry>": its fields in
// declaration order as name=value, separated by single blanks, its secrets masked as the API
// masks them (mask_secrets).
std::string process_config_text(const ProcessConfig& config);
