"""The management tool against the installed service, end to end: the
set-up of login_e2e (installation, simulated gateway behind the TLCP
terminator, the software security device preloaded into the service), then
the tool's gateway list, password login and logout, work-mode query, the
mode switches it refuses (the enhanced mode, a damaged work-mode file), a
gateway added and removed with the reload, the automatic-start flag, a
certificate request made on the device and checked with openssl, the pair a
test CA issued for it imported, the saved credential the restarted service
logs in with, and the switch into isolated mode whose gateway-list hash the
restarted service accepts; in a case of its own, a pair applied for through
a certificate-manager gateway at the fake certificate service."""

import base64
import datetime
import json
import os
import subprocess
import sys
import unittest

import login_e2e
from cmdclient import json_body, request
from login_e2e import CONFIG, PASSWORD, PIN, PWD_GW, CERT_GW, ROOT, SRC, run, wait_until
from idserver_run import IdServer

sys.path.insert(0, os.path.join(SRC, "idserver"))
import qg_idserver  # noqa: E402  (the test CA that issues SM2 pairs)

TOOL = os.environ.get("QG_REPAIR_TOOL") or ROOT + "/bin/QGRepairTool"
MODE_FILE = ROOT + "/bin/.mode"
MODE_UPDATE = "Update Quillgate Service work mode.\n"
MODE_NORMAL = "QuillGate Service current work mode is : normal\n"


def tool(*args, status=0, stdin=""):
    """The tool's output; its exit status must be status (1: a gateway edit,
    login, logout, credential or mode switch that failed)."""
    done = subprocess.run([TOOL] + list(args), input=stdin.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120)
    assert done.returncode == status, done
    return done.stdout.decode("utf-8", "replace")


def conf():
    with open(CONFIG) as f:
        return json.load(f)


def subject_fields(text):
    """{field: value} of openssl's "subject=C = CN, O = ..." line."""
    line = next(l for l in text.splitlines() if l.startswith("subject="))
    return dict(part.split(" = ", 1) for part in line[len("subject="):].split(", "))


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

        # The password from standard input ("-"): a wrong one fails with
        # status 1, the right one logs in.
        out = tool("-login", PWD_GW, "-passwd", "alice", "-", stdin="not-the-password\n", status=1)
        self.assertTrue(out.startswith("Operation failed! err -"), out)
        self.assertEqual("Idle", gateway_rows(tool("-server", "-list")).get(PWD_GW))
        self.assertEqual("Operation success!\n", tool("-login", PWD_GW, "-passwd", "alice", "-", stdin=PASSWORD + "\n"))
        self.assertEqual("Authed", gateway_rows(tool("-server", "-list")).get(PWD_GW))
        # A reload is refused while a gateway is logged in: the tool says
        # why, and the file stays as it was however often it is tried.
        with open(CONFIG, "rb") as f:
            before = f.read()
        for attempt in range(2):
            out = tool("-server", "-add", "gw-new", "SSL", "127.0.0.1", "9", status=1)
            self.assertEqual("Operation failed! err -105:QuillGate服务存在已登录的认证服务器，禁止加载配置，"
                             "请退出认证服务器，再执行本操作\n", out)
            with open(CONFIG, "rb") as f:
                self.assertEqual(before, f.read(), attempt)
        self.assertEqual("Operation success!\n", tool("-logout", PWD_GW))
        self.assertTrue(tool("-logout", "no-such-gateway", status=1).startswith("Operation failed! err -"))
        self.assertNotIn(PASSWORD, login_e2e.read_log())

        self.assertEqual("Operation success!\n", tool("-server", "-add", "gw-new", "SSL", "127.0.0.1", "9"))
        self.assertEqual([CERT_GW, PWD_GW, "gw-new"], [g["svr_id"] for g in conf()["svrconf"]["svrList"]])
        self.assertEqual(1, list(gateway_rows(tool("-server", "-list"))).count("gw-new"))
        self.assertEqual("Operation success!\n", tool("-server", "-del", "gw-new"))
        self.assertEqual([CERT_GW, PWD_GW], [g["svr_id"] for g in conf()["svrconf"]["svrList"]])

        self.assertEqual(MODE_NORMAL, tool("-s", "mode"))
        self.refused_mode_switches()

        # The automatic-start flag; a word other than true or false changes
        # nothing. It ends as the set-up left it (off).
        for word, flag in (("true", True), ("yes", True), ("false", False)):
            self.assertEqual("", tool("-autorun", word))
            self.assertIs(flag, conf()["AutoRun"], word)

        self.request_and_import_a_pair()

        # The saved credential: the service logs in with it at its next start
        # (the restart into isolated mode below).
        self.assertEqual("", tool("-credential", PWD_GW, "-passwd", "alice", "-", stdin=PASSWORD + "\n"))
        self.assertEqual({"svrID": PWD_GW, "authType": 2, "username": "alice", "passwd": PASSWORD, "pinCode": ""},
                         conf()["userCredential"])

        # Into isolated mode: the hash is refreshed first, so the restarted
        # service keeps the gateway list.
        update = MODE_UPDATE + "Update Quillgate Service work mode finished！\n"
        self.assertEqual(update, tool("-m", "isolated"))
        self.service.stop()
        # The restarted service's start is looked for in a fresh log.
        os.unlink(login_e2e.LOG)
        self.service = login_e2e.Service(self.env)
        self.addCleanup(self.service.stop)
        self.assertEqual("QuillGate Service current work mode is : isolated\n", tool("-s", "mode"))
        self.assertTrue(wait_until(lambda: gateway_rows(tool("-server", "-list")).get(PWD_GW) == "Authed", 120),
                        "no automatic login with the saved credential")
        with open(CONFIG) as f:
            ids = [g["svr_id"] for g in json.load(f)["svrconf"]["svrList"]]
        self.assertEqual([CERT_GW, PWD_GW], ids)
        log = login_e2e.read_log()
        self.assertIn("current work mode =2", log)
        self.assertNotIn("svrconf verify error", log)
        self.assertEqual(update, tool("-m", "normal"))

    def refused_mode_switches(self):
        """Switches the tool refuses: the enhanced mode, which the work-mode
        library keeps in the tool's memory only, and any switch over a
        damaged work-mode file. Each prints a failure line in place of the
        finished line (exit status 1), writes neither the mode file nor the
        configuration, and the running service goes on answering: with its
        query failure while the file is damaged, with the normal mode once
        the file is back."""
        with open(MODE_FILE, "rb") as f:
            saved = f.read()
        with open(CONFIG, "rb") as f:
            config = f.read()

        def altered(offset):
            return saved[:offset] + bytes([saved[offset] ^ 0x01]) + saved[offset + 1:]
        unreadable = "Operation failed! err -1203\n"
        rows = (
            # (what, file contents, mode asked for, the tool's error, the service's "-s mode")
            ("enhanced", saved, "enhanced", -8, MODE_NORMAL),
            ("short file", saved[:-1], "normal", -2, unreadable),
            ("enciphered mode block altered", altered(40), "isolated", -3, unreadable),
            ("clear header altered", altered(8), "normal", -4, unreadable),
        )
        for what, contents, mode, err, shown in rows:
            with open(MODE_FILE, "wb") as f:
                f.write(contents)
            try:
                self.assertEqual(MODE_UPDATE + "Operation failed! err %d\n" % err, tool("-m", mode, status=1), what)
                with open(MODE_FILE, "rb") as f:
                    self.assertEqual(contents, f.read(), what)
                with open(CONFIG, "rb") as f:
                    self.assertEqual(config, f.read(), what)
                self.assertEqual(shown, tool("-s", "mode"), what)
            finally:
                with open(MODE_FILE, "wb") as f:
                    f.write(saved)
            self.assertIsNone(self.service.proc.poll(), what)
            self.assertEqual(MODE_NORMAL, tool("-s", "mode"), what)

    def request_and_import_a_pair(self):
        """A request made on the device, written by the tool as the user's
        file: openssl verifies it (SM2 with the standard signer id) and reads
        the subject given; the test CA's pair for it is imported from files."""
        p10 = os.path.join(self.work, "carol.p10")
        subject = ["CN", "SC", "CD", "Velmar", "Dev", "carol", "carol@e2e.test"]
        self.assertEqual("Operation success!\n", tool("-makep10", "-pin", PIN, "-out", p10, "-subj", *subject))
        checked = run(["openssl", "req", "-in", p10, "-noout", "-verify", "-subject", "-vfyopt",
                       "distid:1234567812345678"])
        self.assertIn("verify OK", checked)
        self.assertEqual({"C": "CN", "ST": "SC", "L": "CD", "O": "Velmar", "OU": "Dev", "CN": "carol",
                          "emailAddress": "carol@e2e.test"}, subject_fields(checked))

        with open(p10) as f:
            request_b64 = "".join(l.strip() for l in f if not l.startswith("-----"))
        pair = qg_idserver.IssuingCa(self.work).issue(request_b64, "", "carol")
        files = {}
        for option, key in (("-sigcert", "signedCert"), ("-enccert", "encryptedCert"), ("-enckey", "encPrivateKey")):
            files[option] = os.path.join(self.work, key)
            with open(files[option], "wb") as f:
                f.write(base64.b64decode(pair[key]))
        rows = (
            # A file that cannot be read is refused before anything is sent.
            (["-sigcert", os.path.join(self.work, "missing.der")], False),
            ([w for o in ("-sigcert", "-enccert", "-enckey") for w in (o, files[o])], True),
        )
        for words, ok in rows:
            out = tool("-importcert", "-pin", PIN, *words)
            if ok:
                self.assertEqual("Operation success!\n", out)
            else:
                self.assertTrue(out.startswith("Operation failed! err "), out)
        self.assertNotIn(PIN, login_e2e.read_log())

    def test_apply_for_a_pair(self):
        """A pair applied for through a certificate-manager gateway: the
        service makes the request on the device and the fake certificate
        service issues it for the subject given; the manager's credentials
        come from the root-only setting, which is not used when others can
        read it."""
        work = os.path.join(self.work, "certsvc")
        os.mkdir(work)
        creds = {"App-ID": "e2e-app-7", "User-ID": "e2e-user-7", "App-Secret": "e2e-cm-secret-5130"}
        certsvc = IdServer(work, {"certsvc": {"appId": creds["App-ID"], "userId": creds["User-ID"],
                                              "secret": creds["App-Secret"]}}, scheme="http")
        self.addCleanup(certsvc.stop)
        setting = ROOT + "/etc/cm_credentials.json"
        with open(setting, "w") as f:
            json.dump(creds, f)
        self.assertEqual("Operation success!\n",
                         tool("-server", "-add", "cm-e2e", "CERT-MANAGER", "127.0.0.1", str(certsvc.ready["port"])))
        self.assertEqual("Operation success!\n", tool("-login", "cm-e2e", "-pin", PIN))
        subject = ["CN", "SC", "CD", "Velmar", "Ops", "dora", "dora@e2e.test"]
        issue = "/mobile-service/ca-api/v1.0/cert/issue/sign-enc"
        rows = (
            # A setting others can read is refused before anything is sent.
            ("readable setting", 0o644, "Operation failed! err -6\n", 0),
            ("root-only setting", 0o600, "Operation success!\n", 1),
        )
        for what, mode, out, asked in rows:
            os.chmod(setting, mode)
            self.assertEqual(out, tool("-applycert", "cm-e2e", *subject), what)
            self.assertEqual(asked, certsvc.paths().count(issue), what)
        issued = os.path.join(os.path.dirname(certsvc.ready["issuing_ca"]), "issued-sign.der")
        checked = run(["openssl", "x509", "-inform", "DER", "-in", issued, "-noout", "-subject"])
        self.assertEqual({"C": "CN", "ST": "SC", "L": "CD", "O": "Velmar", "OU": "Ops", "CN": "dora",
                          "emailAddress": "dora@e2e.test"}, subject_fields(checked))
        self.pair_update_and_revoke(certsvc, issued, subject)
        self.assertEqual("Operation success!\n", tool("-logout", "cm-e2e"))
        self.assertEqual("Operation success!\n", tool("-server", "-del", "cm-e2e"))
        log = login_e2e.read_log()
        for secret in (PIN, creds["App-Secret"]):
            self.assertNotIn(secret, log)

    def pair_update_and_revoke(self, certsvc, issued, subject):
        """By command: the pair on the device renewed (the service names the
        device's signing certificate, which the certificate service checks is
        its current one), then revoked; revoked, it is neither revoked again
        nor renewed."""
        def serial():
            return run(["openssl", "x509", "-inform", "DER", "-in", issued, "-noout", "-serial"]).strip()

        def cms(action, params):
            reply = request(99, json_body({"Action": action, "svrID": "cm-e2e", "params": params}), timeout=60)
            self.assertEqual(99, reply.code, repr(reply))
            return reply.status
        today = datetime.date.today()
        renewal = {"notBefore": today.isoformat(), "notAfter": (today + datetime.timedelta(days=730)).isoformat(),
                   "token": "", "p10": dict(zip(("Country", "Province", "City", "Organize", "Depart", "Common",
                                                  "Email"), subject))}
        first = serial()
        rows = (
            # (what, action, params, status is 0, route asked)
            ("renewal", "CMS_UPDATE_CERT", renewal, True, "update"),
            ("revocation", "CMS_REVOKE_CERT", {"revokeReason": "key lost"}, True, "revoke"),
            ("revoked again", "CMS_REVOKE_CERT", {"revokeReason": "key lost"}, False, "revoke"),
            ("renewal of a revoked pair", "CMS_UPDATE_CERT", renewal, False, "update"),
        )
        for what, action, params, ok, route in rows:
            path = "/mobile-service/ca-api/v1.0/cert/%s/sign-enc" % route
            asked = certsvc.paths().count(path)
            status = cms(action, params)
            self.assertEqual(ok, status == 0, "%s: %d" % (what, status))
            self.assertEqual(asked + 1, certsvc.paths().count(path), what)
            if what == "renewal":
                self.assertNotEqual(first, serial(), "the renewal issued no new certificate")


if __name__ == "__main__":
    unittest.main(verbosity=2)
