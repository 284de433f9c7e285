"""Every received byte, per connection, readable by the test.

conn-NNNN.bin grows with each read; conn-NNNN.json is rewritten (atomically)
after each parsed message, before the gateway answers it, so a client that
has its answer can already read the record of its request.
"""
import json
import os
import threading


class Recorder:
    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)

    def connection(self, number, listener, peer):
        return ConnectionRecord(self, number, listener, peer)


class ConnectionRecord:
    def __init__(self, recorder, number, listener, peer):
        self._lock = threading.Lock()
        self.base = os.path.join(recorder.dir, "conn-%04d" % number)
        self.data = {"id": number, "listener": listener, "peer": peer, "transport": None,
                     "domain": None, "messages": [], "received_len": 0, "sent_len": 0,
                     "closed": False}
        self._bin = open(self.base + ".bin", "wb")
        self.save()

    def set(self, **fields):
        with self._lock:
            self.data.update(fields)
        self.save()

    def received(self, chunk):
        with self._lock:
            self._bin.write(chunk)
            self._bin.flush()
            self.data["received_len"] += len(chunk)

    def sent(self, n):
        with self._lock:
            self.data["sent_len"] += n

    def message(self, kind, raw=b"", **fields):
        entry = {"kind": kind, "hex": raw.hex()}
        entry.update(fields)
        with self._lock:
            self.data["messages"].append(entry)
        self.save()

    def close(self, reason):
        with self._lock:
            if self.data["closed"]:
                return
            self.data["closed"] = True
            self.data["end"] = reason
            self._bin.close()
        self.save()

    def save(self):
        with self._lock:
            text = json.dumps(self.data, ensure_ascii=False, indent=1)
            tmp = self.base + ".json.tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(tmp, self.base + ".json")
