// A second process for the Win32 wrapper tests:
//   lock <name>              exit 0 when the named mutex was free, 1 when it existed
//   redirect <appdata>       redirects the standard streams and writes to each of them
//   redirect-append <appdata>  the same without emptying the files, one line to standard error
//   report <type> <text>     reports one event of the source "vudevuzerizo"
//   press <virtual key>      presses and releases a key, as a user would in another program
//   hold <virtual key>       registers the key as a hotkey of its own and keeps it until its
//                            standard input ends (another program that has taken the key)
//   stay <mark> [seconds]    stays alive, for that long when given; the mark names it among the
//                            machine's processes
//   family <mark>            starts a detached "stay <mark>", first asking to break away from any
//                            job, and stays alive (a launcher that leaves its program behind)
//   breakaway                exit 0 when a program it starts with CREATE_BREAKAWAY_FROM_JOB is
//                            refused, 1 when it starts
//   nested                   puts itself in a job, then holds a child in a job of the wrappers:
//                            exit 0 when that works
//   in-job <command line>    puts itself in a job and runs the command line, which inherits it;
//                            exits with its exit status
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <io.h>
#include <windows.h>

#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

using namespace platform;

namespace {

std::wstring self_path()
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

// Starts this program with `arguments`; the handles are closed unless `created` takes them.
bool start_self(const std::wstring& arguments, DWORD flags, PROCESS_INFORMATION* created = nullptr)
{
    std::wstring command = L"\"" + self_path() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                          &process))
        return false;
    if (created) {
        *created = process;
    } else {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    return true;
}

// A job without limits, as a tool that starts programs in one makes.
bool enter_plain_job()
{
    const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    return job && ::AssignProcessToJobObject(job, ::GetCurrentProcess());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stay" && (argc == 3 || argc == 4)) {
        ::Sleep(argc == 4 ? DWORD(std::stoul(argv[3]) * 1000) : INFINITE);
        return 0;
    }
    if (mode == "family" && argc == 3) {
        const std::wstring arguments = L"stay " + win32::to_wide(argv[2]);
        const DWORD detached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
        if (!start_self(arguments, detached | CREATE_BREAKAWAY_FROM_JOB) && !start_self(arguments, detached))
            return 1;
        ::Sleep(INFINITE);
        return 0;
    }
    if (mode == "breakaway" && argc == 2) {
        PROCESS_INFORMATION created{};
        if (!start_self(L"stay breakaway", CREATE_BREAKAWAY_FROM_JOB, &created))
            return ::GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
        ::TerminateProcess(created.hProcess, 1);
        return 1;
    }
    if (mode == "nested" && argc == 2) {
        if (!enter_plain_job())
            return 3;
        const std::string refusal = win32::job_refusal();
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s\n", refusal.c_str());
            return 1;
        }
        win32::Job job;
        PROCESS_INFORMATION created{};
        if (!start_self(L"stay nested", CREATE_SUSPENDED, &created))
            return 3;
        const std::string error = job.take(created);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return job.process_ids() == std::vector<std::uint32_t>{created.dwProcessId} ? 0 : 1;
    }
    if (mode == "in-job" && argc > 2) {
        if (!enter_plain_job())
            return 3;
        // The command line after the mode, as this program was given it.
        std::wstring command = ::GetCommandLineW();
        command = command.substr(command.find(L"in-job") + 7);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process))
            return 3;
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 3;
        ::GetExitCodeProcess(process.hProcess, &status);
        return int(status);
    }
    if (mode == "lock" && argc == 3) {
        win32::NamedMutex mutex(argv[2]);
        return mutex.create() ? 0 : 1;
    }
    if (mode == "redirect" && argc == 3) {
        const std::string error = win32::redirect_standard_streams(windows::stream_files(argv[2]));
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 3;
        }
        std::fprintf(stderr, "stdio error line\n");
        std::cerr << "iostream error line" << std::endl;
        ::_write(2, "raw error line\n", 15);
        std::printf("stdio output line\n");
        std::cout << "iostream output line" << std::endl;
        ::_write(1, "raw output line\n", 16);
        return 0;
    }
    if (mode == "redirect-append" && argc == 3) {
        if (!win32::redirect_standard_streams(windows::stream_files(argv[2]), true).empty())
            return 3;
        std::fprintf(stderr, "stdio error line\n");
        return 0;
    }
    if (mode == "report" && argc == 4) {
        win32::EventSource source("vudevuzerizo");
        return source.report(static_cast<std::uint16_t>(std::stoi(argv[2])), 1, argv[3]) ? 0 : 1;
    }
    if (mode == "press" && argc == 3) {
        INPUT inputs[2]{};
        for (auto& input : inputs) {
            input.type = INPUT_KEYBOARD;
            input.ki.wVk = static_cast<WORD>(std::stoi(argv[2], nullptr, 0));
        }
        inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
        return ::SendInput(2, inputs, sizeof(INPUT)) == 2 ? 0 : 1;
    }
    if (mode == "hold" && argc == 3) {
        if (!::RegisterHotKey(nullptr, 1, 0, static_cast<UINT>(std::stoi(argv[2], nullptr, 0))))
            return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    std::fprintf(stderr, "usage: win32_test_helper lock NAME | redirect[-append] APPDATA | report TYPE TEXT | "
                         "press VK | hold VK | stay MARK [S] | family MARK | breakaway | nested | in-job COMMAND\n");
    return 2;
}
