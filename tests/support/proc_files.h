#pragma once

#include <filesystem>
#include <string>

// The whole of a file under /proc, or empty when it cannot be read. A process may end while it
// is read, and the C++ streams throw then ("No such process") instead of ending the text.
std::string read_proc_file(const std::filesystem::path& path);
