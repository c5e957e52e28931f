#pragma once

#include <string>
#include <vector>

class QProcess;

namespace platform {

// Asks a running child to end. POSIX systems send it SIGTERM (QProcess::terminate). Windows has
// no such request: the system tool taskkill ends the child's whole process tree by force, and
// its merged output comes back as lines (blank ones left out) for the caller to log.
std::vector<std::string> terminate_child(QProcess& child);

} // namespace platform
