#pragma once

#include <QString>

// Compiled into each test executable by its build set-up.

// The top source directory.
inline QString source_dir()
{
    return QStringLiteral(WD_SOURCE_DIR);
}

#ifdef WD_BINARY
// The built watchdog binary.
inline QString watchdog_binary()
{
    return QStringLiteral(WD_BINARY);
}
#endif
