#pragma once

#include <string>
#include <vector>

namespace platform {

// The names this machine goes by, in lower case and without duplicates: the node name, its
// first label when it holds a domain, and the node name joined with the local domain when the
// system has one configured. Read from local settings only, never from the network.
std::vector<std::string> get_host_names();

} // namespace platform
