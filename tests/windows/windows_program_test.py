#!/usr/bin/python3
"""The installed Windows program end to end under wine, on loopback of a private network
namespace (run it under `unshare -n`; ctest does through scripts/test-windows.sh).

    windows_program_test.py <install prefix> <taskkill stand-in> <taskkill decoy> <key presser>

The wine prefix is a fresh copy of WD_WINE_TEMPLATE. wine's own taskkill cannot end a process
tree (/T): the copy gets a stand-in in its system folder, and a decoy taskkill.exe beside the
program shows that the watchdog runs the system's tool by its full path.

It supervises three cmd.exe children (one that runs, one that crashes, one that ends with 0),
answers the HTTP API, the web UI, the command protocol and the metrics endpoint, refuses a second
instance with 255, and quits on QUITWD with 0, leaving no child behind."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
# Finds the running cmd.exe child among the machine's processes (its ping is a grandchild, which
# the stand-in and the child's job end with it).
MARK = "watchdog-test-%d" % os.getpid()

CONFIG = r"""
options:
  quit_key: F10
  show_key: F11
  hide_key: F12
processes:
  - name: RUNNER
    program: C:\windows\system32\cmd.exe
    arguments: /c "echo %(mark)s >nul & ping -n 3600 127.0.0.1 >nul"
    autostart: true
    autostart_delay: 1
    respawn_delay: 1
    kill_delay: 1
  - name: CRASHER
    program: C:\windows\system32\cmd.exe
    arguments: /c exit -1073741819
    autostart: true
    autostart_delay: 1
    respawn_delay: 1
    kill_delay: 1
  - name: FINISHER
    program: C:\windows\system32\cmd.exe
    arguments: /c exit 0
    autostart: true
    autostart_delay: 1
    respawn_delay: 1
    kill_delay: 1
""" % {"mark": MARK}

failures = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (OSError, ValueError, KeyError):  # KeyError: a process not listed yet
            pass
        time.sleep(0.3)
    return None


def http_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as reply:
        return reply.status, reply.read().decode("utf-8", "replace")


def command(line):
    """One command on the command port: its reply lines (the greeting left out)."""
    with socket.create_connection(("127.0.0.1", 9851), timeout=10) as peer:
        stream = peer.makefile("rwb")
        stream.readline()
        stream.write(line.encode() + b"\r\n")
        stream.flush()
        lines = []
        while True:
            reply = stream.readline().decode().rstrip("\r\n")
            if not reply:
                break
            lines.append(reply)
            if not line.startswith("STATUS") or reply.startswith("220"):
                break
        return lines


def processes():
    return {p["name"]: p for p in json.loads(http_get(9852, "/api/v1/processes")[1])["process_statuses"]}


def child_running():
    listing = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return any(MARK in line for line in listing.splitlines())


def error_log(prefix):
    users = os.path.join(prefix, "drive_c", "users")
    for user in os.listdir(users):
        path = os.path.join(users, user, "AppData", "Roaming", "VUDEVuzerizo", "error.log")
        if os.path.exists(path):
            return path
    return os.path.join(users, "none")


def fresh_prefix(work, template, stand_in):
    """A fresh copy of the template prefix in `work`, with `stand_in` as the system's taskkill."""
    prefix = os.path.join(work, "prefix")
    os.mkdir(prefix)
    # Hard links for the large system folder.
    subprocess.run(["cp", "-al", os.path.join(template, "drive_c"), prefix], check=True)
    subprocess.run(["cp", "-a", os.path.join(template, "dosdevices"), os.path.join(template, ".update-timestamp")] +
                   [os.path.join(template, n) for n in os.listdir(template) if n.endswith(".reg")] + [prefix],
                   check=True)
    system_taskkill = os.path.join(prefix, "drive_c", "windows", "system32", "taskkill.exe")
    os.remove(system_taskkill)  # a hard link into the template: replace it, never write through it
    shutil.copy(stand_in, system_taskkill)
    return prefix


def wine_environment(prefix):
    # "n": the stand-in, not the emulation's built-in taskkill.
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;taskkill.exe=n",
                WINEPATH="Z:\\usr\\x86_64-w64-mingw32\\lib")


def end_watchdog(watchdog, prefix, env):
    """Kills a watchdog still running, shows its standard error after a failure, ends wine."""
    if watchdog.poll() is None:
        watchdog.kill()
        watchdog.wait()
    log = error_log(prefix)
    if failures and os.path.exists(log):
        print("--- the watchdog's standard error ---")
        with open(log, errors="replace") as f:
            print(f.read()[-6000:])
    subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)


def private_network_namespace():
    # A namespace made by unshare -n holds the loopback interface alone.
    return [name for _, name in socket.if_nameindex()] == ["lo"]


def main():
    install, stand_in, decoy, presser = sys.argv[1:5]
    template = os.environ.get("WD_WINE_TEMPLATE", "/var/cache/vudevuzerizo/wine-template")
    if not private_network_namespace():
        print("run this test in a network namespace of its own (unshare -n): it binds the default ports")
        sys.exit(1)
    # wine's ping sends ICMP through datagram sockets, which a new namespace allows nobody.
    with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
        f.write("0 2147483647")
    work = tempfile.mkdtemp(prefix="wd-windows-e2e.")
    prefix = fresh_prefix(work, template, stand_in)
    planted = os.path.join(install, "bin", "taskkill.exe")
    shutil.copy(decoy, planted)
    decoy_marker = os.path.join(install, "bin", "decoy-ran")
    if os.path.exists(decoy_marker):
        os.remove(decoy_marker)
    config = os.path.join(work, "wdconf.yaml")
    with open(config, "w") as f:
        f.write(CONFIG)
    env = wine_environment(prefix)
    program = os.path.join(install, "bin", "vudevuzerizo.exe")
    config_arg = "Z:" + config.replace("/", "\\")
    watchdog = subprocess.Popen([WINE, program, "--config", config_arg], env=env)
    try:
        health = wait_for(lambda: http_get(9852, "/api/v1/health"), 90)
        check(health is not None and health[0] == 200, "the HTTP API answers /api/v1/health")
        if health is None:
            return
        running = wait_for(lambda: processes()["RUNNER"]["current_state"] == "RUNNING" and child_running(), 60)
        check(running, "the runner child is RUNNING")
        time.sleep(2)
        runner = processes()["RUNNER"]
        check(runner["current_state"] == "RUNNING" and runner["errors_count"] == 0 and child_running(),
              "the runner child stays up: %s" % runner)
        crashed = wait_for(lambda: processes()["CRASHER"]["errors_count"] >= 1 and processes()["CRASHER"], 60)
        check(crashed, "the crashing child has its crash recorded as an error")
        if crashed:
            print("        last error: %s" % crashed["last_errors"][-1:], flush=True)
        check(processes()["FINISHER"]["wished_state"] == "RUNNING", "the child that ends with 0 is still wished RUNNING")

        status, page = http_get(9852, "/ui/")
        check(status == 200 and "<html" in page.lower(), "the web UI page is served")
        status, docs = http_get(9852, "/api/docs")
        check(status == 200 and "swagger" in docs.lower(), "the API documentation page is served")
        status, metrics = http_get(8000, "/metrics")
        check(status == 200 and "vudevuzerizo_" in metrics, "the metrics endpoint serves the watchdog's families")

        lines = command("STATUS")
        check(any(l.startswith("200 RUNNER:") for l in lines) and lines[-1] == "220 Normal operation",
              "STATUS lists the processes: %s" % lines)
        check(command("MMODE:ON") == ["320 Entering maintenance mode"], "MMODE:ON enters maintenance mode")
        check(wait_for(lambda: "210 MMODE:ON" in command("STATUS"), 30), "STATUS then shows MMODE:ON")
        check(wait_for(lambda: not child_running(), 30), "maintenance mode stops the runner child")
        check(command("MMODE:OFF") == ["321 Leaving maintenance mode"], "MMODE:OFF leaves maintenance mode")
        check(wait_for(child_running, 60), "the runner child starts again")
        check(command("KILL:RUNNER") == ["302 Kill operation notified"], "KILL is accepted")
        check(wait_for(lambda: processes()["RUNNER"]["current_state"] in ("STOPPED", "STARTING", "RUNNING")
                       and processes()["RUNNER"]["wished_state"] == "STOPPED", 30), "KILL stops the runner")
        check(not os.path.exists(decoy_marker), "the taskkill.exe beside the program was not run")
        check(command("KILL:NOSUCH") == ["502 Cannot kill"], "KILL of an unknown name is refused")
        check(command("MMODE:OFF") == ["321 Leaving maintenance mode"], "the mode can be set again")

        second = subprocess.run([WINE, program, "--config", config_arg], env=env, timeout=120)
        check(second.returncode == 255, "a second instance ends with 255 (got %d)" % second.returncode)
        with open(error_log(prefix), "rb") as f:
            log = f.read().decode("utf-8", "replace")
        check(log.startswith("[") and "ORVL Watchdog v5.2.2 starting up" in log and "\0" not in log,
              "the running instance's standard-error file is kept whole")
        check("Another instance is currently running" in log, "the second instance's line is added to it")

        check(command("QUITWD") == ["304 Watchdog shutdown requested"], "QUITWD is accepted")
        try:
            code = watchdog.wait(timeout=90)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the watchdog ends with 0 after QUITWD (got %s)" % code)
        check(not child_running(), "no child is left running")
        with open(error_log(prefix), errors="replace") as f:
            log = f.read()
        if os.environ.get("WD_KEEP_LOG"):
            shutil.copy(error_log(prefix), os.environ["WD_KEEP_LOG"])
        check("has been terminated" in log, "the system folder's taskkill output is logged")
        check("INFO [OWD] Supervised programs are contained in job objects" in log,
              "the supervised programs are held in job objects")

        # Once more, with F11 taken by another program, ended by the quit hotkey pressed in another.
        holder = subprocess.Popen([WINE, presser, "hold", "0x7A"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        check(holder.stdout.readline().strip() == b"holding", "another program takes F11")
        watchdog = subprocess.Popen([WINE, program, "--config", config_arg], env=env)
        check(wait_for(lambda: http_get(9852, "/api/v1/health"), 90) is not None,
              "the watchdog starts again, F11 taken or not")
        check(wait_for(child_running, 60), "its runner child runs")
        press = subprocess.run([WINE, presser, "press", "0x79"], env=env, timeout=60)  # VK_F10
        check(press.returncode == 0, "F10 is pressed")
        try:
            code = watchdog.wait(timeout=90)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "the quit hotkey ends the watchdog with 0 (got %s)" % code)
        check(not child_running(), "no child is left running")
        holder.stdin.close()
        holder.wait(timeout=60)
        with open(error_log(prefix), errors="replace") as f:
            log = f.read()
        check("Quit upon request from keystroke" in log, "the hotkey's quit is logged")
        check("WARN [OWD] Hotkey F11 is registered by another program" in log, "the taken F11 is a warning naming it")
    finally:
        end_watchdog(watchdog, prefix, env)
        os.remove(planted)
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
