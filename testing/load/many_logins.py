#!/usr/bin/env python3
"""Figures of the service under many logins to gateways that never answer,
while 3 clients each send a query every 100 ms:

  many      40 logins to 40 gateways: answer times of the queries and logins
  one       40 logins to one gateway, then a logout of it: answer times of
            the queries and logins, and of the logout and the login it ends
  sigterm   16 logins running, 24 waiting and 40 more to one gateway: the
            seconds from SIGTERM to the end of the process

Runs only inside testing/nsrun --mount --net, with QG_SERVICE naming the
service program:

  testing/nsrun --mount --net -- env QG_SERVICE=build/test/service/QuillGateService \\
      PYTHONPATH=testing/cmdclient /usr/bin/python3 testing/load/many_logins.py
"""
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "service", "UICommCMDHandler", "tests"))

import cmdclient  # noqa: E402
from cmdclient import Reply, json_body, request  # noqa: E402
from held_login_test import PORT, STATUS, Service, SilentGateway  # noqa: E402

MANY = 40
CLIENTS = 3
GAP = 0.1
WAIT = 120
QUERIES = [(99, STATUS), (21, b""), (22, b"")]


def gateway_id(n):
    return "gw-%02d" % n


def login_body(svr_id):
    return json_body({"action": "TAC_UI_LOGIN", "SvrId": svr_id, "AuthType": 2, "UserName": "alice",
                      "PassWord": "figures"})


class Queries:
    def __init__(self):
        self.times = []
        self.missed = 0
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.ask, daemon=True) for _ in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def ask(self):
        turn = 0
        while not self.stopping.is_set():
            code, body = QUERIES[turn % len(QUERIES)]
            turn += 1
            began = time.monotonic()
            out = request(code, body, port=PORT, timeout=30)
            took = time.monotonic() - began
            with self.lock:
                if isinstance(out, Reply):
                    self.times.append(took)
                else:
                    self.missed += 1
            if not isinstance(out, Reply) and hasattr(out, "close"):
                out.close()
            self.stopping.wait(GAP)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(40)
        return self.times, self.missed


def spread(times):
    if not times:
        return "none"
    s = sorted(times)
    return "n=%d median=%.3f p99=%.3f max=%.3f s" % (len(s), s[len(s) // 2], s[min(len(s) - 1, len(s) * 99 // 100)],
                                                    s[-1])


def send_logins(ids):
    conns = []
    for svr_id in ids:
        c = cmdclient.Connection(PORT)
        c.send(cmdclient.frame(99, login_body(svr_id)))
        conns.append((c, time.monotonic()))
    return conns


def outcome_times(conns, began=None, limit=WAIT):
    """(seconds from its sending, or from began, to its outcome; status or
    outcome) of each connection, each read on a thread of its own."""
    results = [None] * len(conns)

    def read(i, c, sent):
        out = c.read_outcome(limit)
        results[i] = (time.monotonic() - (sent if began is None else began),
                      out.status if isinstance(out, Reply) else repr(out))

    threads = [threading.Thread(target=read, args=(i, c, sent)) for i, (c, sent) in enumerate(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def answers(conns):
    times, statuses = [], {}
    for took, status in outcome_times(conns):
        if isinstance(status, int):
            times.append(took)
        statuses[status] = statuses.get(status, 0) + 1
    for c, _ in conns:
        c.close()
    return times, statuses


def start():
    gw = SilentGateway()
    svc = Service({"AutoRun": False, "svrconf": {"defaultSelect": gateway_id(0), "svrList": [
        {"svr_id": gateway_id(n), "alias": gateway_id(n), "protocol": "ssl",
         "addrList": [{"ip": "127.0.0.1", "port": gw.port}]} for n in range(MANY)]}})
    return gw, svc


def authing(svr_id):
    out = request(99, json_body({"action": "TAC_UI_QUERY_STATUS", "svrid": svr_id}), port=PORT, timeout=10)
    return isinstance(out, Reply) and out.json()["data"].get("svr_status") == 2


def wait_for(cond, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def phase_many():
    gw, svc = start()
    try:
        q = Queries()
        times, statuses = answers(send_logins([gateway_id(n) for n in range(MANY)]))
        qt, missed = q.stop()
        print("many: queries %s, unanswered %d" % (spread(qt), missed))
        print("many: logins %s, statuses %s" % (spread(times), statuses))
    finally:
        svc.stop()
        gw.close()


def phase_one():
    gw, svc = start()
    try:
        q = Queries()
        first = send_logins([gateway_id(0)])
        wait_for(lambda: authing(gateway_id(0)))
        rest, statuses = answers(send_logins([gateway_id(0)] * (MANY - 1)))
        print("one: while one runs, %d more answered %s, statuses %s" % (len(rest), spread(rest), statuses))
        began = time.monotonic()
        out = request(99, json_body({"action": "TAC_UI_LOGOUT", "SvrId": gateway_id(0)}), port=PORT, timeout=WAIT)
        logout = time.monotonic() - began
        ended = outcome_times(first, began)
        first[0][0].close()
        qt, missed = q.stop()
        print("one: logout answered %.3f s after it was sent (status %r); the running login answered %.3f s after "
              "the logout was sent (status %r)" % (logout, out.status if isinstance(out, Reply) else out,
                                                   ended[0][0], ended[0][1]))
        print("one: queries %s, unanswered %d" % (spread(qt), missed))
    finally:
        svc.stop()
        gw.close()


def phase_sigterm():
    gw, svc = start()
    try:
        conns = []
        for n in range(16):
            conns += send_logins([gateway_id(n)])
            wait_for(lambda: authing(gateway_id(n)))
        conns += send_logins([gateway_id(n) for n in range(16, MANY)])
        conns += send_logins([gateway_id(0)] * MANY)
        began = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        svc.proc.wait(120)
        print("sigterm: the process ended %.3f s after SIGTERM, status %d" % (time.monotonic() - began,
                                                                           svc.proc.returncode))
        _, statuses = answers(conns)
        print("sigterm: login outcomes %s" % statuses)
    finally:
        svc.stop()
        gw.close()


def main():
    if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
        print("must run under testing/nsrun --mount --net")
        return 2
    os.system("ip link set lo up")
    phases = sys.argv[1:] or ["many", "one", "sigterm"]
    for p in phases:
        {"many": phase_many, "one": phase_one, "sigterm": phase_sigterm}[p]()
    return 0


if __name__ == "__main__":
    sys.exit(main())
