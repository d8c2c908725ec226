#!/usr/bin/python3
"""logind-mock SESSION_ID: a fake logind on a private system bus.

Starts a D-Bus daemon of its own and python3-dbusmock's logind template on
it, with one active session SESSION_ID of the calling user, and prints
DBUS_SYSTEM_BUS_ADDRESS=<address>. Then reads commands from standard input,
one a line, answering each with "done":
  lock | unlock     the session emits Lock or Unlock
  active 0 | 1      the session's Active property changes
  lockedhint 0 | 1  the session's LockedHint property changes
At the end of its input it stops the fake and the bus.
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile


def check_usage():
    """--help answers the usage; anything but one session id is refused."""
    usage = 'Usage: ' + __doc__
    if len(sys.argv) == 2 and sys.argv[1] in ('-h', '--help'):
        sys.stdout.write(usage)
        sys.exit(0)
    if len(sys.argv) != 2 or sys.argv[1].startswith('-'):
        what = sys.argv[1] + ': an unknown option' if len(sys.argv) > 1 else 'a session id is missing'
        sys.stderr.write('logind-mock: ' + what + '\n' + usage)
        sys.exit(2)


if __name__ == '__main__':
    check_usage()

import dbus  # noqa: E402 (after the usage check, which needs neither)
from dbusmock import MOCK_IFACE, DBusTestCase  # noqa: E402

SESSION_IFACE = 'org.freedesktop.login1.Session'

CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
'''


def main():
    session_id = sys.argv[1]
    folder = tempfile.mkdtemp(prefix='logind-mock-')
    bus = mock = None
    try:
        conf = os.path.join(folder, 'bus.conf')
        with open(conf, 'w', encoding='ascii') as f:
            f.write(CONFIG)
        bus = subprocess.Popen(['dbus-daemon', '--nofork', '--print-address=1', '--config-file=' + conf],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        address = bus.stdout.readline().strip()
        if not address:
            sys.exit('logind-mock: the bus did not start')
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
        # dbusmock makes a data folder of its own with mkdtemp and never
        # removes it: made in ours, it goes with ours.
        tempfile.tempdir = folder
        mock, manager = DBusTestCase.spawn_server_template('logind', {}, stdout=subprocess.DEVNULL,
                                                           system_bus=True)
        uid = os.getuid()
        path = manager.AddSession(session_id, 'seat0', dbus.UInt32(uid), pwd.getpwuid(uid).pw_name, True,
                                  dbus_interface=MOCK_IFACE)
        session = DBusTestCase.get_dbus(True).get_object('org.freedesktop.login1', path)
        print('DBUS_SYSTEM_BUS_ADDRESS=' + address, flush=True)
        for line in sys.stdin:
            words = line.split()
            if words == ['lock']:
                session.Lock(dbus_interface=SESSION_IFACE)
            elif words == ['unlock']:
                session.Unlock(dbus_interface=SESSION_IFACE)
            elif len(words) == 2 and words[0] == 'lockedhint':
                session.SetLockedHint(dbus.Boolean(words[1] == '1'), dbus_interface=SESSION_IFACE)
            elif len(words) == 2 and words[0] == 'active':
                session.UpdateProperties(SESSION_IFACE, {'Active': dbus.Boolean(words[1] == '1')},
                                         dbus_interface=MOCK_IFACE)
            else:
                print('unknown: ' + line.strip(), flush=True)
                continue
            print('done', flush=True)
    finally:
        for p in (mock, bus):
            if p is not None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    main()
