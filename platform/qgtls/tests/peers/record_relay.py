#!/usr/bin/env python3
"""A TCP relay between a TLS/TLCP client and server that spoils the server's
records on the way, to show how the client meets faults of a real peer.

usage: record_relay.py LISTEN_PORT SERVER_PORT MODE

MODE (applied to the server's records, counted from 1):
  flip_after_ccs   flip the last byte of the first record after the server's
                   change-cipher-spec (its Finished: the MAC no longer matches)
  truncate:N       forward record N only half, then close both sides
  alert:N:CODE     replace record N with a fatal alert CODE and close
  drip:MS          forward the server's bytes one at a time, MS apart
Serves connections one after another.
"""
import socket
import struct
import sys
import threading
import time


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def pump_client(client, server):
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            server.sendall(data)
    except OSError:
        pass
    try:
        server.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def drip(server, client, interval_ms):
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            for i in range(len(data)):
                client.sendall(data[i:i + 1])
                time.sleep(interval_ms / 1000.0)
    except OSError:
        pass
    client.close()


def pump_server(server, client, mode):
    parts = mode.split(":")
    if parts[0] == "drip":
        drip(server, client, int(parts[1]))
        return
    index = 0
    after_ccs = False
    try:
        while True:
            header = read_exact(server, 5)
            if header is None:
                break
            body = read_exact(server, struct.unpack(">H", header[3:5])[0])
            if body is None:
                break
            index += 1
            record = header + body
            if parts[0] == "flip_after_ccs":
                if after_ccs:
                    record = record[:-1] + bytes([record[-1] ^ 0x01])
                    after_ccs = False
                if header[0] == 20:
                    after_ccs = True
            elif parts[0] == "truncate" and index == int(parts[1]):
                client.sendall(record[:len(record) // 2])
                return
            elif parts[0] == "alert" and index == int(parts[1]):
                client.sendall(b"\x15" + header[1:3] + b"\x00\x02\x02" + bytes([int(parts[2])]))
                return
            client.sendall(record)
    except OSError:
        pass


def main():
    listen_port, server_port, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(8)
    while True:
        client, _ = listener.accept()
        try:
            server = socket.create_connection(("127.0.0.1", server_port))
        except OSError:
            client.close()
            continue
        t = threading.Thread(target=pump_client, args=(client, server), daemon=True)
        t.start()
        pump_server(server, client, mode)
        for s in (client, server):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        t.join(timeout=5)


if __name__ == "__main__":
    main()
