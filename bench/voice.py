"""The voice service (--voice): what a dictation costs and how soon its words come. No peer offers offline
dictation, so the figures stand alone. Speech is made with Festival's HTS voice (the notes of the tests).

- real-time factor: one dictation's audio sent as fast as the server takes it, time / audio length;
- first-final latency: audio paced as a microphone gives it (a block each 256 ms), from the moment the first
  sentence's speech ends (on the stream's clock) to its final transcription: the 0.25 s pause, the wait
  for the block that holds it, and the decoding;
- CPU (share of one core) and RSS per dictation at real-time pace, from /proc;
- dictations one core sustains: 1 / (CPU share per dictation at real time).

    python3 bench/voice.py
"""
import asyncio
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/blackbox"))
import lib  # noqa: E402

lib.enter_netns("festival", "festvox-us-slt-hts", "sox", "python3-websockets", "pocketsphinx-en-us")

import json  # noqa: E402

from voice_client import RATE, blocks, connect, speech  # noqa: E402

NOTES = ["Buy milk and bread on the way home.", "The meeting moved to Thursday afternoon.",
         "Call the dentist to change the appointment.", "Remember to send the report before Friday."]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def as_fast_as_possible(pcm):
    async with connect() as ws:
        await ws.send('{"type":"start","context":"","mode":"transcribe"}')
        start = time.monotonic()
        for block in blocks(pcm):
            await ws.send(block)
        await ws.send('{"type":"bogus"}')
        while json.loads(await ws.recv())["type"] != "error":
            pass
        took = time.monotonic() - start
        await ws.send('{"type":"stop"}')
        return took


async def real_time(pcm, speech_end):
    """Paced at the microphone's rate; seconds from the end of speech (byte `speech_end`) to the first final."""
    async with connect() as ws:
        await ws.send('{"type":"start","context":"","mode":"transcribe"}')
        first_final = None

        async def listen():
            nonlocal first_final
            async for message in ws:
                m = json.loads(message)
                if m.get("is_final") and first_final is None:
                    first_final = time.monotonic()

        listener = asyncio.create_task(listen())
        start = time.monotonic()
        for i, block in enumerate(blocks(pcm)):
            await asyncio.sleep(max(0, start + i * 4096 / RATE - time.monotonic()))
            await ws.send(block)
        await ws.send('{"type":"stop"}')
        await listener
        # A block goes out once the microphone has filled it: sample n is heard at start + (n + 4096) / rate.
        heard_end = start + (speech_end / 2 - 4096) / RATE
        return first_final - heard_end if first_final else None


def main():
    first = speech(NOTES[0], lead=0.2, tail=0.0)
    pcm = b"".join(speech(note, tail=0.6) for note in NOTES)
    audio_s = len(pcm) / 2 / RATE
    with tempfile.TemporaryDirectory() as content:
        server = lib.start_kovo(content, "--voice", "--voice-max", "8")
        try:
            idle = server.rss_kib() / 1024
            took = asyncio.run(as_fast_as_possible(pcm))
            print(f"audio {audio_s:.1f} s; real-time factor {took / audio_s:.3f}")
            latency = asyncio.run(real_time(first + b"\0" * (RATE * 2), len(first)))
            print(f"first final after the end of speech: {latency:.2f} s (target <= 0.6 s)")
            before = cpu_seconds(server.proc.pid)
            with lib.RssPeak(server, interval=0.1) as rss:
                wall = time.monotonic()
                asyncio.run(real_time(pcm, len(pcm)))
                wall = time.monotonic() - wall
            share = (cpu_seconds(server.proc.pid) - before) / wall
            print(f"one dictation at real time: {share:.2f} of a core, RSS {rss.peak - idle:.0f} MiB above idle "
                  f"({idle:.0f} MiB); one core sustains ~{1 / share:.0f} dictations")
            print(f"RSS after the socket closed: {server.rss_kib() / 1024:.0f} MiB")
        finally:
            server.stop()


main()
