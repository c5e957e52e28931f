#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QString>

#include "config/config_records.h"
#include "models/enums.h"
#include "models/records.h"
#include "requests/watchdog_view.h"

class CommandServerThread;
class HTTPServer;
class KeyboardHookManager;
class LoggerProxy;
class MainLoopProbe;
class MainWindow;
class RequestDispatcher;
class SignalQuit;
class SingleRunningInstance;
class Watcher;

namespace spdlog {
class logger;
}

namespace metrics {
class MetricsExporter;
}

// What a hotkey asks for; the first matching test wins (show, hide, quit) and names compare exactly.
enum class HotkeyAction { NONE, SHOW, HIDE, QUIT };
HotkeyAction hotkey_action(const WatchdogOptions& options, const QString& key);

// The application object: owns every component, runs the start-up and quit sequences and keeps
// the operating mode and the system state.
class RAVEREApp : public QApplication {
    Q_OBJECT
public:
    enum class ShutdownType { REBOOT, HALT };

    RAVEREApp(int& argc, char** argv);
    ~RAVEREApp() override;

    // The single application instance, or null when none exists.
    static RAVEREApp* instance();

    // The whole life of the application; the result is the exit status.
    int run();

    // Readable from any thread.
    WatchdogOperatingMode operating_mode() const { return _operating_mode.load(); }
    SystemState current_state() const { return _current_state.load(); }
    SystemStatus system_status() const;
    // Fixed once `run` has read the file.
    const WatchdogConfig& config() const { return _config; }
    // The process registry; set once in _setup, before any server thread starts.
    Watcher* watcher() const { return _watcher.get(); }
    // The window and the hotkey capture; set during `run`.
    MainWindow* main_window() const { return _main_window.get(); }
    KeyboardHookManager* hook_manager() const { return _hook_manager.get(); }

    void set_operating_mode(WatchdogOperatingMode mode);
    std::optional<ShutdownType> shutdown_request_type() const { return _shutdown_request_type; }

public Q_SLOTS:
    // Ends the event loop; ignored once the quit sequence has begun, so that nothing cuts short
    // its wait for the children.
    void quit();
    void _reboot_system();
    void _halt_system();
    void _on_hook_event(const QString& key);

Q_SIGNALS:
    void operating_mode_changed(WatchdogOperatingMode mode);

private:
    void _setup();
    void _init_prometheus_client();
    // What the remotes read of the supervision.
    WatchdogView _view() const;
    void _init_http_server();
    void _init_command_server();
    void _on_about_to_quit();
    void _set_taskbar_visibility(bool visible);

    std::shared_ptr<spdlog::logger> _log;
    WatchdogConfig _config;
    std::filesystem::path _config_path;
    std::atomic<WatchdogOperatingMode> _operating_mode{WatchdogOperatingMode::NORMAL_OPERATION};
    std::atomic<SystemState> _current_state{SystemState::INIT};
    std::optional<ShutdownType> _shutdown_request_type;
    UtcTimestamp _startup_timestamp{};
    std::atomic<std::shared_ptr<const SystemStats>> _system_stats;
    bool _debug = false;
    LoggerProxy* _log_feed = nullptr;
    std::unique_ptr<SingleRunningInstance> _instance_lock;
    std::unique_ptr<SignalQuit> _signal_quit;
    // Carries out the requests of the window and the remotes; outlives all of them.
    std::unique_ptr<RequestDispatcher> _requests;
    std::unique_ptr<MainWindow> _main_window;
    std::unique_ptr<KeyboardHookManager> _hook_manager;
    std::unique_ptr<Watcher> _watcher;
    std::unique_ptr<metrics::MetricsExporter> _metrics_exporter;
    // Asked by the API's health route from its own threads; outlives the server.
    std::unique_ptr<MainLoopProbe> _loop_probe;
    // After the registry: destroyed first, since its requests read the registry.
    std::unique_ptr<HTTPServer> _http_server;
    // Declared last: its thread ends first, dropping the requests not carried out by then.
    std::unique_ptr<CommandServerThread> _command_server;
};

Q_DECLARE_METATYPE(WatchdogOperatingMode)
