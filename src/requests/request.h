#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <QString>

#include "models/enums.h"

// Every action a remote or the window may ask for. A new one is added here, carried out in the
// application's table and offered by each remote with one entry of its own.
enum class RequestKind { QUIT, REBOOT, POWER_OFF, SET_MODE, START, STOP, RESTART, START_ALL, STOP_ALL, RESTART_ALL };

template <>
struct EnumNames<RequestKind> {
    static constexpr std::array<std::string_view, 10> names{"QUIT",  "REBOOT",  "POWER_OFF", "SET_MODE",
                                                            "START", "STOP",    "RESTART",   "START_ALL",
                                                            "STOP_ALL", "RESTART_ALL"};
};

// One action asked for, as a value: it crosses threads by copy.
struct Request {
    Request(RequestKind kind_, QString process_ = {},
            WatchdogOperatingMode mode_ = WatchdogOperatingMode::NORMAL_OPERATION)
        : kind(kind_), process(std::move(process_)), mode(mode_)
    {
    }

    RequestKind kind;
    // START, STOP, RESTART: the process's name as the asker wrote it (the registry ignores case).
    QString process;
    // SET_MODE.
    WatchdogOperatingMode mode;

    bool operator==(const Request&) const = default;
};

// "<KIND>", then the process or the mode when the kind takes one: "STOP player".
std::string text_form(const Request& request);
