"""Helpers of the black-box tests of the monitor and the worker: waiting with
a generous deadline, reading marker and log files, and finding the processes
of a program file."""
import glob
import os
import shutil
import signal
import time
import unittest

DEADLINE = 120.0


def load_factor():
    """How many times its plain deadline a wait may take now, as
    tests/tools/load-factor says: 1 + the whole load average per processor,
    rounded up, and never below BRIX_TEST_TIME_FACTOR."""
    try:
        floor = max(1, int(os.environ.get("BRIX_TEST_TIME_FACTOR", "1")))
    except ValueError:
        floor = 1
    try:
        with open(os.environ.get("BRIX_TEST_LOADAVG", "/proc/loadavg")) as f:
            load = int(f.read().split()[0].split(".")[0])
    except (OSError, ValueError, IndexError):
        load = 0
    cpus = len(os.sched_getaffinity(0)) or 1
    return max(floor, 1 + (load + cpus - 1) // cpus)


def poll(predicate, deadline=DEADLINE):
    """The predicate's first true value within the deadline, else None. The
    deadline grows with the machine's load while the wait lasts."""
    start = time.monotonic()
    factor = load_factor()
    checked = start
    while time.monotonic() - start < deadline * factor:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
        if time.monotonic() - checked >= 1:
            factor = max(factor, load_factor())
            checked = time.monotonic()
    return None


def wait_for(what, predicate):
    value = poll(predicate)
    if not value:
        raise AssertionError("timed out waiting for " + what)
    return value


def read_lines(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return [l.rstrip("\r\n") for l in f]
    except FileNotFoundError:
        return []


def log_lines(base):
    """Lines of the log files the writer made from the base name (it adds
    the date)."""
    lines = []
    for path in sorted(glob.glob(base + "*")):
        lines += read_lines(path)
    return lines


def pids_of(exe):
    """Processes running the file; /proc shows the resolved path (the run
    folder may be seen through a link), with " (deleted)" once it is gone."""
    exe = os.path.realpath(exe)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                target = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if target in (exe, exe + " (deleted)"):
                found.append(int(entry))
    return found


class LoggedTest(unittest.TestCase):
    """Logging on (debug mode) through the log ini in the user temp folder,
    into <run folder>/<test name>_<date>.log. What a test puts into
    self.things is cleaned up (its cleanup()) after it."""

    def setUp(self):
        self.things = []
        temp = os.environ["BRIX_USER_TEMP"]
        os.makedirs(temp, exist_ok=True)
        self.ini = os.path.join(temp, "BrixLumacrest.ini")
        self.log = os.path.join(os.environ["BRIX_TEST_RUN_DIR"], self.id().split(".")[-1])
        with open(self.ini, "w") as f:
            f.write("[BrixLumacrest]\nLog File=%s\nLog Level=5" % (self.log + ".log"))

    def tearDown(self):
        for thing in self.things:
            thing.cleanup()
        os.unlink(self.ini)

    def count(self, text):
        return sum(1 for l in log_lines(self.log) if text in l)


def monitor_folder(name):
    """A program folder of its own in the run folder: the monitor, and the
    stub program under the names of the main program and the worker (it
    records its arguments). Returns (folder, monitor, main program)."""
    folder = os.path.join(os.environ["BRIX_TEST_RUN_DIR"], name)
    os.makedirs(folder)
    monitor = os.path.join(folder, "BrixLumacrestMonitor")
    shutil.copy2(os.path.join(os.environ["BRIX_PROGRAM_DIR"], "BrixLumacrestMonitor"), monitor)
    stub = os.path.join(os.environ["BRIX_TEST_TOOLS"], "stub_worker", "BrixLumacrestWorker")
    main = os.path.join(folder, "BrixLumacrest")
    shutil.copy2(stub, main)
    shutil.copy2(stub, os.path.join(folder, "BrixLumacrestWorker"))
    return folder, monitor, main


def stop_all(procs, exe):
    """Kills what a test started and whatever is left of the program exe."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    for pid in pids_of(exe):
        os.kill(pid, signal.SIGKILL)


def pick_ports(count=3, folder=None):
    """Ports free on both 127.0.0.1 and ::1 for a main program under test
    (BRIX_TEST_PORTS). They are drawn outside the kernel's range of
    ephemeral ports (so no client socket takes one while the program
    starts) and reserved by a marker file in `folder` (default: the build
    tree's), so that tests running at the same time never pick the same
    port. Returns the ports and a function that releases them."""
    import random
    import socket
    if folder is None:
        folder = os.path.join(os.environ.get("BRIX_BUILD_DIR", os.environ["BRIX_TEST_RUN_DIR"]),
                              "testruns", ".ports")
    os.makedirs(folder, exist_ok=True)
    rng = random.SystemRandom()
    found = []
    while len(found) < count:
        port = rng.randrange(20000, 32000)
        marker = os.path.join(folder, str(port))
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        except FileExistsError:
            continue
        free = True
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            s = socket.socket(family, socket.SOCK_STREAM)
            try:
                s.bind((host, port))
            except OSError:
                free = False
            finally:
                s.close()
        if free:
            found.append(port)
        else:
            os.unlink(marker)

    def release():
        for p in found:
            try:
                os.unlink(os.path.join(folder, str(p)))
            except FileNotFoundError:
                pass
    return found, release


if __name__ == "__main__":
    # blackbox.py pick-ports FOLDER: the shell tests' ports, one a line
    # (they release the markers themselves).
    import sys
    if len(sys.argv) != 3 or sys.argv[1] != "pick-ports":
        sys.exit("usage: blackbox.py pick-ports FOLDER")
    for p in pick_ports(folder=sys.argv[2])[0]:
        print(p)
