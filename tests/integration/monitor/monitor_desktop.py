#!/usr/bin/python3
"""The tray monitor on an X desktop: its icon docked in a real tray host
(trayer), the menu and the about box opened with the mouse, balloons sent
to a notification daemon (python3-dbusmock's) on a private session bus,
and a screenshot taken while Print Screen is held. Runs under with-xvfb;
the main program is the stub that records its arguments."""
import glob
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from dbusmock import DBusTestCase, MOCK_IFACE

sys.path.insert(0, os.path.join(os.environ["BRIX_SOURCE_DIR"], "tests/tools"))
from blackbox import DEADLINE, log_lines, monitor_folder, pids_of, stop_all, wait_for  # noqa: E402
from blackbox import poll as poll_until  # noqa: E402

RUN = os.environ["BRIX_TEST_RUN_DIR"]


def poll(what, predicate, deadline=DEADLINE):
    """As wait_for; a shorter deadline gives None instead of failing."""
    return wait_for(what, predicate) if deadline == DEADLINE else poll_until(predicate, deadline)


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True).stdout.split()


def windows_of_monitor():
    """Mapped windows of the monitor's X client as (id, width, height), as
    far as the tree could be read: a window that closes while xwininfo
    walks it ends the listing early, and the caller polls again."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        if '("BrixLumacrestMonitor" "BrixLumacrestMonitor")' not in line:
            continue
        fields = line.split()
        sizes = [f.split("+")[0].split("x") for f in fields if "x" in f and "+" in f]
        if not sizes or len(sizes[0]) != 2 or not all(v.isdigit() for v in sizes[0]):
            continue
        w, h = (int(v) for v in sizes[0])
        found.append((fields[0], w, h))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    w = int(out.split("Width:")[1].split()[0])
    h = int(out.split("Height:")[1].split()[0])
    return w, h


class MonitorDesktopTest(DBusTestCase):
    @classmethod
    def setUpClass(cls):
        # dbusmock's data folder (made with mkdtemp, never removed) goes
        # into the run folder.
        tempfile.tempdir = RUN
        cls.start_session_bus()
        cls.notify, cls.notify_obj = cls.spawn_server_template("notification_daemon", {}, None)

    @classmethod
    def tearDownClass(cls):
        cls.notify.terminate()
        cls.notify.wait()
        cls.stop_dbus(cls.session_bus_pid)

    def setUp(self):
        self.dir, self.monitor, self.main = monitor_folder("programs")
        self.desk = os.environ["BRIX_DESKTOP_DIR"]
        # Screenshots on; debug mode on (the log ini) so the menu offers them.
        config = os.path.join(os.environ["BRIX_COMMON_APPDATA"], "BrixLumacrest")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "BrixLumacrestConfig"), "w") as f:
            f.write("isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n")
        temp = os.environ["BRIX_USER_TEMP"]
        os.makedirs(temp, exist_ok=True)
        self.log = os.path.join(RUN, "monitor")
        with open(os.path.join(temp, "BrixLumacrest.ini"), "w") as f:
            f.write("[BrixLumacrest]\nLog File=%s\nLog Level=5" % (self.log + ".log"))
        # The balloons and menus are compared in English, whatever the
        # locale the suite runs in (the monitor speaks the user's language).
        self.env = dict(os.environ, BRIX_STUB_MARKER=os.path.join(self.dir, "argv.txt"),
                        BRIX_STUB_HOLD="1", LC_ALL="C.UTF-8")
        self.env.pop("BRIX_TRAY", None)
        self.procs = []
        self.notify_obj.ClearCalls(dbus_interface=MOCK_IFACE)

    def tearDown(self):
        stop_all(self.procs, self.main)

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def logged(self, text):
        return any(text in l for l in log_lines(self.log))

    def balloons(self):
        calls = self.notify_obj.GetCalls(dbus_interface=MOCK_IFACE)
        return [str(args[3]) for _, name, args in calls if name == "Notify"]

    def icon(self):
        """The docked icon: the monitor's window inside the tray host."""
        for wid, w, h in windows_of_monitor():
            name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True,
                                  text=True).stdout.strip()
            if name == "BrixLumacrest":
                return wid
        return None

    def click_until(self, what, click, appeared):
        """Clicks until the effect shows; a click a loaded machine split
        (two single clicks for a double one) is simply repeated."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            click()
            if poll(what, appeared, deadline=5):
                return
        raise AssertionError("no " + what)

    def test_tray_icon_menu_about_balloons_and_screenshot(self):
        self.start(["trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel", "--width",
                    "64", "--heighttype", "pixel", "--height", "32"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        monitor = self.start([self.monitor], env=self.env)
        poll("the icon docked in the tray", lambda: self.logged("Tray icon: embedded"))
        icon = poll("the icon window", self.icon)
        poll("the running balloon", lambda: "BrixLumacrest turned on" in self.balloons())

        # Print Screen held until the picture exists: one press, one picture.
        xdotool("keydown", "Print")
        shots = poll("the screenshot", lambda: glob.glob(os.path.join(self.desk, "*.png")))
        xdotool("keyup", "Print")
        self.assertEqual(1, len(shots))
        self.assertRegex(os.path.basename(shots[0]),
                         r"^BrixLumacrest Screenshots \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png$")
        self.assertEqual(screen_size(), png_size(shots[0]))
        poll("the screenshot balloon", lambda: "Output %s to desktop success" % shots[0]
             in self.balloons())
        self.assertEqual(shots, glob.glob(os.path.join(self.desk, "*")))

        # A double click opens the about box.
        self.click_until("about box",
                         lambda: xdotool("mousemove", "--window", icon, "4", "4", "click",
                                         "--repeat", "2", "--delay", "80", "1"),
                         lambda: xdotool("search", "--onlyvisible", "--name", "^BrixLumacrest Monitor$"))

        # A right click opens the menu (a popup window of the monitor) while
        # the about box is shown (the tray host sits at the bottom, away from
        # where the box is placed without a window manager); its
        # last entry, Quit, ends the monitor and the main program.
        before = {w for w, _, _ in windows_of_monitor()}
        self.click_until("menu",
                         lambda: xdotool("mousemove", "--window", icon, "4", "4", "click", "3"),
                         lambda: [w for w, width, _ in windows_of_monitor()
                                  if w not in before and width > 50])
        xdotool("key", "Up")
        xdotool("key", "Return")
        self.assertEqual(0, monitor.wait(timeout=DEADLINE))
        self.assertTrue(self.logged("Click MonitorFinal"))
        poll("the main program to end", lambda: pids_of(self.main) == [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
