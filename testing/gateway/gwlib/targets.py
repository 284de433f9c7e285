"""Local relay targets the application tunnel can reach: echo and HTTP."""
import http.server
import socket
import socketserver
import threading
import urllib.parse


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            try:
                data = self.request.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.request.sendall(data)


class _Http(http.server.BaseHTTPRequestHandler):
    """GET answers with its path; /redirect?to=URL answers 302 to URL; POST
    answers with its body as it came."""

    def do_GET(self):
        if self.path.startswith("/redirect?to="):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(self.path[len("/redirect?to="):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self._answer(("qg gateway target: %s\n" % self.path).encode(), "text/plain")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = b""
        while len(body) < n:
            data = self.rfile.read(n - len(body))
            if not data:
                break
            body += data
        self._answer(body, "application/octet-stream")

    def _answer(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class Targets:
    def __init__(self, host="127.0.0.1"):
        self.servers = {"echo": _Server((host, 0), _Echo), "http": _Server((host, 0), _Http)}
        for s in self.servers.values():
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05},
                             daemon=True).start()

    def ports(self):
        return {name: s.server_address[1] for name, s in self.servers.items()}

    def address(self, name):
        return self.servers[name].server_address

    def stop(self):
        for s in self.servers.values():
            s.shutdown()
            s.server_close()


def connect(address, timeout=2.0):
    return socket.create_connection(address, timeout=timeout)
