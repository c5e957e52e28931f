// A child for supervision tests and benchmarks: carries out its arguments as steps, in order.
//   out TEXT / err TEXT   write TEXT to standard output / error at once (\n \r \t \\ \xHH decoded)
//   sleep MS              wait MS milliseconds
//   exit CODE             end with CODE
//   kill-self SIGNAL      end by the signal number SIGNAL
//   ignore-term           ignore SIGTERM from now on
//   wait                  sleep until killed
//   flood COUNT SIZE      write COUNT numbered lines of SIZE bytes (LF included) to standard output
//   stamp                 print "stamp <CLOCK_MONOTONIC in ns>" on standard output
//   pid                   print "pid <own pid>" on standard output
//   env NAME              print "env NAME=<value>" or "env NAME unset"
//   cwd                   print "cwd <working directory>"
//   args                  print every remaining argument as "arg[<text>]" and stop
//   fds                   print "fds" and the numbers of the open descriptors, e.g. "fds 0 1 2"
//   once FILE             when FILE does not exist: create it and end with 0; else go on
//   until FILE            wait until FILE exists
// Without an explicit exit the program ends with 0 after the last step.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
            std::exit(3);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_all(int fd, const std::string& text)
{
    write_all(fd, text.data(), text.size());
}

std::string unescape(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '\\' || !p[1]) {
            out += *p;
            continue;
        }
        ++p;
        switch (*p) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
            const char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            p += 2;
            break;
        }
        default: out += *p; break;
        }
    }
    return out;
}

void sleep_ms(long ms)
{
    timespec duration{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&duration, &duration) != 0) {
    }
}

// Line i: "<i, 9 digits> " then 'x' up to SIZE - 1 bytes, then LF; written in large blocks.
void flood(long count, long size)
{
    std::string block;
    block.reserve(1 << 20);
    std::string line(static_cast<std::size_t>(size), 'x');
    line.back() = '\n';
    for (long i = 0; i < count; ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "%09ld ", i);
        std::memcpy(line.data(), number, 10);
        block += line;
        if (block.size() >= (1 << 20) - static_cast<std::size_t>(size)) {
            write_all(STDOUT_FILENO, block);
            block.clear();
        }
    }
    write_all(STDOUT_FILENO, block);
}

} // namespace

int main(int argc, char** argv)
{
    // A crash signal ends this program at once, as it ends any program the watchdog supervises.
    // In the sanitizer build the sanitizer's own handler would catch it and write a report first,
    // which can take longer than the tests wait.
    for (int crash : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(crash, SIG_DFL);
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        const auto next = [&]() -> const char* {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "child_behaviour: %s needs a value\n", step.c_str());
                std::exit(2);
            }
            return args[++i].c_str();
        };
        if (step == "out") {
            write_all(STDOUT_FILENO, unescape(next()));
        } else if (step == "err") {
            write_all(STDERR_FILENO, unescape(next()));
        } else if (step == "sleep") {
            sleep_ms(std::atol(next()));
        } else if (step == "exit") {
            return std::atoi(next());
        } else if (step == "kill-self") {
            std::raise(std::atoi(next()));
        } else if (step == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (step == "wait") {
            for (;;)
                ::pause();
        } else if (step == "flood") {
            const long count = std::atol(next());
            flood(count, std::atol(next()));
        } else if (step == "stamp") {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            write_all(STDOUT_FILENO, "stamp " + std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + "\n");
        } else if (step == "pid") {
            write_all(STDOUT_FILENO, "pid " + std::to_string(::getpid()) + "\n");
        } else if (step == "env") {
            const char* name = next();
            const char* value = std::getenv(name);
            write_all(STDOUT_FILENO, value ? "env " + std::string(name) + "=" + value + "\n"
                                           : "env " + std::string(name) + " unset\n");
        } else if (step == "cwd") {
            char buffer[4096];
            write_all(STDOUT_FILENO, std::string("cwd ") + (::getcwd(buffer, sizeof buffer) ? buffer : "?") + "\n");
        } else if (step == "fds") {
            std::string line = "fds";
            if (DIR* directory = ::opendir("/proc/self/fd")) {
                std::vector<int> fds;
                while (const dirent* entry = ::readdir(directory)) {
                    const int fd = std::atoi(entry->d_name);
                    if (entry->d_name[0] != '.' && fd != ::dirfd(directory))
                        fds.push_back(fd);
                }
                ::closedir(directory);
                std::sort(fds.begin(), fds.end());
                for (int fd : fds)
                    line += " " + std::to_string(fd);
            }
            write_all(STDOUT_FILENO, line + "\n");
        } else if (step == "once") {
            const char* file = next();
            if (::access(file, F_OK) != 0) {
                if (FILE* created = std::fopen(file, "w"))
                    std::fclose(created);
                return 0;
            }
        } else if (step == "until") {
            const char* file = next();
            while (::access(file, F_OK) != 0)
                sleep_ms(2);
        } else if (step == "args") {
            for (std::size_t k = i + 1; k < args.size(); ++k)
                write_all(STDOUT_FILENO, "arg[" + args[k] + "]\n");
            return 0;
        } else {
            std::fprintf(stderr, "child_behaviour: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
