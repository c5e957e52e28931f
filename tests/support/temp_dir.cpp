/*
 * Creates a uniquely named directory on construction and deletes the tree on destruction; files
 * are written and read back as raw bytes, without newline translation.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "wdtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    _path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error code overload reports file system errors without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(_path, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view content) const
{
    const auto full = _path / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + full.string());
    return full;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
