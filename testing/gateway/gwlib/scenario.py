"""Scenario file: what the gateway does per listener, connection and domain.

Any per-domain entry may be a list; the n-th connection of that domain type
takes the n-th element and the last one repeats. The same holds for the
per-command entries of the policy domain and for reply steps of the login.
"""
import json
import threading


class Sequence:
    """Hands out the elements of a list one by one, repeating the last."""

    def __init__(self):
        self._lock = threading.Lock()
        self._next = {}

    def pick(self, key, value):
        if not isinstance(value, list):
            return value
        if not value:
            return {}
        with self._lock:
            i = self._next.get(key, 0)
            self._next[key] = i + 1
        return value[min(i, len(value) - 1)]


class Scenario:
    def __init__(self, data):
        self.data = data
        self.seq = Sequence()
        self.listeners = data.get("listeners") or [{"name": "main", "transport": "plain"}]
        self._conn_lock = threading.Lock()
        self._accepted = 0

    @staticmethod
    def load(path):
        if not path:
            return Scenario({})
        with open(path, "r", encoding="utf-8") as f:
            return Scenario(json.load(f))

    def next_connection(self):
        """Accept order number and the per-connection overrides."""
        with self._conn_lock:
            n = self._accepted
            self._accepted += 1
        conns = self.data.get("connections") or []
        return n, (conns[n] if n < len(conns) else {})

    def domain(self, dtype, conn_cfg):
        """Behaviour of this connection for domain type dtype."""
        cfg = {}
        base = (self.data.get("domains") or {}).get(str(dtype))
        if base is not None:
            cfg.update(self.seq.pick(("domain", dtype), base) or {})
        own = (conn_cfg.get("domains") or {}).get(str(dtype))
        if own:
            cfg.update(own)
        return cfg

    def handshake(self, dtype, conn_cfg, domain_cfg):
        hs = {}
        hs.update(self.seq.pick("handshake", self.data.get("handshake", {})) or {})
        if "handshake" in domain_cfg:
            hs.update(self.seq.pick(("handshake", dtype), domain_cfg["handshake"]) or {})
        if "handshake" in conn_cfg:
            hs.update(conn_cfg["handshake"])
        return hs
