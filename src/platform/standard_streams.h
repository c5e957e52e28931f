#pragma once

// Called first thing in main, before the application object exists. A windowed Windows build
// has no console: its standard error and output go to "error.log" and "output.log" in
// %APPDATA%\VUDEVuzerizo (emptied at start); when that cannot be done the program ends at once.
// Everywhere else, and for a program started with a console, the streams stay as they are.

namespace platform {

void prepare_standard_streams();

} // namespace platform
