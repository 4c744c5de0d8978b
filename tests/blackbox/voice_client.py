"""Dictation over a real WebSocket, as the editor's recorder does it, and speech made at test time with
Festival's HTS voice and sox: 16 kHz mono 16-bit in 4096-sample blocks."""
import asyncio
import base64
import json
import os
import subprocess
import sys
import tempfile

try:
    import websockets
except ImportError:  # an interpreter of its own (pyenv) does not see Debian's python3-websockets
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

URL = "ws://127.0.0.1:8080/ws/voice"
BLOCK = 4096 * 2
RATE = 16000


def speech(text, lead=0.2, tail=0.3):
    """The text spoken, as raw samples, with `lead` s of silence before and `tail` s after."""
    with tempfile.TemporaryDirectory() as tmp:
        said, wav = os.path.join(tmp, "said.txt"), os.path.join(tmp, "said.wav")
        with open(said, "w") as f:
            f.write(text)
        subprocess.run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o", wav, said],
                       check=True, capture_output=True)
        return pcm_of(wav, lead, tail)


def pcm_of(wav, lead=0.0, tail=0.3):
    return subprocess.run(["sox", wav, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer",
                           "-t", "raw", "-", "pad", str(lead), str(tail)],
                          check=True, capture_output=True).stdout


def blocks(pcm):
    """Whole blocks; the last one filled up with silence."""
    pcm += b"\0" * (-len(pcm) % BLOCK)
    return [pcm[i:i + BLOCK] for i in range(0, len(pcm), BLOCK)]


# Spellings the dictionary and a transcript write differently for the same word.
SAME_WORD = {"mr": "mister", "mrs": "missus"}


def words(text):
    return [SAME_WORD.get(w, w) for w in text.lower().replace(",", " ").replace(".", " ").split() if w]


def word_errors(said, heard):
    """Word-level Levenshtein distance."""
    row = list(range(len(heard) + 1))
    for i, s in enumerate(said, 1):
        prev, row[0] = row[0], i
        for j, h in enumerate(heard, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (s != h))
    return row[len(heard)]


def connect(origin="http://127.0.0.1:8080", user=None, password=None):
    headers = {}
    if user is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    # No keep-alive pings of the client's own: they are no part of dictation, and on a busy machine the
    # answer to one may come later than the client waits for it.
    return websockets.connect(URL, origin=origin, extra_headers=headers, max_size=None, ping_interval=None)


async def receive_all(ws):
    """Every message until the server closes."""
    got = []
    try:
        async for message in ws:
            got.append(json.loads(message))
    except websockets.ConnectionClosed:
        pass
    return got


async def until(ws, predicate):
    """Messages up to and including the first for which `predicate` holds."""
    got = []
    while True:
        got.append(json.loads(await ws.recv()))
        if predicate(got[-1]):
            return got


def finals(messages):
    return " ".join(m["text"] for m in messages if m.get("type") == "transcription" and m["is_final"])


async def dictate(pcm, mode="transcribe"):
    """Streams `pcm`, then a marker ("bogus", answered by a recoverable error) that shows what was final
    before "stop", then "stop". (finals before stop, every message)."""
    async with connect() as ws:
        await ws.send(json.dumps({"type": "start", "context": "", "mode": mode}, separators=(",", ":")))
        for block in blocks(pcm):
            await ws.send(block)
        await ws.send('{"type":"bogus"}')
        before = await until(ws, lambda m: m["type"] == "error")
        await ws.send('{"type":"stop"}')
        after = await receive_all(ws)
        return before, before + after
