#include "app/critical_code_wrapper.h"
#include "app/ravere_app.h"
#include "config/config_loader.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv)
{
    platform::prepare_standard_streams();
    // The search places use the working directory and the program path as they are at start.
    config::init_search_paths(argc > 0 ? argv[0] : "");
    RAVEREApp app(argc, argv);
    return critical_code_wrapper([&app] { return app.run(); });
}
