// The configuration's records: their fields in list order, and which values the API hides
// (secret: the value, or the values of the keys whose names say secret). Written from the field
// lists of src/config/config_records.h by tests/config (WD_WRITE_UI_FIELDS=1); edit those.

export const CONFIG_RECORDS = {
  WatchdogConfig: [
    { name: 'options' },
    { name: 'remote_endpoints' },
    { name: 'processes' },
  ],
  WatchdogOptions: [
    { name: 'hide_taskbar' },
    { name: 'max_history' },
    { name: 'log_target' },
    { name: 'quit_key' },
    { name: 'show_key' },
    { name: 'hide_key' },
  ],
  RemoteEndpointsConfig: [
    { name: 'command_server_port' },
    { name: 'http_port' },
    { name: 'prometheus_port' },
    { name: 'allow_shutdown' },
    { name: 'http_allowed_hosts' },
    { name: 'http_auth' },
  ],
  HttpAuthConfig: [
    { name: 'user' },
    { name: 'password_hash', secret: 'value' },
    { name: 'token', secret: 'value' },
  ],
  ProcessConfig: [
    { name: 'name' },
    { name: 'program' },
    { name: 'arguments' },
    { name: 'working_directory' },
    { name: 'env', secret: 'values by key name' },
    { name: 'respawn_delay' },
    { name: 'kill_delay' },
    { name: 'autostart' },
    { name: 'autostart_delay' },
    { name: 'meta' },
    { name: 'crash_loop' },
  ],
  CrashLoopConfig: [
    { name: 'failures' },
    { name: 'window' },
    { name: 'longest_wait' },
  ],
};
