// Builds a LinuxDisplayManager in its own process (so that udev can be faked around it) and
// reports on standard output, one line each:
//   display_test_helper <xrandr> <xinput> [rotate <name> <value> | rotate-all <value>]...
//   controllers <JSON list>, displays <JSON list>, then per action "ok" or
//   "error <kind> <JSON string>", then displays <JSON list> again.
// A failed construction prints "construction-error <kind> <JSON string>" and exits with 2.
// Warnings reach standard error as their bare message.
#include <cstdio>
#include <exception>
#include <string>

#include <QCoreApplication>

#include "display/display_records.h"
#include "display/linux_display_manager.h"
#include "models/errors.h"
#include "models/json_writer.h"

namespace {

void print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string failure(const std::exception& error)
{
    return error_kind(error) + " " + to_json(std::string(error.what()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <xrandr> <xinput> [actions...]\n", argv[0]);
        return 64;
    }
    std::unique_ptr<LinuxDisplayManager> manager;
    try {
        manager = std::make_unique<LinuxDisplayManager>(argv[1], argv[2]);
    } catch (const std::exception& error) {
        print("construction-error " + failure(error));
        return 2;
    }
    print("controllers " + to_json(manager->touch_controllers()));
    print("displays " + to_json(manager->connected_displays()));
    for (int i = 3; i < argc; ++i) {
        const std::string action = argv[i];
        const int values = action == "rotate" ? 2 : action == "rotate-all" ? 1 : -1;
        if (values < 0 || i + values >= argc) {
            std::fprintf(stderr, "bad action %s\n", action.c_str());
            return 64;
        }
        const std::string name = values == 2 ? argv[i + 1] : "";
        const auto rotation = rotation_from_value(argv[i + values]);
        i += values;
        try {
            if (action == "rotate")
                manager->rotate_display_by_name(name, rotation.value());
            else
                manager->rotate_all_displays(rotation.value());
            print("ok");
        } catch (const std::exception& error) {
            print("error " + failure(error));
        }
    }
    print("displays " + to_json(manager->connected_displays()));
    return 0;
}
