#include "platform/standard_streams.h"

namespace platform {

void prepare_standard_streams() {}

} // namespace platform
