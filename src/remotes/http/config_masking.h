#pragma once

#include <string>
#include <string_view>

// The configuration as the API shows it: the JSON form of WatchdogConfig with the secrets
// replaced by SECRET_MASK, namely the HTTP password hash and token, and every `env` value of a
// process whose variable name contains PASSWORD, TOKEN, SECRET or KEY in any letter case.
// Everything else stays byte for byte.
inline constexpr const char* SECRET_MASK = "********";

std::string mask_config_secrets(std::string_view config_json);

// Whether an environment variable of that name holds a secret by its name.
bool is_secret_variable(std::string_view name);
