#include "platform/windows/win32.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <windows.h>
#include <winevt.h>

#include <fcntl.h>
#include <io.h>

#include "models/errors.h"

namespace platform::win32 {

static_assert(windows::MOD_ALT_FLAG == MOD_ALT && windows::MOD_CONTROL_FLAG == MOD_CONTROL &&
              windows::MOD_SHIFT_FLAG == MOD_SHIFT && windows::MOD_WIN_FLAG == MOD_WIN &&
              windows::MOD_NOREPEAT_FLAG == MOD_NOREPEAT);
static_assert(windows::EVENT_TYPE_ERROR == EVENTLOG_ERROR_TYPE &&
              windows::EVENT_TYPE_WARNING == EVENTLOG_WARNING_TYPE &&
              windows::EVENT_TYPE_INFORMATION == EVENTLOG_INFORMATION_TYPE);
static_assert(HOTKEY_MESSAGE == WM_HOTKEY);
static_assert(CREATE_SUSPENDED_FLAG == CREATE_SUSPENDED);

// Calls the converter twice, first without a buffer to learn the length, then to fill a string of
// that size. The byte count is passed explicitly, so the view needs no terminating null.
std::wstring to_wide(std::string_view utf8)
{
    // The converter treats a length of zero as an error, so empty text is answered before the
    // call.
    if (utf8.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(std::size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), size);
    return wide;
}

std::string to_utf8(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(std::size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::string error_text(unsigned long code)
{
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buffer. That is why a pointer to the pointer is cast, and why the memory has to go back
    // through LocalFree.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? to_utf8(std::wstring_view(buffer, length)) : std::string();
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return (text.empty() ? std::string("system error") : text) + " (" + std::to_string(code) + ")";
}

bool NamedMutex::create()
{
    // Releasing an earlier handle first keeps a second call from leaking it, and from finding this
    // object's own mutex and reporting it as already there.
    close();
    _handle = ::CreateMutexW(nullptr, FALSE, to_wide(_name).c_str());
    // For an existing mutex CreateMutexW still returns a valid handle, and only the last error
    // tells the difference, so it is read before any other system call.
    const DWORD error = ::GetLastError();
    return _handle && error != ERROR_ALREADY_EXISTS;
}

bool NamedMutex::exists(const std::string& name)
{
    const HANDLE handle = ::OpenMutexW(SYNCHRONIZE, FALSE, to_wide(name).c_str());
    // Closed again at once: a handle kept here would itself hold the mutex alive and make later
    // checks succeed.
    if (handle)
        ::CloseHandle(handle);
    return handle != nullptr;
}

void NamedMutex::close()
{
    if (_handle)
        ::CloseHandle(_handle);
    _handle = nullptr;
}

std::uint64_t system_drive_free_bytes()
{
    const char* drive = std::getenv("SYSTEMDRIVE");
    std::wstring root = to_wide(drive ? drive : "C:");
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    ULARGE_INTEGER free_to_caller{};
    if (!::GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, nullptr, nullptr))
        return 0;
    return free_to_caller.QuadPart;
}

MemoryFigures memory_figures()
{
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the structure states its own size beforehand.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        throw RuntimeError("Cannot read the memory figures: " + error_text(::GetLastError()));
    return {status.ullAvailPhys, status.ullTotalPhys};
}

VersionNumbers os_version()
{
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        const auto get = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (get && get(&info) == 0)
            return {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.wServicePackMajor};
    }
    // All zeros stand for an unknown version; show_taskbar then sees a major number below 6 and
    // does not look for the Start button.
    return {};
}

void start_system_shutdown(bool restart, std::string_view message, unsigned timeout_s)
{
    // The privilege steps are not checked one by one: the shutdown call reports a missing right.
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) {
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid))
            ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        ::CloseHandle(token);
    }
    std::wstring text = to_wide(message);
    if (!::InitiateSystemShutdownExW(nullptr, text.data(), timeout_s, TRUE, restart ? TRUE : FALSE,
                                     SHTDN_REASON_MAJOR_OTHER | SHTDN_REASON_FLAG_PLANNED))
        throw RuntimeError("The system refused to shut down: " + error_text(::GetLastError()));
}

int show_taskbar(bool visible)
{
    std::vector<HWND> windows;
    if (const HWND tray = ::FindWindowW(L"Shell_traywnd", nullptr))
        windows.push_back(tray);
    if (os_version().major >= 6)
        if (const HWND start = ::FindWindowW(L"Button", L"Start"))
            windows.push_back(start);
    for (const HWND window : windows)
        ::ShowWindow(window, visible ? SW_SHOW : SW_HIDE);
    return int(windows.size());
}

std::string system_directory()
{
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // A result above MAX_PATH is the size the buffer would have needed, not the length of a path,
    // so the buffer must not be used then.
    if (length == 0 || length > MAX_PATH)
        throw RuntimeError("Cannot find the system folder: " + error_text(::GetLastError()));
    std::string dir = to_utf8(std::wstring_view(buffer, length));
    while (!dir.empty() && dir.back() == '\\')
        dir.pop_back();
    return dir;
}

namespace {

// Lets unique_ptr own query results and events, so that they are closed on every way out,
// including a thrown error.
struct EventHandleCloser {
    void operator()(void* handle) const
    {
        if (handle)
            ::EvtClose(static_cast<EVT_HANDLE>(handle));
    }
};
using EventHandle = std::unique_ptr<void, EventHandleCloser>;

std::string rendered_xml(EVT_HANDLE event)
{
    DWORD used = 0, properties = 0;
    std::vector<wchar_t> buffer(2048);
    if (!::EvtRender(nullptr, event, EvtRenderEventXml, DWORD(buffer.size() * sizeof(wchar_t)), buffer.data(),
                     &used, &properties)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            throw RuntimeError("Cannot read an event: " + error_text(::GetLastError()));
        // After a too small buffer, used holds the needed size in bytes, not characters: 6000
        // gives 6000 / 2 + 1 = 3001 characters for the second try.
        buffer.resize(used / sizeof(wchar_t) + 1);
        if (!::EvtRender(nullptr, event, EvtRenderEventXml, DWORD(buffer.size() * sizeof(wchar_t)),
                         buffer.data(), &used, &properties))
            throw RuntimeError("Cannot read an event: " + error_text(::GetLastError()));
    }
    return to_utf8(std::wstring_view(buffer.data(), used / sizeof(wchar_t)));
}

} // namespace

std::vector<std::string> event_times(std::string_view channel, std::string_view query)
{
    // Forward direction yields the oldest event first, which stats_from_events relies on when it
    // takes the first startup.
    const EventHandle result(::EvtQuery(nullptr, to_wide(channel).c_str(), to_wide(query).c_str(),
                                        EvtQueryChannelPath | EvtQueryForwardDirection));
    if (!result)
        throw RuntimeError("Cannot query the " + std::string(channel) + " event log: " +
                           error_text(::GetLastError()));
    std::vector<std::string> times;
    while (true) {
        EVT_HANDLE events[64];
        DWORD returned = 0;
        if (!::EvtNext(result.get(), 64, events, INFINITE, 0, &returned)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_ITEMS)
                break;
            throw RuntimeError("Cannot read the " + std::string(channel) + " event log: " + error_text(error));
        }
        // The whole batch gets owners before the first event is rendered, since rendered_xml or a
        // missing time may throw while later handles are still open.
        std::vector<EventHandle> owned;
        for (DWORD i = 0; i < returned; ++i)
            owned.emplace_back(events[i]);
        for (const auto& event : owned) {
            const std::string xml = rendered_xml(static_cast<EVT_HANDLE>(event.get()));
            const auto time = windows::system_time_of_event(xml);
            if (!time)
                throw RuntimeError("An event of the " + std::string(channel) + " log has no creation time");
            times.push_back(*time);
        }
    }
    return times;
}

// The first failure ends the work, so the error stream may already be redirected when the output
// file cannot be opened.
std::string redirect_standard_streams(const windows::StreamFiles& files, bool append)
{
    const std::wstring folder = to_wide(files.folder);
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return "Cannot create " + files.folder + ": " + error_text(::GetLastError());
    const struct {
        const std::string& path;
        FILE* stream;
        int fd;
    } targets[] = {{files.error_log, stderr, 2}, {files.output_log, stdout, 1}};
    for (const auto& target : targets) {
        // A windowed program has no standard streams: freopen makes the C streams, _dup2 the
        // descriptors that raw writes use.
        // Appending even after emptying: a second start adds its lines at the end, and this
        // process's next lines do not overwrite them.
        const std::wstring path = to_wide(target.path);
        if (!append)
            if (FILE* emptied = ::_wfopen(path.c_str(), L"w"))
                std::fclose(emptied);
        if (!::_wfreopen(path.c_str(), L"a", target.stream))
            return "Cannot open " + target.path;
        // Unbuffered, so that each write reaches the file at once and is not lost when the process
        // ends abruptly.
        std::setvbuf(target.stream, nullptr, _IONBF, 0);
        const int fd = ::_fileno(target.stream);
        // The reopened stream may have received another descriptor; copying it onto 1 or 2 makes
        // raw writes land in the same file. SetStdHandle then does the same for code that asks
        // Windows for the standard handles.
        if (fd != target.fd && ::_dup2(fd, target.fd) != 0)
            return "Cannot redirect to " + target.path;
        ::SetStdHandle(target.fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
                       reinterpret_cast<HANDLE>(::_get_osfhandle(target.fd)));
    }
    return {};
}

bool has_console()
{
    return ::GetConsoleWindow() != nullptr;
}

bool add_event_source_to_registry(std::string_view source, std::string_view log)
{
    const std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + to_wide(log) + L"\\" + to_wide(source);
    HKEY handle = nullptr;
    // Opens the key if it exists and creates it otherwise, so entering the same source again just
    // rewrites the value.
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The bits 1, 2 and 4 combine to 7, which covers the types that event_type can return.
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    const bool done = ::RegSetValueExW(handle, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                       sizeof types) == ERROR_SUCCESS;
    ::RegCloseKey(handle);
    return done;
}

EventSource::EventSource(std::string_view name)
{
    _handle = ::RegisterEventSourceW(nullptr, to_wide(name).c_str());
    if (!_handle)
        throw RuntimeError("Cannot register the event source " + std::string(name) + ": " +
                           error_text(::GetLastError()));
}

EventSource::~EventSource()
{
    if (_handle)
        ::DeregisterEventSource(_handle);
}

bool EventSource::report(std::uint16_t type, std::uint32_t event_id, std::string_view text)
{
    const std::wstring wide = to_wide(text);
    // The array holds only a pointer into wide, which therefore has to stay alive until the call
    // returns.
    const wchar_t* strings[] = {wide.c_str()};
    return ::ReportEventW(_handle, type, 0, event_id, nullptr, 1, 0, strings, nullptr);
}

// MOD_NOREPEAT is added here because parse_hotkey leaves it out; with it, a key held down does not
// send one message after another.
bool register_hotkey(int id, const windows::Hotkey& hotkey)
{
    return ::RegisterHotKey(nullptr, id, hotkey.modifiers | MOD_NOREPEAT, hotkey.virtual_key);
}

// Has to run on the thread that registered the id, since the hotkey belongs to that thread and not
// to a window.
void unregister_hotkey(int id)
{
    ::UnregisterHotKey(nullptr, id);
}

Job::Job()
{
    _handle = ::CreateJobObjectW(nullptr, nullptr);
    if (!_handle)
        throw RuntimeError("Cannot create a job object: " + error_text(::GetLastError()));
    // Neither JOB_OBJECT_LIMIT_BREAKAWAY_OK nor JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK: whatever a
    // member starts is a member, also when it asks for CREATE_BREAKAWAY_FROM_JOB.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(_handle, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(_handle);
        throw RuntimeError("Cannot set the limits of a job object: " + error_text(error));
    }
}

Job::~Job()
{
    ::CloseHandle(_handle);
}

std::string Job::take(const PROCESS_INFORMATION& created)
{
    std::string refusal;
    if (!::AssignProcessToJobObject(_handle, created.hProcess))
        refusal = "Cannot put process " + std::to_string(created.dwProcessId) + " in a job object: " +
                  error_text(::GetLastError());
    if (::ResumeThread(created.hThread) == DWORD(-1)) {
        const DWORD error = ::GetLastError();
        // A process that can never run would pass for a running one.
        ::TerminateProcess(created.hProcess, 1);
        return "Cannot resume process " + std::to_string(created.dwProcessId) + ": " + error_text(error);
    }
    return refusal;
}

bool Job::terminate(unsigned exit_code)
{
    return ::TerminateJobObject(_handle, exit_code);
}

std::vector<std::uint32_t> Job::process_ids() const
{
    // The list's header, then the ids; asked again with room for all when they did not fit.
    constexpr std::size_t header = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) / sizeof(ULONG_PTR);
    static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) % sizeof(ULONG_PTR) == 0);
    std::vector<ULONG_PTR> buffer(header + 32);
    while (true) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        if (::QueryInformationJobObject(_handle, JobObjectBasicProcessIdList, list,
                                        DWORD(buffer.size() * sizeof(ULONG_PTR)), nullptr) ||
            ::GetLastError() == ERROR_MORE_DATA) {
            if (list->NumberOfProcessIdsInList < list->NumberOfAssignedProcesses &&
                buffer.size() < header + list->NumberOfAssignedProcesses + 16) {
                buffer.resize(header + list->NumberOfAssignedProcesses + 16);
                continue;
            }
            std::vector<std::uint32_t> ids;
            for (std::size_t i = 0; i < list->NumberOfProcessIdsInList; ++i)
                ids.push_back(std::uint32_t(buffer[header + i]));
            return ids;
        }
        return {};
    }
}

std::string job_refusal()
{
    std::wstring self(MAX_PATH, L'\0');
    DWORD length;
    while ((length = ::GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()))) == self.size())
        self.resize(self.size() * 2);
    self.resize(length);
    std::unique_ptr<Job> job;
    try {
        job = std::make_unique<Job>();
    } catch (const RuntimeError& error) {
        return error.what();
    }
    std::wstring command = L"\"" + self + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                          &startup, &created))
        return "Cannot start a process to try a job object with: " + error_text(::GetLastError());
    std::string refusal;
    if (!::AssignProcessToJobObject(job->_handle, created.hProcess))
        refusal = "A new process cannot be put in a job object: " + error_text(::GetLastError());
    // It never ran; it ends with the job at the latest.
    ::TerminateProcess(created.hProcess, 1);
    ::CloseHandle(created.hThread);
    ::CloseHandle(created.hProcess);
    return refusal;
}

} // namespace platform::win32
