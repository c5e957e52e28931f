#pragma once

#include <filesystem>

// Where the served files are: the web UI and the API documentation assets (Swagger UI, ReDoc).
struct WebDirectories {
    std::filesystem::path ui;
    std::filesystem::path docs;
};

// The directories below the package path: `ui` and `api-docs` in an installed build; in a run
// from the source tree `src/remotes/http/ui` and the assets the build copied into its tree.
WebDirectories web_directories(const std::filesystem::path& package_path);

// The documentation assets of this build tree.
std::filesystem::path built_docs_directory();
