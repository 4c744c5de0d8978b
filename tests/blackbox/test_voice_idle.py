"""A dictation socket that brings no audio is closed by the server (after 30 s; kept apart from
test_voice.py so the wait runs beside the other tests)."""
import asyncio
import json
import unittest

from harness import Server
from voice_client import BLOCK, connect, receive_all


class Idle(unittest.TestCase):
    def test_without_audio_the_socket_closes_and_frees_its_place(self):
        async def go():
            async with connect() as ws:
                await ws.send('{"type":"start","context":"","mode":"transcribe"}')
                await ws.send(b"\0" * BLOCK)
                # Text keeps nothing alive: only audio counts.
                await ws.send('{"type":"config","style":""}')
                idle = await asyncio.wait_for(receive_all(ws), 120)
            async with connect() as again:  # with --voice-max 1 the place was given back
                await again.send('{"type":"start","context":"","mode":"transcribe"}')
                await again.send('{"type":"bogus"}')
                return idle, json.loads(await again.recv())
        with Server("--dav-guest", "--voice", "--voice-max", "1"):
            idle, again = asyncio.run(go())
        self.assertEqual(idle, [])
        self.assertTrue(again["recoverable"])


if __name__ == "__main__":
    unittest.main()
