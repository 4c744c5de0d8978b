#!/usr/bin/env python3
"""Writes the h2c seed inputs (the frames after the connection preface) into corpus/h2c/.

The seeds are binary, so they are made here, where each one can be read: a few well-formed exchanges
and a few that break one rule. Header blocks use HPACK literals without Huffman coding.
"""
import os
import struct

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A literal field without indexing and with a literal name (RFC 7541 §6.2.2)."""
    def text(s):
        data = s.encode()
        assert len(data) < 127
        return bytes([len(data)]) + data
    return b"\x00" + text(name) + text(value)


def block(method, path, extra=()):
    fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1:8080"), (":path", path)]
    return b"".join(literal(n, v) for n, v in fields + list(extra))


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


START = settings((3, 100), (4, 65535)) + frame(SETTINGS, ACK, 0)

SEEDS = {
    "get": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, block("GET", "/abc")),
    "head": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, block("HEAD", "/")),
    "post_data": START + frame(HEADERS, END_HEADERS, 1, block("POST", "/x", [("content-length", "5")]))
    + frame(DATA, 0, 1, b"hel") + frame(DATA, END_STREAM, 1, b"lo"),
    "padded_data": START + frame(HEADERS, END_HEADERS, 1, block("PUT", "/x"))
    + frame(DATA, END_STREAM | PADDED, 1, b"\x03abc\x00\x00\x00"),
    "continuation": START + frame(HEADERS, END_STREAM, 1, block("GET", "/fail")[:20])
    + frame(CONTINUATION, END_HEADERS, 1, block("GET", "/fail")[20:]),
    "two_streams": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, block("GET", "/a"))
    + frame(HEADERS, END_HEADERS, 3, block("PATCH", "/b")) + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000))
    + frame(DATA, END_STREAM, 3, b"body"),
    "priority": START + frame(HEADERS, END_STREAM | END_HEADERS | PRIORITY_FLAG, 1,
                              struct.pack(">IB", 0, 15) + block("GET", "/length"))
    + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 200)),
    "ping_goaway": START + frame(PING, 0, 0, b"12345678") + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
    "reset": START + frame(HEADERS, END_HEADERS, 1, block("PUT", "/x")) + frame(RST_STREAM, 0, 1, struct.pack(">I", 8)),
    "window_update": START + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20))
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, block("GET", "/abcd"))
    + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 4096)),
    "trailers": START + frame(HEADERS, END_HEADERS, 1, block("POST", "/x")) + frame(DATA, 0, 1, b"x")
    + frame(HEADERS, END_STREAM | END_HEADERS, 1, literal("x-trailer", "t")),
    "push_promise_from_client": START + frame(PUSH_PROMISE, END_HEADERS, 1, struct.pack(">I", 2) + block("GET", "/")),
    "even_stream": START + frame(HEADERS, END_STREAM | END_HEADERS, 2, block("GET", "/")),
    "missing_path": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, literal(":method", "GET")),
    "uppercase_name": START + frame(HEADERS, END_STREAM | END_HEADERS, 1, block("GET", "/", [("X-Up", "v")])),
    "data_on_idle": START + frame(DATA, END_STREAM, 5, b"zz"),
    "settings_bad_length": START + frame(SETTINGS, 0, 0, b"\x00\x04\x00"),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "h2c")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
