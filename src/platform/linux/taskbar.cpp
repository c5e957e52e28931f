#include "platform/platform.h"

namespace platform {

// A Linux desktop's panel is not ours to hide.
void set_taskbar_visible(bool /*visible*/) {}

} // namespace platform
