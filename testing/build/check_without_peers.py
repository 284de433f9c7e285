#!/usr/bin/python3
"""Configures the tree with the tests but without the reference peer's
source (configure only, in a folder of its own): the configuration stops
with a message that names the missing folder and says how to get it, unless
told to go on without the peer (QG_WITHOUT_PEERS=1), and then it says so,
and the count at the end of a test run says how many tests were left out.
A clone on its own must never look as if the whole suite ran."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LEFT_OUT = os.path.join(SRC, "testing", "build", "peer_left_out.py")


def configure(build, source_of_peer, env_extra):
    env = {k: v for k, v in os.environ.items() if k != "QG_WITHOUT_PEERS"}
    env.update(env_extra)
    # the plain compiler: this check compiles nothing and needs no cache
    env["CCACHE_DISABLE"] = "1"
    return subprocess.run(["cmake", "-S", SRC, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                           "-DQG_GMSSL_SOURCE=" + source_of_peer], env=env, capture_output=True, text=True)


class ConfigureWithoutPeer(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qg_nopeer_")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.missing = os.path.join(self.work, "shared", "peers", "gmssl")

    def test_refused_unless_told_then_said(self):
        cases = (
            # what, environment, configure succeeds, text expected in its output
            ("not told", {}, False, ("QG_WITHOUT_PEERS=1", "peers/README.md")),
            ("told to go on", {"QG_WITHOUT_PEERS": "1"}, True, ("left out",)),
            ("told no", {"QG_WITHOUT_PEERS": "0"}, False, ("QG_WITHOUT_PEERS=1",)),
        )
        for i, (what, env, succeeds, texts) in enumerate(cases):
            with self.subTest(what):
                done = configure(os.path.join(self.work, "build%d" % i), self.missing, env)
                out = done.stdout + done.stderr
                self.assertEqual(succeeds, done.returncode == 0, out[-3000:])
                # the folder named whole, as the user would look for it
                self.assertIn(self.missing, out.replace("\n", ""))
                for text in texts:
                    self.assertIn(text, out, out[-3000:])
                if succeeds:
                    self.check_left_out_count(os.path.join(self.work, "build%d" % i))

    def check_left_out_count(self, build):
        done = subprocess.run([sys.executable, LEFT_OUT, build], capture_output=True, text=True)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        m = re.search(r"QG_WITHOUT_PEERS: (\d+) of (\d+) tests of (\S+) were left out", done.stdout)
        self.assertIsNotNone(m, done.stdout + done.stderr)
        left, total = int(m.group(1)), int(m.group(2))
        have = int(re.search(r"Total Tests: (\d+)", subprocess.run(["ctest", "-N"], cwd=build, capture_output=True,
                                                                   text=True).stdout).group(1))
        self.assertGreater(left, 0)
        self.assertEqual(total, have + left)


if __name__ == "__main__":
    unittest.main()
