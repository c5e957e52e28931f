#pragma once

#include <filesystem>

// The directory that holds the data files (data/, the web UI): the installed share directory
// next to the program's prefix, or the top of the source tree for a program run from its build.
std::filesystem::path get_package_path();
