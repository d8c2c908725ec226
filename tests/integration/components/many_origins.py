"""many_origins.py PORTS CA PATHID COUNT: pages of COUNT sites
(https://g0.example, ...) each open a session, send one wrong answer to
its challenge (the challenge's own text, never C(n + 1)) and release the
session, as a page that is done. One client per
port of PORTS (separated by blanks), each over one kept-alive connection,
takes its share of the sites. Prints one line: the number of sites whose
session opened and whose answer was answered 5907, then the seconds taken.

many_origins.py --spend PORT CA PATHID LOGGLOB: spends what is left of the
budget that never-right sites share: new sites (https://m0.example, ...)
send one wrong answer each (and release their sessions) until one is
refused without comparison (a new
refusal line in the component logs LOGGLOB). Exits 1 when none was refused
among 200 sites (the budget holds at most ten, and gains one each six
minutes).

many_origins.py --subdomains PORT CA PATHID COUNT: COUNT subdomains of one
site (https://s0.evil.example, ...) each open a session and send one wrong
answer; prints how many were answered 5907.

many_origins.py --sessions PORT CA PATHID ORIGIN COUNT: a page of ORIGIN
opens COUNT sessions; prints how many opened.

many_origins.py --flows PORT EVILPORT CA PATHID KEY IV FLOWS PARALLEL
SUBDOMAINS: while SUBDOMAINS subdomains of one site (https://s0.evil.example,
...) open sessions in a loop through EVILPORT, a bank page
(https://bank.example) runs FLOWS flows, PARALLEL at a time: a new session,
its gate opened with the answer computed from KEY and IV (hex, triple DES
CBC, as the bank's server does), then five gated calls 2 s apart. Prints the
flows that completed (every step answered as it should), then the sessions
the subdomains opened.
many_origins.py --flood PORT EVILPORTS CA PATHID KEY IV WEBATM WKEY WIV BANK SITES
FLOWS PARALLEL: while pages of SITES distinct sites (https://f0.example, ...)
open WebATM sessions in a loop through each port of EVILPORTS (separated by
blanks), answer each one's gate with the answer computed from WKEY and WIV
(the component's built-in values, which anyone knows) and call on it once
more, a bank page (BANK) runs FLOWS flows as --flows does, PARALLEL at a
time, once the sites have gone round once or were turned away once (61020:
every place they may take holds a session in use). Prints the flows that
completed, the sessions the sites opened and the gates they opened.
many_origins.py --gated PORT EVILPORT CA PATHID KEY IV WEBATM WKEY WIV BANK SITES
FLOWS PARALLEL: pages of SITES distinct sites (https://g0.example, ...) open
a WebATM session each through EVILPORT and answer its gate with WKEY and WIV,
once round; the session clock (the file BRIX_TEST_SESSION_CLOCK names) moves
on 31 s, past the wait in a kept place; then BANK runs FLOWS flows as
--flows does. Prints the same three numbers as --flood."""
import base64
import glob
import http.client
import json
import os
import ssl
import subprocess
import sys
import threading
import time


class Client:
    def __init__(self, port, ca):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=ca)
        self.conn = None

    def call(self, origin, request):
        body = "Parameter=" + base64.b64encode(json.dumps(request).encode()).decode() \
            .replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
        headers = {"Origin": origin, "Host": "localhost:%d" % self.port,
                   "Content-Type": "application/x-www-form-urlencoded", "Connection": "keep-alive"}
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=60)
            try:
                self.conn.request("POST", "/", body, headers)
                answer = json.loads(self.conn.getresponse().read())
                return {k: base64.b64decode(v).decode() for k, v in answer.items()}
            except (http.client.HTTPException, OSError):
                # The server ends a kept-alive connection after 100 requests.
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        return {}

    def close(self):
        if self.conn is not None:
            self.conn.close()

    def release(self, origin, session):
        self.call(origin, {"FunctionName": "LumacrestRelease", "SessionId": session})

    # The id of a new session of the origin.
    def session(self, origin, path_id):
        return self.call(origin, {"FunctionName": "Echo", "PathID": path_id,
                                  "minServerVersion": "1.0.0.0"}).get("SessionID", "")

    # One wrong answer on the session; True when it was answered 5907.
    def wrong(self, origin, session):
        challenge = self.call(origin, {"FunctionName": "GetServerAuth", "SessionId": session}).get("result", "")
        verdict = self.call(origin, {"FunctionName": "VerifyServerResponse", "SessionId": session,
                                     "bResponse": challenge})
        return verdict.get("result") == "5907"


def refusals(pattern):
    n = 0
    for path in glob.glob(pattern):
        with open(path, errors="replace") as f:
            n += sum(1 for line in f if "answer refused without comparison" in line)
    return n


def spend(port, ca, path_id, pattern):
    client = Client(port, ca)
    for k in range(200):
        origin = "https://m%d.example" % k
        before = refusals(pattern)
        session = client.session(origin, path_id)
        client.wrong(origin, session)
        client.release(origin, session)
        if refusals(pattern) > before:
            client.close()
            return 0
    client.close()
    return 1


def subdomains(port, ca, path_id, count):
    client = Client(port, ca)
    answered = 0
    for i in range(count):
        origin = "https://s%d.evil.example" % i
        session = client.session(origin, path_id)
        if session and client.wrong(origin, session):
            answered += 1
    client.close()
    return answered


# The bank server's answer to a challenge C(n): C(n + 1).
def server_answer(challenge, key, iv):
    def enc(args, data):
        return subprocess.run(["openssl", "enc"] + args + ["-des-ede3-cbc", "-K", key, "-iv", iv],
                              input=data, capture_output=True, check=True).stdout
    n = int(enc(["-d"], base64.b64decode(challenge)))
    return base64.b64encode(enc([], str(n + 1).encode())).decode()


def answer_with(challenge, key, iv):
    """The same answer, computed in process: a page answering its own gates
    is as fast as its requests."""
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, modes
    cipher = Cipher(TripleDES(bytes.fromhex(key)), modes.CBC(bytes.fromhex(iv)))
    d = cipher.decryptor()
    padded = d.update(base64.b64decode(challenge)) + d.finalize()
    u = padding.PKCS7(64).unpadder()
    n = int(u.update(padded) + u.finalize())
    p = padding.PKCS7(64).padder()
    e = cipher.encryptor()
    return base64.b64encode(e.update(p.update(str(n + 1).encode()) + p.finalize()) + e.finalize()).decode()


def bank_flow(client, path_id, key, iv, bank="https://bank.example"):
    session = client.session(bank, path_id)
    if not session:
        return False
    challenge = client.call(bank, {"FunctionName": "GetServerAuth", "SessionId": session}).get("result", "")
    verdict = client.call(bank, {"FunctionName": "VerifyServerResponse", "SessionId": session,
                                 "bResponse": server_answer(challenge, key, iv)})
    if verdict.get("result") != "0":
        print("bank flow: the right answer gave %r" % verdict, file=sys.stderr, flush=True)
        return False
    for n in range(5):
        time.sleep(2)
        got = client.call(bank, {"FunctionName": "GPKI_Base64Encode", "SessionId": session,
                                 "srcData": "abc", "codePage": "UTF-8"})
        if got.get("result", "").strip() != "YWJj":
            last = client.call(bank, {"FunctionName": "get_lastError", "SessionId": session})
            print("bank flow: gated call %d gave %r, then get_lastError %r" % (n + 1, got, last),
                  file=sys.stderr, flush=True)
            return False
    return True


def in_parallel(port, ca, count, parallel, one):
    """Runs one(client) COUNT times, PARALLEL at a time, each thread with a
    client of its own; the number of runs that returned True."""
    done = []
    lock = threading.Lock()
    todo = list(range(count))

    def runner():
        client = Client(port, ca)
        while True:
            with lock:
                if not todo:
                    break
                todo.pop()
            if one(client):
                with lock:
                    done.append(1)
        client.close()

    threads = [threading.Thread(target=runner) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return len(done)


def bank_flows(port, ca, path_id, key, iv, count, parallel, bank="https://bank.example"):
    """COUNT bank flows, PARALLEL at a time; the number that completed."""
    return in_parallel(port, ca, count, parallel, lambda client: bank_flow(client, path_id, key, iv, bank))


def flows(port, evil_port, ca, path_id, key, iv, count, parallel, subs):
    stop = threading.Event()
    opened = [0]

    def evil():
        client = Client(evil_port, ca)
        i = 0
        # Bounded: at most 100 000 openings, and never past the flows.
        while not stop.is_set() and i < 100000:
            if client.session("https://s%d.evil.example" % (i % subs), path_id):
                opened[0] += 1
            i += 1
        client.close()

    attacker = threading.Thread(target=evil)
    attacker.start()
    # Let the subdomains fill the table first.
    while opened[0] < 40 and attacker.is_alive():
        time.sleep(0.1)
    completed = bank_flows(port, ca, path_id, key, iv, count, parallel)
    stop.set()
    attacker.join()
    print(completed, opened[0], flush=True)


def flood(port, evil_ports, ca, path_id, key, iv, webatm, wkey, wiv, bank, sites, count, parallel):
    stop = threading.Event()
    opened = [0]
    gates = [0]
    turned_away = [0]
    lock = threading.Lock()

    def evil(evil_port, first):
        client = Client(evil_port, ca)
        i = first
        # Bounded: at most 100 000 openings, and never past the flows.
        while not stop.is_set() and i < 100000:
            origin = "https://f%d.example" % (i % sites)
            i += len(evil_ports)
            session = client.session(origin, webatm)
            if not session:
                with lock:
                    turned_away[0] += 1
                continue
            with lock:
                opened[0] += 1
            challenge = client.call(origin, {"FunctionName": "GetServerAuth", "SessionId": session}).get("result", "")
            try:
                response = answer_with(challenge, wkey, wiv)
            except ValueError:
                continue  # the session was given up already: no challenge
            verdict = client.call(origin, {"FunctionName": "VerifyServerResponse", "SessionId": session,
                                           "bResponse": response})
            client.call(origin, {"FunctionName": "GetErrorCode", "SessionId": session})
            with lock:
                gates[0] += 1 if verdict.get("result") == "0" else 0
        client.close()

    attackers = [threading.Thread(target=evil, args=(p, n)) for n, p in enumerate(evil_ports)]
    for a in attackers:
        a.start()
    # The sites go round once first: every one of them has opened a session,
    # or they hold every place they may take.
    while opened[0] < sites and turned_away[0] == 0 and any(a.is_alive() for a in attackers):
        time.sleep(0.1)
    completed = bank_flows(port, ca, path_id, key, iv, count, parallel, bank)
    stop.set()
    for a in attackers:
        a.join()
    print(completed, opened[0], gates[0], flush=True)


def gated(port, evil_port, ca, path_id, key, iv, webatm, wkey, wiv, bank, sites, count, parallel):
    """Pages of SITES distinct sites open a WebATM session each and answer its
    gate with the built-in values, once round, keeping what they got; then
    the session clock moves past the wait in a kept place, and the bank,
    not kept yet, runs its flows."""
    client = Client(evil_port, ca)
    opened = gates = 0
    for i in range(sites):
        origin = "https://g%d.example" % i
        session = client.session(origin, webatm)
        if not session:
            continue
        opened += 1
        challenge = client.call(origin, {"FunctionName": "GetServerAuth", "SessionId": session}).get("result", "")
        verdict = client.call(origin, {"FunctionName": "VerifyServerResponse", "SessionId": session,
                                       "bResponse": answer_with(challenge, wkey, wiv)})
        gates += 1 if verdict.get("result") == "0" else 0
    client.close()
    clock = os.environ["BRIX_TEST_SESSION_CLOCK"]
    with open(clock) as f:
        now = int(f.read().strip() or "0")
    with open(clock, "w") as f:
        f.write("%d\n" % (now + 31000))
    completed = bank_flows(port, ca, path_id, key, iv, count, parallel, bank)
    print(completed, opened, gates, flush=True)


def guess(port, ca, path_id, origins, done):
    client = Client(port, ca)
    for i in origins:
        origin = "https://g%d.example" % i
        session = client.session(origin, path_id)
        if session and client.wrong(origin, session):
            done.append(origin)
        if session:
            client.release(origin, session)
    client.close()


def main():
    if sys.argv[1] == "--sessions":
        client = Client(int(sys.argv[2]), sys.argv[3])
        print(sum(1 for _ in range(int(sys.argv[6])) if client.session(sys.argv[5], sys.argv[4])), flush=True)
        client.close()
        return
    if sys.argv[1] == "--spend":
        sys.exit(spend(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]))
    if sys.argv[1] == "--subdomains":
        print(subdomains(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])), flush=True)
        return
    if sys.argv[1] == "--flood":
        a = sys.argv[2:]
        flood(int(a[0]), [int(p) for p in a[1].split()], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
              int(a[10]), int(a[11]), int(a[12]))
        return
    if sys.argv[1] == "--gated":
        a = sys.argv[2:]
        gated(int(a[0]), int(a[1]), a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], int(a[10]), int(a[11]), int(a[12]))
        return
    if sys.argv[1] == "--flows":
        a = sys.argv[2:]
        flows(int(a[0]), int(a[1]), a[2], a[3], a[4], a[5], int(a[6]), int(a[7]), int(a[8]))
        return
    ports, ca, path_id, count = [int(p) for p in sys.argv[1].split()], sys.argv[2], sys.argv[3], int(sys.argv[4])
    start = time.monotonic()
    done = []
    clients = [threading.Thread(target=guess, args=(port, ca, path_id, range(n, count, len(ports)), done))
               for n, port in enumerate(ports)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    print(len(done), round(time.monotonic() - start, 1), flush=True)


if __name__ == "__main__":
    main()
