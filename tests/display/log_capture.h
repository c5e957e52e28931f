#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

// Sets logging up with a file target and a history for the life of the object; the history's
// lines come back as "<LEVL> <message>".
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::string> messages() const;

private:
    TempDir _dir;
};
