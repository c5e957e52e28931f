#pragma once

#include <functional>
#include <string>

// What the platform layer notices on its own and nobody asked for (a hotkey another program
// holds, a boot history that cannot be read) goes to the sink that the logging set-up hands in,
// which writes it as a warning of the "platform" logger. Until then, and after a reset, it is
// dropped.

namespace platform {

using WarningSink = std::function<void(const std::string& text)>;

// Any thread may warn. The sink is called under a lock: it must not warn in turn.
void set_warning_sink(WarningSink sink);
void warn(const std::string& text);

} // namespace platform
