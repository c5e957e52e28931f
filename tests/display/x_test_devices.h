#pragma once

#include <cstdint>
#include <string>

// Gives the XInput device `device_name` of the X server `display` the "Device Node" property
// that an input driver sets, so that a faked touch screen has an X device; returns its id.
// Throws std::runtime_error when the server or the device cannot be found.
std::int64_t set_device_node(const std::string& display, const std::string& device_name,
                             const std::string& device_node);
