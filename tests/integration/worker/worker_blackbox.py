#!/usr/bin/env python3
"""The worker as a black box. Each case builds an install tree of its own
under the run folder: a copy of the worker, and the real monitor or the stub
program under the names of the monitor, the main program and the
uninstaller. The stub appends its arguments to a marker file."""
import base64
import fcntl
import http.client
import json
import os
import pwd
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ["BRIX_SOURCE_DIR"], "tests/tools"))
from blackbox import DEADLINE, LoggedTest, log_lines, pick_ports, pids_of, read_lines, wait_for  # noqa: E402

RUN = os.environ["BRIX_TEST_RUN_DIR"]
PROGRAMS = os.environ["BRIX_PROGRAM_DIR"]
TOOLS = os.environ["BRIX_TEST_TOOLS"]
STUB = os.path.join(TOOLS, "stub_worker", "BrixLumacrestWorker")
DATA = os.path.join(os.environ["BRIX_COMMON_APPDATA"], "BrixLumacrest")
LOCK_GIVE_UP = 11 * 0.2 + 10 * 0.5  # the worker's tries, without its last pause


def lock_path(name):
    user = pwd.getpwuid(os.geteuid()).pw_name
    return os.path.join(os.environ["BRIX_IPC_DIR"], "locks", "%s_%s" % (user, name))



def poll_for(predicate, seconds):
    """True once the predicate holds within the time given."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False

def echo(port, root):
    """The result of an echo posted to the service as a bank's page posts it
    (a number: the service answered)."""
    request = {"FunctionName": "Echo", "minServerVersion": "1.0.0.0"}
    body = "Parameter=" + urllib.parse.quote(base64.b64encode(json.dumps(request).encode()).decode(), safe="")
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl.create_default_context(cafile=root),
                                       timeout=DEADLINE)
    try:
        conn.request("POST", "/", body, {"Origin": "https://bank.example", "Host": "localhost:%d" % port,
                                         "Content-Type": "application/x-www-form-urlencoded"})
        answer = json.loads(conn.getresponse().read())
    finally:
        conn.close()
    return base64.b64decode(answer.get("result", "")).decode()


class Tree:
    """An install folder <top>/inst/bin with the worker in it."""

    def __init__(self, name, monitor="stub", main=True):
        self.top = os.path.join(RUN, name)
        self.bin = os.path.join(self.top, "inst", "bin")
        os.makedirs(self.bin)
        self.worker = os.path.join(self.bin, "BrixLumacrestWorker")
        shutil.copy2(os.path.join(PROGRAMS, "BrixLumacrestWorker"), self.worker)
        self.monitor = os.path.join(self.bin, "BrixLumacrestMonitor")
        if monitor == "real":
            shutil.copy2(os.path.join(PROGRAMS, "BrixLumacrestMonitor"), self.monitor)
        elif monitor == "stub":
            shutil.copy2(STUB, self.monitor)
        self.main = os.path.join(self.bin, "BrixLumacrest")
        if main:
            shutil.copy2(STUB, self.main)
        self.marker = os.path.join(self.top, "argv.txt")
        # A stub started as the monitor or the main program says what the
        # main program says when it serves: -start and -restart wait for it.
        self.env = dict(os.environ, BRIX_STUB_MARKER=self.marker, BRIX_TRAY="record:" + os.path.join(self.top, "tray"),
                        BRIX_STUB_SAY="BrixLumacrest: serving (stub)")
        self.procs = []

    def run(self, *args, cwd=None, env=None):
        started = time.monotonic()
        p = subprocess.run([self.worker, *args], env=env or self.env, cwd=cwd or self.top,
                           stdin=subprocess.DEVNULL, timeout=DEADLINE)
        return p.returncode, time.monotonic() - started

    def start(self, *args):
        p = subprocess.Popen([self.worker, *args], env=self.env, cwd=self.top, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def marks(self):
        return read_lines(self.marker)

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for exe in (self.monitor, self.main, self.worker):
            for pid in pids_of(exe):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


class WorkerTest(LoggedTest):
    def tree(self, name, **kw):
        t = Tree(name, **kw)
        self.things.append(t)
        return t

    # -- the lock and -start ------------------------------------------------

    def test_lock_contention_gives_up_then_start_starts_the_missing_monitor(self):
        t = self.tree("lock")
        os.makedirs(os.path.dirname(lock_path("LumacrestWorker")), mode=0o700, exist_ok=True)
        holder = open(lock_path("LumacrestWorker"), "a+")
        fcntl.flock(holder, fcntl.LOCK_EX)
        code, took = t.run("-start")
        self.assertEqual(1, code)  # a command that gave up is a failure
        self.assertGreaterEqual(took, LOCK_GIVE_UP)
        self.assertEqual(1, self.count("Get mutex lock time out"))
        self.assertEqual([], t.marks())  # nothing was started
        # A worker waiting for the lock goes on once it is given back.
        waiting = t.start("-START")
        real_lock = os.path.realpath(lock_path("LumacrestWorker"))

        def has_lock_open():
            try:
                return any(os.path.realpath(os.path.join("/proc/%d/fd" % waiting.pid, fd)) == real_lock
                           for fd in os.listdir("/proc/%d/fd" % waiting.pid))
            except OSError:
                return False
        wait_for("the second worker to open the lock", has_lock_open)
        fcntl.flock(holder, fcntl.LOCK_UN)
        holder.close()
        self.assertEqual(0, waiting.wait(timeout=DEADLINE))
        # No monitor ran, so it was started (the stub records no arguments).
        wait_for("the monitor start", lambda: t.marks() == [""])
        self.assertEqual(1, self.count("Get mutex lock time out"))
        # -monitorstart only takes and gives back the lock.
        self.assertEqual(0, t.run("-monitorstart")[0])
        self.assertEqual([""], t.marks())

    def test_start_stop_restart_through_a_running_monitor_and_its_watchdog(self):
        t = self.tree("steer", monitor="real")
        t.env["BRIX_STUB_HOLD"] = "1"
        monitor = subprocess.Popen([t.monitor], env=t.env, stdin=subprocess.DEVNULL)
        t.procs.append(monitor)
        launches = lambda: [l for l in t.marks()]
        wait_for("the first launch", lambda: launches() == ["0"])
        first_main = wait_for("the main program", lambda: pids_of(t.main))
        # The monitor started the real worker as its watchdog.
        wait_for("the watchdog", lambda: self.count("getMutexLock: Success"))
        # -stop: the main program ends and stays stopped.
        self.assertEqual(0, t.run("-stop")[0])
        wait_for("the main program to end", lambda: not pids_of(t.main))
        wait_for("the Keeper to stop", lambda: self.count("Leave attempts, state: 2"))
        # -start with the monitor running messages it: the Keeper launches again.
        self.assertEqual(0, t.run("-start")[0])
        wait_for("the launch after -start", lambda: len(launches()) == 2 and launches()[-1] == "0")
        self.assertEqual([monitor.pid], pids_of(t.monitor))
        wait_for("the main program", lambda: pids_of(t.main))
        self.assertNotEqual(first_main, pids_of(t.main))
        self.assertEqual(0, t.run("-restart")[0])
        wait_for("the relaunch after -restart", lambda: len(launches()) == 3 and launches()[-1] == "0")
        # Each pulse of the debug-mode event toggles the watchdog's logging.
        worker_lines = lambda text: sum(1 for l in log_lines(self.log) if "[LumacrestWorker-" in l and text in l)
        enabled = worker_lines("Log state: Enable")

        # A pulse reaches only a thread that is waiting: one that comes while
        # the watchdog is still logging the last switch is lost, so it is sent
        # again until the switch shows.
        def pulse_until(what, switched):
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                subprocess.run([os.path.join(TOOLS, "rt_probe"), "pulse"], env=t.env, check=True,
                               capture_output=True)
                if poll_for(switched, 5):
                    return
            raise AssertionError("timed out waiting for " + what)

        pulse_until("logging off", lambda: worker_lines("Log state: Disable") >= 1)
        pulse_until("logging on again", lambda: worker_lines("Log state: Enable") >= enabled + 1)
        # A second watchdog finds the lock taken and ends, as a failure.
        self.assertEqual(1, t.run("-watchdog")[0])
        self.assertEqual(1, self.count("getMutexLock: Fail"))

        # The watchdog: killing the monitor resets the programs through
        # "-reset", which starts a new monitor.
        monitor.send_signal(signal.SIGKILL)
        monitor.wait()
        wait_for("the reset", lambda: self.count("Reset complete"))
        self.assertGreaterEqual(self.count("Monitor is NOT alive"), 1)
        new_monitor = wait_for("a new monitor", lambda: pids_of(t.monitor))
        self.assertNotIn(monitor.pid, new_monitor)
        wait_for("the new monitor's launch", lambda: len(launches()) == 4 and launches()[-1] == "0")
        # The reset's own watchdog, or the new monitor's, watches again.
        wait_for("a watchdog of the new monitor", lambda: self.count("getMutexLock: Success") >= 2)

        # -allstop ends watchdog, monitor and main program.
        self.assertEqual(0, t.run("-allstop")[0])
        self.assertEqual([], pids_of(t.monitor))
        self.assertEqual([], pids_of(t.main))
        wait_for("the watchdog to end", lambda: [p for p in pids_of(t.worker)] == [])

    def test_start_and_stop_say_what_became_of_the_service(self):
        """The programs run without a terminal: their standard error goes to
        the user's file in the temp folder, and -start copies the main
        program's lines from there until it serves or ends without serving."""
        errors = os.path.join(os.environ["BRIX_USER_TEMP"], "BrixLumacrest-stderr.log")
        refused = "BrixLumacrest: nothing is served: ports 56356 are in use on 127.0.0.1 and ::1"
        cases = [
            # name, what the main program says, held, worker command, exit, words on the worker's stderr
            ("serves", "BrixLumacrest: serving https://127.0.0.1:56356 (stub)", True, "-start", 0,
             ["BrixLumacrest: serving https://127.0.0.1:56356 (stub)"]),
            ("refused", refused, False, "-start", 1, [refused, "the service could not serve", errors]),
            ("restart-of-nothing", refused, False, "-restart", 1,
             ["nothing was running: starting the monitor", "the service could not serve"]),
        ]
        for name, said, held, command, code, words in cases:
            with self.subTest(name):
                t = self.tree(name, monitor="real")
                t.env["BRIX_STUB_SAY"] = said
                if held:
                    t.env["BRIX_STUB_HOLD"] = "1"
                p = subprocess.run([t.worker, command], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(code, p.returncode, p.stderr)
                for w in words:
                    self.assertIn(w, p.stderr)
                self.assertIn(said, read_lines(errors))
                # Nothing left running says so, exit 0.
                self.assertEqual(0, t.run("-allstop")[0])
                p = subprocess.run([t.worker, "-stop"], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual((0, "BrixLumacrestWorker: nothing to stop: the monitor is not running\n"),
                                 (p.returncode, p.stderr))
                t.cleanup()

    def test_start_with_a_fifo_at_the_child_error_files_name(self):
        """A FIFO where the programs' standard error goes is neither written
        nor waited on: -start starts the monitor, which starts the main
        program, and answers at once; it says that the lines are not
        followed. With no reader the open would wait for one; with a reader
        holding it, following it would wait for a writer."""
        errors = os.path.join(os.environ["BRIX_USER_TEMP"], "BrixLumacrest-stderr.log")
        for name, reader in (("fifo-alone", False), ("fifo-read", True)):
            with self.subTest(name):
                if os.path.lexists(errors):
                    os.unlink(errors)
                os.mkfifo(errors, 0o600)
                held = os.open(errors, os.O_RDONLY | os.O_NONBLOCK) if reader else None
                try:
                    t = self.tree(name, monitor="real")
                    t.env["BRIX_STUB_HOLD"] = "1"
                    p = subprocess.run([t.worker, "-start"], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=DEADLINE)
                    self.assertEqual(0, p.returncode, p.stderr)
                    self.assertIn(errors + " is not a regular file: the service's lines are not followed", p.stderr)
                    # The monitor was not held either: it started the main program.
                    wait_for("the main program's start", lambda: t.marks() == ["0"])
                    if reader:
                        try:
                            self.assertEqual(b"", os.read(held, 4096))  # nothing was written into it
                        except BlockingIOError:
                            pass
                    self.assertEqual(0, t.run("-allstop")[0])
                    self.assertTrue(stat.S_ISFIFO(os.lstat(errors).st_mode))
                    t.cleanup()
                finally:
                    if held is not None:
                        os.close(held)
                    os.unlink(errors)

    def test_start_beside_a_service_run_without_the_monitor_stops_it_first(self):
        """A service started by hand (./scripts/run in a terminal) is asked
        to stop with SIGTERM before the monitor starts its own, and the
        worker says so."""
        t = self.tree("beside", monitor="real")
        t.env["BRIX_STUB_HOLD"] = "1"
        by_hand = subprocess.Popen([t.main], env=dict(t.env, BRIX_STUB_MARKER=os.path.join(t.top, "by-hand.txt")),
                                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t.procs.append(by_hand)
        wait_for("the service run by hand", lambda: read_lines(os.path.join(t.top, "by-hand.txt")) == [""])
        p = subprocess.run([t.worker, "-start"], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertIn("stopped the service that ran without the monitor (process %d" % by_hand.pid, p.stderr)
        self.assertEqual(-signal.SIGTERM, by_hand.wait(timeout=DEADLINE))
        wait_for("the monitor's own service", lambda: t.marks() == ["0"])
        self.assertEqual(0, t.run("-allstop")[0])

    def test_start_leaves_the_service_of_another_ipc_folder_alone(self):
        """A service started with an IPC folder of its own (a test's, say) is
        another instance: -start does not stop it, nor does the monitor it
        starts, nor -allstop; it still answers afterwards."""
        t = self.tree("other-instance", monitor="real")
        t.env["BRIX_STUB_HOLD"] = "1"
        other_ipc = os.path.join(t.top, "other-ipc")
        os.makedirs(other_ipc, mode=0o700)
        ports, release = pick_ports()
        self.addCleanup(release)
        said = os.path.join(t.top, "other.err")
        with open(said, "w") as err:
            other = subprocess.Popen([os.path.join(PROGRAMS, "BrixLumacrest")], stdin=subprocess.DEVNULL, stderr=err,
                                     env=dict(os.environ, BRIX_IPC_DIR=other_ipc,
                                              BRIX_TEST_PORTS=" ".join(str(p) for p in ports)))
        t.procs.append(other)
        wait_for("the other service", lambda: [l for l in read_lines(said) if ": serving " in l])
        root = os.path.join(DATA, "tls", "root-ec.pem")
        answer = echo(ports[0], root)
        self.assertTrue(answer.isdigit(), answer)

        p = subprocess.run([t.worker, "-start"], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertNotIn("stopped the service", p.stderr)
        # The monitor's first round has stopped what it counts as its own
        # once it started its service.
        wait_for("the monitor's own service", lambda: t.marks() == ["0"])
        self.assertIsNone(other.poll())
        self.assertEqual(answer, echo(ports[0], root))
        self.assertEqual(0, t.run("-allstop")[0])
        self.assertEqual([], pids_of(t.main))
        self.assertIsNone(other.poll())
        self.assertEqual(answer, echo(ports[0], root))

    def test_start_with_a_temp_folder_open_to_others_says_so(self):
        """The programs' lines are not kept in a temp folder others can
        write: -start says that on its own standard error."""
        t = self.tree("open-temp", monitor="real")
        t.env["BRIX_STUB_HOLD"] = "1"
        temp = os.path.join(t.top, "temp")
        os.makedirs(temp)
        os.chmod(temp, 0o777)
        t.env["BRIX_USER_TEMP"] = temp + "/"
        p = subprocess.run([t.worker, "-start"], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertIn("the user temp folder %s/ is not a private folder of yours" % temp, p.stderr)
        wait_for("the service", lambda: t.marks() == ["0"])
        self.assertEqual([], os.listdir(temp))  # nothing was written there
        self.assertEqual(0, t.run("-allstop")[0])

    # -- -uninstalldetect ------------------------------------------------------

    def test_uninstall_detection_table(self):
        os.makedirs(DATA, mode=0o700, exist_ok=True)
        cases = [
            # name, libraries in the install tree, paths, exit, uninstaller started, worker deleted
            # (61005 reaches the parent as its low eight bits: 77)
            ("one-path", ["a.so", "Brix/adapter.so"], ["Un_A.exe"], 61005 & 0xFF, False, False),
            ("sub-folder-libraries", ["a.so", "Brix/adapter.so"], ["Uninstall Brix.exe", "inst"], 0, False, True),
            ("own-libraries-only", ["a.so", "b.so"], ["Uninstall Brix.exe", "inst"], 0, True, True),
            ("no-libraries", [], ["Uninstall Brix.exe", "inst dir"], 0, True, True),
        ]
        for name, libs, paths, code, uninstalls, deleted in cases:
            with self.subTest(name):
                t = self.tree("u-" + name, monitor=None, main=False)
                for lib in libs:
                    os.makedirs(os.path.dirname(os.path.join(t.bin, lib)), exist_ok=True)
                    open(os.path.join(t.bin, lib), "w").close()
                uninstaller = os.path.join(t.top, "un inst", paths[0])
                os.makedirs(os.path.dirname(uninstaller))
                shutil.copy2(STUB, uninstaller)
                for f in ("adapter.so", ".hidden.so", "keep.txt"):
                    open(os.path.join(DATA, f), "w").close()
                args = [uninstaller] + [os.path.join(t.top, p) for p in paths[1:]]
                before = self.count("MonitorStart")
                self.assertEqual(code, t.run("-uninstalldetect", *args)[0])
                self.assertEqual(not deleted, os.path.exists(t.worker))
                if uninstalls:
                    wait_for("the uninstaller", lambda: t.marks() == ["/S"])
                    left = os.listdir(DATA)
                    self.assertIn("keep.txt", left)
                    self.assertEqual([], [f for f in left if f.endswith(".so")])
                else:
                    self.assertEqual([], t.marks())
                    self.assertIn("adapter.so", os.listdir(DATA))
                self.assertEqual(1 if name == "sub-folder-libraries" else 0, self.count("MonitorStart") - before)
        self.assertEqual(1, self.count("Parameter error"))

    # -- -delete ---------------------------------------------------------------

    def test_delete_folder_walk_file_retries_and_the_uninstaller_wait(self):
        t = self.tree("del", monitor=None, main=False)
        inst = os.path.join(t.top, "inst")
        os.makedirs(os.path.join(inst, "share", "a", "b"))
        # A quoted folder: quotes removed, empty parents removed up to the
        # install folder's parent (inst), which stays.
        self.assertEqual(0, t.run('-delete', '"%s"' % os.path.join(inst, "share", "a", "b"))[0])
        self.assertFalse(os.path.exists(os.path.join(inst, "share")))
        self.assertTrue(os.path.isdir(inst))
        self.assertFalse(os.path.exists(t.worker))  # deleted itself afterwards
        self.assertEqual(1, self.count("Folder mode"))

        # A folder outside the install tree: only the named one goes, even
        # when its parent is empty.
        t2 = self.tree("del2", monitor=None, main=False)
        outside = os.path.join(t2.top, "outside", "empty")
        os.makedirs(outside)
        self.assertEqual(0, t2.run("-delete", outside)[0])
        self.assertFalse(os.path.exists(outside))
        self.assertTrue(os.path.isdir(os.path.dirname(outside)))

        # A file that can't be deleted (a non-empty folder named like a
        # file): 11 tries, then no walk upwards.
        t3 = self.tree("del3", monitor=None, main=False)
        stuck = os.path.join(t3.bin, "stuck.so")
        os.makedirs(os.path.join(stuck, "x"))
        code, took = t3.run("-delete", stuck)
        self.assertEqual(1, code)
        self.assertGreaterEqual(took, 10 * 0.5)
        self.assertEqual(1, self.count("Try too many times"))
        self.assertTrue(os.path.isdir(stuck))

        # A file while the uninstaller runs: the worker waits for it, then
        # deletes the file and the folders that became empty.
        t4 = self.tree("del4", monitor=None, main=False)
        f = os.path.join(t4.top, "inst", "lib", "x", "adapter.so")
        os.makedirs(os.path.dirname(f))
        open(f, "w").close()
        un = os.path.join(t4.top, "Un_A")
        shutil.copy2(STUB, un)
        held = subprocess.Popen([un], env=dict(t4.env, BRIX_STUB_HOLD="1"), stdin=subprocess.DEVNULL)
        try:
            wait_for("the uninstaller stand-in", lambda: pids_of(un))
            worker = t4.start("-delete", f)
            wait_for("the worker to wait", lambda: self.count("NSIS uninstaller is running, wait"))
            self.assertTrue(os.path.exists(f))
        finally:
            held.kill()
            held.wait()
        self.assertEqual(0, worker.wait(timeout=DEADLINE))
        self.assertFalse(os.path.exists(os.path.join(t4.top, "inst", "lib")))
        self.assertTrue(os.path.isdir(os.path.join(t4.top, "inst", "bin")))

    def test_delete_from_a_build_tree_keeps_the_worker(self):
        """Run from a build tree (a CMakeCache.txt above its folder), -delete
        removes the path it names but never the worker's own file, whether
        the delete succeeded or failed."""
        t = self.tree("del-build", monitor=None, main=False)
        open(os.path.join(t.top, "inst", "CMakeCache.txt"), "w").close()
        gone = os.path.join(t.top, "area", "gone")
        stuck = os.path.join(t.top, "area", "stuck.so")  # a non-empty folder named like a file
        os.makedirs(gone)
        os.makedirs(os.path.join(stuck, "x"))
        for path, code in ((gone, 0), (stuck, 1)):
            with self.subTest(path):
                p = subprocess.run([t.worker, "-delete", path], env=t.env, cwd=t.top, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=DEADLINE)
                self.assertEqual(code, p.returncode, p.stderr)
                self.assertIn("a build tree keeps its worker", p.stderr)
                self.assertTrue(os.path.isfile(t.worker))
        self.assertFalse(os.path.exists(gone))
        self.assertTrue(os.path.isdir(stuck))

    # -- -KeyToByte ------------------------------------------------------------

    def test_key_to_byte_round_trip(self):
        t = self.tree("key", monitor=None, main=False)
        work = os.path.join(t.top, "work")
        os.makedirs(work)
        sh = lambda *a: subprocess.run(a, cwd=work, check=True, capture_output=True)
        sh("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "k.pem")
        sh("openssl", "pkey", "-in", "k.pem", "-outform", "DER", "-out", "k_RSA.der")
        sh("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "e.pem")
        sh("openssl", "pkey", "-in", "e.pem", "-outform", "DER", "-out", "k_EC.der")
        self.assertEqual(0, t.run("-KeyToByte", "k_RSA.der", cwd=work)[0])
        self.assertEqual(0, t.run("-KeyToByte", "k_EC.der", cwd=work)[0])
        with open(os.path.join(work, "Cert.h")) as f:
            header = f.read()
        self.assertTrue(header.startswith("byte RSAKey[] = { 0x30, 0x82, "))
        self.assertEqual(1, header.count("byte ECKey[] = { 0x30, "))
        self.assertEqual(2, header.count("};"))
        with open(os.path.join(work, "dump.c"), "w") as f:
            f.write('#include <stdio.h>\ntypedef unsigned char byte;\n#include "Cert.h"\n'
                    'int main(void) {\n'
                    '  FILE* r = fopen("out_rsa.der", "wb"); fwrite(RSAKey, 1, sizeof RSAKey, r); fclose(r);\n'
                    '  FILE* e = fopen("out_ec.der", "wb"); fwrite(ECKey, 1, sizeof ECKey, e); fclose(e);\n'
                    '  return 0;\n}\n')
        sh("cc", "-o", "dump", "dump.c")
        sh("./dump")
        sh("cmp", "out_rsa.der", "k_RSA.der")
        sh("cmp", "out_ec.der", "k_EC.der")
        sh("openssl", "pkey", "-inform", "DER", "-in", "out_rsa.der", "-noout")

    # -- -importRootCACert -----------------------------------------------------

    def test_import_roots_into_a_folder_store_verified_by_update_ca_certificates(self):
        t = self.tree("roots", monitor=None, main=False)
        store = os.environ["BRIX_TRUST_DIR"]
        self.assertEqual(0, t.run("-importRootCACert")[0])
        files = sorted(os.listdir(store))
        self.assertEqual(2, len(files))
        stamps = [os.stat(os.path.join(store, f)).st_mtime_ns for f in files]
        # A second run changes nothing.
        shutil.copy2(os.path.join(PROGRAMS, "BrixLumacrestWorker"), t.worker)
        self.assertEqual(0, t.run("-importRootCACert")[0])
        self.assertEqual(files, sorted(os.listdir(store)))
        self.assertEqual(stamps, [os.stat(os.path.join(store, f)).st_mtime_ns for f in files])
        self.assertEqual(0, self.count("Import root CA failed"))
        # The system tool, pointed at folders of this test, builds a bundle
        # that accepts both server certificates of the main program.
        sandbox = os.path.join(t.top, "ca")
        for d in ("certs", "etc", "hooks"):
            os.makedirs(os.path.join(sandbox, d))
        conf = os.path.join(sandbox, "ca-certificates.conf")
        with open(conf, "w") as f:
            f.write("# none\n")
        # An administrator's tool: an ordinary user's PATH may lack sbin.
        tool = shutil.which("update-ca-certificates", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        self.assertIsNotNone(tool, "update-ca-certificates missing")
        subprocess.run([tool, "--certsconf", conf, "--certsdir", os.path.join(sandbox, "certs"),
                        "--localcertsdir", store, "--etccertsdir", os.path.join(sandbox, "etc"),
                        "--hooksdir", os.path.join(sandbox, "hooks")], check=True, capture_output=True)
        bundle = os.path.join(sandbox, "etc", "ca-certificates.crt")
        for kind in ("ec", "rsa"):
            out = subprocess.run(["openssl", "verify", "-CAfile", bundle,
                                  os.path.join(DATA, "tls", "server-%s.pem" % kind)],
                                 capture_output=True, text=True)
            self.assertEqual(0, out.returncode, out.stdout + out.stderr)

    def test_import_roots_into_the_users_nss_database(self):
        t = self.tree("nss", monitor=None, main=False)
        env = dict(t.env, BRIX_TRUST_BACKEND="nss")
        del env["BRIX_TRUST_DIR"]
        db = "sql:" + os.path.join(os.environ["HOME"], ".pki", "nssdb")
        self.assertEqual(0, t.run("-importRootCACert", env=env)[0])
        listing = subprocess.run(["certutil", "-L", "-d", db], capture_output=True, text=True, check=True).stdout
        self.assertEqual(1, listing.count("BrixLumacrest Root ECC"))
        self.assertEqual(1, listing.count("BrixLumacrest Root RSA"))
        self.assertIn("C,,", listing)
        shutil.copy2(os.path.join(PROGRAMS, "BrixLumacrestWorker"), t.worker)
        self.assertEqual(0, t.run("-importRootCACert", env=env)[0])
        again = subprocess.run(["certutil", "-L", "-d", db], capture_output=True, text=True, check=True).stdout
        self.assertEqual(listing, again)
        self.assertEqual(2, self.count("already in nss"))
        # The system store is for root only and only when chosen; it is
        # refused for anyone else (and never touched by tests).
        if os.geteuid() != 0:
            self.assertEqual(1, t.run("-importRootCACert", env=dict(env, BRIX_TRUST_BACKEND="system"))[0])
            self.assertEqual(1, self.count("the system store needs root"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
