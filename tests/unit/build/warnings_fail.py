#!/usr/bin/env python3
"""Every source of ours compiles with warnings as errors, and a warning
really stops the compile: a file that warns, compiled with the command of
one of our own sources, fails, while the same file without the warning
builds.

Usage: warnings_fail.py COMPILE_COMMANDS_JSON SOURCE_DIR
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0)
if len(sys.argv) != 3:
    print(__doc__.strip().splitlines()[-1], file=sys.stderr)
    sys.exit(2)
commands_file, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
with open(commands_file, encoding="utf-8") as f:
    entries = json.load(f)


def ours(entry):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    return path.startswith(source_dir + os.sep)


def arguments(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


failures = []
mine = [e for e in entries if ours(e)]
if not mine:
    failures.append("no source of the tree is in " + commands_file)
lax = [e["file"] for e in mine if "-Werror" not in arguments(e)]
if lax:
    failures.append("%d of our sources compile without -Werror, e.g. %s" % (len(lax), lax[0]))

# One C++ source of ours gives the command the probe files compile with.
cxx = next((e for e in mine if e["file"].endswith(".cpp")), None)
cases = [
    ("builds without a warning", "int probe() { return 0; }\n", True),
    ("an unused variable fails the build", "int probe() { int unused = 0; return 0; }\n", False),
    ("a signed/unsigned comparison fails the build",
     "int probe(int a, unsigned b) { return a < b; }\n", False),
]
if cxx is not None:
    with tempfile.TemporaryDirectory() as tmp:
        for name, text, builds in cases:
            src = os.path.join(tmp, "probe.cpp")
            with open(src, "w", encoding="utf-8") as f:
                f.write(text)
            args = arguments(cxx)
            out = []
            skip = False
            for i, a in enumerate(args):
                if skip:
                    skip = False
                    continue
                if a in ("-o", "-MF", "-MT", "-MQ"):
                    skip = True
                    if a == "-o":
                        out += ["-o", os.path.join(tmp, "probe.o")]
                    continue
                if a in ("-MD", "-MMD"):
                    continue
                if os.path.realpath(os.path.join(cxx["directory"], a)) == os.path.realpath(
                        os.path.join(cxx["directory"], cxx["file"])):
                    out.append(src)
                    continue
                out.append(a)
            env = dict(os.environ, LC_ALL="C", CCACHE_DISABLE="1")
            rc = subprocess.run(out, cwd=cxx["directory"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
            if (rc == 0) != builds:
                failures.append("%s: the compile exited %d" % (name, rc))

for f in failures:
    print("FAIL:", f)
checks = 1 + len(cases)
print("%d passed, %d failed" % (max(checks - len(failures), 0), len(failures)))
sys.exit(1 if failures else 0)
