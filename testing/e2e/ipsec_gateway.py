#!/usr/bin/env python3
"""An IPSec test gateway: the IKE library answers as responder (hosted
through the ikepeer ctypes layer), and ESP-in-UDP is opened and sealed by
the independent codec under the keys the library installed, between the
library's port-4500 socket and a TUN device in front of the protected
network.

One JSON line on standard output once the library runs; then one command a
line on standard input, one JSON line answered:
    stats            counters and the SAs and policies the library installed
    send HEX         seal an inner IPv4 packet under the newest outbound SA
    replay           send the last ESP packet sent once more, unchanged
    forge KIND HEX   an ESP packet with a fault: "spi" (an unknown SPI),
                     "icv" (one ICV byte flipped), "pad" (a pad length past
                     the payload); the ICV is right unless KIND is "icv"
End of input shuts the library down.
"""

import argparse
import fcntl
import json
import os
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ikepeer"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "service", "IPSecModule", "tests", "peers"))
import esp_codec  # noqa: E402
import ikepeer  # noqa: E402

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
NATT_PORT = 4500
# Inner packets longer than this are not IPv4 from the protected network.
MAX_PACKET = 65535


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def wire_spi(value):
    """The library hands SPIs in network byte order inside a host integer."""
    return struct.unpack(">I", struct.pack("<I", value & 0xFFFFFFFF))[0]


class Gateway:
    """The SAs the library installed and the ESP path between the peer and
    the TUN device; the library's threads and the TUN reader share it."""

    def __init__(self, events_path, tun_fd):
        self._events = open(events_path, "a")
        self._lock = threading.Lock()
        self.tun = tun_fd
        self.sock = None
        self.inbound = {}    # wire SPI -> (enc key, int key)
        self.outbound = None  # [wire SPI, enc key, int key, next sequence, peer address]
        self.policies = 0
        self.counts = {"esp_in": 0, "esp_out": 0, "delivered": 0, "dropped": 0, "sa_added": 0, "sa_deleted": 0}
        self.drops = []
        self.last_sent = None

    # The recorder the ikepeer layer writes every host call to.
    def write(self, record):
        event = record.get("event")
        with self._lock:
            if event == "ipsec_write_esp_in_udp_packet":
                self._esp_in(bytes.fromhex(record["data"]))
                return  # the packets are counted, not listed
            if event == "ipsec_add_sa":
                self._add_sa(record["id"], record["sa"])
            elif event == "ipsec_delete_sa":
                self.counts["sa_deleted"] += 1
                spi = wire_spi(record["id"]["spi"])
                self.inbound.pop(spi, None)
                if self.outbound is not None and self.outbound[0] == spi:
                    self.outbound = None
            elif event == "ipsec_add_sp":
                self.policies += 1
            elif event == "ipsec_delete_sp":
                self.policies -= 1
            record["time"] = time.time()
            self._events.write(json.dumps(record, ensure_ascii=False) + "\n")
            self._events.flush()

    def _add_sa(self, ident, sa):
        self.counts["sa_added"] += 1
        keys = (bytes.fromhex(sa["enc_key"]), bytes.fromhex(sa["int_key"]))
        spi = wire_spi(ident["spi"])
        if ident["direction"] == 0:
            self.inbound[spi] = keys
        else:
            self.outbound = [spi, keys[0], keys[1], 1, ident["dst"].split("[")[0]]  # "address[port]"

    def _esp_in(self, packet):
        self.counts["esp_in"] += 1
        if len(packet) < 8 or len(packet) > MAX_PACKET:
            self._drop("short")
            return
        spi = struct.unpack(">I", packet[:4])[0]
        keys = self.inbound.get(spi)
        if keys is None:
            self._drop("spi")
            return
        opened = esp_codec.open_packet(keys[0], keys[1], packet)
        if opened in ("bad-icv", "bad-pad"):
            self._drop(opened)
            return
        inner = bytes.fromhex(opened.split()[4])
        os.write(self.tun, inner)
        self.counts["delivered"] += 1

    def _drop(self, why):
        self.counts["dropped"] += 1
        self.drops.append(why)

    def seal(self, inner, fault=None):
        """The ESP packet of inner under the newest outbound SA (None without
        one) and where it goes."""
        with self._lock:
            if self.outbound is None:
                return None, None
            spi, enc, integ, seq, dst = self.outbound
            self.outbound[3] += 1
            self.counts["esp_out"] += 1
        if fault == "spi":
            spi ^= 0x5A5A5A5A
        pad_byte = 200 if fault == "pad" else None
        packet = esp_codec.seal(spi, seq, enc, integ, os.urandom(esp_codec.BLOCK), inner, pad_byte)
        if fault == "icv":
            packet = packet[:-1] + bytes([packet[-1] ^ 0x01])
        return packet, dst

    def send(self, inner, fault=None):
        packet, dst = self.seal(inner, fault)
        if packet is None:
            return False
        self.sock.sendto(packet, (dst, NATT_PORT))
        with self._lock:
            self.last_sent = (packet, dst)
        return True

    def replay(self):
        with self._lock:
            last = self.last_sent
        if last is None:
            return False
        self.sock.sendto(last[0], (last[1], NATT_PORT))
        return True

    def stats(self):
        with self._lock:
            return dict(self.counts, inbound_sas=len(self.inbound), outbound_sa=self.outbound is not None,
                        policies=self.policies, drops=list(self.drops))


def tun_reader(gw, stop):
    """Packets the protected network sends back go out as ESP."""
    while not stop.is_set():
        ready, _, _ = select.select([gw.tun], [], [], 0.2)
        if not ready:
            continue
        try:
            inner = os.read(gw.tun, MAX_PACKET)
        except OSError:
            return
        if inner and inner[0] >> 4 == 4:
            gw.send(inner)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--creds", required=True, help="root.pem (the client's issuer), sign and enc pairs")
    parser.add_argument("--local", required=True)
    parser.add_argument("--remote", required=True)
    parser.add_argument("--local-net", required=True, help="the protected network")
    parser.add_argument("--remote-net", required=True, help="the client's virtual network")
    parser.add_argument("--tun", required=True)
    parser.add_argument("--mode-config", metavar="DNS",
                        help="hand the client its address and this DNS server (mode configuration)")
    parser.add_argument("--global-setting", action="append", default=[], metavar="LINE",
                        help="one more line of the library's global-config, e.g. 'mode_config_lifetime 5'")
    args = parser.parse_args()

    config = os.path.join(args.dir, "ike.cfg")
    # The product profile is the one the service's configuration names (its
    # key sizes); dead-peer detection runs only when both sides announce it.
    child = ["server-mode-config on", "dns-address " + args.mode_config] if args.mode_config else []
    ikepeer.write_config(config, args.creds, argparse.Namespace(
        responder=True, remote=args.remote, local=args.local, also_local=[], name="protected", local_net=args.local_net,
        remote_net=args.remote_net, ike_setting=["local-product-version GMv1", "dpd-enable on"],
        child_setting=child, global_setting=args.global_setting))
    gw = Gateway(os.path.join(args.dir, "events.jsonl"), open_tun(args.tun))
    peer = ikepeer.Peer(args.lib, config, gw)
    # The library's own log beside its events, for a run that goes wrong.
    peer.lib.ike_module_debug(1, 3, os.path.join(args.dir, "ike.log.txt").encode())
    out = ikepeer.Recorder(sys.stdout)
    started = peer.command("init")
    nat = peer.lib.ike_module_get_nat_socket()
    if started["result"] != 0 or nat < 0:
        out.write({"ready": False, "init": started["result"], "nat": nat})
        return 1
    # The library's own port-4500 socket: ESP leaves from where the peer
    # sends its ESP to.
    gw.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, fileno=os.dup(nat))
    stop = threading.Event()
    reader = threading.Thread(target=tun_reader, args=(gw, stop), daemon=True)
    reader.start()
    out.write({"ready": True})
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "stats":
            out.write(gw.stats())
        elif words[0] == "send":
            out.write({"sent": gw.send(bytes.fromhex(words[1]))})
        elif words[0] == "forge":
            out.write({"sent": gw.send(bytes.fromhex(words[2]), words[1])})
        elif words[0] == "replay":
            out.write({"sent": gw.replay()})
        else:
            out.write({"error": "unknown command"})
    stop.set()
    reader.join(2)
    peer.command("final")
    return 0


if __name__ == "__main__":
    sys.exit(main())
