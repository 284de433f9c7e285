#!/usr/bin/python3
"""Simulated security gateway for tests.

    qg_gateway.py --scenario FILE --records DIR [--certs DIR] [--sm2-dir DIR]
                  [--gmssl PATH] [--terminator PATH] [--watch-stdin]

Prints one JSON line once every listener is up ({"ready": true, "listeners":
{name: {host, port, transport, closed}}, "targets", "records", "certs"}), then
serves until SIGTERM/SIGINT, or until stdin reaches its end with --watch-stdin
(so it never outlives the test that started it).
"""
import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gwlib.certs import CertStore, Sm2Store  # noqa: E402
from gwlib.domains import Sessions  # noqa: E402
from gwlib.records import Recorder  # noqa: E402
from gwlib.scenario import Scenario  # noqa: E402
from gwlib.server import ConnectionSet, Listener, handle_connection  # noqa: E402
from gwlib.targets import Targets  # noqa: E402


class Gateway:
    def __init__(self, args):
        self.args = args
        self.stop_event = threading.Event()
        self.scenario = Scenario.load(args.scenario)
        self.records = Recorder(args.records)
        self.certs = CertStore(args.certs or os.path.join(args.records, "certs"),
                               self.scenario.data.get("ca_key", "p256"))
        self.terminator_bin = args.terminator
        self._sm2 = None
        self.sessions = Sessions()
        self.conns = ConnectionSet()
        self.targets = Targets()
        self.tun = None
        if self.scenario.data.get("tun"):
            from gwlib.tun import Tun
            t = self.scenario.data["tun"]
            self.tun = Tun(t.get("name", "qggw0"), t.get("address", "10.99.0.1/24"))
        self.listeners = []
        try:
            for cfg in self.scenario.listeners:
                self.listeners.append(Listener(self, cfg))
        except Exception:
            self.stop()
            raise

    def sm2(self):
        if self._sm2 is None:
            if not self.args.gmssl or not self.terminator_bin:
                raise RuntimeError("a TLCP listener needs --gmssl and --terminator")
            self._sm2 = Sm2Store(self.args.sm2_dir or os.path.join(self.args.records, "sm2"),
                                 self.args.gmssl)
        return self._sm2

    def ready_line(self):
        certs = {"ca": self.certs.ca_path, "client_cert": self.certs.client_cert,
                 "client_key": self.certs.client_key}
        if self._sm2 is not None:
            certs.update(sm2_ca=self._sm2.ca_path, sm2_client_certs=self._sm2.client_certs,
                         sm2_client_keys=self._sm2.client_keys, sm2_pass=self._sm2.PASS,
                         sm2_client_sign_cert=os.path.join(self._sm2.dir, "client_sign.pem"),
                         sm2_client_sign_key=os.path.join(self._sm2.dir, "client_sign.key"))
        return json.dumps({"ready": True, "pid": os.getpid(),
                           "listeners": {l.name: l.describe() for l in self.listeners},
                           "targets": self.targets.ports(), "records": self.records.dir,
                           "certs": certs})

    def spawn(self, listener, sock, peer):
        t = threading.Thread(target=handle_connection, args=(self, listener, sock, peer), daemon=True)
        self.conns.threads.append(t)
        t.start()

    def track(self, sock):
        self.conns.add(sock)
        if self.stop_event.is_set():
            self.conns.shutdown()

    def untrack(self, sock):
        self.conns.remove(sock)

    def run(self):
        threads = [threading.Thread(target=l.serve, daemon=True) for l in self.listeners if l.sock]
        for t in threads:
            t.start()
        print(self.ready_line(), flush=True)
        if self.args.watch_stdin:
            threading.Thread(target=self._watch_stdin, daemon=True).start()
        self.stop_event.wait()
        self.stop()
        for t in threads:
            t.join(1)

    def _watch_stdin(self):
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        self.stop_event.set()

    def stop(self):
        self.stop_event.set()
        for l in self.listeners:
            l.close()
        self.conns.shutdown()
        for t in list(self.conns.threads):
            t.join(1)
        self.targets.stop()
        if self.tun is not None:
            self.tun.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--scenario")
    p.add_argument("--records", required=True)
    p.add_argument("--certs")
    p.add_argument("--sm2-dir")
    p.add_argument("--gmssl")
    p.add_argument("--terminator")
    p.add_argument("--watch-stdin", action="store_true")
    args = p.parse_args()
    gw = Gateway(args)
    signal.signal(signal.SIGTERM, lambda *_: gw.stop_event.set())
    signal.signal(signal.SIGINT, lambda *_: gw.stop_event.set())
    gw.run()
    sys.stdout.flush()
    # Daemon threads may still sit in blocking calls; everything is closed and recorded.
    os._exit(0)


if __name__ == "__main__":
    main()
