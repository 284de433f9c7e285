"""Every received byte, per connection, readable by the test.

conn-NNNN.bin grows with each read; conn-NNNN.json is rewritten (atomically)
after each parsed message, before the gateway answers it, so a client that
has its answer can already read the record of its request. Each message is
encoded once, when it comes: a tunnel's thousands of packets would otherwise
make every packet cost the encoding of all before it. A busy tunnel's
packets may wait (later=True) for the next flush, which its loop makes
whenever no input waits, so that writing the file never paces the tunnel.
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
                     "domain": None, "received_len": 0, "sent_len": 0, "closed": False}
        self._messages = []  # each message's JSON text
        self._unsaved = False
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

    def message(self, kind, raw=b"", later=False, **fields):
        entry = {"kind": kind, "hex": raw.hex()}
        entry.update(fields)
        # Indented as an entry of the record's message list, as the file
        # has always been laid out (tests search its text).
        text = "\n".join("  " + line for line in json.dumps(entry, ensure_ascii=False, indent=1).splitlines())
        with self._lock:
            self._messages.append(text)
            self._unsaved = later
        if not later:
            self.save()

    def flush(self):
        """Writes the messages that wait."""
        if self._unsaved:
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
            head = json.dumps(self.data, ensure_ascii=False, indent=1)
            self._unsaved = False
            listed = "[\n" + ",\n".join(self._messages) + "\n ]" if self._messages else "[]"
            text = head[:-2] + ',\n "messages": ' + listed + "\n}"
            tmp = self.base + ".json.tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(tmp, self.base + ".json")
