#pragma once

#include <string>

#include "config/secret_masking.h"

// The configuration as the API shows it: the JSON form of WatchdogConfig with its secrets masked
// (mask_secrets), namely the HTTP password hash and token, and every `env` value of a process
// whose variable name is_secret_variable. Everything else stays byte for byte.
std::string mask_config_secrets(const WatchdogConfig& config);
