/*
 * Turns the entries of the logging history into short "LEVL text" lines for comparison. Logging is
 * global state, so only one capture may live at a time.
 */
#include "log_capture.h"

#include "log/buffer_handler.h"
#include "log/logging.h"

LogCapture::LogCapture()
{
    logging::init("file://" + (_dir.path() / "wd.log").string(), 1000, false);
}

LogCapture::~LogCapture()
{
    logging::reset();
}

std::vector<std::string> LogCapture::messages() const
{
    // "[2024-05-06 13:45:12,345] WARN [OWD] text" -> "WARN text"
    std::vector<std::string> out;
    for (const std::string& line : logging::buffer_handler()->entries()) {
        // The first "] " closes the time stamp, the second the bracketed tag; the level takes four
        // characters.
        const auto level = line.find("] ") + 2;
        const auto text = line.find("] ", level) + 2;
        out.push_back(line.substr(level, 4) + " " + line.substr(text));
    }
    return out;
}
