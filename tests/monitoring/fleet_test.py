#!/usr/bin/python3
"""A fleet of watchdogs watched by a real Prometheus and Alertmanager with the monitoring kit.

Starts N watchdogs, each in a network namespace of its own (its own single-instance lock and
default ports) on a bridge in a private hub namespace with addresses from 198.18.0.0/15, so no
packet leaves the machine. Prometheus scrapes every node each second with the kit's rule file,
unchanged; Alertmanager runs the kit's configuration with only the webhook URLs pointed at a
receiver in this script. Then one node's process starts crashing and another node's watchdog
is stopped, and the test checks which alerts arrive, how fast, and that every dashboard query
returns data.

    tests/monitoring/fleet_test.py BUILD_DIR [--nodes N]

Needs root (network namespaces). Overrides against the shipped files, all in the generated
configurations: scrape and evaluation interval 1 s (instead of 15 s), the target file, the
Alertmanager address and the webhook URLs.
"""

import argparse
import atexit
import http.server
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import yaml

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIT = os.path.join(TOP, "monitoring")
RULES = os.path.join(KIT, "prometheus", "rules", "vudevuzerizo.rules.yml")
HUB_ADDRESS = "198.18.0.1"
PROMETHEUS = "127.0.0.1:9090"
ALERTMANAGER = "127.0.0.1:9093"
RECEIVER_PORT = 9095
WATCHDOG_METRICS_PORT = 8000
WATCHDOG_COMMAND_PORT = 9851
TEST_DEADLINE_S = 420
CRASHING = "clock"


def log(text):
    print(text, flush=True)


def run(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def parse_duration(text):
    seconds = 0
    for number, unit in re.findall(r"(\d+)(ms|s|m|h|d)", text):
        seconds += int(number) * {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400}[unit]
    return seconds


class Receiver:
    """The webhook end of Alertmanager: keeps every alert it is sent, with the arrival time."""

    def __init__(self, port):
        self.alerts = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                arrived = time.monotonic()
                with receiver.lock:
                    for alert in body.get("alerts", []):
                        receiver.alerts.append({"arrived": arrived, "path": self.path, **alert})
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def firing(self):
        with self.lock:
            return [a for a in self.alerts if a.get("status") == "firing"]

    def stop(self):
        self.server.shutdown()


class Fleet:
    def __init__(self, build, nodes):
        self.binary = os.path.join(os.path.abspath(build), "src", "app", "vudevuzerizo")
        self.count = nodes
        self.work = tempfile.mkdtemp(prefix="fleet-test-")
        self.prefix = f"vdzf{os.getpid()}n"
        self.namespaces = []
        self.watchdogs = {}
        self.services = []
        self.receiver = None

    # --- network -------------------------------------------------------------------------
    def instance(self, i):
        return f"kiosk-{i:02d}"

    def address(self, i):
        return f"198.18.1.{i}"

    def build_network(self):
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "fleet0", "type", "bridge")
        run("ip", "addr", "add", f"{HUB_ADDRESS}/16", "dev", "fleet0")
        run("ip", "link", "set", "fleet0", "up")
        for i in range(1, self.count + 1):
            ns = f"{self.prefix}{i}"
            run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            run("ip", "link", "add", f"fv{i}", "type", "veth", "peer", "name", "eth0", "netns", ns)
            run("ip", "link", "set", f"fv{i}", "master", "fleet0", "up")
            run("ip", "-n", ns, "addr", "add", f"{self.address(i)}/16", "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")

    # --- watchdogs -----------------------------------------------------------------------
    def flag(self, i):
        return os.path.join(self.work, f"node{i}", "crash-now")

    def start_watchdog(self, i):
        directory = os.path.join(self.work, f"node{i}")
        os.makedirs(directory, exist_ok=True)
        # The crashing program runs quietly until its flag file exists, then kills itself at
        # every start; the flag is created for one node only.
        crasher = f"while [ ! -e '{self.flag(i)}' ]; do sleep 0.2; done; kill -KILL $$"
        config = {
            "options": {"quit_key": None, "show_key": None, "hide_key": None},
            "processes": [
                {"name": "player", "program": "/bin/sleep", "arguments": "600", "autostart_delay": 0},
                {"name": "signage", "program": "/bin/sh", "arguments": "-c 'while true; do sleep 1; done'",
                 "autostart_delay": 0},
                {"name": CRASHING, "program": "/bin/sh", "arguments": f'-c "{crasher}"',
                 "respawn_delay": 1, "autostart_delay": 0},
            ],
        }
        path = os.path.join(directory, "wdconf.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(config, f)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", DBUS_SESSION_BUS_ADDRESS="disabled:")
        stderr = open(os.path.join(directory, "watchdog.log"), "w")
        process = subprocess.Popen(["ip", "netns", "exec", f"{self.prefix}{i}", self.binary, "-c", path],
                                   cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        self.watchdogs[i] = (process, os.path.join(directory, "watchdog.log"))

    def wait_watchdogs_ready(self, timeout):
        deadline = time.monotonic() + timeout
        waiting = set(self.watchdogs)
        while waiting and time.monotonic() < deadline:
            for i in list(waiting):
                process, log_path = self.watchdogs[i]
                with open(log_path, errors="replace") as f:
                    if "System stats: " in f.read():
                        waiting.discard(i)
                if process.poll() is not None:
                    raise AssertionError(f"watchdog {i} ended with {process.returncode}: " + open(log_path).read())
            time.sleep(0.2)
        if waiting:
            raise AssertionError(f"watchdogs not ready in {timeout}s: {sorted(waiting)}")

    # --- Prometheus and Alertmanager -----------------------------------------------------
    def start_monitoring(self):
        targets = [{"targets": [f"{self.address(i)}:{WATCHDOG_METRICS_PORT}"],
                    "labels": {"instance": self.instance(i), "site": "testsite", "room": f"room-{(i - 1) % 4 + 1}"}}
                   for i in range(1, self.count + 1)]
        targets_path = os.path.join(self.work, "targets.yml")
        with open(targets_path, "w") as f:
            yaml.safe_dump(targets, f)

        with open(os.path.join(KIT, "prometheus", "prometheus.yml")) as f:
            prometheus = yaml.safe_load(f)
        prometheus["global"].update(scrape_interval="1s", scrape_timeout="1s", evaluation_interval="1s")
        prometheus["rule_files"] = [RULES]
        prometheus["alerting"]["alertmanagers"] = [{"static_configs": [{"targets": [ALERTMANAGER]}]}]
        (job,) = [j for j in prometheus["scrape_configs"] if j["job_name"] == "vudevuzerizo"]
        job["file_sd_configs"] = [{"files": [targets_path], "refresh_interval": "1s"}]
        prometheus_path = os.path.join(self.work, "prometheus.yml")
        with open(prometheus_path, "w") as f:
            yaml.safe_dump(prometheus, f)

        with open(os.path.join(KIT, "alertmanager", "alertmanager.yml")) as f:
            alertmanager = yaml.safe_load(f)
        for receiver in alertmanager["receivers"]:
            for hook in receiver.get("webhook_configs", []):
                path = urllib.parse.urlsplit(hook["url"]).path
                hook["url"] = f"http://127.0.0.1:{RECEIVER_PORT}{path}"
        self.group_wait = parse_duration(alertmanager["route"]["group_wait"])
        alertmanager_path = os.path.join(self.work, "alertmanager.yml")
        with open(alertmanager_path, "w") as f:
            yaml.safe_dump(alertmanager, f)

        self.receiver = Receiver(RECEIVER_PORT)
        self.spawn("alertmanager", ["prometheus-alertmanager", f"--config.file={alertmanager_path}",
                                    f"--storage.path={self.work}/alertmanager", f"--web.listen-address={ALERTMANAGER}",
                                    "--cluster.listen-address=", "--log.level=warn"])
        self.spawn("prometheus", ["prometheus", f"--config.file={prometheus_path}",
                                  f"--storage.tsdb.path={self.work}/prometheus", f"--web.listen-address={PROMETHEUS}",
                                  "--log.level=warn"])
        for address in (PROMETHEUS, ALERTMANAGER):
            self.wait_for(lambda: self.get(f"http://{address}/-/ready") is not None, 60, f"{address} ready")

    def spawn(self, name, argv):
        output = open(os.path.join(self.work, f"{name}.log"), "w")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        self.services.append((name, process))

    # --- queries -------------------------------------------------------------------------
    @staticmethod
    def get(url):
        try:
            with urllib.request.urlopen(url, timeout=5) as reply:
                return reply.read()
        except OSError:
            return None

    def query(self, promql):
        body = self.get(f"http://{PROMETHEUS}/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
        if body is None:
            raise AssertionError(f"query failed: {promql}")
        reply = json.loads(body)
        if reply.get("status") != "success":
            raise AssertionError(f"query failed: {promql}: {reply}")
        return reply["data"]["result"]

    def label_values(self, label, selector):
        url = f"http://{PROMETHEUS}/api/v1/label/{label}/values?" + urllib.parse.urlencode({"match[]": selector})
        return json.loads(self.get(url))["data"]

    def command(self, i, line):
        """One command on a node's command server; returns the first reply line."""
        with socket.create_connection((self.address(i), WATCHDOG_COMMAND_PORT), timeout=10) as peer:
            replies = peer.makefile("rb")
            replies.readline()
            peer.sendall(line.encode() + b"\n")
            return replies.readline().decode().strip()

    @staticmethod
    def wait_for(condition, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.5)
        raise AssertionError(f"timed out after {timeout}s waiting for {what}")

    # --- clean-up ------------------------------------------------------------------------
    def cleanup(self):
        for process, _ in self.watchdogs.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        for _, process in self.services:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.receiver:
            self.receiver.stop()
        for ns in self.namespaces:
            run("ip", "netns", "del", ns, check=False)
        self.namespaces = []
        shutil.rmtree(self.work, ignore_errors=True)


def remove_stale_namespaces():
    """Namespaces and watchdogs left by a run of this test that was killed outright."""
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return
    for name in names:
        match = re.fullmatch(r"vdzf(\d+)n\d+", name)
        if not match or os.path.exists(f"/proc/{match.group(1)}"):
            continue
        for pid in run("ip", "netns", "pids", name, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run("ip", "netns", "del", name, check=False)


def dashboard_queries():
    """Every query of the dashboard, with the Grafana variables set as for 'All' and a 1m step."""
    with open(os.path.join(KIT, "grafana", "vudevuzerizo-fleet.json")) as f:
        dashboard = json.load(f)
    variables = {"$site": ".*", "$instance": ".*", "$__rate_interval": "1m", "$__interval": "15s",
                 "$__range": "5m"}

    def resolve(expr):
        for name in sorted(variables, key=len, reverse=True):
            expr = expr.replace(name, variables[name])
        return expr

    panels = [(p["title"], resolve(t["expr"])) for p in dashboard["panels"] for t in p.get("targets", [])]
    templates = [(v["name"], resolve(v["query"]["query"])) for v in dashboard["templating"]["list"]
                 if v["type"] == "query"]
    return panels, templates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--nodes", type=int, default=20)
    args = parser.parse_args()
    if os.geteuid() != 0:
        log("fleet test: skipped (needs root)")
        return 0
    if os.environ.get("FLEET_TEST_HUB") != "1":
        # The hub: a network namespace of the test's own that holds the bridge, Prometheus,
        # Alertmanager and the receiver; it ends with this process.
        env = dict(os.environ, FLEET_TEST_HUB="1")
        remove_stale_namespaces()
        hub = subprocess.Popen(["unshare", "-n", "--kill-child=SIGTERM", "--", sys.executable,
                                os.path.abspath(__file__), *sys.argv[1:]], env=env)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, lambda received, _: hub.send_signal(received))
        return hub.wait()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("fleet test: over its time bound"))
    signal.alarm(TEST_DEADLINE_S)
    fleet = Fleet(args.build, args.nodes)
    atexit.register(fleet.cleanup)
    started = time.monotonic()
    failures = []

    def expect(ok, text):
        log(("   ok   " if ok else "   FAIL ") + text)
        if not ok:
            failures.append(text)

    crashing_node = args.nodes // 2
    stopped_node = args.nodes
    crashing, stopped = fleet.instance(crashing_node), fleet.instance(stopped_node)

    log(f"-- {args.nodes} watchdogs in network namespaces of their own")
    fleet.build_network()
    for i in range(1, args.nodes + 1):
        fleet.start_watchdog(i)
    fleet.wait_watchdogs_ready(90)
    log("-- Prometheus and Alertmanager with the kit's rules and routes")
    fleet.start_monitoring()

    def all_up():
        up = fleet.query('up{job="vudevuzerizo"}')
        return len(up) == args.nodes and all(s["value"][1] == "1" for s in up)

    fleet.wait_for(all_up, 60, "up == 1 for every node")
    expect(all_up(), f"up == 1 for all {args.nodes} nodes")
    fleet.wait_for(lambda: len(fleet.query('vudevuzerizo_process_states{vudevuzerizo_process_states="RUNNING"} == 1'))
                   == 3 * args.nodes, 60, "every process RUNNING")

    # What an operator does must stay silent: maintenance mode on one node, a process stopped on
    # another.
    paused, stopped_by_hand = fleet.instance(1), fleet.instance(2)
    log(f"-- operator: maintenance mode on {paused}, signage stopped on {stopped_by_hand}")
    expect(fleet.command(1, "MMODE:ON").startswith("320"), f"MMODE:ON accepted on {paused}")
    expect(fleet.command(2, "KILL:signage").startswith("302"), f"KILL:signage accepted on {stopped_by_hand}")

    log(f"-- fault: {CRASHING} crashes at every start on {crashing}; the watchdog on {stopped} is stopped")
    open(fleet.flag(crashing_node), "w").close()
    fault_at = time.monotonic()
    process, _ = fleet.watchdogs[stopped_node]
    process.send_signal(signal.SIGTERM)
    stop_at = time.monotonic()
    expect(process.wait(30) == 0, f"the watchdog on {stopped} ends with status 0 after SIGTERM")

    with open(RULES) as f:
        rules = {r["alert"]: r for g in yaml.safe_load(f)["groups"] for r in g["rules"] if "alert" in r}
    # The crash alert: a minute's range for the running ratio to drop, its 'for', Alertmanager's
    # first wait, and slack for the one-second scrape and evaluation steps on a busy machine.
    crash_bound = 60 + parse_duration(rules["VudevuzerizoProcessNotRunning"]["for"]) + fleet.group_wait + 60
    down_bound = parse_duration(rules["VudevuzerizoWatchdogDown"]["for"]) + fleet.group_wait + 60

    def arrival(alertname, instance):
        for alert in fleet.receiver.firing():
            if alert["labels"].get("alertname") == alertname and alert["labels"].get("instance") == instance:
                return alert
        return None

    fleet.wait_for(lambda: arrival("VudevuzerizoProcessNotRunning", crashing) and
                   arrival("VudevuzerizoWatchdogDown", stopped), max(crash_bound, down_bound) + 30,
                   "the crash and down alerts at the receiver")
    crash_alert = arrival("VudevuzerizoProcessNotRunning", crashing)
    down_alert = arrival("VudevuzerizoWatchdogDown", stopped)
    crash_latency = crash_alert["arrived"] - fault_at
    down_latency = down_alert["arrived"] - stop_at
    expect(crash_alert["labels"].get("name") == CRASHING and crash_alert["path"] == "/critical",
           f"crash alert for {crashing}/{CRASHING} reached the critical receiver")
    expect(crash_latency <= crash_bound, f"crash alert {crash_latency:.1f}s after the fault (bound {crash_bound:.0f}s)")
    expect(down_alert["path"] == "/critical", f"down alert for {stopped} reached the critical receiver")
    expect(down_latency <= down_bound, f"down alert {down_latency:.1f}s after the stop (bound {down_bound:.0f}s)")

    strays = [(a["labels"].get("alertname"), a["labels"].get("instance"), a["labels"].get("name"))
              for a in fleet.receiver.firing()
              if not (a["labels"].get("instance") == crashing and a["labels"].get("name") == CRASHING)
              and not (a["labels"].get("alertname") == "VudevuzerizoWatchdogDown"
                       and a["labels"].get("instance") == stopped)]
    expect(not strays, f"no other alert reached the receiver {strays if strays else ''}")
    active = {(s["metric"]["alertname"], s["metric"]["alertstate"], s["metric"].get("instance"), s["metric"].get("name"))
              for s in fleet.query("ALERTS")}
    # The paused node's maintenance alert counts its hours, far from firing.
    pending_maintenance = ("VudevuzerizoMaintenanceModeLeftOn", "pending", paused, None)
    expect(pending_maintenance in active, f"maintenance alert pending for {paused}")
    others = {a for a in active if a[2] not in (crashing, stopped) and a != pending_maintenance}
    expect(not others, f"no other alert pending or firing in Prometheus for the other nodes {others if others else ''}")

    in_maintenance = [s["metric"]["instance"] for s in fleet.query("vudevuzerizo:node_maintenance == 1")]
    expect(in_maintenance == [paused], f"maintenance mode shows for {paused} alone {in_maintenance}")
    stopped_by_hand_states = fleet.query(f'vudevuzerizo_process_states{{instance="{stopped_by_hand}", name="signage",'
                                         ' vudevuzerizo_process_states="STOPPED"}')
    expect([s["value"][1] for s in stopped_by_hand_states] == ["1"], f"signage on {stopped_by_hand} shows STOPPED")

    log("-- every dashboard query returns data")
    panels, templates = dashboard_queries()
    for title, expr in panels:
        result = fleet.query(expr)
        expect(bool(result), f"{title}: {expr} ({len(result)} series)")
    for name, query in templates:
        match = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", query)
        values = fleet.label_values(match.group(2), match.group(1)) if match else []
        expect(bool(values), f"variable {name}: {query} ({len(values)} values)")

    durations = {s["metric"]["instance"]: float(s["value"][1])
                 for s in fleet.query('scrape_duration_seconds{job="vudevuzerizo"}')}
    log("-- figures")
    log(f"   fault to crash alert at the receiver: {crash_latency:.1f} s")
    log(f"   stop to down alert at the receiver:  {down_latency:.1f} s")
    live = [v * 1000 for k, v in durations.items() if k != stopped]
    log("   scrape duration per target (ms): " +
        ", ".join(f"{k} {v * 1000:.2f}" for k, v in sorted(durations.items())))
    log(f"   scrape duration of the live targets: median {statistics.median(live):.2f} ms, max {max(live):.2f} ms")
    log(f"   fleet test wall time: {time.monotonic() - started:.0f} s")
    if failures:
        for name in ("prometheus", "alertmanager"):
            path = os.path.join(fleet.work, f"{name}.log")
            if os.path.exists(path):
                log(f"--- {name} log\n" + open(path).read()[-3000:])
        log(f"fleet test: {len(failures)} failure(s)")
        return 1
    log("fleet test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
