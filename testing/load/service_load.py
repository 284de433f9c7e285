#!/usr/bin/env python3
"""Load run of the root service as a hostile local user would run it.

Runs only inside testing/nsrun --mount --net (its own installation root and
network namespace; all traffic on loopback) and within a time bound. Prints
the figures of each phase and ends non-zero when one of them is out of line:

  exhaustion  idle connections beyond the descriptor limit: the service's CPU
              while exhausted, whether the other port still answers, whether
              it accepts again once the clients leave
  cycles      connect/close cycles on the capture port: rate, resident
              memory before and after, log growth per thousand connections
  deadpeer    a command connection whose peer's packets are dropped by a
              namespace firewall rule: seconds until the service reaps it

  service_load [--binary PATH] [--phases exhaustion,cycles,deadpeer]
               [--limit 1024] [--idle 1100] [--cycles 20000] [--max-seconds 420]
"""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import time

COMMAND_PORT = 10318
CAPTURE_PORT = 10800
ROOT = "/opt/velmar"
LOG = ROOT + "/data/VelMarServiceRunLog.txt"
PID_FILE = ROOT + "/etc/TvnAuthService.pid"
# The service's keep-alive: idle 60 s, then 3 probes 10 s apart.
REAP_BOUND_SEC = 60 + 3 * 10 + 30


def fail(msg):
    print("FAIL: " + msg, flush=True)
    return 1


def connects(port, timeout=1.0):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=timeout).close()
        return True
    except OSError:
        return False


def wait_for(pred, limit_sec, step=0.1):
    end = time.monotonic() + limit_sec
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def _log():
    try:
        with open(LOG, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def log_size():
    total = 0
    for name in os.listdir(os.path.dirname(LOG)):
        if name.startswith(os.path.basename(LOG)):
            total += os.path.getsize(os.path.join(os.path.dirname(LOG), name))
    return total


class Service:
    def __init__(self, binary, nofile):
        subprocess.run("rm -rf %s/* 2>/dev/null" % ROOT, shell=True)
        cmd = [binary]
        if nofile:
            cmd = ["prlimit", "--nofile=%d:%d" % (nofile, max(nofile, 4096))] + cmd
        self.out = open("/tmp/service_load.out", "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT)
        if not (wait_for(lambda: connects(COMMAND_PORT), 30) and wait_for(lambda: connects(CAPTURE_PORT), 30)):
            self.stop()
            raise RuntimeError("the service did not start listening")
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def with_service(args, nofile, body):
    """Runs body(svc) against a fresh service; the service must outlive it."""
    svc = Service(args.binary, nofile)
    try:
        bad = body(svc)
        if not svc.alive():
            bad |= fail("the service ended")
    finally:
        svc.stop()
    return bad


def phase_exhaustion(args):
    return with_service(args, args.limit, lambda svc: exhaustion(args, svc))


def exhaustion(args, svc):
    bad = 0
    # In batches the service can take up: a burst beyond its short listen
    # queue would only reach it through slow retransmissions.
    clients = []
    base = open_fds(svc.pid)
    while len(clients) < args.idle:
        for _ in range(min(20, args.idle - len(clients))):
            s = socket.create_connection(("127.0.0.1", COMMAND_PORT), timeout=10)
            s.setblocking(False)
            try:
                s.send(b"x")
            except OSError:
                pass
            clients.append(s)
        want = min(base + len(clients), args.limit - 8)
        wait_for(lambda: open_fds(svc.pid) >= want or "No descriptor left" in _log(), 2, 0.02)
    wait_for(lambda: open_fds(svc.pid) >= args.limit - 8, 60)
    time.sleep(1)
    before = cpu_ticks(svc.pid)
    time.sleep(5)
    cpu = (cpu_ticks(svc.pid) - before) / os.sysconf("SC_CLK_TCK") / 5 * 100
    other = socket.create_connection(("127.0.0.1", CAPTURE_PORT), timeout=10)
    other.settimeout(10)
    try:
        other_closed = other.recv(1) == b""
    except OSError:
        other_closed = False
    other.close()
    fds = open_fds(svc.pid)
    for s in clients:
        s.close()
    start = time.monotonic()
    recovered = wait_for(lambda: open_fds(svc.pid) < 64, 60)
    fresh = socket.create_connection(("127.0.0.1", COMMAND_PORT), timeout=10)
    served = wait_for(lambda: open_fds(svc.pid) >= 64 or _holds_connection(fresh), 10)
    fresh.close()
    print("exhaustion: limit %d, %d idle clients, service fds %d, CPU while exhausted %.1f%%, "
          "other port %s, accepting again after %.1f s"
          % (args.limit, args.idle, fds, cpu, "answered" if other_closed else "did not answer",
             time.monotonic() - start), flush=True)
    if cpu > 25:
        bad |= fail("CPU while exhausted %.1f%%" % cpu)
    if not other_closed:
        bad |= fail("the capture port did not answer while exhausted")
    if not (recovered and served):
        bad |= fail("no new connection accepted after the clients left")
    return bad


def _holds_connection(sock):
    # The service keeps a command connection open: no end of stream.
    p = select.poll()
    p.register(sock, select.POLLIN)
    return not p.poll(0)


def phase_cycles(args):
    return with_service(args, 0, lambda svc: cycles(args, svc))


def cycles(args, svc):
    bad = 0
    time.sleep(1)
    rss0, log0 = rss_kib(svc.pid), log_size()
    start = time.monotonic()
    done = 0
    deadline = start + args.max_seconds / 3
    while done < args.cycles and time.monotonic() < deadline:
        s = socket.create_connection(("127.0.0.1", CAPTURE_PORT), timeout=10)
        s.close()
        done += 1
    took = time.monotonic() - start
    time.sleep(2)
    rss1, log1 = rss_kib(svc.pid), log_size()
    per_k = (log1 - log0) * 1000.0 / max(done, 1)
    print("cycles: %d connect/close in %.1f s (%.0f/s), RSS %d -> %d KiB, log +%d bytes (%.0f per 1000)"
          % (done, took, done / took, rss0, rss1, log1 - log0, per_k), flush=True)
    # A line per connection is about 100 bytes: 100000 per thousand.
    if done >= 1000 and per_k > 20000:
        bad |= fail("the log grows with every connection")
    return bad


def phase_deadpeer(args):
    return with_service(args, 0, deadpeer)


def deadpeer(svc):
    bad = 0
    client = socket.create_connection(("127.0.0.1", COMMAND_PORT), timeout=10)
    client.send(b"x")
    port = client.getsockname()[1]
    rule = ["INPUT", "-p", "tcp", "--sport", str(port), "-j", "DROP"]
    subprocess.run(["iptables", "-A"] + rule, check=True)

    def reaped():
        out = subprocess.run(["ss", "-tnH", "state", "established", "( sport = :%d and dport = :%d )"
                              % (COMMAND_PORT, port)], capture_output=True, text=True).stdout
        return out.strip() == ""

    start = time.monotonic()
    gone = wait_for(reaped, REAP_BOUND_SEC, 1.0)
    print("deadpeer: command connection with its peer's packets dropped %s after %.0f s"
          % ("reaped" if gone else "still held", time.monotonic() - start), flush=True)
    subprocess.run(["iptables", "-D"] + rule)
    client.close()
    if not gone:
        bad |= fail("a dead peer's connection is kept")
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--binary", default=os.path.join(here, "../../build/test/service/QuillGateService"))
    ap.add_argument("--phases", default="exhaustion,cycles,deadpeer")
    ap.add_argument("--limit", type=int, default=1024, help="descriptor limit of the service (exhaustion)")
    ap.add_argument("--idle", type=int, default=1100, help="idle clients (exhaustion)")
    ap.add_argument("--cycles", type=int, default=20000, help="connect/close cycles (cycles)")
    ap.add_argument("--max-seconds", type=int, default=420, help="bound of the whole run")
    args = ap.parse_args()
    if os.environ.get("QG_NS_NET") != "1" or os.environ.get("QG_NS_MOUNT") != "1":
        print("run it through testing/service_load (inside testing/nsrun --mount --net)", file=sys.stderr)
        return 2
    signal.signal(signal.SIGALRM, lambda *_: (print("FAIL: time bound reached", flush=True), os._exit(3)))
    signal.alarm(args.max_seconds)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.idle + 256)), hard))
    phases = {"exhaustion": phase_exhaustion, "cycles": phase_cycles, "deadpeer": phase_deadpeer}
    bad = 0
    for name in args.phases.split(","):
        bad |= phases[name](args)
    return bad


if __name__ == "__main__":
    sys.exit(main())
