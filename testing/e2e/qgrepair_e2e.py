"""The management tool against the installed service, end to end: the
set-up of login_e2e (installation, simulated gateway behind the TLCP
terminator, the software security device preloaded into the service), then
the tool's gateway list, password login and logout, work-mode query, a
gateway added and removed with the reload, and the switch into isolated
mode whose gateway-list hash the restarted service accepts."""

import json
import os
import subprocess
import unittest

import login_e2e
from login_e2e import CONFIG, PASSWORD, PWD_GW, CERT_GW, ROOT

TOOL = os.environ.get("QG_REPAIR_TOOL") or ROOT + "/bin/QGRepairTool"


def tool(*args):
    done = subprocess.run([TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    assert done.returncode == 0, done
    return done.stdout.decode("utf-8", "replace")


def gateway_rows(out):
    """{id: status} of the "-server -list" table."""
    rows = {}
    for line in out.splitlines()[2:]:
        parts = line.split()
        if len(parts) >= 2:
            rows[parts[0]] = parts[-1]
    return rows


class ToolEndToEnd(login_e2e.LoginEndToEnd):
    # The login scenario of the parent class is not run here.
    test_login_browse_and_logout = None

    def test_tool_against_the_service(self):
        rows = gateway_rows(tool("-server", "-list"))
        self.assertEqual("Idle", rows.get(CERT_GW), rows)
        self.assertEqual("Idle", rows.get(PWD_GW), rows)

        self.assertEqual("Operation success!\n", tool("-login", PWD_GW, "-passwd", "alice", PASSWORD))
        self.assertEqual("Authed", gateway_rows(tool("-server", "-list")).get(PWD_GW))
        # A reload is refused while a gateway is logged in; the edit stays.
        out = tool("-server", "-add", "gw-new", "SSL", "127.0.0.1", "9")
        self.assertEqual("Operation failed! err -105\n", out)
        self.assertEqual("Operation success!\n", tool("-logout", PWD_GW))
        self.assertNotIn(PASSWORD, login_e2e.read_log())

        self.assertEqual("Command send to service success!", tool("-server", "-del", "gw-new"))
        with open(CONFIG) as f:
            ids = [g["svr_id"] for g in json.load(f)["svrconf"]["svrList"]]
        self.assertEqual([CERT_GW, PWD_GW], ids)

        self.assertEqual("QuillGate Service current work mode is : normal\n", tool("-s", "mode"))

        # Into isolated mode: the hash is refreshed first, so the restarted
        # service keeps the gateway list.
        update = "Update Quillgate Service work mode.\nUpdate Quillgate Service work mode finished！\n"
        self.assertEqual(update, tool("-m", "isolated"))
        self.service.stop()
        # The restarted service's start is looked for in a fresh log.
        os.unlink(login_e2e.LOG)
        self.service = login_e2e.Service(self.env)
        self.addCleanup(self.service.stop)
        self.assertEqual("QuillGate Service current work mode is : isolated\n", tool("-s", "mode"))
        with open(CONFIG) as f:
            ids = [g["svr_id"] for g in json.load(f)["svrconf"]["svrList"]]
        self.assertEqual([CERT_GW, PWD_GW], ids)
        log = login_e2e.read_log()
        self.assertIn("current work mode =2", log)
        self.assertNotIn("svrconf verify error", log)
        self.assertEqual(update, tool("-m", "normal"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
