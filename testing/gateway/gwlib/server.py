"""Listeners, the per-connection flow (transport, faults, domain handshake)
and the dispatch to the domain handlers."""
import os
import socket
import threading
import traceback

from . import domains, policy, tunnels
from .conn import Closed, Connection
from .login import Login
from .transport import (Terminator, TlsTransport, read_client_hello, reserve_closed_port, reset_after_client_hello,
                        send_plain_alert, send_warning_storm)


class Listener:
    def __init__(self, gateway, cfg):
        self.gw = gateway
        self.cfg = cfg
        self.name = cfg.get("name", "main")
        self.host = cfg.get("host", "127.0.0.1")
        self.kind = cfg.get("transport", "plain")
        self.sock = None
        self.terminator = None
        self.tls = None
        if cfg.get("closed"):
            self.port = reserve_closed_port(self.host)
            return
        bind_host = "127.0.0.1" if self.kind == "tlcp" else self.host
        family = socket.AF_INET6 if ":" in bind_host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((bind_host, 0 if self.kind == "tlcp" else int(cfg.get("port", 0))))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        if self.kind == "tls":
            self.tls = TlsTransport(cfg.get("tls", {}), gateway.certs)
        elif self.kind == "tlcp":
            self.terminator = Terminator(gateway.terminator_bin, self.host, int(cfg.get("port", 0)),
                                         self.port, gateway.sm2(), cfg.get("tlcp", {}),
                                         os.path.join(gateway.records.dir, "terminator-%s.log" % self.name))
            self.port = self.terminator.port
        elif self.kind != "plain":
            raise ValueError("unknown transport %s" % self.kind)

    def describe(self):
        out = {"host": self.host, "port": self.port, "transport": self.kind,
               "closed": bool(self.cfg.get("closed"))}
        if self.terminator is not None:
            out["terminator_pid"] = self.terminator.proc.pid
        return out

    def serve(self):
        while not self.gw.stop_event.is_set():
            try:
                sock, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.gw.spawn(self, sock, peer)

    def close(self):
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept at once
            except OSError:
                pass
            self.sock.close()
        if self.terminator is not None:
            self.terminator.stop()


def handle_connection(gw, listener, sock, peer):
    number, conn_cfg = gw.scenario.next_connection()
    fault = dict(listener.cfg.get("fault", {}))
    fault.update(conn_cfg.get("fault", {}))
    record = gw.records.connection(number, listener.name, "%s:%d" % peer[:2])
    record.set(transport=listener.kind, fault=fault)
    gw.track(sock)
    conn = Connection(sock, record, fault, gw.stop_event)
    reason = "done"
    try:
        reason = _flow(gw, listener, conn, conn_cfg, fault)
    except Closed as e:
        reason = str(e)
    except Exception as e:  # a broken handshake or scenario: record it, keep serving others
        reason = "error: %s" % e
        record.set(traceback=traceback.format_exc())
    finally:
        try:
            conn.sock.close()
        except OSError:
            pass
        gw.untrack(sock)
        record.close(reason)


def _flow(gw, listener, conn, conn_cfg, fault):
    sock = conn.sock
    sock.settimeout(0.2)  # blocking calls wake up to see the gateway stop
    if fault.get("close_at") == "accept":
        return "closed at accept by fault mode"
    if fault.get("stall_at") == "accept":
        conn.stall()
        return "stalled"
    alert = fault.get("alert")
    if alert and alert.get("at", "handshake") == "handshake" and listener.kind == "tls":
        send_plain_alert(sock, int(alert.get("description", 40)))
        return "alert sent"
    if fault.get("warn_storm") and listener.kind == "tls":
        send_warning_storm(sock, fault["warn_storm"])
        conn.stall()
        return "warning alerts sent"
    if fault.get("close_at") == "client_hello":
        read_client_hello(sock)
        return "closed after the ClientHello by fault mode"
    if fault.get("reset_at") == "handshake":
        reset_after_client_hello(sock)
        return "reset after the ClientHello by fault mode"
    if listener.tls is not None:
        tls, info = listener.tls.wrap(sock, fault, conn.record)
        tls.settimeout(0.2)
        conn.sock = tls
        conn.record.set(**info)
    if fault.get("close_at") == "handshake":
        return "closed after handshake by fault mode"
    if fault.get("stall_at") == "handshake":
        conn.stall()
        return "stalled"
    req = domains.read_domain_request(conn)
    dtype = req[34]
    if fault.get("close_at") == "domain":
        return "closed after domain request by fault mode"
    if fault.get("stall_at") == "domain":
        conn.stall()
        return "stalled"
    if alert and alert.get("at") == "domain" and hasattr(conn.sock, "unwrap"):
        conn.sock.unwrap()  # close_notify instead of an answer
        return "close_notify sent"
    cfg = gw.scenario.domain(dtype, conn_cfg)
    hs = gw.scenario.handshake(dtype, conn_cfg, cfg)
    if not domains.domain_reply(conn, gw.sessions, req, hs):
        conn.drain()
        return "domain refused or not answered"
    if fault.get("stall_at") == "reply":
        conn.stall()
        return "stalled"
    if _dispatch(gw, conn, dtype, cfg) == "close" or cfg.get("close_after"):
        return "closed by the gateway"
    conn.drain()
    return "done"


def _dispatch(gw, conn, dtype, cfg):
    """Runs the domain's exchange; "close" when the gateway ends the connection."""
    if dtype == 1:
        Login(conn, cfg, gw.scenario.seq).run()
    elif dtype == 2:
        return policy.serve(conn, cfg, gw.scenario.seq)
    elif dtype == 3:
        return tunnels.app_tunnel(conn, cfg, gw.targets)
    elif dtype == 6:
        return tunnels.ssl_tunnel(conn, cfg, gw.tun)
    elif dtype == 12:
        domains.terminal_command(conn, cfg, "change_pwd")
    elif dtype == 32:
        domains.identity_token_request(conn, cfg)
    elif dtype == 34:
        domains.ad_server_list(conn, cfg)
    elif dtype == 38:
        domains.terminal_command(conn, cfg, "pin_report")
    elif dtype == 39:
        domains.fingerprint_key(conn, cfg)
    elif dtype == 40:
        domains.fingerprint_delete(conn, cfg)
    elif dtype == 41:
        domains.terminal_report(conn, cfg)


class ConnectionSet:
    """Live client sockets, shut down together when the gateway stops."""

    def __init__(self):
        self._lock = threading.Lock()
        self._socks = set()
        self.threads = []

    def add(self, sock):
        with self._lock:
            self._socks.add(sock)

    def remove(self, sock):
        with self._lock:
            self._socks.discard(sock)

    def shutdown(self):
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
