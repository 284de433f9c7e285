#!/usr/bin/env python3
"""A small SOCKS5 server for the upstream proxy tests: no authentication,
CONNECT to loopback destinations only, and a success reply whose bound
address takes the form asked for (IPv4, IPv6 or a host name), so a client
that reads the reply by the wrong length shows it in the bytes that follow.

    socks5_peer.py --port N --bound ipv4|ipv6|name

Runs until it is sent SIGTERM.
"""
import argparse
import ipaddress
import select
import socket
import threading

BOUND = {
    "ipv4": bytes([1]) + bytes([127, 0, 0, 1]),
    "ipv6": bytes([4]) + ipaddress.IPv6Address("::1").packed,
    "name": bytes([3, len(b"bound.proxy.test")]) + b"bound.proxy.test",
}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise ConnectionError("client closed")
        data += part
    return data


def relay(a, b):
    socks = [a, b]
    while True:
        readable, _, _ = select.select(socks, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve(client, bound):
    with client:
        try:
            ver, count = recv_exact(client, 2)
            recv_exact(client, count)
            if ver != 5:
                return
            client.sendall(bytes([5, 0]))
            ver, cmd, _, atyp = recv_exact(client, 4)
            if atyp == 1:
                host = str(ipaddress.IPv4Address(recv_exact(client, 4)))
            elif atyp == 4:
                host = str(ipaddress.IPv6Address(recv_exact(client, 16)))
            elif atyp == 3:
                host = recv_exact(client, recv_exact(client, 1)[0]).decode()
            else:
                return
            port = int.from_bytes(recv_exact(client, 2), "big")
            try:
                loopback = ipaddress.ip_address(socket.gethostbyname(host)).is_loopback
                target = socket.create_connection((host, port), timeout=5) if loopback and cmd == 1 else None
            except OSError:
                target = None
            if target is None:
                client.sendall(bytes([5, 5, 0]) + BOUND["ipv4"] + bytes(2))
                return
            with target:
                # Reply and nothing else in one write: the next bytes are the target's.
                client.sendall(bytes([5, 0, 0]) + BOUND[bound] + (4321).to_bytes(2, "big"))
                relay(client, target)
        except (OSError, ConnectionError, ValueError):
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bound", choices=sorted(BOUND), default="ipv4")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(16)

    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, args.bound), daemon=True).start()


if __name__ == "__main__":
    main()
