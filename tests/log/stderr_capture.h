#pragma once

#include <filesystem>
#include <string>

// Sends file descriptor 2 to a temporary file until `stop` (or the end of the object).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores standard error and returns what was written meanwhile.
    std::string stop();

private:
    std::filesystem::path _file;
    int _saved = -1;
    std::string _text;
};
