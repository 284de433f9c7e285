#!/usr/bin/env python3
"""The management tool run as administrators run it, in a private
installation root (testing/nsrun --mount): its output texts, the
configuration file it edits (read back with json), the work-mode file, and
the requests it sends to a stand-in of the service's command socket."""
import base64
import fcntl
import json
import os
import pty
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = os.environ["QG_TOOL"]
FAKE_SERVICE = os.environ["QG_FAKESERVICE"]
ETC = "/opt/velmar/etc"
CONF = ETC + "/qg_config.json"
LOCK = ETC + "/.qg_config.json.lock"
MODE_FILE = "/opt/velmar/bin/.mode"
CM_CREDENTIALS = ETC + "/cm_credentials.json"


def pad(text, width):
    """printf's "%-Ns": padded to N bytes, not characters."""
    return text + " " * max(0, width - len(text.encode("utf-8")))


def usage_text():
    """The usage text, built from its layout rules."""
    out = ["\n", "qgtool:quillgate manager toolset\n", "\n"]
    usage = [
        "[-server [-add server-id protocol server-ip server-port] [-del server-id] [-list] ]",
        "[-login server-id|server-name [-passwd user-name user-passwd|-] [-pin pin-code|-]]",
        "[-logout server-id]",
        "[-credential server-id [-passwd user-name user-passwd|-] [-pin pin-code|-] ]",
        "[-applycert server-id country province city organize depart name email",
        "[-makep10 [-pin pincode|-] [-out filename] [-subj country province city organize depart name email] ",
        "[-importcert [-pin pincode|-] [-zip filename] [-sigcert filename -enccert filename  -enckey filename "
        "[-rootcert filename] ] ",
        "[-s mode]",
    ]
    for i, line in enumerate(usage):
        out.append("%s %s %s\n" % (pad("Usage:" if i == 0 else "", 10), pad("qgtool", 10), pad(line, 100)))
    out += ["\n", "A password or PIN given as \"-\" is read from standard input (not echoed at a terminal),\n",
            "so it never appears in the process list: use this form, e.g. in scripts.\n"]
    out += ["\n", "Example:\n", "\n"]
    subject = "CN SC CD Velmar Dev Zhang3 zhang3@example.com"
    examples = [
        (["qgtool -server -add gw-1 SSL 192.168.10.1 443"],
         ["\t\t新增加ID号为 gw-1 的SSL安全网关，网关ID号建议使用英文名称,请确保每个安全网关的ID号唯一性",
          "\t\tqgtool 现目前支持的协议有[SSL、IPSEC、UAS、CERT-MANAGER]"]),
        (["qgtool -login gw-1 -passwd testuser1 -"], ["\t\t登录安全网关 gw-1,采用口令登录,口令从标准输入读取"]),
        (["qgtool -login gw-1 -pin -"], ["\t\t登录安全网关 gw-1,采用USBKEY 智能密码钥匙登录,PIN码从标准输入读取"]),
        (["qgtool -credential gw-1 -passwd testuser1 -"],
         ["\t\t设置用户默认的用户名和口令，用于服务在启动后，自动登录安全网关"]),
        (["qgtool -logout gw-1"], ["\t\t退出登录"]),
        (["qgtool -server -del gw-1 "], ["\t\t删除ID号为 gw-1 的安全网关"]),
        (["qgtool -server -list"], ["\t\t查看所有安全网关当前的状态"]),
        (["qgtool -server -add cm-id CERT-MANAGER 192.168.10.2 15353", "qgtool -login cm-id -pin -",
          "qgtool -applycert cm-id " + subject], ["\t\t向 移动证书管理系统 在线申请证书"]),
        (["qgtool -makep10 -pin - -out my.p10 -subj " + subject,
          "qgtool -importcert -pin - -zip cert.zip"], ["\t\t离线产生P10文件，发证后导入证书"]),
        (["qgtool -autorun true"], ["\t\t设置开机启动"]),
        (["qgtool -autorun false"], ["\t\t取消开机启动"]),
    ]
    for commands, description in examples:
        for c in commands:
            out.append("%s %s%s\n" % (pad("", 10), pad(">", 2), pad(c, 100)))
        for d in description:
            out.append("%s %s%s\n" % (pad("", 10), pad("", 2), pad(d, 100)))
        out.append("\n")
    out.append("\n")
    return "".join(out)


def cjson_text(value, depth=0):
    """The formatted printer's text of a value (tabs, arrays inline)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(cjson_text(v, depth + 1) for v in value) + "]"
    items = list(value.items())
    lines = ["{\n"]
    for i, (k, v) in enumerate(items):
        lines.append("\t" * (depth + 1) + json.dumps(k, ensure_ascii=False) + ":\t" + cjson_text(v, depth + 1))
        lines.append(",\n" if i + 1 < len(items) else "\n")
    lines.append("\t" * depth + "}")
    return "".join(lines)


def sm3_hex(data):
    out = subprocess.run(["openssl", "dgst", "-sm3"], input=data, capture_output=True, check=True).stdout
    return out.decode().split("=")[-1].strip()


class FakeService:
    """fakeservice.py with a scenario; the requests it read, as JSON."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="qgtool-svc.")
        self.scenario = os.path.join(self.dir, "scenario.json")
        self.record = os.path.join(self.dir, "record.jsonl")
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump(scenario, f, ensure_ascii=False)
        self.proc = subprocess.Popen(
            [sys.executable, FAKE_SERVICE, "--scenario", self.scenario, "--record", self.record],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1])

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(json.loads(l)["body"]) for l in f if l.strip()]

    def wait_for_request(self, tool_proc, limit=30):
        """True once a request has been read (the stand-in is then holding
        its reply), false when the tool ended first or the limit passed."""
        deadline = time.monotonic() + limit
        while not self.requests() and time.monotonic() < deadline and tool_proc.poll() is None:
            time.sleep(0.02)
        return bool(self.requests())

    def stop(self):
        if self.proc.returncode is None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()


def run_tool(*args, stdin=""):
    p = subprocess.run([TOOL] + list(args), input=stdin.encode(), capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def write_conf(doc):
    with open(CONF, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.chmod(CONF, 0o600)


def read_conf():
    with open(CONF, encoding="utf-8") as f:
        return json.load(f)


class ToolCase(unittest.TestCase):
    def setUp(self):
        os.makedirs(ETC, exist_ok=True)
        os.makedirs(os.path.dirname(MODE_FILE), exist_ok=True)
        for path in (CONF, MODE_FILE, CM_CREDENTIALS):
            if os.path.exists(path):
                os.unlink(path)
        self.service = None
        self.started = []

    def tearDown(self):
        for svc in self.started:
            svc.stop()

    def serve(self, scenario, extra_conf=None):
        """Starts the stand-in and writes a configuration naming its port."""
        self.service = FakeService(scenario)
        self.started.append(self.service)
        doc = {"commport": {"svr_port": self.service.port}}
        doc.update(extra_conf or {})
        write_conf(doc)
        return self.service

    def assertOutput(self, args, expected, stdin="", status=0):
        rc, out = run_tool(*args, stdin=stdin)
        self.assertEqual(rc, status, out)
        self.assertEqual(out, expected)


class CommandLineTest(ToolCase):
    def test_usage_and_parameter_errors(self):
        usage = usage_text()
        bad = "Ivliad Parameter\n"
        subj7 = ["CN", "SC", "CD", "Org", "Dev", "Name", "a@b.c"]
        rows = [
            ([], "Invalid parameter!\n" + usage),
            (["-h"], usage),
            (["--help"], usage),
            (["-x"], "Invalid parameter!\n" + usage),
            (["-s"], "Invalid parameter!\n" + usage),
            (["-s", "modes"], "Invalid parameter!\n"),
            (["-autorun"], "Invalid parameter!\n" + usage),
            (["-login"], "Invalid parameter!\n" + usage),
            (["-logout"], "Invalid parameter!\n" + usage),
            (["-m"], "Invalid parameter!\n" + usage),
            (["-login", "gw-1"], bad),
            (["-login", "gw-1", "-pin"], bad),
            (["-login", "gw-1", "-passwd", "user"], bad),
            (["-credential", "gw-1", "-pin"], bad),
            (["-credential", "gw-1", "-passwd", "user"], bad),
            (["-server", "-add", "gw-1", "SSL", "10.0.0.1"], bad),
            (["-server", "-del"], bad),
            (["-applycert", "cm-id"] + subj7[:6], bad),
            (["-makep10", "-subj"] + subj7[:6], bad),
            (["-makep10", "-pin", "1234", "-out", "f", "-subj", "CN", "SC"], bad),
            (["-makep10", "-subj"] + subj7 + ["-pin"], bad),
            (["-importcert", "-zip"], bad),
            (["-importcert", "-pin", "1234", "-sigcert"], bad),
            (["-autorun", "yes"], ""),
            (["-unknown", "word"], ""),
            (["-server", "-other"], ""),
            (["-p", "3"], ""),
            (["-h", "extra"], ""),
        ]
        for args, expected in rows:
            with self.subTest(args=args):
                # A parameter error is a failure for scripts, with its text as before.
                failed = expected.startswith(("Invalid parameter!", bad))
                self.assertOutput(args, expected, status=1 if failed else 0)
                # Nothing written.
                self.assertFalse(os.path.exists(CONF))

    def test_parameter_errors_send_nothing(self):
        svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}})
        for args in (["-login", "gw-1", "-pin"], ["-makep10", "-subj", "a", "b"], ["-importcert", "-zip"]):
            with self.subTest(args=args):
                rc, out = run_tool(*args)
                self.assertEqual((1, "Ivliad Parameter\n"), (rc, out))
        self.assertEqual(svc.requests(), [])


class ServiceActionTest(ToolCase):
    def test_result_lines(self):
        rows = [
            # args, action, scenario entry, expected output
            (["-logout", "gw-1"], "TAC_UI_LOGOUT", {"status": 0, "body": {"errCode": 0}}, "Operation success!\n"),
            (["-logout", "gw-1"], "TAC_UI_LOGOUT", {"status": -101, "body": {"errCode": -101}},
             "Operation failed! err -101\n"),
            # A service status of -180 reads as a parameter error too.
            (["-logout", "gw-1"], "TAC_UI_LOGOUT", {"status": -180, "body": {}},
             "Operation failed! err -180\nIvliad Parameter\n"),
            (["-login", "gw-1", "-passwd", "user", "pw1"], "TAC_UI_LOGIN",
             {"status": -5, "body": {"errCode": -5, "errInfo": "口令错误"}}, "Operation failed! err -5:口令错误\n"),
            (["-login", "gw-1", "-pin", "1234"], "TAC_UI_LOGIN", {"status": 0, "body": {"errCode": 0}},
             "Operation success!\n"),
            (["-s", "mode"], "UIQueryWM", {"status": 0, "body": {"errCode": 0, "data": {"workmode": 2}}},
             "QuillGate Service current work mode is : isolated\n"),
            (["-s", "mode", "more"], "UIQueryWM", {"status": 0, "body": {"data": {"workmode": 0}}},
             "QuillGate Service current work mode is : normal\n"),
            (["-s", "mode"], "UIQueryWM", {"status": -1203, "body": {"errCode": -1203}},
             "Operation failed! err -1203\n"),
            (["-s", "mode"], "UIQueryWM", {"status": 0, "body": {"data": {"workmode": -1}}},
             "QuillGate Service get  work mode meet error\n"),
        ]
        for args, action, entry, expected in rows:
            with self.subTest(args=args, entry=entry):
                self.serve({"99:" + action: entry})
                # A login or logout that failed exits 1; the mode query prints only.
                failed = args[0] in ("-login", "-logout") and "failed" in expected
                self.assertOutput(args, expected, status=1 if failed else 0)
                self.service.stop()
                self.service = None

    def test_unreachable_service(self):
        write_conf({"commport": {"svr_port": 1}})
        for args in (["-logout", "gw-1"], ["-login", "gw-1", "-pin", "1234"]):
            with self.subTest(args=args):
                rc, out = run_tool(*args)
                self.assertRegex(out, r"^Operation failed! err -?\d+")
                self.assertEqual(rc, 1)

    def test_secrets_from_standard_input(self):
        """"-" in place of a password or PIN reads it from standard input: it
        never stands on the command line."""
        p10 = {"99:UIMakeP10": {"status": 0, "body": {"errCode": 0, "data": {"p10": "MIIB"}}}}
        out = os.path.join(tempfile.mkdtemp(prefix="qgtool-p10."), "my.p10")
        rows = [
            # args, standard input, scenario, {member: value} of the request sent
            (["-login", "gw-1", "-passwd", "alice", "-"], "Wh1sper-7\n", None,
             {"UserName": "alice", "PassWord": "Wh1sper-7", "AuthType": 2}),
            (["-login", "gw-1", "-pin", "-"], "40718253\r\n", None, {"PinCode": "40718253", "AuthType": 1}),
            # No line end at the end of the input; blanks inside are kept.
            (["-login", "gw-1", "-passwd", "bob", "-"], "two words", None, {"PassWord": "two words"}),
            (["-makep10", "-pin", "-", "-out", out, "-subj", "CN", "SC", "CD", "O", "D", "N", "E"], "5566\n", p10,
             {"params": {"pinCode": "5566"}}),
            (["-importcert", "-pin", "-", "-zip", "c.zip"], "7788\n", None, {"pinCode": "7788"}),
        ]
        for args, stdin, scenario, sent in rows:
            with self.subTest(args=args):
                svc = self.serve(scenario or {"*": {"status": 0, "body": {"errCode": 0}}})
                self.assertOutput(args, "Operation success!\n", stdin=stdin)
                reqs = svc.requests()
                self.assertEqual(len(reqs), 1)
                for key, value in sent.items():
                    if isinstance(value, dict):
                        for k, v in value.items():
                            self.assertEqual(reqs[0][key][k], v)
                    else:
                        self.assertEqual(reqs[0][key], value)
                svc.stop()
                self.service = None

    def test_secret_typed_at_a_terminal_is_not_echoed(self):
        svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}})
        pid, master = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, "-login", "gw-1", "-pin", "-"])
        seen = b""
        typed = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
            try:
                chunk = os.read(master, 4096) if ready else b""
            except OSError:  # the terminal's end once the tool exited
                chunk = b""
            if not chunk:
                break
            seen += chunk
            # Typed once the prompt shows: echo is off from then on.
            if not typed and b"PIN: " in seen:
                os.write(master, b"6071\n")
                typed = True
        os.close(master)
        _, status = os.waitpid(pid, 0)
        self.assertTrue(typed, seen)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertNotIn(b"6071", seen)
        self.assertIn(b"Operation success!", seen)
        self.assertEqual(svc.requests()[0]["PinCode"], "6071")

    def test_secret_from_standard_input_that_is_missing_or_too_long(self):
        svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}})
        for stdin in ("", "\n", "x" * 5000 + "\n"):
            with self.subTest(size=len(stdin)):
                self.assertOutput(["-login", "gw-1", "-pin", "-"], "Ivliad Parameter\n", stdin=stdin, status=1)
        self.assertEqual(svc.requests(), [])

    def test_credential_from_standard_input(self):
        write_conf({"AutoRun": False})
        self.assertOutput(["-credential", "gw-1", "-passwd", "alice", "-"], "", stdin="s3cret\n")
        self.assertEqual(read_conf()["userCredential"]["passwd"], "s3cret")
        self.assertOutput(["-credential", "gw-1", "-pin", "-"], "", stdin="40718253\n")
        self.assertEqual(read_conf()["userCredential"]["pinCode"], "40718253")

    def test_login_requests(self):
        rows = [
            (["-login", "gw-1", "-passwd", "alice", "s3cret"],
             {"Action": "TAC_UI_LOGIN", "SvrId": "gw-1", "UserName": "alice", "PassWord": "s3cret",
              "PinCode": "s3cret", "AuthType": 2}),
            (["-login", "gw-1", "-pin", "40718253"],
             {"Action": "TAC_UI_LOGIN", "SvrId": "gw-1", "UserName": "", "PassWord": "40718253",
              "PinCode": "40718253", "AuthType": 1}),
            (["-login", "gw-1", "-other", "x"],
             {"Action": "TAC_UI_LOGIN", "SvrId": "gw-1", "UserName": "", "PassWord": "", "PinCode": "",
              "AuthType": 2}),
        ]
        for args, expected in rows:
            with self.subTest(args=args):
                svc = self.serve({"99:TAC_UI_LOGIN": {"status": 0, "body": {"errCode": 0}}})
                self.assertOutput(args, "Operation success!\n")
                reqs = svc.requests()
                self.assertEqual(len(reqs), 1)
                self.assertEqual(list(reqs[0].items()), list(expected.items()))
                svc.stop()
                self.service = None

    def test_login_by_id_or_name(self):
        """-login takes a gateway's ID or its name (a gateway added in the
        settings centre has a generated ID); a name that several gateways
        answer to is refused with them listed, and nothing is sent."""
        def gw(svr_id, alias):
            return {"svr_id": svr_id, "alias": alias, "protocol": "SSL", "addrList": [{"ip": "10.0.0.1", "port": 443}]}
        gateways = {"svrList": [gw("gw-1", "gw-1"), gw("6f1c0d2e9a8b4c3d", "Office"), gw("uuid-3", "Lab"),
                                gw("uuid-4", "Lab"), gw("uuid-5", "6f1c0d2e9a8b4c3d")]}
        rows = [
            ("gw-1", "gw-1", None),
            ("Office", "6f1c0d2e9a8b4c3d", None),
            ("uuid-3", "uuid-3", None),
            ("nowhere", "nowhere", None),
            ("Lab", None, "Operation failed! err -12:the name Lab is given to several gateways, name one by "
                          "its ID: uuid-3 (Lab), uuid-4 (Lab)\n"),
            ("6f1c0d2e9a8b4c3d", None, "Operation failed! err -12:the name 6f1c0d2e9a8b4c3d is given to several "
                                       "gateways, name one by its ID: 6f1c0d2e9a8b4c3d (Office), "
                                       "uuid-5 (6f1c0d2e9a8b4c3d)\n"),
        ]
        for word, sent_id, refusal in rows:
            with self.subTest(word=word):
                svc = self.serve({"99:TAC_UI_LOGIN": {"status": 0, "body": {"errCode": 0}}}, {"svrconf": gateways})
                if refusal:
                    self.assertOutput(["-login", word, "-passwd", "alice", "-"], refusal, stdin="pw\n", status=1)
                    self.assertEqual(svc.requests(), [])
                else:
                    self.assertOutput(["-login", word, "-passwd", "alice", "-"], "Operation success!\n",
                                      stdin="pw\n")
                    self.assertEqual([r["SvrId"] for r in svc.requests()], [sent_id])
                svc.stop()
                self.service = None

    def test_gateway_table_names_each_gateway(self):
        """-server -list shows the ID the service reports and the name the
        configuration gives it (none for a gateway the file does not hold)."""
        conf = {"svrconf": {"svrList": [{"svr_id": "6f1c0d2e9a8b4c3d", "alias": "办公网", "protocol": "SSL"},
                                        {"svr_id": "gw-1", "alias": "gw-1", "protocol": "SSL"}]}}
        svrlist = [{"svrid": "6f1c0d2e9a8b4c3d", "svr_addr": "10.0.0.2:443", "svr_status": 1},
                   {"svrid": "gw-1", "svr_addr": "10.0.0.1:443", "svr_status": 0},
                   {"svrid": "gone", "svr_addr": "10.0.0.9:443", "svr_status": 0}]
        body = {"Action": "TAC_UI_QUERY_STATUS", "errCode": 0, "data": {"workMode": 0, "svrlist": svrlist}}
        self.serve({"99:TAC_UI_QUERY_STATUS": {"status": 0, "body": body}}, conf)
        expected = "%-40s %s %-30s%-100s\n" % ("ID", pad("Name", 30), "GatewayAddr", "Status") + "\n"
        for s, name, state in zip(svrlist, ["办公网", "gw-1", ""], ["Authed", "Idle", "Idle"]):
            expected += "%-40s %s %-30s%-100s\n" % (s["svrid"], pad(name, 30), s["svr_addr"], state)
        expected += "\n"
        self.assertOutput(["-server", "-list"], expected)

    def test_secret_leaves_the_command_line(self):
        """While the tool waits for the service, its command line no longer
        shows the password."""
        svc = self.serve({"99:TAC_UI_LOGIN": {"status": 0, "body": {"errCode": 0}, "delay_ms": 3000}})
        proc = subprocess.Popen([TOOL, "-login", "gw-1", "-passwd", "alice", "Wh1sper"], stdout=subprocess.PIPE)
        try:
            self.assertTrue(svc.wait_for_request(proc), "the request never arrived")
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                cmdline = f.read()
        finally:
            out = proc.communicate(timeout=60)[0].decode()
        self.assertIn(b"alice", cmdline)
        self.assertNotIn(b"Wh1sper", cmdline)
        self.assertNotIn("Wh1sper", out)

    def test_gateway_table_of_a_long_reply(self):
        """A status reply many times larger than one 16 KB frame is read
        whole; each row has the name the file gives its ID, wherever the
        file lists it (every third gateway is in no file)."""
        svrlist = [{"svrid": "gateway-%04d" % i, "svr_addr": "10.1.%d.%d:443" % (i // 250, i % 250),
                    "svr_status": i % 4, "authevent": 0, "info": "x" * 40} for i in range(1000)]
        body = {"Action": "TAC_UI_QUERY_STATUS", "errCode": 0, "data": {"workMode": 0, "svrlist": svrlist}}
        self.assertGreater(len(json.dumps(body)), 6 * 16384)
        named = {"gateway-%04d" % i: "Site %d" % i for i in range(1000) if i % 3}
        conf = {"svrconf": {"svrList": [{"svr_id": i, "alias": n, "protocol": "SSL"}
                                        for i, n in reversed(list(named.items()))]}}
        self.serve({"99:TAC_UI_QUERY_STATUS": {"status": 0, "body": body}}, conf)
        names = ["Idle", "Authed", "Authing", "UnknownStatus"]
        expected = "%-40s %-30s %-30s%-100s\n" % ("ID", "Name", "GatewayAddr", "Status") + "\n"
        for s in svrlist:
            expected += "%-40s %-30s %-30s%-100s\n" % (s["svrid"], named.get(s["svrid"], ""), s["svr_addr"],
                                                      names[s["svr_status"]])
        expected += "\n"
        self.assertOutput(["-server", "-list"], expected)

    def test_gateway_table_tells_of_a_configuration_set_aside(self):
        """The service kept an unusable file aside and started from the
        defaults: the list says so, where the file is and why."""
        kept = "/opt/velmar/etc/qg_config.json.bad-20261216-101010-000001"
        why = "has data after its JSON document at byte 120"
        body = {"Action": "TAC_UI_QUERY_STATUS", "errCode": 0, "data": {"workMode": 0, "svrlist": []},
                "configSetAside": {"path": kept, "reason": why}}
        self.serve({"99:TAC_UI_QUERY_STATUS": {"status": 0, "body": body}})
        table = "%-40s %-30s %-30s%-100s\n" % ("ID", "Name", "GatewayAddr", "Status") + "\n\n"
        note = ("Note: the configuration file %s, so the service started from the defaults; "
                "the file was kept as %s\n" % (why, kept))
        self.assertOutput(["-server", "-list"], table + note)

    def test_gateway_table_failure(self):
        self.serve({"99:TAC_UI_QUERY_STATUS": {"status": -3, "body": {}}})
        self.assertOutput(["-server", "-list"], "Operation failed! err -3\n")

    def test_makep10_writes_the_returned_request(self):
        p10 = "MIIBODCB3wIBADB9MQswCQYDVQQGEwJDTjEL"
        # As the service answers: the request inside "data".
        svc = self.serve({"99:UIMakeP10": {"status": 0, "body": {"action": "UIMakeP10", "errCode": 0,
                                                                 "data": {"p10": p10}}}})
        out_dir = tempfile.mkdtemp(prefix="qgtool-p10.")
        out = os.path.join(out_dir, "my.p10")
        self.assertOutput(["-makep10", "-out", out, "-pin", "40718253", "-subj", "CN", "SC", "CD", "Org", "Dept",
                           "Zhang3", "z3@example.com", "ignored"], "Operation success!\n")
        with open(out) as f:
            self.assertEqual(f.read(), p10)
        reqs = svc.requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["action"], "UIMakeP10")
        params = reqs[0]["params"]
        self.assertNotIn("p10Path", params)
        self.assertNotIn("p10Path", reqs[0])
        self.assertEqual(params["pinCode"], "40718253")
        self.assertEqual(params["subj"], {"Country": "CN", "Province": "SC", "City": "CD", "Organize": "Org",
                                          "Common": "Zhang3", "Depart": "Dept", "Email": "z3@example.com"})

    def test_makep10_failure_writes_nothing(self):
        self.serve({"99:UIMakeP10": {"status": -311, "body": {"errCode": -311}}})
        out = os.path.join(tempfile.mkdtemp(prefix="qgtool-p10."), "my.p10")
        self.assertOutput(["-makep10", "-out", out, "-subj", "CN", "SC", "CD", "O", "D", "N", "E"],
                          "Operation failed! err -311\n")
        self.assertFalse(os.path.exists(out))

    def test_importcert_sends_contents(self):
        d = tempfile.mkdtemp(prefix="qgtool-imp.")
        contents = {"sig.cer": os.urandom(700), "enc.cer": os.urandom(650), "enc.key": os.urandom(300),
                    "root.cer": os.urandom(500)}
        for name, data in contents.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        svc = self.serve({"99:UIImportCert": {"status": 0, "body": {"errCode": 0}}})
        self.assertOutput(["-importcert", "-sigcert", d + "/sig.cer", "-pin", "40718253", "-enccert",
                           d + "/enc.cer", "-enckey", d + "/enc.key", "-rootcert", d + "/root.cer", "-zip",
                           "pack.zip"], "Operation success!\n")
        req = svc.requests()[0]
        self.assertEqual(list(req.keys()),
                         ["action", "certZipFile", "sigCert", "encCert", "rootCert", "encKey", "pinCode"])
        for key, name in (("sigCert", "sig.cer"), ("encCert", "enc.cer"), ("encKey", "enc.key"),
                          ("rootCert", "root.cer")):
            self.assertEqual(base64.b64decode(req[key]), contents[name], key)
        self.assertEqual(req["pinCode"], "40718253")

    def test_importcert_unreadable_file_sends_nothing(self):
        svc = self.serve({"99:UIImportCert": {"status": 0, "body": {"errCode": 0}}})
        rc, out = run_tool("-importcert", "-sigcert", "/nonexistent/sig.cer", "-pin", "1")
        self.assertRegex(out, r"^Operation failed! err -\d+\n$")
        self.assertEqual(svc.requests(), [])

    def test_applycert_credentials_setting(self):
        cm = {"App-ID": "qgapp0000001", "User-ID": "0123456789abcdef0123456789abcdef",
              "App-Secret": "fedcba9876543210fedcba9876543210"}
        rows = [
            # setting mode, owner uid, expect requests
            (0o600, 0, True),
            (0o644, 0, False),   # readable by others
            (0o600, 1234, False),  # not root's
            (None, 0, False),    # no setting
        ]
        args = ["-applycert", "cm-id", "CN", "SC", "CD", "Org", "Dept", "Zhang3", "z3@example.com"]
        for mode, uid, accepted in rows:
            with self.subTest(mode=mode, uid=uid):
                svc = self.serve({"99:TAC_SERVER_CONFIG": {"status": 0, "body": {"errCode": 0}},
                                  "99:CMS_REQUEST_CERT": {"status": 0, "body": {"errCode": 0}}})
                if mode is not None:
                    with open(CM_CREDENTIALS, "w") as f:
                        json.dump(cm, f)
                    os.chmod(CM_CREDENTIALS, mode)
                    os.chown(CM_CREDENTIALS, uid, 0)
                rc, out = run_tool(*args)
                reqs = svc.requests()
                if accepted:
                    self.assertEqual(out, "Operation success!\n")
                    self.assertEqual(reqs[0], dict({"Action": "TAC_SERVER_CONFIG", "svrID": "cm-id"}, **cm))
                    params = reqs[1]["params"]
                    before = params["notBefore"]
                    self.assertEqual(params["notAfter"], "%04d%s" % (int(before[:4]) + 2, before[4:]))
                    self.assertEqual(params["token"], "")
                    self.assertEqual(params["p10"]["Common"], "Zhang3")
                    self.assertEqual(params["p10"]["Depart"], "Dept")
                else:
                    self.assertRegex(out, r"^Operation failed! err -\d+\n$")
                    self.assertEqual(reqs, [])
                svc.stop()
                self.service = None
                if os.path.exists(CM_CREDENTIALS):
                    os.unlink(CM_CREDENTIALS)

    def test_applycert_stops_after_a_refused_configuration(self):
        with open(CM_CREDENTIALS, "w") as f:
            json.dump({"App-ID": "a" * 12, "User-ID": "b" * 32, "App-Secret": "c" * 32}, f)
        os.chmod(CM_CREDENTIALS, 0o600)
        svc = self.serve({"99:TAC_SERVER_CONFIG": {"status": -7, "body": {"errCode": -7}},
                          "99:CMS_REQUEST_CERT": {"status": 0, "body": {"errCode": 0}}})
        self.assertOutput(["-applycert", "cm-id", "a", "b", "c", "d", "e", "f", "g"], "Operation failed! err -7\n")
        self.assertEqual([r["Action"] for r in svc.requests()], ["TAC_SERVER_CONFIG"])


class ReloadingService:
    """A stand-in of the command socket whose reload leaves the
    configuration file as given (as the service does when it finds the
    gateway list's hash changed), then answers success."""

    def __init__(self, leaves):
        self.leaves = leaves
        self.actions = []
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(4)
        self.port = self.srv.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                head = conn.recv(12, socket.MSG_WAITALL)
                if len(head) != 12:
                    continue
                _, cmd, length = struct.unpack(">III", head)
                body = conn.recv(min(length, 1 << 16), socket.MSG_WAITALL) if length else b""
                self.actions.append(json.loads(body.decode("utf-8")).get("Action"))
                with open(CONF, "w", encoding="utf-8") as f:
                    json.dump(self.leaves, f)
                reply = b'{"errCode": 0}'
                conn.sendall(struct.pack(">IiI", cmd, 0, len(reply)) + reply)

    def stop(self):
        self.srv.close()


class ConfigEditTest(ToolCase):
    def setUp(self):
        super().setUp()
        # Gateway edits go through in the normal mode only.
        rc, out = run_tool("-m", "normal")
        self.assertEqual(out, WorkModeTest.UPDATE + WorkModeTest.FINISHED)

    def test_gateway_edits_refused_unless_the_saved_mode_is_normal(self):
        """The service reads a missing or damaged work-mode file as isolation
        and would then drop the edited list: the tool reads it the same way."""
        gateways = {"svrList": [{"alias": "gw-1", "svr_id": "gw-1", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.1", "port": 443}]}]}
        rows = [
            # name, how the work-mode file is left
            ("missing", lambda: os.unlink(MODE_FILE)),
            ("short", lambda: open(MODE_FILE, "wb").write(b"\x00" * 50)),
            ("damaged", lambda: open(MODE_FILE, "wb").write(b"\x5a" * 80)),
            ("isolated", lambda: run_tool("-m", "isolated")),
        ]
        for name, leave in rows:
            for args in (["-server", "-add", "gw-3", "SSL", "10.0.0.3", "443"], ["-server", "-del", "gw-1"]):
                with self.subTest(mode_file=name, args=args):
                    # The tool leaves a damaged file alone: start afresh.
                    if os.path.exists(MODE_FILE):
                        os.unlink(MODE_FILE)
                    self.assertEqual(run_tool("-m", "normal")[0], 0)
                    svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}}, {"svrconf": gateways})
                    leave()
                    with open(CONF, "rb") as f:
                        before = f.read()
                    rc, out = run_tool(*args)
                    self.assertNotEqual(rc, 0, out)
                    self.assertEqual(out, "Operation failed! err -4:the terminal works in the isolation mode (a "
                                          "missing or damaged work-mode file counts as isolation): the gateway "
                                          "list is left as it is\n")
                    with open(CONF, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertEqual(svc.requests(), [])

    def test_success_only_when_the_reloaded_file_keeps_the_list(self):
        gateways = {"svrList": [{"alias": "gw-1", "svr_id": "gw-1", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.1", "port": 443}]},
                                {"alias": "gw-2", "svr_id": "gw-2", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.2", "port": 443}]}]}
        lost = "Operation failed! err -6:the gateway list read back after the service's reload is not the one " \
               "written\n"
        rows = [
            # args, what the reload leaves in the file, expected output tail
            (["-server", "-add", "gw-3", "SSL", "10.0.0.3", "443"], {"AutoRun": False}, lost),
            (["-server", "-del", "gw-1"], {"AutoRun": False}, lost),
            (["-server", "-del", "gw-1"], {"svrconf": gateways}, lost),
        ]
        for args, leaves, expected in rows:
            with self.subTest(args=args, leaves=leaves):
                svc = ReloadingService(leaves)
                self.started.append(svc)
                write_conf({"commport": {"svr_port": svc.port}, "svrconf": gateways})
                rc, out = run_tool(*args)
                self.assertEqual(out, expected)
                self.assertNotEqual(rc, 0)
                self.assertEqual(svc.actions, ["TAC_UI_RELOAD_CONF"])

    def test_gateway_edits(self):
        svc = self.serve({"99:TAC_UI_RELOAD_CONF": {"status": 0, "body": {"errCode": 0}}},
                         {"OpenPanel": True, "tid": "t-1"})
        ok = "Operation success!\n"
        self.assertOutput(["-server", "-add", "gw-1", "SSL", "10.0.0.1", "443"], ok)
        self.assertOutput(["-server", "-add", "gw-2", "ssl", "10.0.0.2", "443abc"], ok)
        self.assertOutput(["-server", "-add", "cm", "CERT-MANAGER", "10.0.0.3", "x15353", "extra"], ok)
        doc = read_conf()
        self.assertEqual(doc["svrconf"]["svrList"], [
            {"alias": "gw-1", "svr_id": "gw-1", "protocol": "SSL", "addrList": [{"ip": "10.0.0.1", "port": 443}]},
            {"alias": "gw-2", "svr_id": "gw-2", "protocol": "PROTOCOL_UNKNOWN",
             "addrList": [{"ip": "10.0.0.2", "port": 443}]},
            {"alias": "cm", "svr_id": "cm", "protocol": "CERT_MANAGER", "addrList": [{"ip": "10.0.0.3", "port": 0}]},
        ])
        # The rest of the file stays.
        self.assertEqual(doc["tid"], "t-1")
        self.assertIs(doc["OpenPanel"], True)
        self.assertEqual(doc["commport"], {"svr_port": svc.port})
        self.assertOutput(["-server", "-del", "gw-1"], ok)
        self.assertEqual([g["addrList"][0]["ip"] for g in read_conf()["svrconf"]["svrList"]],
                         ["10.0.0.2", "10.0.0.3"])
        before = read_conf()
        self.assertOutput(["-server", "-del", "nobody"], ok)
        self.assertEqual(read_conf(), before)
        self.assertEqual([r["Action"] for r in svc.requests()], ["TAC_UI_RELOAD_CONF"] * 5)

    def test_a_name_in_use_is_refused(self):
        """Two gateways never share a name: the id names both the gateway
        and its alias, and an alias given in the settings centre counts."""
        gateways = {"svrList": [{"alias": "gw-1", "svr_id": "gw-1", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.1", "port": 443}]},
                                {"alias": "办公网", "svr_id": "uuid-2", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.2", "port": 443}]}]}
        for name in ("gw-1", "办公网", "uuid-2"):
            with self.subTest(name=name):
                svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}}, {"svrconf": gateways})
                with open(CONF, "rb") as f:
                    before = f.read()
                rc, out = run_tool("-server", "-add", name, "SSL", "192.0.2.10", "443")
                self.assertEqual(out, "Operation failed! err -7:a gateway named %s exists already\n" % name)
                self.assertNotEqual(rc, 0)
                with open(CONF, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(svc.requests(), [])
                svc.stop()

    def test_a_gateway_without_a_name_is_refused(self):
        """An empty name would add a gateway nothing can name again (no
        login, logout or removal reaches it): the parameters are refused and
        nothing is written or sent."""
        gateways = {"svrList": [{"alias": "gw-1", "svr_id": "gw-1", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.1", "port": 443}]}]}
        svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}}, {"svrconf": gateways})
        with open(CONF, "rb") as f:
            before = f.read()
        rc, out = run_tool("-server", "-add", "", "SSL", "192.0.2.10", "443")
        self.assertEqual(out, "Ivliad Parameter\n")
        with open(CONF, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(svc.requests(), [])

    def test_refused_edit_leaves_the_file_as_it_was(self):
        """The service refuses a reload while a gateway is logged in: the
        edit is undone, the reason printed, and a retry adds no second entry."""
        gateways = {"svrList": [{"alias": "gw-0", "svr_id": "gw-0", "protocol": "SSL",
                                 "addrList": [{"ip": "10.0.0.1", "port": 443}]}]}
        reason = "存在已登录的认证服务器，请退出认证服务器，再执行本操作"
        rows = [
            # how the refusal comes: a failed reply, or a reply whose body says so
            ("status", {"status": -105, "body": {"errCode": -105, "errInfo": reason}}),
            ("body", {"status": 0, "body": {"errCode": -105, "errInfo": reason}}),
        ]
        for how, entry in rows:
            for args in (["-server", "-add", "gw-1", "SSL", "192.0.2.10", "443"], ["-server", "-del", "gw-0"]):
                with self.subTest(refusal=how, args=args):
                    svc = self.serve({"99:TAC_UI_RELOAD_CONF": entry}, {"svrconf": gateways})
                    with open(CONF, "rb") as f:
                        before = f.read()
                    for attempt in range(2):
                        rc, out = run_tool(*args)
                        self.assertEqual(out, "Operation failed! err -105:%s\n" % reason)
                        self.assertNotEqual(rc, 0)
                        with open(CONF, "rb") as f:
                            self.assertEqual(f.read(), before, "attempt %d" % attempt)
                    self.assertEqual([r["Action"] for r in svc.requests()], ["TAC_UI_RELOAD_CONF"] * 2)
                    svc.stop()

    def test_add_without_a_file(self):
        rc, out = run_tool("-server", "-add", "gw-9", "IPSEC", "10.9.9.9", "500")
        self.assertEqual(read_conf(), {"svrconf": {"svrList": [
            {"alias": "gw-9", "svr_id": "gw-9", "protocol": "IPSEC", "addrList": [{"ip": "10.9.9.9", "port": 500}]}]}})
        self.assertEqual(os.stat(CONF).st_mode & 0o7777, 0o600)

    def test_delete_reply_check(self):
        rows = [
            # A failed reply's reason comes from the command library.
            ({"status": -105, "body": {"errCode": -105, "errInfo": "busy"}}, "Operation failed! err -105:busy\n"),
            ({"status": -105, "body": {"errCode": -105}}, "Operation failed! err -105\n"),
            ({"status": 0, "body": {"errCode": -9, "errInfo": "later"}}, "Operation failed! err -9:later\n"),
        ]
        for entry, expected in rows:
            with self.subTest(entry=entry):
                self.serve({"99:TAC_UI_RELOAD_CONF": entry})
                rc, out = run_tool("-server", "-del", "gw-1")
                self.assertEqual(out, expected)
                self.assertNotEqual(rc, 0)
                self.service.stop()
                self.service = None

    def test_credential_and_autorun(self):
        write_conf({"userCredential": {"svrID": "old", "authType": 2, "username": "u", "passwd": "p",
                                       "pinCode": ""}, "AutoRun": False})
        rows = [
            (["-credential", "gw-1", "-pin", "40718253"],
             {"svrID": "gw-1", "authType": 1, "username": "", "passwd": "", "pinCode": "40718253"}, False),
            (["-credential", "gw-2", "-passwd", "alice", "s3cret"],
             {"svrID": "gw-2", "authType": 2, "username": "alice", "passwd": "s3cret", "pinCode": ""}, False),
            (["-autorun", "true"], None, True),
            (["-autorun", "yes"], None, True),
            (["-autorun", "false"], None, False),
        ]
        for args, credential, autorun in rows:
            with self.subTest(args=args):
                self.assertOutput(args, "")
                doc = read_conf()
                if credential:
                    self.assertEqual(list(doc["userCredential"].items()), list(credential.items()))
                self.assertIs(doc["AutoRun"], autorun)
                self.assertEqual(os.stat(CONF).st_mode & 0o7777, 0o600)

    def test_owner_and_mode_kept(self):
        write_conf({"tid": "x"})
        os.chown(CONF, 1234, 2345)
        os.chmod(CONF, 0o640)
        self.assertOutput(["-autorun", "true"], "")
        st = os.stat(CONF)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (1234, 2345, 0o640))
        self.assertEqual(read_conf(), {"tid": "x", "AutoRun": True})
        # No temporary file left beside it.
        self.assertEqual(sorted(os.listdir(ETC)), sorted([".qg_config.json.lock", "qg_config.json"]))

    def test_unparsable_file_is_not_replaced(self):
        svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}})
        for broken in (b'{"svrconf": {"svrList": [ {"svr_id": "gw-1", ',
                       # A second document after the first is no configuration either.
                       b'{"AutoRun": false}\n{"svrconf": {}}\n', b'{"AutoRun": false}\x00junk'):
            for args in (["-server", "-add", "gw-2", "SSL", "10.0.0.2", "443"], ["-server", "-del", "gw-1"],
                         ["-credential", "gw-1", "-pin", "1234"], ["-autorun", "true"]):
                with self.subTest(broken=broken, args=args):
                    with open(CONF, "wb") as f:
                        f.write(broken)
                    rc, out = run_tool(*args)
                    self.assertRegex(out, r"^Operation failed! err -\d+\n$")
                    with open(CONF, "rb") as f:
                        self.assertEqual(f.read(), broken)
        self.assertEqual(svc.requests(), [])

    def test_file_with_a_byte_order_mark_is_edited(self):
        with open(CONF, "wb") as f:
            f.write(b'\xef\xbb\xbf{"tid": "x", "AutoRun": false}\n')
        os.chmod(CONF, 0o600)
        self.assertOutput(["-autorun", "true"], "")
        self.assertEqual(read_conf(), {"tid": "x", "AutoRun": True})

    @staticmethod
    def has_open(pid, path):
        fd_dir = "/proc/%d/fd" % pid
        try:
            return any(os.readlink(os.path.join(fd_dir, fd)) == path for fd in os.listdir(fd_dir))
        except OSError:
            return False

    def test_save_during_edit_loses_neither_change(self):
        """Another writer holding the lock (as the service does while it
        saves) finishes first; the tool's edit is made on its result."""
        write_conf({"tid": "before"})
        fd = os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        proc = subprocess.Popen([TOOL, "-credential", "gw-1", "-pin", "1234"], stdout=subprocess.PIPE)
        # Wait until the tool has the lock file open (it is then waiting for
        # the lock) or has ended, which it must not do while the lock is held.
        deadline = time.monotonic() + 30
        while proc.poll() is None and not self.has_open(proc.pid, LOCK) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIsNone(proc.poll(), "the edit did not wait for the lock")
        # The writer's save, made while it holds the lock.
        tmp = CONF + ".svc"
        with open(tmp, "w") as f:
            json.dump({"tid": "from-service", "OpenPanel": False}, f)
        os.rename(tmp, CONF)
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        out = proc.communicate(timeout=60)[0].decode()
        self.assertEqual(out, "")
        doc = read_conf()
        self.assertEqual(doc["tid"], "from-service")
        self.assertIs(doc["OpenPanel"], False)
        self.assertEqual(doc["userCredential"]["pinCode"], "1234")

    def test_lock_is_free_while_the_service_reloads(self):
        """The service's reload may save the file: the tool has let the lock
        go before it asks for the reload."""
        for args in (["-server", "-add", "gw-5", "SSL", "10.0.0.5", "443"], ["-server", "-del", "gw-5"]):
            with self.subTest(args=args):
                svc = self.serve({"99:TAC_UI_RELOAD_CONF": {"status": 0, "body": {"errCode": 0},
                                                             "delay_ms": 3000}})
                proc = subprocess.Popen([TOOL] + args, stdout=subprocess.PIPE)
                try:
                    self.assertTrue(svc.wait_for_request(proc), "the reload was never asked for")
                    fd = os.open(LOCK, os.O_RDWR)
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    finally:
                        os.close(fd)
                finally:
                    proc.communicate(timeout=60)

    def test_edit_holds_the_lock_while_writing(self):
        """While the tool edits, another writer's lock attempt waits; after
        the edit the lock is free again."""
        write_conf({"tid": "x"})
        self.assertOutput(["-autorun", "true"], "")
        fd = os.open(LOCK, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)


class WorkModeTest(ToolCase):
    UPDATE = "Update Quillgate Service work mode.\n"
    FINISHED = "Update Quillgate Service work mode finished！\n"

    def mode_bytes(self):
        with open(MODE_FILE, "rb") as f:
            return f.read()

    def gateways(self):
        return {"svrList": [{"alias": "gw-1", "svr_id": "gw-1", "protocol": "SSL",
                             "addrList": [{"ip": "10.0.0.1", "port": 443}]},
                            {"alias": "名", "svr_id": "gw-2", "protocol": "IPSEC",
                             "addrList": [{"ip": "10.0.0.2", "port": 500}]}]}

    def test_invalid_names(self):
        for name in ("Isolated", "NORMAL", "isolation", ""):
            with self.subTest(name=name):
                self.assertOutput(["-m", name], self.UPDATE + "mode %s  is invalid !\n" % name, status=1)
                self.assertFalse(os.path.exists(MODE_FILE))

    def test_enhanced_is_not_reported_as_switched(self):
        self.assertOutput(["-m", "normal"], self.UPDATE + self.FINISHED)
        before = self.mode_bytes()
        rc, out = run_tool("-m", "enhanced")
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith(self.UPDATE))
        self.assertRegex(out[len(self.UPDATE):], r"^Operation failed! err -\d+\n$")
        self.assertEqual(self.mode_bytes(), before)

    def test_damaged_mode_file(self):
        for damage in (b"\x00" * 50, b"\x5a" * 80):
            with self.subTest(size=len(damage)):
                with open(MODE_FILE, "wb") as f:
                    f.write(damage)
                rc, out = run_tool("-m", "normal")
                self.assertEqual(rc, 1)
                self.assertTrue(out.startswith(self.UPDATE))
                self.assertRegex(out[len(self.UPDATE):], r"^Operation failed! err -\d+\n$")
                self.assertEqual(self.mode_bytes(), damage)

    def test_isolated_switch_refreshes_hash(self):
        write_conf({"tid": "x", "svrconf": self.gateways()})
        self.assertOutput(["-m", "normal"], self.UPDATE + self.FINISHED)
        self.assertNotIn("configFileHash", read_conf())
        self.assertOutput(["-m", "isolated"], self.UPDATE + self.FINISHED)
        with open(CONF, encoding="utf-8") as f:
            text = f.read()
        doc = json.loads(text)
        # The file is the formatted printer's text; the hash covers that
        # printer's text of "svrconf" alone.
        self.assertEqual(cjson_text(doc), text)
        expected = sm3_hex(cjson_text(doc["svrconf"]).encode("utf-8"))[:32]
        self.assertEqual(doc["configFileHash"], expected)
        self.assertEqual(doc["tid"], "x")
        mode_after = self.mode_bytes()
        # isolated -> isolated: nothing written, nothing refreshed.
        doc["svrconf"]["svrList"].pop()
        write_conf(doc)
        self.assertOutput(["-m", "isolated"], self.UPDATE + self.FINISHED)
        self.assertEqual(read_conf()["configFileHash"], expected)
        self.assertEqual(self.mode_bytes(), mode_after)

    def test_isolated_without_mode_file_writes_mode_only(self):
        write_conf({"svrconf": self.gateways()})
        self.assertOutput(["-m", "isolated"], self.UPDATE + self.FINISHED)
        self.assertTrue(os.path.exists(MODE_FILE))
        self.assertNotIn("configFileHash", read_conf())

    def test_gateway_edits_refused_in_isolated_mode(self):
        svc = self.serve({"*": {"status": 0, "body": {"errCode": 0}}}, {"svrconf": self.gateways()})
        self.assertOutput(["-m", "normal"], self.UPDATE + self.FINISHED)
        self.assertOutput(["-m", "isolated"], self.UPDATE + self.FINISHED)
        with open(CONF, "rb") as f:
            before = f.read()
        for args in (["-server", "-add", "gw-3", "SSL", "10.0.0.3", "443"], ["-server", "-del", "gw-1"]):
            with self.subTest(args=args):
                rc, out = run_tool(*args)
                self.assertRegex(out, r"^Operation failed! err -4:the terminal works in the isolation mode .*\n$")
                with open(CONF, "rb") as f:
                    self.assertEqual(f.read(), before)
        self.assertEqual(svc.requests(), [])
        # Back in normal mode the edit goes through.
        self.assertOutput(["-m", "normal"], self.UPDATE + self.FINISHED)
        self.assertOutput(["-server", "-add", "gw-3", "SSL", "10.0.0.3", "443"], "Operation success!\n")


if __name__ == "__main__":
    if os.environ.get("QG_NS_MOUNT") != "1":
        sys.exit("run inside testing/nsrun --mount")
    unittest.main(verbosity=2)
