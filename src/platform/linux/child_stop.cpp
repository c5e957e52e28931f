/*
 * Asks the child to terminate and returns without waiting, with no lines to log.
 */
#include "platform/child_stop.h"

#include <QProcess>

namespace platform {

std::vector<std::string> terminate_child(QProcess& child)
{
    child.terminate();
    return {};
}

} // namespace platform
