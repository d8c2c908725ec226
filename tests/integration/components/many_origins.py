"""many_origins.py PORTS CA PATHID COUNT: pages of COUNT origins
(https://g0.many.example, ...) each open a session and send one wrong answer
to its challenge (the challenge's own text, never C(n + 1)). One client per
port of PORTS (separated by blanks), each over one kept-alive connection,
takes its share of the origins. Prints one line: the number of origins whose
session opened and whose answer was answered 5907, then the seconds taken.

many_origins.py --new-minute PORT CA PATHID LOGGLOB: starts a minute of the
limit's budget and spends it: origins (https://m0.many.example, ...) send one
wrong answer each until one is compared (no new refusal line in the
component logs LOGGLOB), then 29 more wrong answers, five from each origin,
all compared. Exits 1 when no answer was compared within 120 s.

many_origins.py --sessions PORT CA PATHID ORIGIN COUNT: a page of ORIGIN
opens COUNT sessions; prints how many opened."""
import base64
import glob
import http.client
import json
import ssl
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


def new_minute(port, ca, path_id, pattern):
    client = Client(port, ca)
    deadline = time.monotonic() + 120
    k = 0
    while True:
        if time.monotonic() > deadline:
            return 1
        origin = "https://m%d.many.example" % k
        k += 1
        before = refusals(pattern)
        client.wrong(origin, client.session(origin, path_id))
        if refusals(pattern) == before:
            break
    for n in range(29):
        if n % 5 == 0:
            origin = "https://m%d.many.example" % k
            k += 1
            session = client.session(origin, path_id)
        client.wrong(origin, session)
    client.close()
    return 0


def guess(port, ca, path_id, origins, done):
    client = Client(port, ca)
    for i in origins:
        origin = "https://g%d.many.example" % i
        session = client.session(origin, path_id)
        if session and client.wrong(origin, session):
            done.append(origin)
    client.close()


def main():
    if sys.argv[1] == "--sessions":
        client = Client(int(sys.argv[2]), sys.argv[3])
        print(sum(1 for _ in range(int(sys.argv[6])) if client.session(sys.argv[5], sys.argv[4])), flush=True)
        client.close()
        return
    if sys.argv[1] == "--new-minute":
        sys.exit(new_minute(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]))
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
