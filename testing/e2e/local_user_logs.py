"""Another local user (nobody) floods the installed service's log: thousands
of requests whose action names are 8000 bytes long and carry a line
separator, a next-line and a control-sequence character. The service's own
history (its start) stays in the kept files, the flood's lines are capped and
counted, the names are cut to a few hundred bytes and the separators are
written escaped."""

import glob
import os
import time
import unittest

import cmdclient
from cmdclient import json_body
from login_e2e import BUILD, LOG, ROOT, Service, read_log, run, wait_until

NOBODY = 65534
REQUESTS = 3000
NAME_BYTES = 8000
START_LINE = "--------AuthServiceInit begin--------"
COUNT_MARK = " more in the last 10 s"


def kept_logs():
    """The text of the log and every kept file, as bytes."""
    out = b""
    for path in [LOG] + sorted(glob.glob(LOG + ".*")):
        with open(path, "rb") as f:
            out += f.read()
    return out


def flood_as_nobody(count):
    """Sends count requests from a process of nobody's; its exit status."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            for i in range(count):
                action = "flood%05d\u2028\u0085\u009b" % i + "A" * NAME_BYTES
                cmdclient.request(99, json_body({"action": action}), timeout=10 * cmdclient.TIME_FACTOR)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


class LocalUserLogs(unittest.TestCase):
    def setUp(self):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            self.skipTest("must run under testing/nsrun --mount --net")
        run(["cmake", "--install", BUILD, "--prefix", ROOT])
        self.service = Service(dict(os.environ))
        self.addCleanup(self.service.stop)

    def test_flood_of_long_action_names(self):
        self.assertIn(START_LINE, read_log())
        started = time.monotonic()
        self.assertEqual(0, flood_as_nobody(REQUESTS))
        # A window's count is written with the next line once the window is
        # over: a query of root's every second brings one.
        def counted():
            cmdclient.request(22, timeout=10 * cmdclient.TIME_FACTOR)
            return COUNT_MARK.encode() in kept_logs()
        self.assertTrue(wait_until(counted, 60), read_log()[-3000:])
        elapsed = time.monotonic() - started
        self.assertIsNone(self.service.proc.poll(), self.service.errors())

        text = kept_logs()
        self.assertIn(START_LINE.encode(), text, "the flood pushed the service's start out of the kept logs")
        flood_lines = [l for l in text.split(b"\n") if b"flood0" in l]
        self.assertTrue(flood_lines)
        # Each place that names the action writes at most 60 lines a 10 s
        # window; a handful of places do.
        windows = int(elapsed / 10) + 2
        self.assertLessEqual(len(flood_lines), 5 * 60 * windows, (len(flood_lines), elapsed))
        for line in flood_lines:
            self.assertNotIn(b"A" * 300, line, "the caller's name was not cut")
            self.assertLessEqual(len(line), 2300)
        for raw in ("\u2028", "\u0085", "\u009b"):
            self.assertNotIn(raw.encode("utf-8"), text)
        self.assertIn(b"\\u2028\\u0085\\u009b", text)
        # All the kept files together stay small.
        self.assertLess(len(text), 10 * 1024 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
