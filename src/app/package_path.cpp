/*
 * Chooses the data directory by looking at the disk: the installed place must hold a data
 * subdirectory, otherwise the source tree is returned unchecked.
 */
#include "app/package_path.h"

#include <system_error>

#include <QCoreApplication>

namespace {

bool holds_data(const std::filesystem::path& directory)
{
    // With an error code, a place that cannot be examined counts as absent.
    std::error_code ignored;
    return std::filesystem::is_directory(directory / "data", ignored);
}

} // namespace

std::filesystem::path get_package_path()
{
    const std::filesystem::path program_dir = QCoreApplication::applicationDirPath().toStdString();
    const auto installed = (program_dir / ".." / WD_DATA_INSTALL_DIR).lexically_normal();
    if (holds_data(installed))
        return installed;
    return std::filesystem::path(WD_SOURCE_DIR);
}
