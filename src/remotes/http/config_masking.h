#pragma once

#include <string>
#include <string_view>

// The configuration as the API shows it: the JSON form of WatchdogConfig with the values its
// field lists mark as secret replaced by SECRET_MASK (see Secrecy), namely the HTTP password hash
// and token, and every `env` value of a process whose variable name is_secret_variable.
// Everything else stays byte for byte.
inline constexpr const char* SECRET_MASK = "********";

std::string mask_config_secrets(std::string_view config_json);
