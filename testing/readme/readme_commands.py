"""The commands of the README's "Using it" section, run against the installed
tree, so that the README cannot drift from the product.

Runs inside testing/nsrun --mount --net. Every command line of the section's
code blocks must have a check below, or the test fails: a new command in the
README needs one. `make install` is the build tree's install into the
private /opt/velmar; the desktop program is only checked to be there (the
GUI tests run it); the systemd commands check the unit they name, since no
service manager runs here."""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cmdclient import DEFAULT_PORT as COMMAND_PORT, TIME_FACTOR

ROOT = "/opt/velmar"
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QG_BUILD_DIR", "")
PIDFILE = ROOT + "/etc/TvnAuthService.pid"
LOG = ROOT + "/data/VelMarServiceRunLog.txt"


def using_it_commands():
    """The command lines of the code blocks (indented four spaces) of the
    README's "Using it" section, without their comments."""
    with open(os.path.join(SRC, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Using it\n", 1)[1].split("\n## ", 1)[0]
    out = []
    for line in section.splitlines():
        if line.startswith("    ") and line.strip():
            command = line.strip().split("  #", 1)[0].strip()
            out.append(command)
    return out


def wait_until(cond, seconds):
    end = time.monotonic() + seconds * TIME_FACTOR
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def port_open():
    import socket
    try:
        socket.create_connection(("127.0.0.1", COMMAND_PORT), timeout=1).close()
        return True
    except OSError:
        return False


class ReadmeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("QG_NS_MOUNT") != "1" or os.environ.get("QG_NS_NET") != "1":
            raise unittest.SkipTest("must run under testing/nsrun --mount --net")
        cls.service = None

    def tearDown(self):
        if self.service is not None and self.service.poll() is None:
            self.service.kill()
            self.service.wait()

    def run_shell(self, command):
        done = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=120 * TIME_FACTOR)
        return done.returncode, done.stdout + done.stderr

    # Each check takes the command line and its words.

    def check_make_install(self, line, words):
        subprocess.run(["cmake", "--install", BUILD, "--prefix", ROOT], check=True, stdout=subprocess.DEVNULL)
        self.assertTrue(os.access(ROOT + "/bin/QuillGateService", os.X_OK))

    def unit_path(self):
        return ROOT + "/lib/systemd/TvnAuthService.service"

    def check_systemctl(self, line, words):
        unit = self.unit_path()
        self.assertTrue(os.path.isfile(unit), unit)
        if words[1] == "link":
            self.assertEqual(unit, words[2], "the README links another unit than the one installed")
            with open(unit) as f:
                body = f.read()
            start = re.search(r"^ExecStart=(.*)$", body, re.M)
            self.assertIsNotNone(start, body)
            # The program the unit starts exists and runs as TvnAuthService
            # ("@": the next word is its argv[0]).
            self.assertEqual(["@" + ROOT + "/bin/QuillGateService", "TvnAuthService"], start.group(1).split())
            self.assertTrue(os.access(ROOT + "/bin/QuillGateService", os.X_OK))
        else:
            self.assertEqual("TvnAuthService", words[-1], line)

    def check_client(self, line, words):
        self.assertTrue(os.access(words[0], os.X_OK), words[0])

    def start_service(self):
        if self.service is not None and self.service.poll() is None:
            return
        # As `make run` and the unit start it: named TvnAuthService.
        self.service = subprocess.Popen(["TvnAuthService"], executable=ROOT + "/bin/QuillGateService",
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: port_open() or self.service.poll() is not None, 120),
                        "the installed service did not open its command port")
        self.assertIsNone(self.service.poll(), "the installed service ended at start")

    def check_secret_from_stdin(self, line, words):
        """A login with its secret on standard input: the tool reads it and
        asks the service, whose gateway (a documentation address) cannot be
        reached here; the failure exits 1."""
        self.start_service()
        done = subprocess.run(["sh", "-c", line], input="readme-secret\n", capture_output=True, text=True,
                              env=dict(os.environ, PIN="40718253"), timeout=120 * TIME_FACTOR)
        self.assertRegex(done.stdout, r"^Operation failed! err -\d+", line)
        self.assertEqual(1, done.returncode, line)

    def check_repair_tool(self, line, words):
        if words[-1] == "-":
            self.check_secret_from_stdin(line, words)
            return
        self.start_service()
        rc, out = self.run_shell(line)
        self.assertEqual(0, rc, "%s:\n%s" % (line, out))
        if "-list" in words:
            self.assertIn("gw-1", out)

    def check_kill(self, line, words):
        self.start_service()
        self.assertTrue(wait_until(lambda: os.path.exists(PIDFILE), 30), PIDFILE)
        with open(PIDFILE) as f:
            self.assertEqual(self.service.pid, int(f.read().replace("\0", " ").split()[0]))
        # The desktop program's diagnosis knows the service by the first word
        # of the pid file's process's command line.
        with open("/proc/%d/cmdline" % self.service.pid, "rb") as f:
            self.assertEqual(b"TvnAuthService", f.read().split(b"\0")[0].rsplit(b"/", 1)[-1])
        rc, out = self.run_shell(line)
        self.assertEqual(0, rc, out)
        # The README promises an end within 15 s of SIGTERM.
        try:
            self.service.wait(15 * TIME_FACTOR)
        except subprocess.TimeoutExpired:
            self.fail("the service did not end within 15 s of SIGTERM")

    def private_ca_store(self):
        """The system's CA store made private to this mount namespace (a
        copy on a tmpfs over each folder), a CA and a gateway certificate it
        signed; the README's commands then run in the CA's folder."""
        if getattr(self, "ca_dir", None):
            return
        for folder in ("/usr/local/share/ca-certificates", "/etc/ssl/certs"):
            os.makedirs(folder, exist_ok=True)
            keep = tempfile.mkdtemp()
            subprocess.run(["cp", "-a", folder + "/.", keep], check=True)
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
            subprocess.run(["cp", "-a", keep + "/.", folder], check=True)
        self.ca_dir = tempfile.mkdtemp()
        ssl = lambda *args: subprocess.run(["openssl"] + list(args), cwd=self.ca_dir, check=True,
                                           capture_output=True)
        ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=Gateway test CA", "-keyout", "ca.key", "-out", "gateway-ca.crt")
        ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=gw-1",
            "-keyout", "gw.key", "-out", "gw.csr")
        ssl("x509", "-req", "-in", "gw.csr", "-CA", "gateway-ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "1", "-out", "gw.pem")
        self.assertFalse(self.gateway_trusted(), "the gateway was trusted before its CA was added")

    def gateway_trusted(self):
        # OpenSSL's default store, as the service's verification reads it.
        done = subprocess.run(["openssl", "verify", os.path.join(self.ca_dir, "gw.pem")], capture_output=True,
                              text=True)
        return done.returncode == 0

    def check_trust_ca(self, line, words):
        self.private_ca_store()
        done = subprocess.run(["sh", "-c", line], cwd=self.ca_dir, capture_output=True, text=True,
                              timeout=120 * TIME_FACTOR)
        self.assertEqual(0, done.returncode, "%s:\n%s" % (line, done.stdout + done.stderr))
        if words[0] == "update-ca-certificates":
            self.assertTrue(self.gateway_trusted(), "the gateway is not trusted after the README's commands")

    def check_make_uninstall(self, line, words):
        if self.service is not None and self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
            self.service.wait(30 * TIME_FACTOR)
        # make uninstall reads the manifest of `make install`'s tree.
        tree = tempfile.mkdtemp()
        os.makedirs(os.path.join(tree, "run"))
        manifest = os.path.join(BUILD, "install_manifest.txt")
        with open(manifest) as src, open(os.path.join(tree, "run", "install_manifest.txt"), "w") as dst:
            dst.write(src.read())
        done = subprocess.run(["make", "--no-print-directory", "-C", SRC, "uninstall", "BUILD=" + tree],
                              capture_output=True, text=True, timeout=120 * TIME_FACTOR)
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)
        self.assertFalse(os.path.exists(ROOT), os.listdir(ROOT) if os.path.exists(ROOT) else "")

    def test_every_command_of_using_it_runs(self):
        checks = [
            (r"^make install$", self.check_make_install),
            (r"^systemctl ", self.check_systemctl),
            (r"^/opt/velmar/bin/QuillGateClient( &)?$", self.check_client),
            (r"^/opt/velmar/bin/QGRepairTool ", self.check_repair_tool),
            (r"^printf '%s\\n' \"\$PIN\" \| /opt/velmar/bin/QGRepairTool .* -$", self.check_secret_from_stdin),
            (r"^kill \$\(cat /opt/velmar/etc/TvnAuthService.pid\)$", self.check_kill),
            (r"^cp gateway-ca\.crt /usr/local/share/ca-certificates/$", self.check_trust_ca),
            (r"^update-ca-certificates$", self.check_trust_ca),
            (r"^make uninstall$", self.check_make_uninstall),
        ]
        commands = using_it_commands()
        self.assertTrue(commands, "no commands in the README's Using it section")
        for line in commands:
            for pattern, check in checks:
                if re.search(pattern, line):
                    with self.subTest(command=line):
                        check(line, shlex.split(line))
                    break
            else:
                self.fail("README command without a check here: %s" % line)


if __name__ == "__main__":
    unittest.main(verbosity=2)
