#!/usr/bin/env python3
"""Side-by-side figures: the watchdog and the supervisors users pick instead of it, on the same
workloads in one run, alternating, several repetitions; plus the watchdog's remote interfaces
beside minimal reference servers. Started by run.sh beside this file, which builds the tools and
installs the peers; see bench/README.md.

Every supervisor and server runs in a network namespace of its own (loopback only) with its
state in a temporary folder. This process makes itself the subreaper of everything it starts,
so that daemons that detach are still found and ended by their process ids at the end."""

import argparse
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLONE_NEWNET = 0x40000000
PR_SET_CHILD_SUBREAPER = 36
LIBC = ctypes.CDLL(None, use_errno=True)

IDLE_CHILDREN = 20
IDLE_SECONDS = 20
CAPTURE_LINES = 200_000
CAPTURE_LINE_BYTES = 100
RESPAWNS = 8
MANY_CHILDREN = 200
SCRAPE_PROCESSES = 500
WAKEUP_SECONDS = 60
WRK_SECONDS = 3
LINE_SECONDS = 3
IDLE_CONNECTIONS = 100

HTTP_PORT = 9852
COMMAND_PORT = 9851
METRICS_PORT = 8000
REFERENCE_HTTP_PORT = 8080
REFERENCE_LINE_PORT = 9851


def log(text):
    print(text, file=sys.stderr, flush=True)


def setns(fd):
    if LIBC.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def now_ns():
    return time.monotonic_ns()


def wait_until(condition, timeout, what, step=0.01):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(step)


class Netns:
    """A network namespace with loopback up, held by a sleeping process of its own."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", "ip link set lo up && exec sleep 1000000"])
        own = os.stat("/proc/self/ns/net").st_ino

        def ready():
            try:
                with open(f"/proc/{self.holder.pid}/comm") as comm:
                    return comm.read().strip() == "sleep" and \
                        os.stat(f"/proc/{self.holder.pid}/ns/net").st_ino != own
            except OSError:
                return False

        wait_until(ready, 10, "network namespace")
        self.fd = os.open(f"/proc/{self.holder.pid}/ns/net", os.O_RDONLY)

    def preexec(self):
        fd = self.fd
        return lambda: setns(fd)

    @contextlib.contextmanager
    def inside(self):
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        setns(self.fd)
        try:
            yield
        finally:
            setns(own)
            os.close(own)

    def connect(self, port, timeout=5.0):
        with self.inside():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        return sock

    def close(self):
        os.close(self.fd)
        self.holder.kill()
        self.holder.wait()


# --- the process tree -------------------------------------------------------------------------

def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def parent_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = read(f"/proc/{entry}/stat")
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def descendants(roots, include_roots=True):
    children = parent_map()
    found, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found if include_roots else [p for p in found if p not in roots]


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def cpu_ms(pid):
    """Time on a processor of all threads of `pid`, from schedstat (ns), not the 10 ms ticks."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for task in tasks:
        with contextlib.suppress(OSError, IndexError, ValueError):
            total += int(read(f"/proc/{pid}/task/{task}/schedstat").split()[0])
    return total / 1e6


def status_kib(pid, key):
    try:
        for line in read(f"/proc/{pid}/status").splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def rollup_kib(pid, *keys):
    """The sum of `keys` (Pss, Private_Clean, ...) from smaps_rollup, in KiB."""
    total = 0
    try:
        for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
            if line.split(":")[0] in keys:
                total += int(line.split()[1])
    except OSError:
        pass
    return total


def pss_kib(pid):
    return rollup_kib(pid, "Pss")


def uss_kib(pid):
    """Memory no other process shares: unlike PSS, it does not move with what else runs."""
    return rollup_kib(pid, "Private_Clean", "Private_Dirty")


def wakeups(pid):
    """Times the threads of `pid` were put on a processor (the third field of schedstat)."""
    total, per_thread = 0, {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0, {}
    for task in tasks:
        try:
            count = int(read(f"/proc/{pid}/task/{task}/schedstat").split()[2])
            name = read(f"/proc/{pid}/task/{task}/comm").strip()
        except OSError:
            continue
        total += count
        per_thread[f"{name}/{task}"] = count
    return total, per_thread


def sweep_descendants():
    """Kills, by id, every process this run started that is still there, and reaps them."""
    for _ in range(20):
        pids = descendants([os.getpid()], include_roots=False)
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)
        for pid in pids:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)


class Desktop:
    """An X server with a system tray in the watchdog's network namespace, so that it runs with its
    window and tray icon as on a kiosk. Clients reach the server by its abstract socket, which is
    private to the namespace; the socket path in /tmp is shared with every X server on the machine."""

    def __init__(self, ns):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                        "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=ns.preexec())
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            self.display = ":" + numbers.readline().strip()
        env = dict(os.environ, DISPLAY=self.display)
        self.tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                      "--width", "200", "--heighttype", "pixel", "--height", "32"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=ns.preexec())
        wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"], env=env,
                                          capture_output=True, preexec_fn=ns.preexec()).returncode == 0,
                   20, "the system tray", 0.05)

    def close(self):
        for process in (self.tray, self.server):
            process.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(5)
            process.kill()
            process.wait()


class ReadyFifo:
    """Children report their pid here once they run; the arrival time of each report is kept."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.pending = b""
        self.reports = []  # (pid, arrival ns)

    def wait(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.reports) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{len(self.reports)} of {count} children reported running")
            if select.select([self.fd], [], [], left)[0]:
                arrived = now_ns()
                self.pending += os.read(self.fd, 65536)
                *lines, self.pending = self.pending.split(b"\n")
                self.reports.extend((int(line), arrived) for line in lines if line)
        return self.reports

    def close(self):
        os.close(self.fd)


# --- the supervisors --------------------------------------------------------------------------

class Program:
    def __init__(self, name, argv, respawn=True, capture=False):
        self.name, self.argv, self.respawn, self.capture = name, argv, respawn, capture


class Supervisor:
    """One supervisor run in `folder` and network namespace `ns`."""
    label = ""
    respawn_delay_ms = 1000.0  # the delay each is configured with, or has built in
    kill_delay_ms = 1000.0

    def __init__(self, bench, folder, ns):
        self.bench, self.folder, self.ns = bench, folder, ns
        self.process = None
        self.output = open(os.path.join(folder, "supervisor.out"), "wb")

    def spawn(self, argv, env=None, cwd=None):
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
                                env=env, cwd=cwd, preexec_fn=self.ns.preexec())

    def roots(self):
        return [self.process.pid] if self.process else []

    def supervisor_pids(self):
        """The processes of the supervisor itself: its whole tree but the supervised children."""
        return [p for p in descendants(self.roots()) if exe_of(p) != self.bench.child]

    def start(self, programs):
        """Writes the configuration, starts the supervisor; returns the monotonic ns of the start."""
        raise NotImplementedError

    def stop_program(self, name):
        raise NotImplementedError

    def capture_file(self, name):
        raise NotImplementedError

    def shutdown(self):
        if not self.roots():
            self.output.close()
            return
        pids = descendants(self.roots())
        with contextlib.suppress(OSError):
            os.kill(self.roots()[0], signal.SIGTERM)
        with contextlib.suppress(TimeoutError):
            wait_until(lambda: not os.path.exists(f"/proc/{self.roots()[0]}/exe") or
                       exe_of(self.roots()[0]) == "", 5, "shutdown", 0.02)
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        if self.process:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(5)
        self.output.close()


def quoted(words):
    return " ".join(words)


class Watchdog(Supervisor):
    label = "watchdog"

    def config(self, programs, kill_delay=1):
        text = (f"options:\n  log_target: file://{self.folder}/wd.log\n  quit_key:\n  show_key:\n  hide_key:\n"
                "processes:\n")
        for p in programs:
            text += (f"  - name: {p.name}\n    program: {self.bench.child}\n    arguments: '{quoted(p.argv)}'\n"
                     f"    autostart_delay: 0\n    kill_delay: {kill_delay}\n"
                     f"    respawn_delay:{' 1' if p.respawn else ''}\n")
        path = os.path.join(self.folder, "wdconf.yaml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, programs):
        path = self.config(programs)
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="disabled:")
        self.desktop = None
        if self.bench.offscreen:
            env["QT_QPA_PLATFORM"] = "offscreen"
        else:
            self.desktop = Desktop(self.ns)
            env.pop("QT_QPA_PLATFORM", None)
            env["DISPLAY"] = self.desktop.display
        started = now_ns()
        self.process = self.spawn([self.bench.binary, "-c", path], env=env, cwd=self.folder)
        return started

    def stop_program(self, name):
        sock = self.ns.connect(COMMAND_PORT)
        sock.recv(4096)
        sock.sendall(f"KILL:{name}\r\n".encode())
        sock.recv(4096)
        sock.close()

    def capture_file(self, name):
        return os.path.join(self.folder, "wd.log")

    def shutdown(self):
        super().shutdown()
        if self.desktop:
            self.desktop.close()


class Supervisord(Supervisor):
    label = "supervisord"
    respawn_delay_ms = 0.0  # it has no respawn delay setting

    def start(self, programs):
        f = self.folder
        text = (f"[supervisord]\nnodaemon=true\nlogfile={f}/supervisord.log\npidfile={f}/supervisord.pid\n"
                f"childlogdir={f}\n[unix_http_server]\nfile={f}/supervisor.sock\n"
                f"[supervisorctl]\nserverurl=unix://{f}/supervisor.sock\n"
                "[rpcinterface:supervisor]\n"
                "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n")
        for p in programs:
            text += (f"[program:{p.name}]\ncommand={self.bench.child} {quoted(p.argv)}\nautostart=true\n"
                     f"autorestart={'true' if p.respawn else 'false'}\nstartsecs=0\nstartretries=1000\n"
                     "stopwaitsecs=1\n")
            if p.capture:
                text += f"stdout_logfile={f}/{p.name}.out\nstdout_logfile_maxbytes=0\n"
        self.conf = os.path.join(f, "supervisord.conf")
        with open(self.conf, "w") as out:
            out.write(text)
        started = now_ns()
        self.process = self.spawn(["supervisord", "-n", "-c", self.conf], cwd=f)
        return started

    def stop_program(self, name):
        self.spawn(["supervisorctl", "-c", self.conf, "stop", name])

    def capture_file(self, name):
        return os.path.join(self.folder, f"{name}.out")


class Pm2(Supervisor):
    label = "PM2"

    def env(self):
        return dict(os.environ, PM2_HOME=os.path.join(self.folder, "pm2home"), PM2_DISABLE_VERSION_CHECK="true",
                    PM2_KILL_SIGNAL="SIGTERM")  # its default is SIGINT

    def start(self, programs):
        apps = []
        for p in programs:
            app = {"name": p.name, "script": self.bench.child, "args": p.argv, "interpreter": "none",
                   "exec_mode": "fork", "autorestart": p.respawn, "restart_delay": 1000, "kill_timeout": 1000,
                   "max_restarts": 100000, "min_uptime": 0}
            if p.capture:
                app.update(out_file=os.path.join(self.folder, f"{p.name}.out"),
                           error_file=os.path.join(self.folder, f"{p.name}.err"))
            apps.append(app)
        path = os.path.join(self.folder, "ecosystem.json")
        with open(path, "w") as f:
            json.dump({"apps": apps}, f)
        started = now_ns()
        self.process = self.spawn(["node", self.bench.pm2, "start", path], env=self.env(), cwd=self.folder)
        return started

    def roots(self):
        pid_file = os.path.join(self.folder, "pm2home", "pm2.pid")
        try:
            return [int(read(pid_file))]
        except (OSError, ValueError):
            return [self.process.pid]

    def stop_program(self, name):
        self.spawn(["node", self.bench.pm2, "stop", name], env=self.env())

    def capture_file(self, name):
        return os.path.join(self.folder, f"{name}.out")

    def shutdown(self):
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(30)
        roots = self.roots()
        pids = descendants(roots)
        killer = self.spawn(["node", self.bench.pm2, "kill"], env=self.env())
        with contextlib.suppress(subprocess.TimeoutExpired):
            killer.wait(20)
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        self.output.close()


class ServiceDirs(Supervisor):
    """runit and s6: a scan folder with one service folder and run script per program."""
    scan_command = []
    logger = ""

    def service_dir(self, name):
        return os.path.join(self.folder, "scan", name)

    def write_script(self, path, command):
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nexec {command}\n")
        os.chmod(path, 0o755)

    def start(self, programs):
        for p in programs:
            service = self.service_dir(p.name)
            os.makedirs(service)
            self.write_script(os.path.join(service, "run"), f"{self.bench.child} {quoted(p.argv)}")
            self.extra(service, p)
            if p.capture:
                logs = os.path.join(self.folder, "logs", p.name)
                os.makedirs(logs)
                os.makedirs(os.path.join(service, "log"))
                self.write_script(os.path.join(service, "log", "run"), self.logger.format(logs=logs))
                if self.label == "runit":
                    with open(os.path.join(logs, "config"), "w") as f:
                        f.write("s0\n")
        started = now_ns()
        self.process = self.spawn(self.scan_command + [os.path.join(self.folder, "scan")], cwd=self.folder)
        return started

    def extra(self, service, program):
        pass

    def capture_file(self, name):
        return os.path.join(self.folder, "logs", name, "current")


class Runit(ServiceDirs):
    label = "runit"
    scan_command = ["runsvdir"]
    logger = "svlogd -tt {logs}"  # a timestamp on every line, as the watchdog writes

    def stop_program(self, name):
        # runsv itself never escalates; the stop with a deadline and a kill is sv's
        self.spawn(["sv", "-w", "1", "force-stop", self.service_dir(name)])


class S6(ServiceDirs):
    label = "s6"
    scan_command = ["s6-svscan"]
    logger = "s6-log T s50000000 n20 {logs}"

    def extra(self, service, program):
        with open(os.path.join(service, "timeout-kill"), "w") as f:
            f.write("1000\n")

    def stop_program(self, name):
        self.spawn(["s6-svc", "-d", self.service_dir(name)])


PEERS = [Supervisord, Pm2, Runit, S6]


# --- the workloads ------------------------------------------------------------------------------

@contextlib.contextmanager
def running(kind, bench, programs_of, label=None):
    folder = tempfile.mkdtemp(prefix=f"cmp-{label or kind.label}-", dir=bench.state)
    ns = Netns()
    ready = ReadyFifo(os.path.join(folder, "ready"))
    supervisor = kind(bench, folder, ns)
    try:
        programs = programs_of(folder, ready)
        supervisor.started = supervisor.start(programs)
        supervisor.ready = ready
        yield supervisor
    finally:
        try:
            supervisor.shutdown()
        finally:
            ready.close()
            ns.close()
            if not bench.keep:
                shutil.rmtree(folder, ignore_errors=True)


def idle(kind, bench):
    def programs(folder, ready):
        return [Program(f"idle{i}", ["wait", ready.path]) for i in range(IDLE_CHILDREN)]

    with running(kind, bench, programs) as s:
        s.ready.wait(IDLE_CHILDREN, 120)
        time.sleep(2)
        before = {p: cpu_ms(p) for p in s.supervisor_pids()}
        time.sleep(IDLE_SECONDS)
        pids = s.supervisor_pids()
        return {"idle_rss": sum(status_kib(p, "VmRSS") for p in pids) / 1024.0,
                "idle_pss": sum(pss_kib(p) for p in pids) / 1024.0,
                "idle_uss": sum(uss_kib(p) for p in pids) / 1024.0,
                "idle_cpu": sum(cpu_ms(p) - before.get(p, 0.0) for p in pids),
                "idle_procs": len(pids)}


def capture_check(path):
    """Counts the flood's lines that arrived whole and in order; anything else is lost or merged."""
    marker = b"x" * 20
    expected = 0
    bad = 0
    with open(path, "rb") as f:
        data = f.read()
    tail = b"x" * (CAPTURE_LINE_BYTES - 11)
    for line in data.split(b"\n"):
        if marker not in line:
            continue
        payload = line[-(CAPTURE_LINE_BYTES - 1):]
        if (len(line) >= CAPTURE_LINE_BYTES - 1 and payload[9:10] == b" " and payload[10:] == tail
                and payload[:9] == b"%09d" % expected and marker not in line[:-(CAPTURE_LINE_BYTES - 1)]):
            expected += 1
        else:
            bad += 1
    return expected, bad


def capture(kind, bench):
    def programs(folder, ready):
        gate = os.path.join(folder, "gate")
        os.mkfifo(gate)
        return [Program("flood", ["flood", ready.path, gate, os.path.join(folder, "flood.stamp"),
                                  str(CAPTURE_LINES), str(CAPTURE_LINE_BYTES)], respawn=False, capture=True)]

    last = b"%09d " % (CAPTURE_LINES - 1)
    with running(kind, bench, programs) as s:
        s.ready.wait(1, 120)
        time.sleep(1)  # the loggers of runit and s6 start beside the child
        pids = s.supervisor_pids()
        before = {p: cpu_ms(p) for p in pids}
        gate = os.open(os.path.join(s.folder, "gate"), os.O_WRONLY)
        os.write(gate, b"g")
        os.close(gate)
        path = s.capture_file("flood")
        child = os.pidfd_open(s.ready.reports[0][0])
        # Done when the last line is there, or (lines lost) when the child has ended and the file
        # has not grown for 2 s; the time is that of the last growth seen.
        size, grown, ended = -1, now_ns(), None
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                current = os.stat(path).st_size
            except OSError:
                current = -1
            if current != size:
                size, grown = current, now_ns()
                with open(path, "rb") as f:
                    f.seek(max(0, size - 512))
                    if last in f.read():
                        break
            if ended is None and select.select([child], [], [], 0)[0]:
                ended = now_ns()
            if ended is not None and now_ns() - max(ended, grown) > 2e9:
                break
            time.sleep(0.002)
        else:
            raise TimeoutError(f"{s.label}: the flood's output")
        os.close(child)
        done = grown
        used = sum(cpu_ms(p) - before.get(p, 0.0) for p in s.supervisor_pids())
        start = int(read(os.path.join(s.folder, "flood.stamp")))
        time.sleep(0.3)  # let a logger finish its last write before the check
        whole, bad = capture_check(path)
        return {"capture_rate": whole / ((done - start) / 1e9),
                "capture_cpu_us": used * 1000.0 / CAPTURE_LINES,
                "capture_intact": (whole, bad)}


def respawn(kind, bench):
    def programs(folder, ready):
        return [Program("blink", ["stamp", os.path.join(folder, "stamps")])]

    with running(kind, bench, programs) as s:
        path = os.path.join(s.folder, "stamps")

        def stamps():
            try:
                values = [int(v) for v in read(path).split()]
            except OSError:
                return None
            return values if len(values) > RESPAWNS else None

        values = wait_until(stamps, 60 + RESPAWNS * 5, f"{s.label}: {RESPAWNS} respawns", 0.05)
        overhead = [(b - a) / 1e6 - s.respawn_delay_ms for a, b in zip(values, values[1:])][:RESPAWNS]
        return {"respawn": statistics.median(overhead)}


def stop(kind, bench):
    def programs(folder, ready):
        return [Program("stubborn", ["stubborn", ready.path, os.path.join(folder, "term")])]

    with running(kind, bench, programs) as s:
        pid = s.ready.wait(1, 120)[0][0]
        time.sleep(1)
        pidfd = os.pidfd_open(pid)
        s.stop_program("stubborn")
        if not select.select([pidfd], [], [], 30)[0]:
            raise TimeoutError(f"{s.label}: the stubborn child was not killed")
        ended = now_ns()
        os.close(pidfd)
        term = int(wait_until(lambda: read(os.path.join(s.folder, "term")).split(), 5, "TERM stamp")[0])
        return {"stop": (ended - term) / 1e6 - s.kill_delay_ms}


def many(kind, bench):
    def programs(folder, ready):
        return [Program(f"many{i}", ["wait", ready.path]) for i in range(MANY_CHILDREN)]

    with running(kind, bench, programs) as s:
        reports = s.ready.wait(MANY_CHILDREN, 300)
        result = {"many_start": (max(t for _, t in reports) - s.started) / 1e9}
        time.sleep(1)
        pids = s.supervisor_pids()
        result["many_pss"] = sum(pss_kib(p) for p in pids) / 1024.0
        result["many_uss"] = sum(uss_kib(p) for p in pids) / 1024.0
        return result


WORKLOADS = [idle, capture, respawn, stop, many]


# --- the remote references ---------------------------------------------------------------------

def http_get(ns, port, path, timeout=5.0):
    sock = ns.connect(port, timeout)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():
        raise ValueError("chunked answer")
    return head, body


def wrk(bench, ns, url):
    out = subprocess.run(["wrk", "-t2", "-c8", f"-d{WRK_SECONDS}s", "--latency", url], capture_output=True,
                         text=True, preexec_fn=ns.preexec(), timeout=WRK_SECONDS + 30).stdout
    rate, p99, errors = 0.0, 0.0, ""
    for line in out.splitlines():
        words = line.split()
        if line.startswith("Requests/sec:"):
            rate = float(words[1])
        elif words[:1] == ["99%"]:
            value = words[1]
            scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}
            for unit in ("us", "ms", "s"):
                if value.endswith(unit):
                    p99 = float(value[:-len(unit)]) * scale[unit]
                    break
        elif "Non-2xx" in line or "Socket errors" in line:
            errors += line.strip() + "; "
    if errors:
        log(f"  wrk {url}: {errors}")
    return rate, p99


def can_connect(ns, port):
    try:
        ns.connect(port).close()
        return True
    except OSError:
        return False


def with_idle_connections(ns, port, action):
    held = [ns.connect(port) for _ in range(IDLE_CONNECTIONS)]
    try:
        return action()
    finally:
        for sock in held:
            sock.close()


def line_rate(bench, ns, port, depth):
    out = subprocess.run([bench.line_client, str(port), str(depth), str(LINE_SECONDS), "STATUS",
                          "220 Normal operation"], capture_output=True, text=True, preexec_fn=ns.preexec(),
                         timeout=LINE_SECONDS + 30)
    if out.returncode != 0:
        raise RuntimeError(f"line_client: {out.stderr}")
    return float(out.stdout.split()[2])


def first_answer_ms(ns, port, started, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            head, _ = http_get(ns, port, "/api/v1/health", 1.0)
            if head.startswith(b"HTTP/1.1 200"):
                return (now_ns() - started) / 1e6
        except OSError:
            pass
        time.sleep(0.0002)
    raise TimeoutError(f"no health answer on port {port}")


def nginx_conf(folder, files):
    locations = "".join(f"    location = {path} {{ default_type application/json; alias {folder}/{name}; }}\n"
                        for path, name in files)
    text = (f"user root;\nworker_processes 1;\ndaemon off;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
            "events { worker_connections 1024; }\n"
            "http {\n  access_log off;\n"
            f"  client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy;\n"
            f"  fastcgi_temp_path {folder}/fastcgi; uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;\n"
            f"  server {{\n    listen 127.0.0.1:{REFERENCE_HTTP_PORT};\n{locations}  }}\n}}\n")
    path = os.path.join(folder, "nginx.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


class Plain(Supervisor):
    """A reference server started as it is (nginx, the line server)."""

    def __init__(self, bench, folder, ns, argv):
        super().__init__(bench, folder, ns)
        self.argv = argv

    def start(self, programs):
        started = now_ns()
        self.process = self.spawn(self.argv, cwd=self.folder)
        return started


def remote(bench, r):
    folder = tempfile.mkdtemp(prefix="cmp-remote-", dir=bench.state)

    def sleepers(count):
        return lambda f, ready: [Program(f"player{i}", ["wait", ready.path]) for i in range(count)]

    # the watchdog's answers, then its figures
    with running(Watchdog, bench, sleepers(IDLE_CHILDREN)) as wd:
        wd.ready.wait(IDLE_CHILDREN, 120)
        first_answer_ms(wd.ns, HTTP_PORT, 0)
        time.sleep(1)
        answers = {}
        for name, path in (("processes.json", "/api/v1/processes"), ("health.json", "/api/v1/health")):
            answers[name] = http_get(wd.ns, HTTP_PORT, path)[1]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(answers[name])
        sock = wd.ns.connect(COMMAND_PORT)
        greeting = sock.recv(4096)
        sock.sendall(b"STATUS\r\n")
        reply = b""
        while not reply.endswith(b"220 Normal operation\r\n"):
            reply += sock.recv(65536)
        sock.close()
        for name, data in (("greeting", greeting), ("reply", reply)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        r["sizes"] = {"processes": len(answers["processes.json"]), "health": len(answers["health.json"]),
                      "status": len(reply)}
        for key, path in (("processes", "/api/v1/processes"), ("health", "/api/v1/health")):
            r[f"http_{key}_wd"] = with_idle_connections(
                wd.ns, HTTP_PORT, lambda: wrk(bench, wd.ns, f"http://127.0.0.1:{HTTP_PORT}{path}"))
        for depth in (1, 8):
            r[f"line_{depth}_wd"] = line_rate(bench, wd.ns, COMMAND_PORT, depth)

    conf = nginx_conf(folder, [("/api/v1/processes", "processes.json"), ("/api/v1/health", "health.json")])
    with running(lambda b, f, n: Plain(b, f, n, ["nginx", "-p", f, "-c", conf]), bench, lambda f, ready: [], "nginx") as ng:
        first_answer_ms(ng.ns, REFERENCE_HTTP_PORT, 0)
        for key, path in (("processes", "/api/v1/processes"), ("health", "/api/v1/health")):
            r[f"http_{key}_ref"] = with_idle_connections(
                ng.ns, REFERENCE_HTTP_PORT, lambda: wrk(bench, ng.ns, f"http://127.0.0.1:{REFERENCE_HTTP_PORT}{path}"))

    argv = [bench.line_server, str(REFERENCE_LINE_PORT), os.path.join(folder, "greeting"),
            os.path.join(folder, "reply")]
    with running(lambda b, f, n: Plain(b, f, n, argv), bench, lambda f, ready: [], "line-server") as ls:
        wait_until(lambda: can_connect(ls.ns, REFERENCE_LINE_PORT), 10, "line server")
        for depth in (1, 8):
            r[f"line_{depth}_ref"] = line_rate(bench, ls.ns, REFERENCE_LINE_PORT, depth)

    # start -> first health answer, alternating
    with running(Watchdog, bench, sleepers(IDLE_CHILDREN)) as wd:
        r["first_wd"] = first_answer_ms(wd.ns, HTTP_PORT, wd.started)
    with running(lambda b, f, n: Plain(b, f, n, ["nginx", "-p", f, "-c", conf]), bench, lambda f, ready: [], "nginx") as ng:
        r["first_ref"] = first_answer_ms(ng.ns, REFERENCE_HTTP_PORT, ng.started)

    # a scrape with 500 processes
    with running(Watchdog, bench, sleepers(SCRAPE_PROCESSES)) as wd:
        wd.ready.wait(SCRAPE_PROCESSES, 300)
        time.sleep(2)
        times = []
        for _ in range(20):
            begun = now_ns()
            head, body = http_get(wd.ns, METRICS_PORT, "/metrics", 10)
            times.append((now_ns() - begun) / 1e6)
        r["scrape_ms"] = statistics.median(times)
        r["scrape_bytes"] = len(body)
    shutil.rmtree(folder, ignore_errors=True)
    return r


def wakeup_count(bench, kinds):
    """Every supervisor at once, each with 20 sleeping children in its own namespace: wake-ups over
    60 s of their own processes (all threads)."""
    results = {}
    with contextlib.ExitStack() as stack:
        runs = []
        for kind in kinds:
            s = stack.enter_context(running(kind, bench, lambda f, ready: [
                Program(f"idle{i}", ["wait", ready.path]) for i in range(IDLE_CHILDREN)]))
            runs.append(s)
        for s in runs:
            s.ready.wait(IDLE_CHILDREN, 120)
        time.sleep(3)
        before = {s.label: {p: wakeups(p) for p in s.supervisor_pids()} for s in runs}
        time.sleep(WAKEUP_SECONDS)
        for s in runs:
            total, threads = 0, {}
            for pid, (count, per_thread) in before[s.label].items():
                now_total, now_threads = wakeups(pid)
                total += now_total - count
                for name, value in now_threads.items():
                    threads[name] = value - per_thread.get(name, 0)
            results[s.label] = (total, len(before[s.label]), threads)
    return results


# --- the report ---------------------------------------------------------------------------------

def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return statistics.median(values), min(values), max(values)


def fmt(stat, digits):
    if stat is None:
        return "n/a"
    median, low, high = stat
    return f"{median:.{digits}f} [{low:.{digits}f}-{high:.{digits}f}]"


ROWS = [
    # key, title, digits, higher is better
    ("idle_rss", "idle, 20 children: RSS MiB (sum of the supervisor's processes)", 1, False),
    ("idle_pss", "idle, 20 children: PSS MiB (same processes)", 1, False),
    ("idle_uss", "idle, 20 children: private (unshared) MiB (same processes)", 1, False),
    ("idle_cpu", f"idle, 20 children: CPU ms per {IDLE_SECONDS} s", 1, False),
    ("capture_rate", f"capture {CAPTURE_LINES // 1000}k x {CAPTURE_LINE_BYTES} B lines: lines/s (millions)", 3, True),
    ("capture_cpu_us", "capture: supervisor CPU us per line", 2, False),
    ("respawn", "respawn overhead over the delay, ms", 2, False),
    ("stop", "stop of a TERM-ignoring child: ms past the kill delay", 2, False),
    ("many_start", f"{MANY_CHILDREN} children: start -> all running, s", 3, False),
    ("pss_per_child", f"PSS growth per child, 20 -> {MANY_CHILDREN} children, KiB", 1, False),
    ("uss_per_child", f"private (unshared) growth per child, 20 -> {MANY_CHILDREN}, KiB", 1, False),
]


def report(results, remotes, wake, labels, loads, desktop):
    print()
    print(f"load average at start: {loads[0]}; at end: {loads[1]}")
    print(f"the watchdog ran {desktop} (its window hidden, as at start)")
    print(f"repetitions: {max((len(v) for r in results.values() for v in r.values()), default=len(remotes))}; median [min-max] of the per-repetition "
          "figures; ratio = watchdog / best peer (for lines/s above 1 is better, elsewhere below 1)")
    width = 23
    print()
    print(f"{'workload':62}" + "".join(f"{label:>{width}}" for label in labels) + f"{'best peer':>14}{'ratio':>8}")
    for key, title, digits, higher in ROWS:
        scale = 1e-6 if key == "capture_rate" else 1.0
        stats = {label: summary([v * scale for v in results[label].get(key, [])]) for label in labels}
        peers = {label: st[0] for label, st in stats.items() if label != "watchdog" and st is not None}
        best = (max if higher else min)(peers, key=peers.get) if peers else None
        wd = stats.get("watchdog")[0] if stats.get("watchdog") else None
        ratio = f"{wd / peers[best]:.2f}" if best and wd is not None and peers[best] else "-"
        print(f"{title:62}" + "".join(f" {fmt(stats[label], digits):>{width - 1}}" for label in labels) +
              f"{best or '-':>14}{ratio:>8}")
    print()
    print("capture, lines intact in order / lost or merged (each repetition):")
    for label in labels:
        print(f"  {label:12} " + ", ".join(f"{w}/{CAPTURE_LINES - w} ({b} malformed)"
                                          for w, b in results[label].get("capture_intact", [])))
    print()
    print(f"idle wake-ups over {WAKEUP_SECONDS} s, 20 sleeping children, all supervisors side by side:")
    for label, (total, procs, threads) in wake.items():
        print(f"  {label:12} {total:6d} wake-ups in {procs} processes")
        if label == "watchdog":
            for name, count in sorted(threads.items(), key=lambda item: -item[1]):
                print(f"      thread {name}: {count}")
    if not remotes:
        return
    print()
    sizes = remotes[0].get("sizes", {"processes": 0, "health": 0, "status": 0})
    print("remote interfaces: the watchdog (20 sleeping children) beside minimal references on loopback")
    print(f"  answers: /api/v1/processes {sizes['processes']} B, /api/v1/health {sizes['health']} B, "
          f"STATUS reply {sizes['status']} B; nginx serves files of these bytes with one worker")

    def pair(title, wd_key, ref_key, digits, pick=lambda v: v, higher=True):
        wd = summary([pick(r[wd_key]) for r in remotes if wd_key in r])
        ref = summary([pick(r[ref_key]) for r in remotes if ref_key in r])
        ratio = f"{wd[0] / ref[0]:.2f}" if wd and ref and ref[0] else "-"
        print(f"  {title:56}{fmt(wd, digits):>26}{fmt(ref, digits):>26}{ratio:>8}")

    print(f"  {'':56}{'watchdog':>26}{'reference':>26}{'ratio':>8}")
    for key, path in (("processes", "GET /api/v1/processes"), ("health", "GET /api/v1/health")):
        pair(f"{path}, {IDLE_CONNECTIONS} idle held: req/s", f"http_{key}_wd", f"http_{key}_ref", 0,
             lambda v: v[0])
        pair(f"{path}, {IDLE_CONNECTIONS} idle held: p99 ms", f"http_{key}_wd", f"http_{key}_ref", 2,
             lambda v: v[1])
    pair("STATUS round trips/s, one connection (C line server)", "line_1_wd", "line_1_ref", 0)
    pair("STATUS replies/s, 8 pipelined (C line server)", "line_8_wd", "line_8_ref", 0)
    pair("start -> first health answer, ms (nginx start)", "first_wd", "first_ref", 1)
    scrape = summary([r["scrape_ms"] for r in remotes if "scrape_ms" in r])
    print(f"  {'scrape with ' + str(SCRAPE_PROCESSES) + ' processes, ms':56}{fmt(scrape, 2):>26}"
          f"   ({remotes[0].get('scrape_bytes', 0)} B)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the watchdog binary")
    parser.add_argument("--child", required=True, help="the static child program (child.c)")
    parser.add_argument("--line-server", required=True)
    parser.add_argument("--line-client", required=True)
    parser.add_argument("--pm2", required=True, help="PM2's command script")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--only", help="comma-separated workloads: idle,capture,respawn,stop,many,remote,wakeups")
    parser.add_argument("--peers", help="comma-separated: watchdog,supervisord,PM2,runit,s6 (default all)")
    parser.add_argument("--offscreen", action="store_true",
                        help="run the watchdog on Qt's offscreen platform, without X server and tray")
    parser.add_argument("--keep", action="store_true", help="keep the state folders")
    bench = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("compare.py: run as root (it makes network namespaces)")
    LIBC.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for number in (signal.SIGTERM, signal.SIGHUP):  # end what was started, also when interrupted
        signal.signal(number, lambda *_: sys.exit(1))
    bench.state = tempfile.mkdtemp(prefix="compare-bench-")
    selected = set((bench.only or "idle,capture,respawn,stop,many,remote,wakeups").split(","))
    kinds = [k for k in [Watchdog] + PEERS if not bench.peers or k.label in bench.peers.split(",")]
    labels = [k.label for k in kinds]
    results = {label: {} for label in labels}
    remotes = []
    wake = {}
    loads = [read("/proc/loadavg").strip(), ""]
    log(f"load average: {loads[0]}")
    try:
        for rep in range(bench.repetitions):
            order = kinds[rep % len(kinds):] + kinds[:rep % len(kinds)]
            for workload in WORKLOADS:
                if workload.__name__ not in selected:
                    continue
                for kind in order:
                    log(f"repetition {rep + 1}/{bench.repetitions}: {workload.__name__} on {kind.label}")
                    try:
                        for key, value in workload(kind, bench).items():
                            results[kind.label].setdefault(key, []).append(value)
                    except Exception as error:  # a peer that fails loses its figure, not the run
                        log(f"  FAILED: {error!r}")
                    sweep_descendants()
            for label in labels:
                for kind in ("pss", "uss"):
                    idle_kib, many_kib = results[label].get(f"idle_{kind}"), results[label].get(f"many_{kind}")
                    if idle_kib and many_kib and len(idle_kib) == len(many_kib):
                        results[label][f"{kind}_per_child"] = [
                            (m - i) * 1024.0 / (MANY_CHILDREN - IDLE_CHILDREN) for i, m in zip(idle_kib, many_kib)]
            if "remote" in selected:
                log(f"repetition {rep + 1}/{bench.repetitions}: remote interfaces")
                remotes.append({})
                try:
                    remote(bench, remotes[-1])
                except Exception as error:
                    log(f"  FAILED: {error!r}")
                sweep_descendants()
        if "wakeups" in selected:
            log(f"idle wake-ups over {WAKEUP_SECONDS} s")
            wake = wakeup_count(bench, kinds)
            sweep_descendants()
    finally:
        sweep_descendants()
        if not bench.keep:
            shutil.rmtree(bench.state, ignore_errors=True)
    loads[1] = read("/proc/loadavg").strip()
    log(f"load average: {loads[1]}")
    report(results, remotes, wake, labels, loads, "on Qt's offscreen platform, without tray" if bench.offscreen
           else "on an X server (Xvfb) with a system tray (trayer) holding its icon")


if __name__ == "__main__":
    main()
