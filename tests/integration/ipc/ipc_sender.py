#!/usr/bin/env python3
"""Independent IPC sender: builds and hashes an instruction message itself
(hashlib, its own time value) and sends it as a copy-data frame over the
receiver's SOCK_SEQPACKET socket. Standard library only.

usage: ipc_sender.py CONSTANT_HEADER FROM TO INSTRUCTION [--channel C]
                     [--message M] [--age SECONDS] [--lower-hash]
Prints "replied", "closed", "not-found" or "timeout" and exits 0 unless the
send itself failed.
"""
import argparse
import hashlib
import os
import re
import socket
import struct
import sys
import time

MAGIC = b"BRXW"
KIND_COPYDATA = 1


def message_constant(header_path):
    """The shared constant as written in the C++ header (a string literal)."""
    text = open(header_path, encoding="ascii").read()
    m = re.search(r'kLumacrestMessageConstant\[\]\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;', text)
    if not m:
        sys.exit("constant not found in " + header_path)
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))
    value = "".join(parts).encode("ascii").decode("unicode_escape").encode("latin-1")
    if len(value) != 71 or b"\0" in value:
        sys.exit("constant must be 71 non-zero bytes, got %d" % len(value))
    return value


def time_value(now):
    """Seconds from the UTC calendar fields, counted from 2015, where every
    year has the length of the current one and the month is not counted."""
    t = time.gmtime(now)
    year = t.tm_year - 1900
    leap = (year % 4 == 0 and year % 100 != 0) or (year % 400 == 0)
    year_len = 31622400 if leap else 31536000
    return (year - 115) * year_len + ((t.tm_mday * 1440 + t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec)


# The receiver reads the seconds with time(), which is the coarse real-time
# clock: up to a tick behind the fine one. Read from the fine clock, a
# message sent just after a second begins would be a second ahead of the
# receiver, which refuses it as a replay.
REALTIME_COARSE = getattr(time, "CLOCK_REALTIME_COARSE", 5)


def now_seconds():
    return time.clock_gettime(REALTIME_COARSE)


def build(constant, frm, to, instruction, message, age, lower):
    tv = "%x" % (time_value(now_seconds()) - age)
    digest = hashlib.sha512(frm.encode() + to.encode() + tv.encode() + constant +
                            instruction.encode() + message.encode()).hexdigest()
    digest = digest.lower() if lower else digest.upper()
    return ('{"From":"%s", "To":"%s", "Instruction":"%s", "Message":"%s", '
            '"TimeValue":"%s", "HashValue":"%s"}' % (frm, to, instruction, message, tv, digest))


def connect(channel):
    sock_dir = os.path.join(os.environ["BRIX_IPC_DIR"], "sock")
    name = "".join("%%%02X" % ord(c) if c in "/\\%" or ord(c) < 0x20 or ord(c) == 0x7f else c
                   for c in channel)
    path = os.path.join(sock_dir, name)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(10)
    if len(path.encode()) < 108:
        s.connect(path)
    else:
        fd = os.open(sock_dir, os.O_PATH | os.O_DIRECTORY)
        try:
            s.connect("/proc/self/fd/%d/%s" % (fd, name))
        finally:
            os.close(fd)
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("header")
    ap.add_argument("frm")
    ap.add_argument("to")
    ap.add_argument("instruction")
    ap.add_argument("--channel")
    ap.add_argument("--message", default="")
    ap.add_argument("--age", type=int, default=0)
    ap.add_argument("--lower-hash", action="store_true")
    a = ap.parse_args()
    text = build(message_constant(a.header), a.frm, a.to, a.instruction, a.message, a.age,
                 a.lower_hash)
    payload = text.encode() + b"\0"
    frame = struct.pack("<4sIQQQI", MAGIC, KIND_COPYDATA, 0, 0, 0, len(payload)) + payload
    try:
        s = connect(a.channel or a.to)
    except (FileNotFoundError, ConnectionRefusedError):
        print("not-found")
        return 0
    with s:
        try:
            s.sendall(frame)
        except (BrokenPipeError, ConnectionResetError):
            # The receiver refused us before the frame went out.
            print("closed")
            return 0
        try:
            reply = s.recv(1)
        except socket.timeout:
            print("timeout")
            return 0
        except ConnectionResetError:
            reply = b""
        print("replied" if reply else "closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
