#!/usr/bin/env python3
"""What the idle program tree costs: the tray monitor, the main program it
keeps running and the worker watching the monitor, measured per process
while nobody uses them, in three phases:

  none      no session was ever opened;
  session   one session (an Echo on the GPKI component's path) lies idle;
  released  after that session's release.

Per process and phase it prints the CPU time (user + system, /proc/<pid>/stat
of the process) as ms per minute and as a share of one core, and the
wake-ups per minute: the context switches of all its threads, voluntary and
involuntary (/proc/<pid>/task/*/status). Goal: under 0.05 % of a core and
under 60 wake-ups a minute per process.

  idle_tree.py [--seconds S] [--rounds N] [--threads] TREE [TREE...]

TREE is a build tree's program folder (e.g. build-release/bin), or a copy of
one (its own libraries are loaded: LD_LIBRARY_PATH). With several
trees the rounds alternate between them (like for like) and the summary
gives each figure's median and range over the rounds. --threads also prints
each thread's wake-ups (by thread name) of the last round, to find who wakes.

It runs itself in a process namespace of its own (tests/tools/with-own-pids:
the monitor stops programs by name, and must never reach another's), with
every folder the programs use in a fresh temporary folder, no display, no
desktop bus and no PC/SC service.
"""
import argparse
import base64
import glob
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests/tools"))
from blackbox import pids_of  # noqa: E402
GPKI_PATH = "712ABD3EF76D4A82B64EA429DC13076C"
PROGRAMS = ("BrixLumacrestMonitor", "BrixLumacrest", "BrixLumacrestWorker")
SHORT = {"BrixLumacrestMonitor": "monitor", "BrixLumacrest": "service", "BrixLumacrestWorker": "worker"}
PHASES = ("none", "session", "released")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ms(pid):
    """utime + stime of the process (all its threads, ended ones included)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICK


SYSCALLS = {7: "poll", 202: "futex", 230: "nanosleep", 35: "nanosleep", 23: "select", 232: "epoll_wait",
            281: "epoll_pwait", 271: "ppoll", 0: "read", 61: "wait4", 128: "sigtimedwait"}


def switches(pid):
    """Context switches per thread (its name and id)."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/comm") as f:
                name = f.read().strip() + "/" + os.path.basename(task)
            n = 0
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
        except OSError:
            continue
        out[name] = n
    return out


def waits_in(pid, thread):
    """The system call a thread waits in now, to tell the threads apart."""
    try:
        with open("/proc/%d/task/%s/syscall" % (pid, thread.split("/")[-1])) as f:
            nr = f.read().split()[0]
        return SYSCALLS.get(int(nr), nr)
    except (OSError, ValueError, IndexError):
        return "?"


def snapshot(pids):
    return {who: (cpu_ms(pid), switches(pid)) for who, pid in pids.items()}


def wait_for(what, predicate, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("idle_tree: timed out waiting for " + what)


def free_port():
    while True:
        s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s4.bind(("127.0.0.1", 0))
        port = s4.getsockname()[1]
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            s6.bind(("::1", port))
            return port
        except OSError:
            continue
        finally:
            s4.close()
            s6.close()


def call(port, request):
    """One request as a page posts it; the answer's values decoded."""
    body = "Parameter=" + urllib.parse.quote(base64.b64encode(json.dumps(request).encode()).decode(), safe="")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(("POST / HTTP/1.1\r\nHost: localhost:%d\r\nOrigin: https://bank.example\r\n"
                       "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: %d\r\n\r\n%s" % (port, len(body), body)).encode())
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    doc = json.loads(answer.split(b"\r\n\r\n", 1)[1])
    return {k: base64.b64decode(v).decode("utf-8", "replace") for k, v in doc.items()}


class Tree:
    """One program tree started in a fresh set of folders."""

    def __init__(self, programs):
        self.programs = os.path.abspath(programs)
        self.root = tempfile.mkdtemp(prefix="brix-idle-")
        self.port = free_port()
        ports = [self.port] + [free_port() for _ in range(2)]
        env = {k: v for k, v in os.environ.items() if not k.startswith(("BRIX_", "DISPLAY", "WAYLAND"))}
        run = self.root
        env.update(HOME=run + "/home", BRIX_HOME_DIR=run + "/home", BRIX_IPC_DIR=run + "/ipc",
                   BRIX_USER_TEMP=run + "/temp/", BRIX_COMMON_APPDATA=run + "/data",
                   BRIX_WINDOWS_DIR=run + "/windows", BRIX_MODULE_DIR=run + "/modules",
                   BRIX_REGISTRY_DIR=run + "/registry", BRIX_CAPI_DIR=run + "/capi",
                   BRIX_TRUST_DIR=run + "/trust", BRIX_SYSFS_ROOT=run + "/sysfs",
                   BRIX_DESKTOP_DIR=run + "/desktop", BRIX_UI="headless", BRIX_LOGIND="0",
                   PCSCLITE_CSOCK_NAME=run + "/no-pcscd.comm",
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + run + "/no-session-bus",
                   BRIX_TEST_PORTS=" ".join(str(p) for p in ports),
                   # A copied program folder loads its own libraries, not
                   # those of the tree it was built in.
                   LD_LIBRARY_PATH=self.programs)
        for d in ("home", "temp", "data", "windows", "modules", "registry", "capi", "trust", "sysfs",
                  "desktop"):
            os.makedirs(os.path.join(run, d), mode=0o700, exist_ok=True)
        self.env = env
        subprocess.run([os.path.join(self.programs, "brix-regsvr"),
                        os.path.join(self.programs, "BrixZQGPKICryptATLLMQ.so")],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.monitor = subprocess.Popen([os.path.join(self.programs, "BrixLumacrestMonitor")], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.pids = {}
        for exe in PROGRAMS:
            path = os.path.join(self.programs, exe)
            self.pids[SHORT[exe]] = wait_for(exe, lambda: pids_of(path))[0]
        wait_for("the service to answer", self.answers)

    def answers(self):
        try:
            return call(self.port, {"FunctionName": "Echo"}) is not None
        except OSError:
            return False

    def stop(self):
        for exe in PROGRAMS:
            for pid in pids_of(os.path.join(self.programs, exe)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.monitor.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def measure(tree, seconds, settle):
    time.sleep(settle)
    before = snapshot(tree.pids)
    start = time.monotonic()
    time.sleep(seconds)
    after = snapshot(tree.pids)
    minutes = (time.monotonic() - start) / 60.0
    figures = {}
    for who in tree.pids:
        cpu = (after[who][0] - before[who][0]) / minutes
        threads = {"%s:%s" % (name, waits_in(tree.pids[who], name)): (n - before[who][1].get(name, 0)) / minutes
                   for name, n in after[who][1].items()}
        figures[who] = {"cpu_ms_per_min": cpu, "core_percent": cpu / 600.0,
                        "wakeups_per_min": sum(threads.values()), "threads": threads}
    return figures


def one_round(programs, seconds, settle):
    tree = Tree(programs)
    try:
        result = {"none": measure(tree, seconds, settle)}
        opened = call(tree.port, {"FunctionName": "Echo", "PathID": GPKI_PATH, "minServerVersion": "1.0.0.0"})
        if opened.get("result") != "0" or not opened.get("SessionID"):
            raise SystemExit("idle_tree: no session opened: %r" % opened)
        result["session"] = measure(tree, seconds, settle)
        released = call(tree.port, {"FunctionName": "LumacrestRelease", "SessionId": opened["SessionID"]})
        result["released"] = measure(tree, seconds, settle)
        result["released"]["_answer"] = released
        return result
    finally:
        tree.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trees", nargs="+", help="program folders of built trees")
    parser.add_argument("--seconds", type=float, default=60, help="length of each phase (default 60)")
    parser.add_argument("--settle", type=float, default=5, help="pause before each phase (default 5)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--threads", action="store_true", help="wake-ups per thread of the last round")
    args = parser.parse_args()
    if os.environ.get("WITH_OWN_PIDS_INSIDE") != "1":
        os.execv(os.path.join(SOURCE, "tests/tools/with-own-pids"),
                 [os.path.join(SOURCE, "tests/tools/with-own-pids"), sys.executable] + sys.argv)
    results = {t: [] for t in args.trees}
    for r in range(args.rounds):
        for t in args.trees:
            got = one_round(t, args.seconds, args.settle)
            results[t].append(got)
            print("round %d %s" % (r + 1, t), flush=True)
            for phase in PHASES:
                for who in ("service", "monitor", "worker"):
                    f = got[phase][who]
                    print("  %-8s %-7s cpu %8.1f ms/min (%6.3f %% of a core)  wake-ups %7.1f /min" %
                          (phase, who, f["cpu_ms_per_min"], f["core_percent"], f["wakeups_per_min"]),
                          flush=True)
    print("summary: median [min..max] over %d round(s), %.0f s per phase" % (args.rounds, args.seconds))
    for t in args.trees:
        print(t)
        for phase in PHASES:
            for who in ("service", "monitor", "worker"):
                cpu = [g[phase][who]["core_percent"] for g in results[t]]
                wake = [g[phase][who]["wakeups_per_min"] for g in results[t]]
                print("  %-8s %-7s %6.3f %% [%6.3f..%6.3f]   %7.1f /min [%7.1f..%7.1f]" %
                      (phase, who, statistics.median(cpu), min(cpu), max(cpu), statistics.median(wake),
                       min(wake), max(wake)))
        if args.threads:
            last = results[t][-1]
            for phase in PHASES:
                for who in ("service", "monitor", "worker"):
                    busy = sorted(last[phase][who]["threads"].items(), key=lambda kv: -kv[1])
                    print("  %-8s %-7s threads: %s" % (phase, who, ", ".join(
                        "%s %.0f" % kv for kv in busy if kv[1] > 0) or "-"))


if __name__ == "__main__":
    main()
