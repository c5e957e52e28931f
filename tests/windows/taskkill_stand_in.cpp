// Stands in for the system's taskkill.exe in the end-to-end test's wine prefix, whose own
// taskkill cannot end a process tree (/T). Takes the arguments the watchdog passes:
//   taskkill /PID <pid> /T /F
// and ends that process and its descendants, children first. Built as a decoy
// (WD_TASKKILL_DECOY) it only leaves a file "decoy-ran" beside itself: a watchdog that runs
// the tool by bare name would find it in its own folder first. Built as WD_TASKKILL_CHILD_ONLY it
// ends the named process alone, as the emulation's own tool does: what it started is left to the
// watchdog's containment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

namespace {

void descendants(DWORD pid, const std::vector<PROCESSENTRY32W>& all, std::vector<DWORD>& out)
{
    for (const auto& entry : all)
        if (entry.th32ParentProcessID == pid && entry.th32ProcessID != pid) {
            descendants(entry.th32ProcessID, all, out);
            out.push_back(entry.th32ProcessID);
        }
}

} // namespace

int main(int argc, char** argv)
{
#ifdef WD_TASKKILL_DECOY
    (void)argc;
    char path[MAX_PATH];
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (char* slash = std::strrchr(path, '\\'))
        std::strcpy(slash + 1, "decoy-ran");
    if (FILE* marker = std::fopen(path, "w"))
        std::fclose(marker);
    std::fprintf(stderr, "decoy taskkill ran: %s\n", argv[0]);
    return 1;
#else
    DWORD pid = 0;
    bool tree = false, force = false;
    for (int i = 1; i < argc; ++i) {
        if (!_stricmp(argv[i], "/PID") && i + 1 < argc)
            pid = DWORD(std::strtoul(argv[++i], nullptr, 10));
        else if (!_stricmp(argv[i], "/T"))
            tree = true;
        else if (!_stricmp(argv[i], "/F"))
            force = true;
    }
    if (!pid || !tree || !force) {
        std::fprintf(stderr, "ERROR: expected /PID <pid> /T /F\n");
        return 1;
    }
    std::vector<PROCESSENTRY32W> all;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
        all.push_back(entry);
    ::CloseHandle(snapshot);
    std::vector<DWORD> victims;
#ifndef WD_TASKKILL_CHILD_ONLY
    descendants(pid, all, victims);
#endif
    victims.push_back(pid);
    int status = 0;
    for (const DWORD victim : victims) {
        const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, victim);
        const unsigned long number = victim;
        if (process && ::TerminateProcess(process, 1)) {
            std::printf("SUCCESS: The process with PID %lu has been terminated.\n", number);
        } else {
            std::printf("ERROR: The process with PID %lu could not be terminated.\n", number);
            status = 128;
        }
        if (process)
            ::CloseHandle(process);
    }
    return status;
#endif
}
