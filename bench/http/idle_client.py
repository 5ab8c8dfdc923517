#!/usr/bin/env python3
"""Holds COUNT idle connections of one kind open to a loopback server, for idle_memory.sh.

Usage: idle_client.py HOST PORT KIND COUNT SOURCES
KIND: h1-new (connected, nothing sent), h1-after (one request answered), h2c (client preface and
SETTINGS exchanged), tls-h1 (handshake with ALPN http/1.1), tls-h2 (handshake with ALPN h2, then
the preface and SETTINGS exchanged). SOURCES: how many loopback source addresses (127.0.0.2 on)
the connections are spread over, so that no address passes a per-peer cap.
Prints "ready N" once every connection is in its state, then holds them until a line (or the end)
arrives on stdin, and closes them.
"""
import socket
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = struct.pack(">I", 0)[1:] + bytes([4, 0]) + struct.pack(">I", 0)  # empty SETTINGS
SETTINGS_ACK = struct.pack(">I", 0)[1:] + bytes([4, 1]) + struct.pack(">I", 0)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by the server")
        data += chunk
    return data


def one_request(sock):
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the server")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length > len(rest):
        read_exact(sock, length - len(rest))


def h2_settings(sock):
    sock.sendall(PREFACE + SETTINGS)
    # Frames until the server's own SETTINGS, which is then acknowledged.
    while True:
        head = read_exact(sock, 9)
        length = struct.unpack(">I", b"\0" + head[:3])[0]
        read_exact(sock, length)
        if head[3] == 4 and not head[4] & 1:
            sock.sendall(SETTINGS_ACK)
            return


def main():
    host, port, kind, count, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    if kind not in ("h1-new", "h1-after", "h2c", "tls-h1", "tls-h2"):
        sys.exit(f"unknown kind {kind}")
    if not host.startswith("127."):
        sys.exit("loopback only")
    tls = None
    if kind.startswith("tls"):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        tls.set_alpn_protocols(["h2"] if kind == "tls-h2" else ["http/1.1"])
    held = []
    for i in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(30)
        sock.bind((f"127.0.0.{2 + i % sources}", 0))
        sock.connect((host, port))
        if tls is not None:
            sock = tls.wrap_socket(sock)
        if kind == "h1-after":
            one_request(sock)
        elif kind in ("h2c", "tls-h2"):
            h2_settings(sock)
        held.append(sock)
    print(f"ready {len(held)}", flush=True)
    sys.stdin.readline()
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()
