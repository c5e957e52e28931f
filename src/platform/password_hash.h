#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether `password_matches` can check crypt(3) hashes on this system.
bool password_hashes_supported();

// Whether the password hashes to `hash` (a crypt(3) hash such as "$y$..." or "$6$..."), compared
// in constant time. Slow by design of the hash: tens of milliseconds.
bool password_matches(std::string_view password, const std::string& hash);

} // namespace platform
