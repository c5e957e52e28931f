// The Win32 wrappers of the Windows platform layer, run under a Windows emulation (or Windows).
#include "platform/windows/win32.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <windows.h>

#include "models/errors.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Starts the helper beside this test program; the caller closes the handles.
PROCESS_INFORMATION start_helper(const std::wstring& arguments, DWORD flags = 0)
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path helper = fs::path(self).parent_path() / L"win32_test_helper.exe";
    std::wstring command = L"\"" + helper.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot start " + win32::to_utf8(command));
    return process;
}

// The exit status of a process that has ended within a minute, 255 otherwise; closes the handles.
DWORD exit_status(const PROCESS_INFORMATION& process)
{
    ::WaitForSingleObject(process.hProcess, 60000);
    DWORD status = 255;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return status;
}

// Runs the helper and returns its exit status.
DWORD run_helper(const std::wstring& arguments)
{
    return exit_status(start_helper(arguments));
}

std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

fs::path temp_folder(const char* name)
{
    const fs::path dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(NamedMutex, SecondHolderIsToldItExistedUntilTheFirstCloses)
{
    win32::NamedMutex first("vudevuzerizo-test-lock");
    ASSERT_TRUE(first.create());
    EXPECT_EQ(run_helper(L"lock vudevuzerizo-test-lock"), 1u);
    // In the same process as well: the name is machine-wide, not per process.
    win32::NamedMutex second("vudevuzerizo-test-lock");
    EXPECT_FALSE(second.create());
    second.close();
    EXPECT_TRUE(win32::NamedMutex::exists("vudevuzerizo-test-lock"));
    first.close();
    EXPECT_FALSE(win32::NamedMutex::exists("vudevuzerizo-test-lock"));
    EXPECT_EQ(run_helper(L"lock vudevuzerizo-test-lock"), 0u);
    EXPECT_TRUE(first.create());
}

TEST(HostFigures, FreeSpaceMemoryAndVersion)
{
    EXPECT_GT(win32::system_drive_free_bytes(), 0u);
    const auto memory = win32::memory_figures();
    EXPECT_GT(memory.total, 0u);
    EXPECT_LE(memory.available, memory.total);
    const auto version = win32::os_version();
    EXPECT_GE(version.major, 6u);
    EXPECT_GT(version.build, 0u);
}

TEST(HostFigures, FreeSpaceOfAMissingDriveIsZero)
{
    ::SetEnvironmentVariableW(L"SYSTEMDRIVE", L"Q:");
    _putenv_s("SYSTEMDRIVE", "Q:");
    EXPECT_EQ(win32::system_drive_free_bytes(), 0u);
}

TEST(Hotkeys, AKeyInjectedBySendInputFiresTheRegisteredHotkey)
{
    const auto f10 = windows::parse_hotkey("F10");
    ASSERT_TRUE(f10);
    ASSERT_TRUE(win32::register_hotkey(7, *f10));
    INPUT inputs[2]{};
    for (auto& input : inputs) {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = VK_F10;
    }
    inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ASSERT_EQ(::SendInput(2, inputs, sizeof(INPUT)), 2u);
    MSG msg{};
    bool fired = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fired && std::chrono::steady_clock::now() < deadline) {
        if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            fired = msg.message == WM_HOTKEY && msg.wParam == 7;
        else
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    }
    win32::unregister_hotkey(7);
    EXPECT_TRUE(fired);
}

TEST(Hotkeys, AKeyTakenElsewhereCannotBeRegisteredAgain)
{
    const auto f11 = windows::parse_hotkey("Ctrl+F11");
    ASSERT_TRUE(f11);
    ASSERT_TRUE(win32::register_hotkey(1, *f11));
    // The same key and modifiers once more (as another program holding it) are refused.
    EXPECT_FALSE(win32::register_hotkey(2, *f11));
    win32::unregister_hotkey(1);
    EXPECT_TRUE(win32::register_hotkey(2, *f11));
    win32::unregister_hotkey(2);
}

TEST(StreamRedirection, EmptiesBothFilesAndTakesEveryKindOfWrite)
{
    const fs::path appdata = temp_folder("wd-appdata");
    fs::create_directories(appdata / "VUDEVuzerizo");
    std::ofstream(appdata / "VUDEVuzerizo" / "error.log") << "old run\n";
    std::ofstream(appdata / "VUDEVuzerizo" / "output.log") << "old run\n";
    ASSERT_EQ(run_helper(L"redirect \"" + appdata.wstring() + L"\""), 0u);
    // Text mode, as Windows programs write their logs: CR LF line ends.
    EXPECT_EQ(read_file(appdata / "VUDEVuzerizo" / "error.log"),
              "stdio error line\r\niostream error line\r\nraw error line\r\n");
    EXPECT_EQ(read_file(appdata / "VUDEVuzerizo" / "output.log"),
              "stdio output line\r\niostream output line\r\nraw output line\r\n");
}

TEST(StreamRedirection, AppendingKeepsWhatIsThere)
{
    // The form a second start uses while the first instance runs.
    const fs::path appdata = temp_folder("wd-appdata-kept");
    fs::create_directories(appdata / "VUDEVuzerizo");
    std::ofstream(appdata / "VUDEVuzerizo" / "error.log", std::ios::binary) << "running instance\r\n";
    const auto files = windows::stream_files(win32::to_utf8(appdata.wstring()));
    ASSERT_EQ(run_helper(L"redirect-append \"" + appdata.wstring() + L"\""), 0u);
    EXPECT_EQ(read_file(files.error_log), "running instance\r\nstdio error line\r\n");
}

TEST(StreamRedirection, CreatesOneFolderLevelOnly)
{
    const fs::path appdata = temp_folder("wd-appdata-new");
    ASSERT_EQ(run_helper(L"redirect \"" + appdata.wstring() + L"\""), 0u);
    EXPECT_TRUE(fs::exists(appdata / "VUDEVuzerizo" / "output.log"));
    // A missing application-data folder is not made up: the start fails.
    EXPECT_EQ(run_helper(L"redirect \"" + (appdata / "missing").wstring() + L"\""), 3u);
}

TEST(SystemTools, TaskkillIsTakenFromTheSystemFolder)
{
    const std::string dir = win32::system_directory();
    EXPECT_NE(dir.back(), '\\');
    const auto command = windows::taskkill_command(dir, 1234);
    const DWORD attributes = ::GetFileAttributesW(win32::to_wide(command.program).c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << command.program;
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Not the program's own folder, where a planted taskkill.exe would be found first.
    EXPECT_NE(fs::path(command.program).parent_path(), fs::path(self).parent_path());
}

TEST(EventLog, AQueryTheSystemCannotAnswerIsAnError)
{
    // Windows answers the query; an emulation without the event log service refuses it. Either
    // way nothing crashes and a refusal is an error, never an empty answer posing as success.
    try {
        const auto times = win32::event_times("System", windows::event_query(windows::EVENT_STARTUP));
        for (const auto& time : times)
            EXPECT_NO_THROW(windows::parse_event_time(time)) << time;
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find("System"), std::string::npos) << error.what();
    }
}

TEST(EventSource, ReportsAnEvent)
{
    win32::EventSource source("vudevuzerizo");
    EXPECT_TRUE(source.report(windows::EVENT_TYPE_WARNING, 1, "a warning from the test"));
}

// A helper in `job`, started suspended and taken in; the handles are the caller's.
PROCESS_INFORMATION start_helper_in(win32::Job& job, const std::wstring& arguments)
{
    const PROCESS_INFORMATION process = start_helper(arguments, win32::CREATE_SUSPENDED_FLAG);
    const std::string error = job.take(process);
    EXPECT_EQ(error, "");
    return process;
}

// The members once there are `count` of them (a minute at most), the child first.
std::vector<std::uint32_t> members_once(const win32::Job& job, std::size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::uint32_t> ids = job.process_ids();
    while (ids.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ids = job.process_ids();
    }
    return ids;
}

HANDLE open_process(std::uint32_t id)
{
    return ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
}

// Whether the process ends within half a minute, with `status` when given; closes the handle.
bool ends(HANDLE process, std::optional<DWORD> status = std::nullopt)
{
    const bool ended = ::WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return ended && (!status || code == *status);
}

TEST(Job, WhatAMemberStartsDetachedIsAMemberAndEndsWithTheJob)
{
    for (const bool by_closing : {false, true}) {
        SCOPED_TRACE(by_closing ? "the last handle closed" : "the job ended");
        auto job = std::make_unique<win32::Job>();
        const PROCESS_INFORMATION child = start_helper_in(*job, L"family job-test");
        // The grandchild asked to break away and was refused, then started detached.
        const auto ids = members_once(*job, 2);
        ASSERT_EQ(ids.size(), 2u);
        ASSERT_NE(std::find(ids.begin(), ids.end(), child.dwProcessId), ids.end());
        const std::uint32_t grandchild_id = ids[0] == child.dwProcessId ? ids[1] : ids[0];
        const HANDLE grandchild = open_process(grandchild_id);
        ASSERT_NE(grandchild, nullptr);
        EXPECT_EQ(::WaitForSingleObject(child.hProcess, 0), DWORD(WAIT_TIMEOUT)) << "the child stays alive";
        if (by_closing) {
            job.reset();
        } else {
            EXPECT_TRUE(job->terminate(7));
        }
        const auto status = by_closing ? std::nullopt : std::optional<DWORD>(7);
        EXPECT_TRUE(ends(grandchild, status));
        EXPECT_TRUE(ends(child.hProcess, status));
        ::CloseHandle(child.hThread);
        if (job) {
            EXPECT_EQ(members_once(*job, 0), std::vector<std::uint32_t>{});
        }
    }
}

TEST(Job, AMemberCannotBreakAway)
{
    win32::Job job;
    EXPECT_EQ(exit_status(start_helper_in(job, L"breakaway")), 0u);
}

TEST(Job, HoldsTheChildOfAProcessThatIsInAJobItself)
{
    EXPECT_EQ(win32::job_refusal(), "");
    EXPECT_EQ(run_helper(L"nested"), 0u);
}

TEST(Job, AProcessItCannotTakeIsAnErrorAndRunsAllTheSame)
{
    win32::Job job;
    PROCESS_INFORMATION created = start_helper(L"", win32::CREATE_SUSPENDED_FLAG);
    PROCESS_INFORMATION without_handle = created;
    without_handle.hProcess = nullptr;
    const std::string error = job.take(without_handle);
    EXPECT_NE(error.find("Cannot put process " + std::to_string(created.dwProcessId) + " in a job object: "),
              std::string::npos)
        << error;
    // It ran outside the job: the helper without arguments prints its usage and ends with 2.
    EXPECT_EQ(exit_status(created), 2u);
    EXPECT_EQ(job.process_ids(), std::vector<std::uint32_t>{});
}

} // namespace
