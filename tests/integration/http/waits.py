"""waits.py crowd|bodies|end PORT CA RECORD GATE PID: requests that wait for a
busy session, through the running service whose components are the fake
adapter ("Wait" holds a call until the file GATE exists; RECORD is its
record). Each case is a sequence of events; the page's answers and the
adapter's record are the oracle. A wait that the service never ends is cut
by a hang guard (the seconds of BRIX_HANG_GUARD) and fails the case.

crowd:  a page's session runs "Wait"; the page sends 71 more requests naming
        it, each on its own connection. A few are parked, the others are
        refused at once (61020); another site then opens a session and calls
        on it while the call still runs. Then the gate opens: the parked
        requests are answered, one call after the other.
bodies: the same with 40 requests of 11 MB each: the service's memory stays
        bounded (VmHWM of PID) and comes back once every request was
        answered (VmRSS near its size before).
end:    the page's session runs "Wait" (its gate never opens) and another
        request names the session; the service is told to end (SIGTERM):
        it ends without waiting for the call, the waiting request is closed
        without an answer and nothing of it runs. The time it took is
        printed (a figure, not a check).
Prints what it saw; exits 1 on a failed check."""
import base64
import http.client
import json
import os
import ssl
import sys
import threading
import time

GPKI = "BrixZQGPKICryptATLLMQAdapter"
WEBATM = "BrixZQWebATMLMQAdapter"
PAGE = "https://page.example"
OTHER = "https://other.example"
NO_PLACE = "61020"
GUARD = float(os.environ.get("BRIX_HANG_GUARD", "120"))

failures = []


def check(name, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + name + (" (%s)" % detail if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(name)


class Client:
    def __init__(self, port, ca):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=ca)

    def call(self, origin, request, body=None):
        """One request on a connection of its own; the decoded answer."""
        if body is None:
            body = self.body(request)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx, timeout=GUARD)
        try:
            conn.request("POST", "/", body=body, headers={
                "Origin": origin, "Host": "localhost:%d" % self.port,
                "Content-Type": "application/x-www-form-urlencoded"})
            raw = conn.getresponse().read()
        except (OSError, http.client.HTTPException) as e:
            return {"error": type(e).__name__}
        finally:
            conn.close()
        try:
            return {k: base64.b64decode(v).decode() for k, v in json.loads(raw).items()}
        except ValueError:
            return {"error": "not an answer: %r" % raw[:80]}

    @staticmethod
    def body(request):
        return ("Parameter=" + base64.b64encode(json.dumps(request).encode()).decode()
                .replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")).encode()


def wait_until(pred):
    end = time.monotonic() + GUARD
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def record_count(path, text):
    try:
        with open(path) as f:
            return f.read().count(text)
    except OSError:
        return 0


def open_session(client, origin, com):
    a = client.call(origin, {"FunctionName": "Echo", "LibDir": "Brix", "ComName": com,
                             "minServerVersion": "1.0.22.0804"})
    return a.get("SessionID", "") if a.get("result") == "0" else ""


class Crowd:
    """Requests sent at once, each on its own thread; answers kept in the
    order they came back."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answers = []
        self.threads = []

    def send(self, fn):
        def run():
            a = fn()
            with self.lock:
                self.answers.append(a)
        t = threading.Thread(target=run)
        t.start()
        self.threads.append(t)

    def results(self):
        with self.lock:
            return [a.get("result", a.get("error", "?")) for a in self.answers]

    def join(self):
        for t in self.threads:
            t.join()


def start_wait(client, session, gate, record):
    waits = record_count(record, " Wait\n")
    crowd = Crowd()
    crowd.send(lambda: client.call(PAGE, {"FunctionName": "Wait", "SessionId": session, "gate": gate}))
    check("the long call runs", wait_until(lambda: record_count(record, " Wait\n") > waits))
    return crowd


def memory(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MiB
    return -1


def crowd_case(client, record, gate):
    session = open_session(client, PAGE, GPKI)
    check("the page's session opens", session != "")
    waiting = start_wait(client, session, gate, record)
    many = Crowd()
    for _ in range(71):
        many.send(lambda: client.call(PAGE, {"FunctionName": "Count", "SessionId": session}))
    # Beyond a site's few, refused at once.
    refused = wait_until(lambda: many.results().count(NO_PLACE) >= 71 - 8)
    check("the requests beyond a few are refused while the call runs", refused, many.results())
    parked = 71 - len(many.results())
    check("a few wait (1 to 8)", 1 <= parked <= 8, parked)
    # Another site is served while the call runs and the requests wait.
    other = Crowd()
    other.send(lambda: (lambda s: {"result": client.call(OTHER, {"FunctionName": "Count", "SessionId": s}).get(
        "result") if s else "no session"})(open_session(client, OTHER, WEBATM)))
    served = wait_until(lambda: len(other.results()) == 1)
    check("another site's new session and call are answered during the call", served and
          other.results() == ["1"] and record_count(record, "Wait-end") == 0, other.results())
    open(gate, "w").close()
    waiting.join()
    many.join()
    other.join()
    check("the long call is answered", waiting.results() == ["0"], waiting.results())
    # One call at a time: the counts 1 to n, each once (in which order the
    # answers reach the page's threads is the client's affair).
    answered = sorted((r for r in many.results() if r != NO_PLACE), key=lambda r: int(r) if r.isdigit() else -1)
    check("every waiting request is answered, one call after the other",
          answered == [str(n) for n in range(1, parked + 1)], answered)
    check("nothing of a refused request ran", record_count(record, " Count\n") == parked + 1,
          record_count(record, " Count\n"))


def bodies_case(client, record, gate, pid):
    session = open_session(client, PAGE, GPKI)
    check("the page's session opens", session != "")
    before = memory(pid, "VmRSS")
    waiting = start_wait(client, session, gate, record)
    body = Client.body({"FunctionName": "Count", "SessionId": session, "data": "a" * (11 << 20)})
    many = Crowd()
    for _ in range(40):
        many.send(lambda: client.call(PAGE, None, body))
    # The bodies beyond the bounds are refused once sent; a few wait.
    refused = wait_until(lambda: len(many.results()) >= 40 - 4)
    check("the bodies beyond the bounds are refused while the call runs", refused, len(many.results()))
    check("refused with 61020", set(many.results()) <= {NO_PLACE}, set(many.results()))
    peak = memory(pid, "VmHWM")
    check("the service stays within 512 MiB (peak %d MiB)" % peak, 0 < peak <= 512, peak)
    open(gate, "w").close()
    waiting.join()
    many.join()
    answered = sorted((r for r in many.results() if r != NO_PLACE), key=lambda r: int(r) if r.isdigit() else -1)
    check("every waiting request is answered", answered == [str(n) for n in range(1, len(answered) + 1)], answered)
    after = memory(pid, "VmRSS")
    print("rss before %d MiB, peak %d MiB, after %d MiB, answered %d" % (before, peak, after, len(answered)))
    check("the memory comes back (%d MiB before, %d after)" % (before, after), after <= before + 64, after)


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] in ("Z", "X")
    except OSError:
        return True


def end_case(client, record, gate, pid):
    session = open_session(client, PAGE, GPKI)
    check("the page's session opens", session != "")
    start_wait(client, session, gate, record)
    late = Crowd()
    late.send(lambda: client.call(PAGE, {"FunctionName": "Count", "SessionId": session}))
    stopped = time.monotonic()
    os.kill(pid, 15)
    check("the service ends", wait_until(lambda: ended(pid)))
    print("ended %.1f s after the stop signal" % (time.monotonic() - stopped), flush=True)
    late.join()
    check("the waiting request is closed without an answer", "result" not in late.answers[0], late.answers)
    check("nothing of it ran", record_count(record, " Count\n") == 0)
    check("the service did not wait for the call's end", record_count(record, "Wait-end") == 0)


def main():
    case, port, ca, record, gate, pid = sys.argv[1:7]
    client = Client(int(port), ca)
    if case == "crowd":
        crowd_case(client, record, gate)
    elif case == "end":
        end_case(client, record, gate, int(pid))
    else:
        bodies_case(client, record, gate, int(pid))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
