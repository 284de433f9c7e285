"""Fixture: a gateway per test, stopped (and checked gone) at the end."""
import os
import shutil
import tempfile
import unittest

from wireclient import Channel, GatewayProcess


class GatewayTest(unittest.TestCase):
    def start(self, scenario, extra=()):
        tmp = tempfile.mkdtemp(prefix="qggw-")
        self.addCleanup(shutil.rmtree, tmp, True)
        gw = GatewayProcess(tmp, scenario, extra)
        self.addCleanup(self._stop, gw)
        return gw

    def channel(self, addr, tls=None, timeout=5):
        ch = Channel(addr, tls, timeout)
        self.addCleanup(ch.close)
        return ch

    def _stop(self, gw):
        if gw.proc.poll() is None:
            gw.stop()
        self.assertEqual(gw.proc.returncode, 0)

    @staticmethod
    def env(name):
        value = os.environ.get(name, "")
        return value if value and os.path.exists(value) else None
