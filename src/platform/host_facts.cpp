// Host facts worked out the same way on every system, and the start-up summary.
#include "platform/platform.h"

#include <QString>
#include <QSysInfo>
#include <QtGlobal>

namespace platform {

std::string get_node_name()
{
    return QSysInfo::machineHostName().toStdString();
}

std::vector<std::string> get_summary()
{
    return {
        "Node  : " + get_node_name(),
        "OS    : " + get_os_version(),
        "CPU   : " + get_cpu(),
        "RAM   : " + get_ram_stats(),
        "FSpace: " + get_free_space(),
        std::string("Qt    : ") + qVersion(),
    };
}

} // namespace platform
