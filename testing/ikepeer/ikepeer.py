#!/usr/bin/env python3
"""One role of an IKE negotiation: hosts libgmike through ctypes the way the
service does, with its own ike.cfg and SM2 credentials, and records every
call the library makes into the host as one JSON line.

Commands arrive one per line on standard input; each is answered with one
JSON line on standard output:
    start NAME | stop NAME | status NAME   negotiation control by child name
    count | nat                            phase-1 count, NAT-traversal socket
    final | init                           shut the library down, start it again
End of input shuts the library down.
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import threading

ADDR = 46
DNS = 33
PRIVATE = 48

HERE = os.path.dirname(os.path.abspath(__file__))
CERT_SCRIPT = os.path.join(HERE, "..", "..", "ike", "tests", "make_sm2_certs.sh")


class SaId(ctypes.Structure):
    _fields_ = [("src", ctypes.c_char * ADDR), ("dst", ctypes.c_char * ADDR), ("direction", ctypes.c_ubyte),
                ("sport", ctypes.c_ushort), ("dport", ctypes.c_ushort), ("spi", ctypes.c_uint),
                ("proto", ctypes.c_ubyte)]


class AddSa(ctypes.Structure):
    _fields_ = [("reqid", ctypes.c_uint), ("mode", ctypes.c_ubyte), ("enc_alg", ctypes.c_ushort),
                ("p_enc_key", ctypes.POINTER(ctypes.c_ubyte)), ("enc_key_len", ctypes.c_uint),
                ("int_alg", ctypes.c_ushort), ("p_int_key", ctypes.POINTER(ctypes.c_ubyte)),
                ("int_key_len", ctypes.c_uint), ("lifetime", ctypes.c_uint), ("lifemegabytes", ctypes.c_uint),
                ("encap", ctypes.c_ubyte)]


class PolicyId(ctypes.Structure):
    _fields_ = [("policy_id", ctypes.c_uint), ("direction", ctypes.c_ubyte), ("src_ts", ctypes.c_char * ADDR),
                ("dst_ts", ctypes.c_char * ADDR)]


class AddPolicy(ctypes.Structure):
    _fields_ = [("policy", ctypes.c_ubyte), ("mode", ctypes.c_ubyte), ("proto", ctypes.c_ubyte),
                ("priority", ctypes.c_uint), ("reqid", ctypes.c_uint), ("src", ctypes.c_char * ADDR),
                ("dst", ctypes.c_char * ADDR), ("sport", ctypes.c_ushort), ("dport", ctypes.c_ushort)]


class Vip(ctypes.Structure):
    _fields_ = [("vip", ctypes.c_char * ADDR), ("prefix", ctypes.c_ubyte), ("iface", ctypes.c_char * ADDR),
                ("local_addr", ctypes.c_char * ADDR), ("remote_addr", ctypes.c_char * ADDR),
                ("dns", ctypes.c_char * DNS)]


class PrivateInfo(ctypes.Structure):
    _fields_ = [("src_ip_addr", ctypes.c_char * PRIVATE), ("dest_ip_addr", ctypes.c_char * PRIVATE),
                ("src_port", ctypes.c_ushort), ("dest_port", ctypes.c_ushort), ("msg_type", ctypes.c_ushort)]


INT = ctypes.c_int
STR = ctypes.c_char_p
# (slot, argument types, names of the recorded fields) in the table's order
SLOTS = [
    ("dynamic_ipsec_init", [], []),
    ("dynamic_ipsec_final", [], []),
    ("dynamic_ipsec_add_sa", [ctypes.POINTER(SaId), ctypes.POINTER(AddSa)], ["id", "sa"]),
    ("dynamic_ipsec_delete_sa", [ctypes.POINTER(SaId)], ["id"]),
    ("dynamic_ipsec_add_sp", [ctypes.POINTER(PolicyId), ctypes.POINTER(AddPolicy)], ["id", "policy"]),
    ("dynamic_ipsec_delete_sp", [ctypes.POINTER(PolicyId)], ["id"]),
    ("dynamic_ipsec_flush_sps", [], []),
    ("dynamic_ipsec_bypass_socket", [INT, INT], ["fd", "family"]),
    ("dynamic_ipsec_enable_udp_decap", [INT, INT, ctypes.c_ushort], ["fd", "family", "port"]),
    ("dynamic_ipsec_write_esp_in_udp_packet", [ctypes.POINTER(ctypes.c_ubyte), INT], ["packet", "len"]),
    ("dynamic_net_add_vip", [STR, INT, STR], ["vip", "prefix", "iface"]),
    ("dynamic_net_del_vip", [STR, INT, STR], ["vip", "prefix", "iface"]),
    ("dynamic_net_add_route", [STR, INT, STR, STR, STR], ["dst", "prefix", "gateway", "src", "iface"]),
    ("dynamic_net_del_route", [STR, INT, STR, STR, STR], ["dst", "prefix", "gateway", "src", "iface"]),
    ("dynamic_net_add_vip_dns", [ctypes.POINTER(Vip)], ["vip"]),
    ("dynamic_net_del_vip_dns", [ctypes.POINTER(Vip)], ["vip"]),
    ("dynamic_conf_get_terminal_code", [STR, ctypes.POINTER(INT)], ["code", "len"]),
    ("dynamic_private_proto_response", [ctypes.POINTER(PrivateInfo)], ["info"]),
    ("dynamic_ipsec_query_sp", [ctypes.POINTER(PolicyId), ctypes.POINTER(ctypes.c_uint)], ["id", "use_time"]),
]


class CallbackTable(ctypes.Structure):
    _fields_ = [(name, ctypes.CFUNCTYPE(INT, *args)) for name, args, _ in SLOTS]


LOG_CALLBACK = ctypes.CFUNCTYPE(None, INT, INT, ctypes.c_char_p)


def plain(value):
    """A JSON-ready copy of one callback argument."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, ctypes.Structure):
        return {name: plain(getattr(value, name)) for name, _ in value._fields_}
    if isinstance(value, ctypes.Array):
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    if isinstance(value, ctypes._Pointer):
        return plain(value.contents) if value else None
    return value


class Recorder:
    """Writes each host call as one JSON line; the library calls from several threads."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def write(self, record):
        with self._lock:
            self._stream.write(json.dumps(record, ensure_ascii=False) + "\n")
            self._stream.flush()


def make_slot(recorder, name, fields):
    def call(*args):
        if name == "dynamic_ipsec_query_sp":
            return -1  # this peer carries no ESP of its own: it reports no policy usage
        record = {"event": name.replace("dynamic_", "", 1)}
        for field, value in zip(fields, args):
            if name == "dynamic_ipsec_write_esp_in_udp_packet" and field == "packet":
                continue  # the length follows; the bytes are the host's
            if name == "dynamic_conf_get_terminal_code":
                continue  # output arguments
            record[field] = plain(value)
        if name == "dynamic_ipsec_write_esp_in_udp_packet":
            record["data"] = bytes(args[0][:args[1]]).hex()
        if name == "dynamic_ipsec_add_sa":
            # the key buffers live for the call only: their bytes, not the pointers
            sa = args[1].contents
            for key, ptr, length in (("enc_key", sa.p_enc_key, sa.enc_key_len),
                                     ("int_key", sa.p_int_key, sa.int_key_len)):
                record["sa"].pop("p_" + key, None)
                record["sa"][key] = bytes(ptr[:length]).hex() if ptr else ""
        recorder.write(record)
        return -1 if name == "dynamic_conf_get_terminal_code" else 0
    return call


def write_config(path, creds, args):
    lines = ["ike-config", "  global-config",
             "    rootcert %s/root.pem" % creds, "    enccert %s/enc.pem" % creds,
             "    enckey %s/enc.key" % creds, "    sigcert %s/sign.pem" % creds,
             "    sigkey %s/sign.key" % creds, "    worker_num 2"]
    if args.responder:
        lines.append("    responder_role on")
    lines += ["    " + setting for setting in getattr(args, "global_setting", None) or []]
    # one gateway for --local and, under names of their own, one for each --also-local
    for n, local in enumerate([args.local] + args.also_local if args.remote else []):
        suffix = "" if n == 0 else str(n + 1)
        lines += ["  isakmp-config", "    name peer%s" % suffix, "    local-address %s" % local,
                  "    remote-address %s" % args.remote, "    ike-enc-alg sm4", "    ike-auth-alg sm3",
                  "    ike-lifetime 86400"]
        lines += ["    " + setting for setting in args.ike_setting]
        lines += ["  child-config", "    name %s%s" % (args.name, suffix), "    local-net %s" % args.local_net,
                  "    remote-net %s" % args.remote_net, "    encap-mode tunnel", "    encap-proto esp",
                  "    child-lifetime 3600",
                  "    child-enc-alg sm4", "    child-auth-alg sm3", "    policy-active ipsec"]
        lines += ["    " + setting for setting in args.child_setting]
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


class Peer:
    def __init__(self, lib_path, config, recorder):
        self.lib = ctypes.CDLL(lib_path)
        self.config = config.encode()
        self.recorder = recorder
        self.table = CallbackTable(*[CallbackTable._fields_[i][1](make_slot(recorder, name, fields))
                                     for i, (name, _, fields) in enumerate(SLOTS)])
        self.log = LOG_CALLBACK(lambda prio, code, text: recorder.write(
            {"event": "log", "priority": prio, "code": code, "text": plain(text)}))
        self.lib.ike_module_set_log_callback(self.log)
        for name in ("ike_module_start_negotiation", "ike_module_stop_negotiation", "ike_module_get_tunnel_status"):
            getattr(self.lib, name).argtypes = [ctypes.c_char_p]
        self.lib.ike_module_init.argtypes = [ctypes.c_char_p, ctypes.POINTER(CallbackTable)]

    def command(self, line):
        words = line.split()
        if not words:
            return None
        verb, arg = words[0], (words[1].encode() if len(words) > 1 else None)
        calls = {
            "init": lambda: self.lib.ike_module_init(self.config, ctypes.byref(self.table)),
            "final": self.lib.ike_module_final,
            "start": lambda: self.lib.ike_module_start_negotiation(arg),
            "stop": lambda: self.lib.ike_module_stop_negotiation(arg),
            "status": lambda: self.lib.ike_module_get_tunnel_status(arg),
            "count": self.lib.ike_module_get_total_count,
            "nat": self.lib.ike_module_get_nat_socket,
        }
        if verb not in calls:
            return {"reply": verb, "error": "unknown command"}
        return {"reply": verb, "result": calls[verb]()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", required=True, help="path of libgmike.so")
    parser.add_argument("--dir", required=True, help="working folder: ike.cfg and the credentials")
    parser.add_argument("--events", help="file of the JSON lines of host calls (default: standard error)")
    parser.add_argument("--local", default="0.0.0.0")
    parser.add_argument("--remote", help="the peer's address; without it no gateway is configured")
    parser.add_argument("--also-local", action="append", default=[], metavar="ADDR",
                        help="one more gateway to the same peer from this local address")
    parser.add_argument("--name", default="tunnel", help="the child configuration's name")
    parser.add_argument("--local-net", default="10.1.0.0/16")
    parser.add_argument("--remote-net", default="10.2.0.0/16")
    parser.add_argument("--responder", action="store_true", help="answer first main-mode messages")
    parser.add_argument("--global-setting", action="append", default=[], metavar="LINE",
                        help="one more line of the global-config, e.g. 'mode_config_lifetime 5'")
    parser.add_argument("--ike-setting", action="append", default=[], metavar="LINE",
                        help="one more line of the isakmp-config, e.g. 'dpd-interval 1'")
    parser.add_argument("--child-setting", action="append", default=[], metavar="LINE",
                        help="one more line of the child-config, e.g. 'auto-reconnect on'")
    parser.add_argument("--trace", metavar="FILE", help="the library's debug trace into this file")
    parser.add_argument("--creds", help="folder of credentials made before (default: made in --dir)")
    args = parser.parse_args()

    creds = args.creds or os.path.join(args.dir, "creds")
    if not os.path.exists(os.path.join(creds, "sign.pem")):
        os.makedirs(creds, exist_ok=True)
        subprocess.run(["sh", CERT_SCRIPT, creds], check=True, stdout=subprocess.DEVNULL)
    config = os.path.join(args.dir, "ike.cfg")
    write_config(config, creds, args)

    events = open(args.events, "a") if args.events else sys.stderr
    peer = Peer(args.lib, config, Recorder(events))
    if args.trace:
        peer.lib.ike_module_debug.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
        peer.lib.ike_module_debug(1, 7, args.trace.encode())
    out = Recorder(sys.stdout)
    out.write(peer.command("init"))
    for line in sys.stdin:
        reply = peer.command(line)
        if reply is not None:
            out.write(reply)
    peer.command("final")
    return 0


if __name__ == "__main__":
    sys.exit(main())
