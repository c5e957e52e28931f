/*
 * Chooses the UI and documentation directories independently, so one may be installed while the
 * other falls back; the fallbacks are returned unchecked.
 */
#include "remotes/http/web_directories.h"

#include <system_error>

WebDirectories web_directories(const std::filesystem::path& package_path)
{
    std::error_code ignored;
    WebDirectories directories;
    directories.ui = package_path / "ui";
    // A lookup that fails counts as absent and does not throw.
    if (!std::filesystem::is_directory(directories.ui, ignored))
        directories.ui = package_path / "src" / "remotes" / "http" / "ui";
    directories.docs = package_path / "api-docs";
    if (!std::filesystem::is_directory(directories.docs, ignored))
        directories.docs = built_docs_directory();
    return directories;
}

std::filesystem::path built_docs_directory()
{
    return WD_HTTP_DOCS_BUILD_DIR;
}
