"""The fake identity server (testing/idserver) for the end-to-end runs."""

import json
import os
import subprocess
import sys

from login_e2e import SRC, read_records, stop_watched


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
        return [record.get("path", "") for record in read_records(self.records)]

    def stop(self):
        stop_watched(self.proc)
        self.proc.stdout.close()
