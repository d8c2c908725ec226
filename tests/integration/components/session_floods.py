"""session_floods.py ROW PORT EVILPORT CA GPKI WEBATM KEY IV FLOWS PARALLEL LEFT:
a bank page (https://bank.example) runs FLOWS flows, PARALLEL at a time,
against pages of another kind through EVILPORT. A flow: a new GPKI session,
its challenge, 0.3 s for the bank's server (the answer computed from KEY and
IV, hex, as the server does), the answer, then five gated calls 1 and 2 s
apart. An opening answered 61020 is tried again 0.5 s later, up to 20 times.
First the bank makes LEFT page loads that open a session, answer its gate
and leave it. ROW is one of:
  one-origin  one origin (https://evil.example) opens a session every 0.2 s
              and answers nothing;
  fresh       a page of a fresh site for each session (https://zN.example)
              opens sessions as fast as it can; one bank flow has its GPKI
              session before the flood begins, the others begin once the
              flood was turned away; each flow opens its WebATM session as
              two does;
  two         no other page; each flow opens its WebATM session (WEBATM)
              before it answers its GPKI gate, and calls both;
  holder      as two, after a page of 4 sites of its own (https://hN.example)
              opened 31 sessions, both components in turn, and the session
              clock (the file BRIX_TEST_SESSION_CLOCK names) moved on 31 s,
              past the wait of a session in a kept place.
Prints one line: the flows completed, the flows broken after they began (a
session lost, or a later opening refused), the flows refused at the door
(61020 at every try of their first opening), the openings the
bank saw refused, the answers to an opening that were neither a session nor
61020, and the sessions the other page opened."""
import os
import sys
import threading
import time

from many_origins import Client, in_parallel, server_answer

BANK = "https://bank.example"
NO_PLACE = "61020"


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.completed = self.lost = self.refused = self.refusals = self.other = 0

    def add(self, **counts):
        with self.lock:
            for k, v in counts.items():
                setattr(self, k, getattr(self, k) + v)


def open_session(client, path_id, tally, tries=20):
    """A new session of the bank: its id, or "" when every try was refused."""
    for _ in range(tries):
        answer = client.call(BANK, {"FunctionName": "Echo", "PathID": path_id, "minServerVersion": "1.0.0.0"})
        if answer.get("SessionID") and answer.get("result") == "0":
            return answer["SessionID"]
        if answer.get("result") == NO_PLACE:
            tally.add(refusals=1)
        else:
            tally.add(other=1)
            print("bank: an opening answered %r" % answer, file=sys.stderr, flush=True)
            return ""
        time.sleep(0.5)
    return ""


def open_gate(client, session, key, iv):
    challenge = client.call(BANK, {"FunctionName": "GetServerAuth", "SessionId": session}).get("result", "")
    time.sleep(0.3)  # the bank's server
    verdict = client.call(BANK, {"FunctionName": "VerifyServerResponse", "SessionId": session,
                                 "bResponse": server_answer(challenge, key, iv)})
    return verdict.get("result") == "0"


def gated_call(client, session):
    got = client.call(BANK, {"FunctionName": "GPKI_Base64Encode", "SessionId": session, "srcData": "abc",
                             "codePage": "UTF-8"})
    return got.get("result", "").strip() == "YWJj"


def flow(client, gpki, webatm, key, iv, tally, opened=None):
    """One bank flow; `opened` is a session it has already."""
    session = opened or open_session(client, gpki, tally)
    if not session:
        tally.add(refused=1)
        return
    second = ""
    if webatm:
        challenge = client.call(BANK, {"FunctionName": "GetServerAuth", "SessionId": session}).get("result", "")
        second = open_session(client, webatm, tally)
        if not second:
            # The flow began: a later opening refused breaks it.
            print("bank: a flow's WebATM opening was refused", file=sys.stderr, flush=True)
            tally.add(lost=1)
            return
        time.sleep(0.3)
        ok = client.call(BANK, {"FunctionName": "VerifyServerResponse", "SessionId": session,
                                "bResponse": server_answer(challenge, key, iv)}).get("result") == "0"
    else:
        ok = open_gate(client, session, key, iv)
    for n in range(5):
        if not ok:
            break
        time.sleep(1 if n % 2 == 0 else 2)
        ok = gated_call(client, session)
        if ok and second:
            ok = client.call(BANK, {"FunctionName": "GetErrorCode", "SessionId": second}).get("result") == "0"
    if not ok:
        print("bank: a flow lost its session", file=sys.stderr, flush=True)
    tally.add(**({"completed": 1} if ok else {"lost": 1}))


def main():
    row, port, evil_port, ca, gpki, webatm, key, iv = sys.argv[1:9]
    flows, parallel, left = int(sys.argv[9]), int(sys.argv[10]), int(sys.argv[11])
    port, evil_port = int(port), int(evil_port)
    tally = Tally()
    bank = Client(port, ca)
    for _ in range(left):
        session = open_session(bank, gpki, tally, tries=1)
        if not session or not open_gate(bank, session, key, iv):
            print("bank: a page load failed", file=sys.stderr, flush=True)
    stop = threading.Event()
    opened = [0]
    turned_away = [0]
    if row == "holder":
        holder = Client(evil_port, ca)
        for k in range(31):
            if holder.session("https://h%d.example" % (k % 4), gpki if (k // 4) % 2 == 0 else webatm):
                opened[0] += 1
        holder.close()
        clock = os.environ.get("BRIX_TEST_SESSION_CLOCK", "")
        if clock:
            with open(clock) as f:
                now = int(f.read().strip() or "0")
            with open(clock, "w") as f:
                f.write("%d\n" % (now + 31000))

    def evil():
        client = Client(evil_port, ca)
        i = 0
        # Bounded: at most 100 000 openings, and never past the flows.
        while not stop.is_set() and i < 100000:
            origin = "https://z%d.example" % i if row == "fresh" else "https://evil.example"
            if client.session(origin, gpki):
                opened[0] += 1
            else:
                turned_away[0] += 1
            i += 1
            if row == "one-origin":
                time.sleep(0.2)
        client.close()

    # In the fresh row one flow has its session before the flood begins, and
    # goes on (its WebATM session too) once the flood filled the table.
    threads = []
    if row == "fresh":
        begun = open_session(bank, gpki, tally, tries=1)
        threads.append(threading.Thread(target=flow, args=(bank, gpki, webatm, key, iv, tally, begun)))
        flows -= 1
    attacker = threading.Thread(target=evil) if row in ("fresh", "one-origin") else None
    if attacker:
        attacker.start()
        # The other page holds its places first: in the fresh row, all it
        # can get (it was turned away once).
        while (turned_away[0] == 0 if row == "fresh" else opened[0] == 0) and attacker.is_alive():
            time.sleep(0.1)
    for t in threads:
        t.start()
    in_parallel(port, ca, flows, parallel,
                lambda client: flow(client, gpki, webatm if row in ("two", "holder", "fresh") else "", key, iv, tally))
    for t in threads:
        t.join()
    stop.set()
    if attacker:
        attacker.join()
    bank.close()
    print(tally.completed, tally.lost, tally.refused, tally.refusals, tally.other, opened[0], flush=True)


if __name__ == "__main__":
    main()
