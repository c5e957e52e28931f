/*
 * Redirects descriptor 2 itself, so stdio output and direct writes are both caught, then puts the
 * saved duplicate back and reads the file.
 */
#include "stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "temp_dir.h"

StderrCapture::StderrCapture()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "wdstderr-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    _file = pattern;
    // Text buffered earlier must still go to the old target.
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove(_file, ignored);
}

std::string StderrCapture::stop()
{
    if (_saved >= 0) {
        std::fflush(stderr);
        ::dup2(_saved, STDERR_FILENO);
        ::close(_saved);
        // -1 marks the capture as ended, so a repeated stop returns the stored text.
        _saved = -1;
        _text = read_file(_file);
    }
    return _text;
}
