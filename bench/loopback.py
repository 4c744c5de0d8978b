"""The loopback limit for one big body: a minimal HTTP head, then os.sendfile() of the whole file, one
connection at a time. What no server can beat by much over the same loopback into the same client.

    python3 bench/loopback.py PORT FILE
"""
import os
import socket
import sys


def serve(port, path):
    size = os.path.getsize(path)
    head = f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n".encode()
    listener = socket.create_server(("127.0.0.1", port))
    while True:
        conn, _ = listener.accept()
        with conn, open(path, "rb") as f:
            seen = b""
            while b"\r\n\r\n" not in seen:
                got = conn.recv(4096)
                if not got:
                    break
                seen += got
            if b"\r\n\r\n" not in seen:
                continue
            conn.sendall(head)
            sent = 0
            while sent < size:
                n = os.sendfile(conn.fileno(), f.fileno(), sent, size - sent)
                if n == 0:
                    break
                sent += n


if __name__ == "__main__":
    serve(int(sys.argv[1]), sys.argv[2])
