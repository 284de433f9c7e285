"""A TUN device for the SSL tunnel's packets; only inside a network namespace
of the test's own (the gateway refuses it elsewhere)."""
import fcntl
import os
import struct
import subprocess

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


class Tun:
    def __init__(self, name, address):
        if os.environ.get("QG_NS_NET") != "1":
            raise RuntimeError("a TUN device needs the test's own network namespace (nsrun --net)")
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        self.name = name
        for cmd in (["ip", "addr", "add", address, "dev", name], ["ip", "link", "set", name, "up"]):
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def read(self):
        return os.read(self.fd, 65536)

    def write(self, pkt):
        os.write(self.fd, pkt)

    def close(self):
        os.close(self.fd)
