// A second process for the Win32 wrapper tests:
//   lock <name>              exit 0 when the named mutex was free, 1 when it existed
//   redirect <appdata>       redirects the standard streams and writes to each of them
//   redirect-append <appdata>  the same without emptying the files, one line to standard error
//   report <type> <text>     reports one event of the source "vudevuzerizo"
//   press <virtual key>      presses and releases a key, as a user would in another program
//   hold <virtual key>       registers the key as a hotkey of its own and keeps it until its
//                            standard input ends (another program that has taken the key)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <io.h>
#include <windows.h>

#include "platform/windows/win32.h"
#include "platform/windows/windows_text.h"

using namespace platform;

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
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
                         "press VK | hold VK\n");
    return 2;
}
