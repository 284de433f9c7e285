"""Traffic through a tunnel between this namespace and a gateway's: the
tests' ping (the don't-fragment bit set) and a TCP echo transfer (the e2e
tunnel test's echo server and client). ns_cmd wraps a command for the
namespace it runs in."""

import os
import subprocess
import sys

from harness import scaled
from tunnel_e2e import CLIENT, ECHO

PING = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tunnel", "ping.py")


def here(cmd):
    return cmd


def ping(ns_cmd, src, dst, payload=56):
    """True when three echo requests of payload bytes from src all got their answers."""
    done = subprocess.run(ns_cmd([sys.executable, PING, dst, str(payload), "3", "0.01", src]),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.stdout.strip() == "pong"


def transfer(server_ns, client_ns, src, dst, port, size):
    """An echo server on dst:port in server_ns, a client from src in
    client_ns sending size bytes: the client's verdict ("echoed N True"
    when all came back unchanged). The server is ended on every path."""
    server = subprocess.Popen(server_ns([sys.executable, "-c", ECHO, dst, str(port)]), stdout=subprocess.PIPE,
                              text=True)
    try:
        ready = server.stdout.readline().strip()
        if ready != "ready":
            return "the echo server did not start: %r" % ready
        done = subprocess.run(client_ns([sys.executable, "-c", CLIENT, src, dst, str(port), str(size)]),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=scaled(120))
        return done.stdout.strip()
    finally:
        server.kill()
        server.wait()
        server.stdout.close()
