#include "app/ravere_app.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/command_line.h"
#include "app/critical_code_wrapper.h"
#include "app/package_path.h"
#include "platform/signal_quit.h"
#include "config/config_loader.h"
#include "log/logger_proxy.h"
#include "log/logging.h"
#include "mainwindow/main_window.h"
#include "metrics/metric_families.h"
#include "metrics/metrics_exporter.h"
#include "metrics/metrics_registry.h"
#include "metrics/system_stats_metrics.h"
#include "models/errors.h"
#include "models/version.h"
#include "platform/descriptor_limit.h"
#include "platform/keyboard_hook_manager.h"
#include "platform/platform.h"
#include "platform/process_membership.h"
#include "platform/reaper.h"
#include "platform/single_running_instance.h"
#include "remotes/command/command_server_thread.h"
#include "remotes/http/http_server.h"
#include "requests/main_loop_probe.h"
#include "requests/request_dispatcher.h"
#include "supervision/watcher.h"

namespace {

const char* shutdown_type_name(RAVEREApp::ShutdownType type)
{
    return type == RAVEREApp::ShutdownType::REBOOT ? "REBOOT" : "HALT";
}

// What carries out each request, on the main thread: the application's own operations and the
// registry's. Every request of the window and the remotes comes through here.
void carry_out(RAVEREApp& app, const Request& request)
{
    Watcher& watcher = *app.watcher();
    switch (request.kind) {
    case RequestKind::QUIT:
        return app.quit();
    // The quit sequence, then the power request at its end.
    case RequestKind::REBOOT:
    case RequestKind::POWER_OFF:
        return request.kind == RequestKind::REBOOT ? app._reboot_system() : app._halt_system();
    case RequestKind::SET_MODE:
        return app.set_operating_mode(request.mode);
    // The remotes checked the name just before; the request form logs instead of throwing.
    case RequestKind::START:
        return watcher.request_start_process(request.process);
    case RequestKind::STOP:
        return watcher.request_stop_process(request.process);
    case RequestKind::RESTART:
        return watcher.request_restart_process(request.process);
    case RequestKind::START_ALL:
        return watcher.start_all_processes();
    case RequestKind::STOP_ALL:
        return watcher.stop_all_processes();
    case RequestKind::RESTART_ALL:
        return watcher.restart_all_processes();
    }
}

} // namespace

HotkeyAction hotkey_action(const WatchdogOptions& options, const QString& key)
{
    const auto matches = [&key](const std::optional<std::string>& option) {
        return option && QString::fromStdString(*option) == key;
    };
    if (matches(options.show_key))
        return HotkeyAction::SHOW;
    if (matches(options.hide_key))
        return HotkeyAction::HIDE;
    if (matches(options.quit_key))
        return HotkeyAction::QUIT;
    return HotkeyAction::NONE;
}

RAVEREApp::RAVEREApp(int& argc, char** argv) : QApplication(argc, argv), _log(logging::get_logger("app"))
{
    qRegisterMetaType<WatchdogOperatingMode>("WatchdogOperatingMode");
}

RAVEREApp::~RAVEREApp() = default;

RAVEREApp* RAVEREApp::instance()
{
    return qobject_cast<RAVEREApp*>(QCoreApplication::instance());
}

SystemStatus RAVEREApp::system_status() const
{
    SystemStatus status;
    status.watchdog_version = WATCHDOG_VERSION;
    status.state = _current_state.load();
    status.time_started = _startup_timestamp;
    if (const auto stats = _system_stats.load())
        status.system_stats = *stats;
    return status;
}

int RAVEREApp::run()
{
    _startup_timestamp = utc_now();

    std::vector<std::string> words;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        words.push_back(arguments[i].toStdString());
    const auto program_name = std::filesystem::path(arguments.value(0).toStdString()).filename().string();
    const CommandLineResult command_line = parse_command_line(program_name, words);
    if (command_line.outcome == CommandLineResult::Outcome::HELP) {
        std::fputs(command_line.text.c_str(), stdout);
        return 0;
    }
    if (command_line.outcome == CommandLineResult::Outcome::INVALID) {
        std::fputs(command_line.text.c_str(), stderr);
        return 2;
    }
    _debug = command_line.options.debug;

    std::tie(_config, _config_path) = config::load_from_file(command_line.options.config);

    _log_feed = logging::init(_config.options.log_target, _config.options.max_history, _debug);

    _instance_lock = std::make_unique<SingleRunningInstance>();
    if (!_instance_lock->lock()) {
        _log->error("Another instance is currently running");
        return -1;
    }

    // Asked only once the event loop runs, when the registry exists.
    _requests = std::make_unique<RequestDispatcher>([this](const Request& request) { carry_out(*this, request); });
    // The window comes before the first line of the start-up, so that every line reaches it.
    _main_window =
        std::make_unique<MainWindow>(_config, get_package_path() / MainWindow::TRAY_ICON_FILE, _requests.get());
    _main_window->set_max_history_lines(_config.options.max_history);
    _main_window->attach_log_feed(_log_feed);

    _log->info("{} v{} starting up", APPNAME, WATCHDOG_VERSION);
    if (started_without_display())
        _log->warn("No X display could be opened: running without the window and the tray icon");
    _log->info("Config file read from: {}", _config_path.string());
    const auto& log_target = _config.options.log_target;
    if (log_target && !log_target->empty())
        _log->info("Log target: {}", *log_target);
    else
        _log->info("No log target defined");

    // Before the servers open their first connection.
    if (const auto descriptors = platform::raise_descriptor_limit()) {
        _log->debug("Descriptor limit {} (was {})", descriptors->after, descriptors->before);
        // Children are not to count on the raised one.
        platform::set_child_descriptor_limit(descriptors->before);
    }
    _setup();

    _signal_quit = std::make_unique<SignalQuit>([this] { quit(); });
    _current_state = SystemState::RUNNING;
    const int return_code = exec();
    _signal_quit.reset();
    _instance_lock->unlock();
    return return_code;
}

void RAVEREApp::_setup()
{
    // The components, in their start-up order:
    //   1. the process registry, which carries out the process requests;
    //   2. operating_mode_changed -> the window's on_operating_mode_changed;
    //   3. the info metric and the metrics exporter;
    //   4. the HTTP API server thread;
    //   5. the command server, on a thread of its own;
    //   6. the hotkey capture, given quit_key, show_key, hide_key (the null ones left out),
    //      started, key_pressed -> _on_hook_event.
    _watcher = std::make_unique<Watcher>([this] { return operating_mode(); });
    connect(this, &RAVEREApp::operating_mode_changed, _main_window.get(), &MainWindow::on_operating_mode_changed);
    _init_prometheus_client();
    _init_http_server();
    _init_command_server();

    // 6. Last: the hotkey capture, connected before it starts so that no press is lost. With
    // every hotkey turned off nothing is captured, and no X display is needed for it.
    QStringList hotkeys;
    for (const auto* key : {&_config.options.quit_key, &_config.options.show_key, &_config.options.hide_key})
        if (*key)
            hotkeys.append(QString::fromStdString(**key));
    if (!hotkeys.isEmpty()) {
        _hook_manager = std::make_unique<KeyboardHookManager>(hotkeys);
        connect(_hook_manager.get(), &KeyboardHookManager::key_pressed, this, &RAVEREApp::_on_hook_event,
                Qt::QueuedConnection);
        _hook_manager->start();
    }

    // Closing the window only hides it.
    setQuitOnLastWindowClosed(false);
    connect(this, &QCoreApplication::aboutToQuit, this, &RAVEREApp::_on_about_to_quit);

    for (const auto& line : platform::get_summary())
        _log->info("{}", line);

    // Before the first child: what holds each process's programs together, and a reaper that
    // ends them when the watchdog dies is itself looked after.
    const platform::Containment containment = platform::set_up_containment();
    if (containment.weaker)
        _log->warn("{}", containment.description);
    else
        _log->info("{}", containment.description);
    platform::reaper::watch([log = _log](const std::string& text) { log->warn("{}", text); });

    const auto& processes = _config.processes;
    if (!processes || processes->empty())
        _log->info("No processes configured. Standing by");
    else {
        critical_code_wrapper([this, &processes] { _watcher->setup_processes(*processes); });
        _log->info("{} processes configured", processes->size());
    }

    if (_config.options.hide_taskbar)
        _set_taskbar_visibility(false);

    // Boot-history statistics, published whole for readers on other threads.
    const auto stats = std::make_shared<const SystemStats>(metrics::get_system_stats(platform::_get_system_stats));
    _system_stats.store(stats);
    _log->info("System stats: {}", text_form(*stats));
}

void RAVEREApp::_init_prometheus_client()
{
    metrics::add_info(metrics::INFO.name, metrics::INFO.help,
                      {{"core_version", WATCHDOG_VERSION},
                       {"comm_proto_version", COMM_PROTO_VERSION},
                       {"node", platform::get_node_name()}});
    const auto port = _config.remote_endpoints.prometheus_port;
    _log->info("Starting Prometheus endpoint on port {}", port);
    _metrics_exporter = std::make_unique<metrics::MetricsExporter>(port);
}

WatchdogView RAVEREApp::_view() const
{
    // Atomics and the registry's own lock: any thread may read through these.
    WatchdogView view;
    view.operating_mode = [this] { return operating_mode(); };
    view.check_process_name = [this](std::string_view name) {
        return _watcher->check_process_name(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    };
    view.get_processes_status = [this] { return _watcher->get_processes_status(); };
    view.get_processes_runtime = [this] { return _watcher->get_processes_runtime(); };
    return view;
}

void RAVEREApp::_init_http_server()
{
    const auto port = _config.remote_endpoints.http_port;
    _log->info("Starting API/UI endpoint on port {}", port);
    ApiContext context;
    static_cast<WatchdogView&>(context) = _view();
    context.system_status = [this] { return system_status(); };
    context.config = [this]() -> const WatchdogConfig& { return _config; };
    // A blocked main loop shows in the health route; asked only by it, so an idle loop sleeps.
    _loop_probe = std::make_unique<MainLoopProbe>(this);
    context.main_loop_heartbeat = [probe = _loop_probe.get()] { return probe->last_turn(); };
    context.requests = _requests.get();
    _http_server = std::make_unique<HTTPServer>(port, _debug, std::move(context), web_directories(get_package_path()));
    _http_server->start();
}

void RAVEREApp::_init_command_server()
{
    const auto& endpoints = _config.remote_endpoints;
    _log->info("Starting command server on port {}", endpoints.command_server_port);
    CommandContext context{_view(), APPNAME, WATCHDOG_VERSION, COMM_PROTO_VERSION, _requests.get()};
    // On a thread of its own, its requests carried out here before their replies.
    _command_server = std::make_unique<CommandServerThread>(endpoints.command_server_port, endpoints.allow_shutdown,
                                                            std::move(context));
}

void RAVEREApp::set_operating_mode(WatchdogOperatingMode mode)
{
    // A begun quit is neither cut short (resumed children) nor stalled (paused ones).
    if (_current_state.load() == SystemState::SHUTTING_DOWN)
        return;
    if (mode != _operating_mode.load())
        _log->info("Setting operating mode to {}", enum_name(mode));
    _operating_mode = mode;
    if (_watcher) {
        if (mode == WatchdogOperatingMode::NORMAL_OPERATION)
            _watcher->deactivate_maintenance_mode();
        else
            _watcher->activate_maintenance_mode();
    }
    _current_state = mode == WatchdogOperatingMode::NORMAL_OPERATION ? SystemState::RUNNING : SystemState::MAINTENANCE;
    Q_EMIT operating_mode_changed(mode);
}

void RAVEREApp::quit()
{
    if (_current_state.load() == SystemState::SHUTTING_DOWN)
        return;
    // Not QCoreApplication::quit(): that asks every window to close first and gives up when one
    // refuses, and the window only hides on close.
    QCoreApplication::exit(0);
}

void RAVEREApp::_reboot_system()
{
    _shutdown_request_type = ShutdownType::REBOOT;
    quit();
}

void RAVEREApp::_halt_system()
{
    _shutdown_request_type = ShutdownType::HALT;
    quit();
}

void RAVEREApp::_on_hook_event(const QString& key)
{
    switch (hotkey_action(_config.options, key)) {
    case HotkeyAction::SHOW:
        if (_main_window)
            _main_window->bring_up();
        _set_taskbar_visibility(true);
        break;
    case HotkeyAction::HIDE:
        if (_main_window)
            _main_window->bring_down();
        _set_taskbar_visibility(false);
        break;
    case HotkeyAction::QUIT:
        _log->info("Quit upon request from keystroke");
        quit();
        break;
    case HotkeyAction::NONE:
        break;
    }
}

void RAVEREApp::_set_taskbar_visibility(bool visible)
{
    if (_config.options.hide_taskbar)
        platform::set_taskbar_visible(visible);
}

void RAVEREApp::_on_about_to_quit()
{
    try {
        _current_state = SystemState::SHUTTING_DOWN;
        if (_hook_manager)
            _hook_manager->stop();
        _set_taskbar_visibility(true);
        if (_http_server)
            _http_server->stop(); // bounded wait
        // Every process is stopped and its child waited for, in a nested event loop.
        if (_watcher)
            _watcher->terminate();
        if (_shutdown_request_type) {
            _log->info("Performing system shutdown: {}", shutdown_type_name(*_shutdown_request_type));
            platform::system_shutdown(*_shutdown_request_type == ShutdownType::REBOOT);
        }
    } catch (const std::exception& error) {
        // The remaining steps are skipped; run still returns normally.
        std::fprintf(stderr, "Error in the quit sequence: %s: %s\n%s\n", error_kind(error).c_str(), error.what(),
                     error_trace(error).c_str());
    }
}
