#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/windows_text.h"

struct _PROCESS_INFORMATION;

// Thin Win32 wrappers of the Windows platform layer: no Qt, so that they are tested on their
// own under a Windows emulation; the Qt glue builds on them.

namespace platform::win32 {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);
// The text of a system error code, e.g. "Access is denied. (5)".
std::string error_text(unsigned long code);

// A named mutex; the system drops it once the last handle to it is closed.
class NamedMutex {
public:
    explicit NamedMutex(std::string name) : _name(std::move(name)) {}
    ~NamedMutex() { close(); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates or opens the mutex without owning it and keeps the handle; false when a mutex of
    // that name existed already (or none could be made).
    bool create();
    void close();
    // Whether a mutex of that name exists now (held open by some process).
    static bool exists(const std::string& name);

private:
    std::string _name;
    void* _handle = nullptr;
};

// Bytes free for the calling user on the drive SYSTEMDRIVE names; 0 when the query fails.
std::uint64_t system_drive_free_bytes();

struct MemoryFigures {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};
// Available and total physical memory; throws RuntimeError when the query fails.
MemoryFigures memory_figures();

struct VersionNumbers {
    unsigned major = 0, minor = 0, build = 0, service_pack = 0;
};
// The real version (RtlGetVersion: GetVersionEx reports what the manifest claims).
VersionNumbers os_version();

// Enables the shutdown privilege of the own process and starts a shutdown of the local machine
// after `timeout_s` seconds, applications closed by force. Throws RuntimeError when refused.
void start_system_shutdown(bool restart, std::string_view message, unsigned timeout_s);

// Shows or hides the taskbar window (class "Shell_traywnd") and, from version 6 on, the
// "Start" button; a window that is not there is passed over. Returns how many were found.
int show_taskbar(bool visible);

// The system folder (e.g. C:\Windows\system32), without a trailing separator.
std::string system_directory();

// The SystemTime texts of the events of the log `channel` that match `query`, oldest first.
// Throws RuntimeError when the log cannot be queried or an event cannot be read.
std::vector<std::string> event_times(std::string_view channel, std::string_view query);

// Opens the two files (emptied, or kept and written at their end when `append`) as the standard
// error and output of the process, after creating their folder (one level). Returns an error
// text, empty on success.
std::string redirect_standard_streams(const windows::StreamFiles& files, bool append = false);

// True when the process has a console (a console-subsystem build or one started from one).
bool has_console();

// Enters `source` under the event log `log` in the registry (administrators only); false when
// that is refused.
bool add_event_source_to_registry(std::string_view source, std::string_view log);

// An event source of the Application log.
class EventSource {
public:
    // Throws RuntimeError when the source cannot be registered.
    explicit EventSource(std::string_view name);
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // One event with `text` as its only string, category 0; false when it was refused.
    bool report(std::uint16_t type, std::uint32_t event_id, std::string_view text);

private:
    void* _handle = nullptr;
};

// Global hotkeys of the calling thread: WM_HOTKEY arrives in that thread's message queue with
// the id given here.
bool register_hotkey(int id, const windows::Hotkey& hotkey);
void unregister_hotkey(int id);
inline constexpr unsigned HOTKEY_MESSAGE = 0x0312; // WM_HOTKEY

// The creation flag that leaves a new process's main thread suspended (CREATE_SUSPENDED).
inline constexpr unsigned long CREATE_SUSPENDED_FLAG = 0x00000004;

// A job object for one process and everything it starts. No member can leave it: breaking away
// is not allowed, so a program that asks to is refused. Every member ends when the job is ended
// or when the last handle to it is closed, which the system does when its owner dies.
class Job {
public:
    // Throws RuntimeError when the system makes none.
    Job();
    // Closes the handle: the members end unless another handle holds the job.
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Puts a process that was created suspended into the job, then lets its main thread run.
    // Returns an error text, empty on success; when only the job refused it, the process runs
    // outside the job.
    std::string take(const _PROCESS_INFORMATION& created);
    // Ends every member with `exit_code`; false when the system refused.
    bool terminate(unsigned exit_code);
    // The process ids of the members that have not ended yet.
    std::vector<std::uint32_t> process_ids() const;

private:
    friend std::string job_refusal();
    void* _handle = nullptr;
};

// Why a job object cannot hold a process this process starts (e.g. a job it is in itself forbids
// another one), empty when one can: tried with a copy of the own program that is ended before it
// runs.
std::string job_refusal();

} // namespace platform::win32
