#!/usr/bin/python3
"""What a supervised program starts ends with it under the installed Windows program, run under
wine on loopback of a private network namespace (run it under `unshare -n`).

    windows_containment_test.py <install prefix> <taskkill that ends the child alone> <test helper>

The system folder's taskkill of the fresh prefix ends the named process alone, so whatever else
ends does so through the process's job object. The watchdog runs in a job of its own, as under a
tool that starts programs in one. It supervises a cmd.exe that starts a launcher detached (which
starts a program detached, after asking to break away from its job) and one of its own: a stop
by the command protocol and by the HTTP API ends all of them, a cmd.exe that ends by itself takes
what it started with it, and so does a watchdog killed with SIGKILL. Without a job the watchdog
warns that programs are followed by their process tree alone."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from windows_program_test import (WINE, WINESERVER, check, command, end_watchdog, error_log, failures, fresh_prefix,  # noqa: E402
                                  http_get, private_network_namespace, processes, wait_for, wine_environment)

MARK = "wd-containment-%d" % os.getpid()
HELPER = r"C:\wd-test\helper.exe"

CONFIG = r"""
processes:
  - name: FAMILY
    program: C:\windows\system32\cmd.exe
    arguments: /c "start %(helper)s family %(mark)s-family & %(helper)s stay %(mark)s-family"
    autostart: true
    autostart_delay: 1
    respawn_delay: 1
    kill_delay: 60
  - name: LAUNCHER
    program: C:\windows\system32\cmd.exe
    arguments: /c "start %(helper)s family %(mark)s-launched & %(helper)s stay %(mark)s-waiting 5"
    autostart: false
    respawn_delay: 600
    kill_delay: 5
""" % {"helper": HELPER, "mark": MARK}


def command_lines():
    """The Linux pid and command line of every process: a wine process shows its Windows one."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    yield int(entry), f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue


def marked(suffix):
    """The processes whose command line holds the mark with `suffix` (cmd.exe's included)."""
    return [pid for pid, line in command_lines() if MARK + suffix + " " in line + " "]


def helpers(suffix):
    """Those of them that run the helper."""
    return [pid for pid, line in command_lines()
            if MARK + suffix + " " in line + " " and line.strip('"').lower().startswith(HELPER.lower())]


def watchdog_pid(config_arg):
    """The Linux pid of the wine process that runs this test's watchdog (not the one that started it)."""
    for pid, line in command_lines():
        if "vudevuzerizo.exe" in line and config_arg in line and "in-job" not in line:
            return pid
    return None


def http_post(path):
    request = urllib.request.Request("http://127.0.0.1:9852/api/v1" + path, data=b"", method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.status


def family_up():
    """The launcher, what it started and cmd.exe's own program."""
    return len(helpers("-family")) == 3


def ended(what):
    return wait_for(lambda: not marked(what), 30)


def quit_watchdog(watchdog):
    check(command("QUITWD") == ["304 Watchdog shutdown requested"], "QUITWD is accepted")
    try:
        return watchdog.wait(timeout=90)
    except subprocess.TimeoutExpired:
        return None


def main():
    install, child_only_taskkill, helper = sys.argv[1:4]
    template = os.environ.get("WD_WINE_TEMPLATE", "/var/cache/vudevuzerizo/wine-template")
    if not private_network_namespace():
        print("run this test in a network namespace of its own (unshare -n): it binds the default ports")
        sys.exit(1)
    work = tempfile.mkdtemp(prefix="wd-windows-containment.")
    prefix = fresh_prefix(work, template, child_only_taskkill)
    os.mkdir(os.path.join(prefix, "drive_c", "wd-test"))
    shutil.copy(helper, os.path.join(prefix, "drive_c", "wd-test", "helper.exe"))
    config = os.path.join(work, "wdconf.yaml")
    with open(config, "w") as f:
        f.write(CONFIG)
    env = wine_environment(prefix)
    program = "Z:" + os.path.join(install, "bin", "vudevuzerizo.exe").replace("/", "\\")
    config_arg = "Z:" + config.replace("/", "\\")
    in_job = [WINE, helper, "in-job", program, "--config", config_arg]
    watchdog = subprocess.Popen(in_job, env=env)
    try:
        check(wait_for(lambda: http_get(9852, "/api/v1/health"), 90) is not None, "the HTTP API answers")
        check(wait_for(family_up, 60), "the family runs: %s" % helpers("-family"))

        check(command("KILL:FAMILY") == ["302 Kill operation notified"], "KILL:FAMILY is accepted")
        check(ended("-family"), "the stop leaves nothing of the family running: %s" % marked("-family"))
        check(wait_for(lambda: processes()["FAMILY"]["current_state"] == "STOPPED", 30), "FAMILY is STOPPED")

        check(http_post("/processes/FAMILY:start") == 204, "the HTTP API starts FAMILY")
        check(wait_for(family_up, 60), "the family runs again")
        check(http_post("/processes/FAMILY:stop") == 204, "the HTTP API stops FAMILY")
        check(ended("-family"), "that stop leaves nothing running either: %s" % marked("-family"))

        # cmd.exe ends after its own program's 5 seconds; what it started detached ends with it.
        check(http_post("/processes/LAUNCHER:start") == 204, "the HTTP API starts LAUNCHER")
        check(wait_for(lambda: len(helpers("-launched")) == 2, 60), "the launcher and its program run")
        check(wait_for(lambda: not marked("-waiting"), 60), "the launching cmd.exe ends by itself")
        check(ended("-launched"), "nothing it started outlives it: %s" % marked("-launched"))

        check(http_post("/processes/FAMILY:start") == 204, "FAMILY starts once more")
        check(wait_for(family_up, 60), "the family runs once more")
        pid = watchdog_pid(config_arg)
        check(pid is not None, "the watchdog's wine process is found")
        if pid is None:
            return
        os.kill(pid, signal.SIGKILL)
        killed = time.monotonic()
        gone = ended("-family")
        check(gone, "a watchdog killed with SIGKILL leaves no member running: %s" % marked("-family"))
        if gone:
            print("        the members were gone %.1f s after the SIGKILL" % (time.monotonic() - killed), flush=True)
        watchdog.wait(timeout=60)
        with open(error_log(prefix), errors="replace") as f:
            log = f.read()
        check("INFO [OWD] Supervised programs are contained in job objects" in log,
              "a watchdog in a job of its own still holds its programs in job objects")
        check("INFO [OWD] SUCCESS: The process with PID" in log, "the tool's lines are logged")

        # Told to do without: a warning with the reason.
        watchdog = subprocess.Popen([WINE, program, "--config", config_arg],
                                    env=dict(env, VUDEVUZERIZO_CONTAINMENT="tree"))
        check(wait_for(lambda: http_get(9852, "/api/v1/health"), 90) is not None, "the watchdog starts without jobs")
        code = quit_watchdog(watchdog)
        check(code == 0, "it ends with 0 after QUITWD (got %s)" % code)
        with open(error_log(prefix), errors="replace") as f:
            log = f.read()
        check("WARN [OWD] Supervised programs are ended with their process tree alone "
              "(VUDEVUZERIZO_CONTAINMENT=tree)" in log, "the weaker containment is a warning with its reason")
    finally:
        end_watchdog(watchdog, prefix, env)
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
