"""The service's answers as the network journeys check them: a reply's code
and status, and the status queries a user's tools would make."""
from cmdclient import Reply, active, request
from harness import read_log, scaled


class ServiceQueries:
    """Mixed into a unittest.TestCase."""

    def assertReply(self, outcome, code, status, what):
        self.assertTrue(isinstance(outcome, Reply) and outcome.code == code and outcome.status == status,
                        "%s: %r\n%s" % (what, outcome, read_log()[-4000:]))

    def status(self):
        """The service's status queries: the client library's authentication
        event and the logged-in gateways."""
        state = request(216, timeout=scaled(10))
        self.assertReply(state, 216, 0, "status query")
        listed = request(21, timeout=scaled(10))
        self.assertReply(listed, 21, 0, "logged-in gateways")
        return active.children(state).get("AuthEvent"), [g["svrid"] for g in listed.json()["gw_list"]]
