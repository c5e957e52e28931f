/*
 * Sets the bus address to `disabled:` only when the environment has none, and remembers that it
 * did so.
 */
#include "supervision/session_bus.h"

#include <QByteArray>
#include <QtGlobal>

namespace session_bus {

namespace {
bool disabled_here = false;
}

void disable_autolaunch()
{
    if (qEnvironmentVariableIsSet(ADDRESS_VARIABLE))
        return;
    qputenv(ADDRESS_VARIABLE, QByteArrayLiteral("disabled:"));
    disabled_here = true;
}

bool autolaunch_disabled()
{
    return disabled_here;
}

} // namespace session_bus
