#!/usr/bin/env python3
"""The autostart entry names the monitor however odd the install folder.
For each folder the entry is written the way the install writes it, and the
Exec key is read back by GLib (`gio launch`, the loader desktops use): the
program it starts is a script in that folder that records its own path.
GLib looks an Exec program up before any field code is expanded, so the
folder with '%' is read back by this test's own reading of the standard."""
import os
import shlex
import shutil
import subprocess
import sys
import time
import unittest

SRC = os.environ["BRIX_SOURCE_DIR"]
RUN = os.environ["BRIX_TEST_RUN_DIR"]
SCRIPT = os.path.join(SRC, "cmake/install/AutostartEntry.cmake")

FOLDERS = [
    "plain",
    "with blank",
    'quote " and \'single\'',
    "dollar $HOME and `tick`",
    "back\\slash and \\\\ two",
    "semi;amp&(paren)*?#~<>",
]
PERCENT_FOLDER = "per%cent %u"


def write_entry(monitor, out):
    subprocess.run(["cmake", "-DBRIX_MONITOR_PATH=" + monitor, "-DBRIX_AUTOSTART_OUT=" + out,
                    "-P", SCRIPT], check=True)
    with open(out, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f]
    return [l[len("Exec="):] for l in lines if l.startswith("Exec=")]


def read_exec(value):
    """Exec as the standard reads it: string escapes first; then arguments
    split at blanks, where inside double quotes a backslash escapes '"',
    '`', '$' and '\\'; then '%%' is one '%'."""
    unescaped, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value):
            unescaped.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
                             .get(value[i + 1], "\\" + value[i + 1]))
            i += 2
        else:
            unescaped.append(c)
            i += 1
    text = "".join(unescaped)
    args, arg, quoted, i = [], None, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
                arg += text[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                arg += c
        elif c == '"':
            quoted, arg = True, arg or ""
        elif c == " ":
            if arg is not None:
                args.append(arg)
            arg = None
        else:
            arg = (arg or "") + c
        i += 1
    assert not quoted, "unterminated quote: " + value
    if arg is not None:
        args.append(arg)
    return [a.replace("%%", "%") for a in args]


class AutostartEntryTest(unittest.TestCase):
    def make_monitor(self, folder):
        path = os.path.join(RUN, folder, "BrixLumacrestMonitor")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        marker = os.path.join(RUN, "started")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s' \"$0\" > %s.tmp && mv %s.tmp %s\n"
                    % (shlex.quote(marker), shlex.quote(marker), shlex.quote(marker)))
        os.chmod(path, 0o755)
        return path, marker

    def test_glib_starts_the_monitor_from_each_folder(self):
        if shutil.which("gio") is None:
            self.skipTest("gio missing")
        for folder in FOLDERS:
            with self.subTest(folder=folder):
                monitor, marker = self.make_monitor(folder)
                entry = os.path.join(RUN, "entry.desktop")
                execs = write_entry(monitor, entry)
                self.assertEqual(1, len(execs))
                self.assertEqual([monitor], read_exec(execs[0]))
                if os.path.exists(marker):
                    os.unlink(marker)
                subprocess.run(["gio", "launch", entry], check=True, timeout=60,
                               stdin=subprocess.DEVNULL)
                end = time.monotonic() + 60
                while not os.path.exists(marker) and time.monotonic() < end:
                    time.sleep(0.02)
                with open(marker) as f:
                    self.assertEqual(monitor, f.read())

    def test_percent_is_doubled(self):
        monitor, _ = self.make_monitor(PERCENT_FOLDER)
        execs = write_entry(monitor, os.path.join(RUN, "percent.desktop"))
        self.assertEqual(1, len(execs))
        self.assertIn("per%%cent %%u", execs[0])
        self.assertEqual([monitor], read_exec(execs[0]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
