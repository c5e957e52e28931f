#pragma once

#include <string>
#include <vector>

class QProcess;

namespace platform {

// Windows has no termination request: the system tool taskkill, run by its full path from the
// system folder (a bare name would be searched in the program's own folder first), ends the
// child's whole process tree by force. Its merged output comes back as lines (blank ones left
// out) for the caller to log. POSIX systems signal the child's process group instead.
std::vector<std::string> terminate_child(QProcess& child);

} // namespace platform
