"""Peer of the filter tests, run in its own network namespace: waits for
the veth end moved into it, gives it the addresses on the command line and
answers on TCP and UDP port 7000 with the address it was reached on."""
import socket
import subprocess
import sys
import threading
import time


def main():
    while True:
        try:
            socket.if_nametoindex("veth1")
            break
        except OSError:
            time.sleep(0.02)
    for addr in sys.argv[1:]:
        subprocess.run(["ip", "addr", "add", addr + "/24", "dev", "veth1"], check=True)
    subprocess.run(["ip", "link", "set", "veth1", "up"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("0.0.0.0", 7000))
    tcp.listen(16)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("0.0.0.0", 7000))

    def serve_udp():
        while True:
            data, peer = udp.recvfrom(2048)
            udp.sendto(data, peer)

    threading.Thread(target=serve_udp, daemon=True).start()
    print("ready", flush=True)
    while True:
        conn, _ = tcp.accept()
        conn.sendall(("peer %s\n" % conn.getsockname()[0]).encode())
        conn.close()


main()
