#pragma once

#include <array>
#include <optional>
#include <string_view>

// Every member's string value is its name; the order of the names is the order of the members,
// which is also the order of the states in the metric families built from them.

enum class SystemState { INIT, RUNNING, MAINTENANCE, SHUTTING_DOWN };
enum class WatchdogOperatingMode { NORMAL_OPERATION, MAINTENANCE_MODE };
enum class ProcessState { INIT, STARTING, RUNNING, STOPPED, STOPPING, FAILED, EXITED, MAINTENANCE };
enum class ProcessWishedState { RUNNING, STOPPED };
enum class ProcessPendingCommand { NONE, START, STOP, PAUSE, RESUME };
enum class ShutdownReason { UNKNOWN, POWER_FAILURE, PROPER_SHUTDOWN };

template <class E>
struct EnumNames;

template <>
struct EnumNames<SystemState> {
    static constexpr std::array<std::string_view, 4> names{"INIT", "RUNNING", "MAINTENANCE", "SHUTTING_DOWN"};
};
template <>
struct EnumNames<WatchdogOperatingMode> {
    static constexpr std::array<std::string_view, 2> names{"NORMAL_OPERATION", "MAINTENANCE_MODE"};
};
template <>
struct EnumNames<ProcessState> {
    static constexpr std::array<std::string_view, 8> names{"INIT",     "STARTING", "RUNNING", "STOPPED",
                                                           "STOPPING", "FAILED",   "EXITED",  "MAINTENANCE"};
};
template <>
struct EnumNames<ProcessWishedState> {
    static constexpr std::array<std::string_view, 2> names{"RUNNING", "STOPPED"};
};
template <>
struct EnumNames<ProcessPendingCommand> {
    static constexpr std::array<std::string_view, 5> names{"NONE", "START", "STOP", "PAUSE", "RESUME"};
};
template <>
struct EnumNames<ShutdownReason> {
    static constexpr std::array<std::string_view, 3> names{"UNKNOWN", "POWER_FAILURE", "PROPER_SHUTDOWN"};
};

template <class E>
concept NamedEnum = requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E value)
{
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The members in declaration order.
template <NamedEnum E>
constexpr auto enum_members()
{
    std::array<E, EnumNames<E>::names.size()> members{};
    for (std::size_t i = 0; i < members.size(); ++i)
        members[i] = static_cast<E>(i);
    return members;
}

// Exact, case-sensitive lookup of a member by its name.
template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i)
        if (EnumNames<E>::names[i] == name)
            return static_cast<E>(i);
    return std::nullopt;
}
