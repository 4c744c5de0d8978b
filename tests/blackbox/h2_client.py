"""A minimal h2c client on asyncio for load tests: prior knowledge, many concurrent streams on one
connection, request bodies sent within the server's flow-control windows.

It asks for a header table of size 0, so the server's answers use only the static table and literals, and
it decodes no field but ":status" (whose Huffman-coded digits it knows); the rest are skipped.
"""
import asyncio
import struct

from harness import HOST, PORT

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
SETTINGS_HEADER_TABLE_SIZE, SETTINGS_ENABLE_PUSH, SETTINGS_INITIAL_WINDOW_SIZE = 1, 2, 4
BIG_WINDOW = 1 << 30
MAX_FRAME = 16384

STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
# RFC 7541 Appendix B, the codes of the ten digits: (bits, length).
HUFFMAN_DIGITS = {(0x0, 5): "0", (0x1, 5): "1", (0x2, 5): "2", (0x19, 6): "3", (0x1a, 6): "4",
                  (0x1b, 6): "5", (0x1c, 6): "6", (0x1d, 6): "7", (0x1e, 6): "8", (0x1f, 6): "9"}


class ProtocolError(Exception):
    pass


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(text):
    data = text.encode("latin-1")
    if len(data) >= 127:
        raise ValueError("field too long for this client")
    return bytes([len(data)]) + data


def encode_fields(fields):
    return b"".join(b"\x00" + literal(name) + literal(value) for name, value in fields)


def read_int(block, at, prefix):
    mask = (1 << prefix) - 1
    value, at = block[at] & mask, at + 1
    if value < mask:
        return value, at
    shift = 0
    while True:
        byte, at = block[at], at + 1
        value += (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def read_string(block, at):
    huffman = bool(block[at] & 0x80)
    length, at = read_int(block, at, 7)
    return huffman, block[at:at + length], at + length


def huffman_digits(data):
    bits = "".join(f"{b:08b}" for b in data)
    out, code, length = "", 0, 0
    for bit in bits:
        code, length = (code << 1) | (bit == "1"), length + 1
        if (code, length) in HUFFMAN_DIGITS:
            out, code, length = out + HUFFMAN_DIGITS[(code, length)], 0, 0
        elif length > 7:
            raise ProtocolError("not a digit in a Huffman-coded status")
    if length and code != (1 << length) - 1:
        raise ProtocolError("bad Huffman padding")
    return out


def decode_status(block):
    """The ":status" of a header block coded without a dynamic table."""
    at, status = 0, None
    while at < len(block):
        first = block[at]
        if first & 0x80:
            index, at = read_int(block, at, 7)
            if index in STATIC_STATUS:
                status = STATIC_STATUS[index]
            elif index >= 62:
                raise ProtocolError("dynamic table entry used although its size is 0")
            continue
        if first & 0xE0 == 0x20:  # table size update
            _, at = read_int(block, at, 5)
            continue
        index, at = read_int(block, at, 6 if first & 0x40 else 4)
        name = None
        if index == 0:
            _, name, at = read_string(block, at)
        huffman, value, at = read_string(block, at)
        if index == 8 or name == b":status":
            status = int(huffman_digits(value) if huffman else value.decode())
    if status is None:
        raise ProtocolError("answer without :status")
    return status


class Stream:
    def __init__(self, window):
        self.window = window
        self.status = None
        self.block = b""
        self.body = bytearray()
        self.done = asyncio.get_running_loop().create_future()


class Http2Connection:
    """request() may be called by many tasks at once; each call is one stream."""

    def __init__(self):
        self.streams, self.next_id = {}, 1
        self.send_window, self.initial_window = 65535, 65535
        self.window_open = asyncio.Event()
        self.reader = self.writer = self.task = None
        self.unacknowledged = 0

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(HOST, PORT)
        settings = b"".join(struct.pack(">HI", k, v) for k, v in (
            (SETTINGS_HEADER_TABLE_SIZE, 0), (SETTINGS_ENABLE_PUSH, 0), (SETTINGS_INITIAL_WINDOW_SIZE, BIG_WINDOW)))
        self.writer.write(PREFACE + frame(SETTINGS, 0, 0, settings) +
                          frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", BIG_WINDOW - 65535)))
        await self.writer.drain()
        self.task = asyncio.get_running_loop().create_task(self.read_loop())

    def close(self):
        if self.task:
            self.task.cancel()
        if self.writer:
            self.writer.close()

    async def request(self, method, path, headers=(), body=b""):
        sid, self.next_id = self.next_id, self.next_id + 2
        stream = self.streams[sid] = Stream(self.initial_window)
        fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", f"{HOST}:{PORT}"),
                  *((k.lower(), v) for k, v in headers)]
        if body:
            fields.append(("content-length", str(len(body))))
        self.writer.write(frame(HEADERS, END_HEADERS | (0 if body else END_STREAM), sid, encode_fields(fields)))
        await self.send_body(sid, stream, memoryview(body))
        await self.writer.drain()
        await stream.done
        del self.streams[sid]
        return stream.status, {}, bytes(stream.body)

    async def send_body(self, sid, stream, body):
        at = 0
        while at < len(body):
            room = min(MAX_FRAME, self.send_window, stream.window, len(body) - at)
            if room <= 0:
                self.window_open.clear()
                await self.window_open.wait()
                continue
            last = at + room == len(body)
            self.writer.write(frame(DATA, END_STREAM if last else 0, sid, bytes(body[at:at + room])))
            self.send_window -= room
            stream.window -= room
            at += room
            await self.writer.drain()

    async def read_loop(self):
        try:
            while True:
                head = await self.reader.readexactly(9)
                length, kind, flags = int.from_bytes(head[:3], "big"), head[3], head[4]
                sid = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                self.on_frame(kind, flags, sid, await self.reader.readexactly(length))
        except (asyncio.IncompleteReadError, ConnectionError, ProtocolError) as e:
            for stream in self.streams.values():
                if not stream.done.done():
                    stream.done.set_exception(ProtocolError(f"connection lost: {e!r}"))

    def on_frame(self, kind, flags, sid, payload):
        stream = self.streams.get(sid)
        if kind in (DATA, HEADERS) and flags & PADDED:
            payload = payload[1:len(payload) - payload[0]]
        if kind == DATA and stream:
            stream.body += payload
            self.acknowledge(len(payload))
        elif kind == HEADERS and stream:
            stream.block += payload[5:] if flags & PRIORITY else payload
            if not flags & END_HEADERS:
                raise ProtocolError("CONTINUATION is not handled")
            if stream.status is None or stream.status < 200:
                stream.status = decode_status(stream.block)
            stream.block = b""
        elif kind == SETTINGS and not flags & ACK:
            self.apply_settings(payload)
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if sid == 0:
                self.send_window += increment
            elif stream:
                stream.window += increment
            self.window_open.set()
        elif kind == PING and not flags & ACK:
            self.writer.write(frame(PING, ACK, 0, payload))
        elif kind == RST_STREAM and stream and not stream.done.done():
            stream.done.set_exception(ProtocolError(f"stream {sid} reset: {int.from_bytes(payload, 'big')}"))
        elif kind == GOAWAY:
            raise ProtocolError(f"GOAWAY {payload[4:8].hex()}")
        if stream and kind in (DATA, HEADERS) and flags & END_STREAM and not stream.done.done():
            if stream.status is not None and stream.status < 200:
                return
            stream.done.set_result(None)

    def apply_settings(self, payload):
        for at in range(0, len(payload), 6):
            key, value = struct.unpack(">HI", payload[at:at + 6])
            if key == SETTINGS_INITIAL_WINDOW_SIZE:
                for stream in self.streams.values():
                    stream.window += value - self.initial_window
                self.initial_window = value
                self.window_open.set()
        self.writer.write(frame(SETTINGS, ACK, 0))

    def acknowledge(self, size):
        """Keeps the connection's receive window open; each stream's window is larger than any body."""
        self.unacknowledged += size
        if self.unacknowledged >= 16 << 20:
            self.writer.write(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", self.unacknowledged)))
            self.unacknowledged = 0
