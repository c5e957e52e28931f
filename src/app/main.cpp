#include "app/critical_code_wrapper.h"
#include "app/ravere_app.h"
#include "config/config_loader.h"
#include "platform/process_membership.h"
#include "platform/reaper.h"
#include "platform/standard_streams.h"
#include "supervision/session_bus.h"

int main(int argc, char** argv)
{
    platform::prepare_standard_streams();
    // Before any thread exists: a fork, and an environment the application object reads.
    platform::reaper::start();
    session_bus::disable_autolaunch();
    // The search places use the working directory and the program path as they are at start.
    config::init_search_paths(argc > 0 ? argv[0] : "");
    allow_start_without_display();
    int code;
    {
        RAVEREApp app(argc, argv);
        restore_display_environment();
        code = critical_code_wrapper([&app] { return app.run(); });
    }
    // The processes' memberships are gone with the application.
    platform::tear_down_containment();
    return code;
}
