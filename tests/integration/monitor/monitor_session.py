#!/usr/bin/python3
"""The monitor with the real main program and watchdog, on an X server of
its own, in a session of python3-dbusmock's logind (logind-mock). A lock
ends the main program and puts the Keeper to sleep; an unlock starts it
again with attempt 0. The X server going away, or a hangup, ends monitor,
watchdog and main program, and nothing starts them again."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["BRIX_SOURCE_DIR"], "tests/tools"))
from blackbox import DEADLINE, LoggedTest, log_lines, pick_ports, pids_of, stop_all, wait_for  # noqa: E402

PROGRAMS = os.environ["BRIX_PROGRAM_DIR"]
MONITOR = os.path.join(PROGRAMS, "BrixLumacrestMonitor")
MAIN = os.path.join(PROGRAMS, "BrixLumacrest")
WORKER = os.path.join(PROGRAMS, "BrixLumacrestWorker")
RUN = os.environ["BRIX_TEST_RUN_DIR"]
SESSION = "c1"
LAUNCH = "Start Lumacrest main program"
SLEEP = "Detect user switch out event, into sleep mode"
FOLLOWING = "Session notices: logind session /org/freedesktop/login1/session/" + SESSION
LOCKED_AT_START = "Session notices: locked at start"
# The log prefixes of the two programs.
OF_MAIN = "[BrixLumacrest]"
OF_MONITOR = "[LumacrestMonitor-"


class Xvfb:
    """A private X server; the display number is the one it reports."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24",
                                      "-nolisten", "tcp"], pass_fds=[write], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class FakeLogind:
    """logind-mock: a session SESSION of this user on a private system bus."""

    def __init__(self):
        self.proc = subprocess.Popen([os.path.join(os.environ["BRIX_TEST_TOOLS"], "logind-mock"), SESSION],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("DBUS_SYSTEM_BUS_ADDRESS="):
            raise AssertionError("the fake logind did not start: " + line)
        self.address = line.split("=", 1)[1]

    def do(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "done", command

    def cleanup(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=DEADLINE)


class Programs:
    """What the test started and whatever is left of the three programs."""

    def __init__(self):
        self.procs = []

    def cleanup(self):
        stop_all(self.procs, MONITOR)
        for exe in (MAIN, WORKER):
            stop_all([], exe)


def attempt_of(pid):
    """The attempt number on the main program's command line."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[1].decode()


class MonitorSessionTest(LoggedTest):
    def setUp(self):
        super().setUp()
        self.x = Xvfb()
        self.things.append(self.x)
        self.logind = FakeLogind()
        self.things.append(self.logind)
        ports, release = pick_ports()
        self.addCleanup(release)
        self.programs = Programs()
        self.things.insert(0, self.programs)
        self.env = dict(os.environ, DISPLAY=self.x.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                        DBUS_SYSTEM_BUS_ADDRESS=self.logind.address, XDG_SESSION_ID=SESSION,
                        # No desktop bus: balloons are unavailable, and nothing is
                        # started to provide one.
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(RUN, "no-session-bus"),
                        BRIX_TEST_PORTS=" ".join(str(p) for p in ports))
        self.env.pop("BRIX_LOGIND", None)
        self.env.pop("BRIX_TRAY", None)

    def start_monitor(self):
        p = subprocess.Popen([MONITOR], env=self.env, stdin=subprocess.DEVNULL)
        self.programs.procs.append(p)
        return p

    def count_of(self, who, text):
        """Log lines of one program (its prefix) that hold the text."""
        return sum(1 for l in log_lines(self.log) if who in l and text in l)

    def main_started(self, launches):
        """The main program of launch number `launches`, once it follows the
        session."""
        wait_for("launch %d" % launches, lambda: self.count(LAUNCH) == launches)
        pid = wait_for("the main program", lambda: pids_of(MAIN))
        wait_for("the main program to follow the session",
                 lambda: self.count_of(OF_MAIN, FOLLOWING) == launches)
        return pid

    def test_lock_cycles_pause_the_keeper_and_unlock_starts_with_attempt_0(self):
        self.start_monitor()
        pids = self.main_started(1)
        self.assertEqual("0", attempt_of(pids[0]))
        for cycle in range(1, 11):
            self.logind.do("lock")
            wait_for("the main program to end at lock %d" % cycle, lambda: pids_of(MAIN) == [])
            wait_for("the Keeper to sleep at lock %d" % cycle, lambda: self.count(SLEEP) == cycle)
            # Asleep: no launch happened during the lock.
            self.assertEqual(cycle, self.count(LAUNCH))
            self.assertEqual([], pids_of(MAIN))
            self.logind.do("unlock")
            pids = self.main_started(cycle + 1)
            self.assertEqual(1, len(pids))
            self.assertEqual("0", attempt_of(pids[0]), "after unlock %d" % cycle)
        self.assertEqual(0, self.count("Restart main program too many times"))
        self.assertEqual(11, self.count(LAUNCH))
        self.assertEqual(1, self.count_of(OF_MONITOR, FOLLOWING))

    def test_a_session_locked_at_start_waits_for_the_unlock(self):
        self.logind.do("lockedhint 1")
        self.start_monitor()
        wait_for("the monitor to see the lock", lambda: self.count_of(OF_MONITOR, LOCKED_AT_START))
        self.logind.do("lockedhint 0")
        pids = self.main_started(1)
        self.assertEqual("0", attempt_of(pids[0]))
        # The one main program started after the unlock: it saw no lock.
        self.assertEqual(0, self.count_of(OF_MAIN, LOCKED_AT_START))
        self.assertEqual(1, self.count(LAUNCH))

    def ends_everything(self, end):
        monitor = self.start_monitor()
        self.main_started(1)
        watchdog = wait_for("the watchdog", lambda: pids_of(WORKER))
        self.assertEqual(1, len(watchdog))
        end(monitor)
        self.assertEqual(0, monitor.wait(timeout=DEADLINE))
        wait_for("the main program to end", lambda: pids_of(MAIN) == [])
        wait_for("the watchdog to end", lambda: pids_of(WORKER) == [])
        # Only the watchdog starts a monitor again, and it is gone.
        self.assertEqual([], pids_of(MONITOR))
        self.assertEqual(0, self.count("Monitor is NOT alive"))
        self.assertEqual(1, self.count(LAUNCH))

    def test_the_x_server_going_away_ends_monitor_watchdog_and_main_program(self):
        self.ends_everything(lambda monitor: self.x.cleanup())
        self.assertEqual(1, self.count("Display: the connection to the X server is lost"))

    def test_a_hangup_ends_monitor_watchdog_and_main_program(self):
        self.ends_everything(lambda monitor: monitor.send_signal(signal.SIGHUP))
        self.assertEqual(1, self.count("Receive signal: 1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
