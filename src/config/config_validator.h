#pragma once

#include "config/config_records.h"
#include "config/yaml_node.h"

namespace config {

// Validates a composed document into the configuration records, collecting every fault of the
// document; throws ValidationError listing them, one line each with the path of the value.
WatchdogConfig validate_config(const YamlNode& document);

} // namespace config
