"""The command client library and its sample against the installed service,
end to end: the set-up of login_e2e (installation, simulated gateway behind
the TLCP terminator, the software security device preloaded into the
service), then the library's test program in stages (nobody logged in, a
certificate login through the library and the queries of the logged-in
user, the logout) with the sample run while the user is logged in and
after the service has stopped."""

import os
import subprocess
import unittest

import login_e2e
from login_e2e import CERT_GW, PIN, ROOT

TEST_PROGRAM = os.environ.get("QG_TAUTHCTRL_TEST", "")
SAMPLE = ROOT + "/bin/tac_sample"


class ClientLibraryEndToEnd(login_e2e.LoginEndToEnd):
    # The login scenario of the parent class is not run here.
    test_login_browse_and_logout = None

    def stage(self, name):
        env = dict(os.environ, QG_TAC_REAL_STAGE=name, QG_TAC_GATEWAY=CERT_GW, QG_TAC_PIN=PIN)
        done = subprocess.run([TEST_PROGRAM, "--gtest_filter=TacRealService." + name], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertEqual(0, done.returncode, done.stdout)
        self.assertIn("[  PASSED  ] 1 test.", done.stdout)
        self.assertNotIn("SKIPPED", done.stdout)

    def sample(self):
        done = subprocess.run([SAMPLE], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(0, done.returncode, done.stdout)
        return done.stdout

    def test_library_against_the_service(self):
        token = ROOT + "/etc/tac_app_token"
        st = os.stat(token)
        self.assertEqual(0, st.st_uid)
        self.assertEqual(0o644, st.st_mode & 0o777)

        self.stage("NobodyLoggedIn")
        self.stage("CertificateLoginAndQueries")
        out = self.sample()
        # The four labels, the signature (base64 lines) and the state; a
        # certificate session names its user by the certificate.
        head, sign = out.split("\n\nuser id: ", 1)
        lines = head.split("\n")
        self.assertEqual(["", "user id: ", "user name:  ", "cert user id: ", "cert user name:  "],
                         [l[:len(p)] for l, p in zip(lines, ["", "user id: ", "user name:  ", "cert user id: ",
                                                              "cert user name:  "])], out)
        self.assertGreater(len(lines[4]), len("cert user name:  "), out)
        self.assertTrue(sign.endswith("\nis logined:1\n\n"), out)
        self.assertGreater(len(sign), len("\nis logined:1\n\n"), out)
        self.stage("LogoutOfEveryGateway")
        self.assertNotIn(PIN, login_e2e.read_log())

        self.service.stop()
        self.assertEqual("\nuser id: \nuser name:  \ncert user id: \ncert user name:  \n\nuser id: \nis logined:0\n\n",
                         self.sample())


if __name__ == "__main__":
    unittest.main(verbosity=2)
