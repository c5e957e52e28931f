#pragma once

// When the environment names no session bus, the first use of D-Bus (the tray, the platform
// theme) has one started by autolaunch, and that bus daemon stays after the watchdog has ended.
// Turn autolaunch off for the watchdog alone; the children still get the environment as it was.
namespace session_bus {

// Call first in main, before the application object exists.
void disable_autolaunch();
// True when `disable_autolaunch` set the address: the children do not inherit it.
bool autolaunch_disabled();

constexpr const char* ADDRESS_VARIABLE = "DBUS_SESSION_BUS_ADDRESS";

} // namespace session_bus
