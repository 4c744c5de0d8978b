"""The voice service (--voice): dictation over a real WebSocket with speech made at test time."""
import asyncio
import glob
import json
import os
import re
import subprocess
import unittest

from harness import Server, request
from voice_client import (BLOCK, websockets, blocks, connect, dictate, finals, pcm_of, receive_all, speech, until, word_errors,
                          words)

LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"

NOTES = [
    "Buy milk and bread on the way home.",
    "The meeting moved to Thursday afternoon.",
    "Call the dentist to change the appointment.",
    "Remember to send the report before Friday.",
    "We need more chairs for the kitchen.",
    "The train leaves at seven in the morning.",
    "Ask John about the budget for next year.",
    "Water the plants while I am away.",
    "Write a short letter to the bank.",
    "Pick up the children from school today.",
]


def run(coroutine):
    return asyncio.run(coroutine)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Dictation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--dav-guest", "--voice", "--voice-max", "1")
        # One recording of all notes, each followed by a pause, as a person taking notes speaks.
        cls.notes = b"".join(speech(note, tail=0.6) for note in NOTES)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_start_up_line_says_voice_is_on(self):
        self.assertIn(b"Voice: /ws/voice answers with the local recogniser", self.server.stdout)

    def test_notes_are_heard_and_final_before_stop(self):
        idle = rss_kb(self.server.proc.pid)
        before, everything = run(dictate(self.notes))
        said = words(" ".join(NOTES))
        heard = words(finals(everything))
        errors = word_errors(said, heard)
        self.assertLessEqual(errors / len(said), 0.20, f"heard: {' '.join(heard)}")
        # The pause after the last note ended its phrase: "stop" had nothing left to add.
        self.assertEqual(words(finals(before)), heard)
        interims = [m for m in everything if m["type"] == "transcription" and not m["is_final"]]
        self.assertTrue(interims, "interim hypotheses go out while speaking")
        # The decoder's memory goes back once the socket closed (it holds ~100 MB while open).
        self.assertLess(rss_kb(self.server.proc.pid) - idle, 40_000)

    def test_read_speech_of_librivox(self):
        if not os.path.isdir(LIBRIVOX):
            self.skipTest("pocketsphinx-testdata is not installed")
        expected = {}
        with open(os.path.join(LIBRIVOX, "transcription")) as f:
            for line in f:
                text, name = re.match(r"<s> (.*) </s> \((.*)\)", line.strip()).groups()
                expected[name] = text
        said, heard = [], []
        for name, text in sorted(expected.items()):
            _, everything = run(dictate(pcm_of(os.path.join(LIBRIVOX, name + ".wav"))))
            said += words(text)
            heard += words(finals(everything))
        self.assertLessEqual(word_errors(said, heard) / len(said), 0.35, f"heard: {' '.join(heard)}")

    def test_enhancement_is_refused_and_plain_text_goes_on(self):
        async def go():
            async with connect() as ws:
                await ws.send('{"type":"start","context":"","mode":"enhance"}')
                started = json.loads(await ws.recv())
                await ws.send('{"type":"config","style":"prose"}')
                configured = json.loads(await ws.recv())
                for block in blocks(speech("Water the plants.")):
                    await ws.send(block)
                await ws.send('{"type":"stop"}')
                return started, configured, await receive_all(ws)
        started, configured, rest = run(go())
        for status in (started, configured):
            self.assertEqual(status["type"], "status")
            self.assertIn("not available", status["message"])
        self.assertIn("plants", words(finals(rest)))

    def test_bad_messages(self):
        # (what is sent after "start", whether the error is recoverable)
        cases = [
            ("not json", True),
            ('{"kind":"start"}', True),
            ('[1,2]', True),
            ('{"type":"sing"}', True),
            ('{"type":"start","context":"","mode":"transcribe"}', True),  # a second start
            (b"\0" * (BLOCK - 2), False),
            (b"\0" * (BLOCK + 2), False),
        ]
        for sent, recoverable in cases:
            with self.subTest(sent=sent[:40]):
                async def go():
                    async with connect() as ws:
                        await ws.send('{"type":"start","context":"","mode":"transcribe"}')
                        await ws.send(sent)
                        error = json.loads(await ws.recv())
                        if recoverable:  # the dictation goes on
                            await ws.send(b"\0" * BLOCK)
                            await ws.send('{"type":"stop"}')
                        return error, await receive_all(ws)
                error, rest = run(go())
                self.assertEqual(error["type"], "error")
                self.assertEqual(error["recoverable"], recoverable)
                self.assertEqual([m for m in rest if m["type"] == "error"], [])

    def test_audio_before_start_is_a_recoverable_error(self):
        async def go():
            async with connect() as ws:
                await ws.send(b"\0" * BLOCK)
                error = json.loads(await ws.recv())
                await ws.send('{"type":"stop"}')
                await receive_all(ws)  # so the next test finds the place free
                return error
        self.assertEqual(run(go())["recoverable"], True)

    def test_a_stream_past_ten_minutes_ends(self):
        async def go():
            async with connect() as ws:
                await ws.send('{"type":"start","context":"","mode":"transcribe"}')
                silence = b"\0" * BLOCK
                for _ in range(10 * 60 * 16000 // 4096 + 1):
                    await ws.send(silence)
                return await receive_all(ws)
        got = run(go())
        self.assertEqual(got[-1], {"type": "error", "message": "Dictation longer than 10 minutes", "recoverable": False})

    def test_past_the_cap_a_dictation_is_refused(self):
        async def go():
            async with connect() as first:
                await first.send('{"type":"start","context":"","mode":"transcribe"}')
                await first.send(b"\0" * BLOCK)
                await first.send('{"type":"bogus"}')
                await until(first, lambda m: m["type"] == "error")  # the first holds its decoder now
                async with connect() as second:
                    await second.send('{"type":"start","context":"","mode":"transcribe"}')
                    refused = await receive_all(second)
                await first.send('{"type":"stop"}')
                await receive_all(first)
            async with connect() as third:  # the place is free again
                await third.send('{"type":"start","context":"","mode":"transcribe"}')
                await third.send('{"type":"bogus"}')
                error = json.loads(await third.recv())
                await third.send('{"type":"stop"}')
                await receive_all(third)
                return refused, error
        refused, third = run(go())
        self.assertEqual(refused, [{"type": "error", "message": "Too many dictations", "recoverable": False}])
        self.assertTrue(third["recoverable"])


class Access(unittest.TestCase):
    """The file API's checks: allow-list, origin, login."""

    def handshake(self, **kwargs):
        async def go():
            try:
                async with connect(**kwargs) as ws:
                    await ws.send('{"type":"stop"}')
                    await receive_all(ws)
                    return 101
            except websockets.InvalidStatusCode as e:
                return e.status_code
        return run(go())

    def test_checks(self):
        # (server arguments, client, status of the handshake)
        cases = [
            (["--dav-guest"], {}, 101),
            (["--dav-guest"], {"origin": "http://evil.example"}, 403),
            (["--dav-guest"], {"origin": "null"}, 403),
            (["--dav-guest", "--allow-origin", "http://desk.example:3000"], {"origin": "http://desk.example:3000"}, 101),
            (["--dav-guest", "--allow", "10.1.2.3"], {}, 403),
            (["--dav-pass", "pw"], {}, 401),
            (["--dav-pass", "pw"], {"user": "admin", "password": "wrong"}, 401),
            (["--dav-pass", "pw"], {"user": "admin", "password": "pw"}, 101),
        ]
        for args, client, status in cases:
            with self.subTest(args=args, client=client), Server(*args, "--voice") as server:
                self.assertEqual(self.handshake(**client), status)

    def test_without_voice_the_old_answer(self):
        with Server("--dav-guest") as server:
            self.assertEqual(self.handshake(), 404)
            self.assertNotIn(b"Voice:", server.stdout)

    def test_without_the_model_the_old_answer(self):
        # This test's own mount namespace (in_netns): the model disappears for this server only.
        model = "/usr/share/pocketsphinx/model"
        subprocess.run(["mount", "-t", "tmpfs", "none", model], check=True)
        try:
            with Server("--dav-guest", "--voice") as server:
                self.assertEqual(self.handshake(), 404)
                self.assertIn(b"Voice: off, the recogniser's model is not installed", server.stdout)
        finally:
            subprocess.run(["umount", model], check=True)

    def test_a_request_without_upgrade(self):
        with Server("--dav-guest", "--voice"):
            self.assertEqual(request("GET", "/ws/voice").status, 426)


if __name__ == "__main__":
    unittest.main()
