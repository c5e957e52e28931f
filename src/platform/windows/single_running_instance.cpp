// The single-instance lock of Windows: the named mutex "vudevuzerizo". The system drops it when
// the last handle closes, a crash included.
#include "platform/single_running_instance.h"

#include <stdexcept>
#include <string>

#include "platform/windows/win32.h"

struct SingleRunningInstance::State {
    explicit State(std::string name) : mutex(std::move(name)) {}
    platform::win32::NamedMutex mutex;
};

// The mutex takes the lock name without the leading zero byte of the abstract socket name.
SingleRunningInstance::SingleRunningInstance() : SingleRunningInstance(SOCKET_PATH) {}

SingleRunningInstance::SingleRunningInstance(std::string_view name)
{
    if (!name.empty() && name.front() == '\0')
        name.remove_prefix(1);
    // A backslash would name a namespace ("Global\"), not a mutex.
    if (name.empty() || name.size() > 260 || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        throw std::invalid_argument("The lock name must hold 1 to 260 characters and no backslash");
    _state = std::make_unique<State>(std::string(name));
}

SingleRunningInstance::~SingleRunningInstance() = default;

bool SingleRunningInstance::lock()
{
    return _state->mutex.create();
}

void SingleRunningInstance::unlock()
{
    _state->mutex.close();
}
