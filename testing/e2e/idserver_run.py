"""The fake identity server (testing/idserver) for the end-to-end runs."""

import json
import os
import subprocess
import sys

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class IdServer:
    """The fake identity server (and the certificate service it also
    answers) with scenario, its records below work."""

    def __init__(self, work, scenario, scheme="https"):
        path = os.path.join(work, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.records = os.path.join(work, "records")
        os.mkdir(self.records)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SRC, "idserver", "qg_idserver.py"), "--scheme", scheme, "--scenario", path,
             "--records", self.records, "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the fake identity server did not start")
        self.ready = json.loads(line)

    def paths(self):
        out = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    out.append(json.load(f).get("path", ""))
        return out

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
