#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Kept apart from the display records: the X headers declare a type of their own named Display.

// The id of the first XInput device of the default X display whose "Device Node" property
// equals `device_node`; none when no device has it. Throws RuntimeError when the display cannot
// be opened.
std::optional<std::int64_t> find_xinput_device_by_node(const std::string& device_node);
