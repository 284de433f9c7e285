"""The peer fixtures' namespaces and veth pairs, set up again right after a
clean-up while something still holds the old namespaces open. A deleted
namespace is torn down when its last user leaves, on some kernels well after
`ip netns del` returns; until then a veth pair with one end in it still has
its other end here, and the next case's `ip link add` of that name fails."""

import subprocess
import unittest

# modules, not their classes: a test class named here would run here again
import test_ikepeer
import test_ikepeer_routed
import wire_datagrams
import wire_relay

# each fixture and the names of its namespaces
FIXTURES = (
    (test_ikepeer.TwoPeersTest, ("NS",)),
    (test_ikepeer_routed.RoutedPeersTest, ("NS_ROUTER", "NS_RESP")),
    (wire_datagrams.DatagramTest, ("NS",)),
    (wire_relay.RelayTest, ("NS_I", "NS_R")),
)


class Holder:
    """A process inside a named namespace: the namespace outlives its name
    until the process ends."""

    def __init__(self, ns):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, "sh", "-c", "echo in; exec cat"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.entered = self.proc.stdout.readline().strip() == "in"

    def release(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def links_here():
    return subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout


@unittest.skipUnless(test_ikepeer.LIB, "IKEPEER_LIB names no library")
class NamespaceCleanupTest(unittest.TestCase):
    def test_a_fixture_sets_up_again_while_its_old_namespaces_linger(self):
        for fixture, names in FIXTURES:
            with self.subTest(fixture=fixture.__name__):
                method = next(n for n in dir(fixture) if n.startswith("test_"))
                fixture.setUpClass()
                self.addCleanup(fixture.tearDownClass)
                before = links_here()
                first = fixture(method)
                first.setUp()
                holders = []
                try:
                    holders = [Holder(getattr(fixture, n)) for n in names]
                    self.assertTrue(all(h.entered for h in holders))
                    first.doCleanups()
                    # nothing of the case is left here while its namespaces live on
                    self.assertEqual(before, links_here())
                    second = fixture(method)
                    try:
                        second.setUp()
                    finally:
                        second.doCleanups()
                finally:
                    first.doCleanups()
                    for h in holders:
                        h.release()


if __name__ == "__main__":
    unittest.main()
