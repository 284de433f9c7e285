"""SOCKS4 proxy of the relay tests on 127.0.0.1:1080. A request for port 81
is refused (reply 91); one for port 82 gets no reply while the relay keeps
the connection open; any other is granted, answered with one line naming
the requested destination and user id, then echoed."""
import socket
import struct
import threading


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def serve(conn):
    try:
        head = read_exact(conn, 8)
        user = b""
        while True:
            c = read_exact(conn, 1)
            if c == b"\0":
                break
            user += c
        version, command, port = struct.unpack("!BBH", head[:4])
        dest = socket.inet_ntoa(head[4:8])
        if port == 81:
            conn.sendall(bytes([0, 91]) + b"\0" * 6)
            return
        if port == 82:
            while conn.recv(4096):
                pass
            return
        conn.sendall(bytes([0, 90]) + b"\0" * 6)
        conn.sendall(("v%d c%d dest=%s:%d user=%s\n" % (version, command, dest, port, user.decode())).encode())
        while True:
            data = conn.recv(4096)
            if not data:
                break
            conn.sendall(data)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 1080))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
