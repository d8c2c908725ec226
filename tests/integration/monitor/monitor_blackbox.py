#!/usr/bin/env python3
"""The tray monitor as a black box. A program folder holds the monitor and
the stub program under the names of the main program and the worker; the
stub records its arguments. Instructions come from ipc_sender.py, which
builds and hashes messages itself."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["BRIX_SOURCE_DIR"], "tests/tools"))
from blackbox import DEADLINE, LoggedTest, monitor_folder, pids_of, read_lines, stop_all, wait_for  # noqa: E402

SRC = os.environ["BRIX_SOURCE_DIR"]
SENDER = os.path.join(SRC, "tests/integration/ipc/ipc_sender.py")
HEADER = os.path.join(SRC, "runtime/MessageConstant.h")
MONITOR_CHANNEL = "BrixLumacrestMonitor.exe"


def send(instruction, age=0, to=MONITOR_CHANNEL):
    out = subprocess.run([sys.executable, SENDER, HEADER, "tester", to, instruction,
                          "--age", str(age)], check=True, capture_output=True, text=True)
    return out.stdout.strip()


class Scene:
    """A program folder of its own, a marker file and a tray record."""

    def __init__(self, name, hold):
        self.dir, self.monitor, self.main = monitor_folder(name)
        self.marker = os.path.join(self.dir, "argv.txt")
        self.tray = os.path.join(self.dir, "tray.txt")
        self.env = dict(os.environ, BRIX_STUB_MARKER=self.marker, BRIX_TRAY="record:" + self.tray)
        if hold:
            self.env["BRIX_STUB_HOLD"] = "1"
        self.procs = []

    def start(self):
        p = subprocess.Popen([self.monitor], env=self.env, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def launches(self):
        return [l for l in read_lines(self.marker) if l != "-watchdog"]

    def cleanup(self):
        stop_all(self.procs, self.main)


class MonitorTest(LoggedTest):
    def scene(self, name, hold):
        s = Scene(name, hold)
        self.things.append(s)
        return s

    def test_keeper_gives_up_after_eight_launches_and_one_monitor_per_user(self):
        s = self.scene("eight", hold=False)
        first = s.start()
        wait_for("the Keeper to give up", lambda: self.count(
            "Restart main program too many times, shutdown Keeper"))
        self.assertEqual([str(i) for i in range(8)], s.launches())
        self.assertIn("-watchdog", read_lines(s.marker))
        # Start values written to the settings file.
        config = os.path.join(os.environ["BRIX_COMMON_APPDATA"], "BrixLumacrest",
                              "BrixLumacrestConfig")
        with open(config, "rb") as f:
            self.assertEqual(b"isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=true\r\n",
                             f.read())
        # A second monitor quits at the lock; no second tray icon.
        second = s.start()
        self.assertEqual(0, second.wait(timeout=DEADLINE))
        self.assertEqual(1, sum(1 for l in read_lines(s.tray) if l.startswith("add ")))
        self.assertEqual("replied", send("LumacrestInstruction_Suicide"))
        self.assertEqual(0, first.wait(timeout=DEADLINE))

    def test_instructions_steer_the_keeper(self):
        s = self.scene("steer", hold=True)
        mon = s.start()
        wait_for("the first launch", lambda: s.launches() == ["0"])
        main_pid = wait_for("the main program", lambda: pids_of(s.main))
        # An old message is refused: the handler ran without stopping anything.
        self.assertEqual("replied", send("LumacrestInstruction_Stop", age=3))
        self.assertEqual(main_pid, pids_of(s.main))
        # Stop: the copy-data handler returns once the main program is gone.
        self.assertEqual("replied", send("LumacrestInstruction_Stop"))
        self.assertEqual([], pids_of(s.main))
        self.assertEqual(1, self.count("Verify LumacrestMessage fail"))
        wait_for("the Keeper to stop", lambda: self.count("Leave attempts, state: 2"))
        self.assertEqual("replied", send("LumacrestInstruction_Start"))
        wait_for("the launch after Start", lambda: s.launches() == ["0", "0"])
        wait_for("the main program", lambda: pids_of(s.main))
        # Restart relaunches, again from attempt 0.
        self.assertEqual("replied", send("LumacrestInstruction_Restart"))
        wait_for("the relaunch", lambda: s.launches() == ["0", "0", "0"])
        held = wait_for("the main program", lambda: pids_of(s.main))
        # kill -9 of the monitor: the main program it started did not inherit
        # its single-instance lock, so a new monitor takes over at once.
        mon.send_signal(signal.SIGKILL)
        mon.wait()
        self.assertEqual(held, pids_of(s.main))
        s.start()
        wait_for("the new monitor's launch", lambda: len(s.launches()) == 4)
        self.assertEqual(2, sum(1 for l in read_lines(s.tray) if l.startswith("add ")))
        self.assertEqual("replied", send("LumacrestInstruction_Suicide"))
        self.assertEqual(0, s.procs[-1].wait(timeout=DEADLINE))
        self.assertEqual([], pids_of(s.main))


if __name__ == "__main__":
    unittest.main(verbosity=2)
