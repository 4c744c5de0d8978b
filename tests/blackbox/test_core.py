"""The server as a process: command line, start-up, banner, routes and middleware over both protocols."""
import os
import socket
import tempfile
import unittest

from harness import Connection, Server, ServerTest, h2_request, request, run, BINARY

FIXED_RPC = b'{"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"}'


class CommandLine(unittest.TestCase):
    def test_help_and_errors_exit_without_side_effects(self):
        home = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"kovo-home-{os.getpid()}")
        env = {"HOME": home}
        help_ = run("-h", env=env)
        self.assertEqual(help_.returncode, 0)
        self.assertIn(b"[default: ./content]", help_.stdout)
        self.assertEqual(help_.stderr, b"")
        for args in ([], ["--version"], ["--dav-guest=true"], ["-a", "localhost", "--dav-guest"]):
            res = run(*args, env=env)
            self.assertEqual(res.returncode, 2, args)
            self.assertEqual(res.stdout, b"")
            self.assertTrue(res.stderr.startswith(b"error: "), res.stderr)
            self.assertTrue(res.stderr.endswith(b"For more information, try '--help'.\n"))
        self.assertFalse(os.path.exists(home), "no directory may be created before the command line is valid")


class StartUp(unittest.TestCase):
    def test_banner_and_listener_lines(self):
        with Server("--dav-user", "bob", "--dav-pass", "pw") as s:
            out = s.stdout.decode()
            sock = os.path.join(s.dir, "kovo/var/sockets/kovo_editor_ui.sock")
            self.assertTrue(out.startswith("=" * 50 + "\nKovo Editor UI\nVersion: 0.1.0\nSocket: " + sock + "\n"))
            self.assertIn("Content directory: ./content\n", out)
            self.assertIn("  Username: bob\n  Password: ********\n", out)
            self.assertTrue(out.endswith("=" * 50 + "\n\nListening on http://127.0.0.1:8080\n"
                                         "RPC Socket path (configured): " + sock + "\n"))
            self.assertTrue(os.path.isdir(os.path.dirname(sock)))

    def test_directory_at_socket_path_fails_before_banner(self):
        home = tempfile.mkdtemp(prefix="kovo-")
        os.makedirs(os.path.join(home, "kovo/var/sockets/kovo_editor_ui.sock"))
        res = run("--dav-guest", env={"HOME": home}, cwd=home)
        self.assertEqual(res.returncode, 1)
        self.assertEqual(res.stdout, b"")
        self.assertRegex(res.stderr.decode(), r"^Error: .*21.*\n$")

    def test_port_in_use_fails_after_banner(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 8080))
        blocker.listen()
        try:
            res = run("--dav-guest", env={"HOME": "/tmp/kovo-port-test"}, cwd=tempfile.mkdtemp(prefix="kovo-"))
        finally:
            blocker.close()
        self.assertEqual(res.returncode, 1)
        self.assertIn(b"  Auth: Guest access\n", res.stdout)
        self.assertNotIn(b"Listening", res.stdout)
        self.assertTrue(res.stderr.startswith(b"Error: "), res.stderr)
        self.assertIn(b"98", res.stderr)


CHAIN = {"x-frame-options": "ALLOWALL", "content-security-policy": "frame-ancestors *",
         "access-control-allow-credentials": "true", "access-control-allow-origin": "*"}


class Routes(ServerTest):
    ARGS = ("--dav-guest",)

    def both(self, method, target, headers=(), body=b""):
        """The same request over HTTP/1.1 and h2c."""
        return [request(method, target, headers, body), h2_request(method, target, headers, body or None)]

    def test_routes_answer_alike_on_both_protocols(self):
        cases = [
            ("OPTIONS", "/nonexistent", 200, None),
            ("PUT", "/", 405, "GET,HEAD"),
            ("GET", "/rpc", 405, "POST"),
            ("GET", "/api/files", 404, None),
            ("GET", "/editor/", 404, None),
            ("GET", "/ws/voice", 404, None),
        ]
        for method, target, status, allow in cases:
            for res in self.both(method, target):
                with self.subTest(method=method, target=target, version=res.version):
                    self.assertEqual(res.status, status)
                    for k, v in CHAIN.items():
                        self.assertEqual(res.header(k), v)
                    if allow:
                        self.assertEqual(res.header("allow"), allow)

    def test_rpc(self):
        for res in self.both("POST", "/rpc", body=b'{"jsonrpc":"2.0","id":"1","method":"m"}'):
            self.assertEqual((res.status, res.body), (200, FIXED_RPC))
        res = request("POST", "/rpc", body=b"\xff")
        self.assertEqual(res.status, 400)
        self.assertEqual(res.body, b"Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0")

    def test_upgrade_is_not_honoured(self):
        res = request("GET", "/ws/voice", [("Connection", "Upgrade"), ("Upgrade", "websocket"),
                                           ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="),
                                           ("Sec-WebSocket-Version", "13")])
        self.assertEqual(res.status, 404)
        self.assertEqual(res.body, b"Not found")

    def test_keep_alive_and_pipelining(self):
        with Connection() as c:
            c.send("POST", "/rpc", body=b"{}")
            c.send("GET", "/rpc")
            c.send("POST", "/rpc", body=b"[]")
            self.assertEqual([c.read_response().status for _ in range(3)], [200, 405, 200])

    def test_chunked_rpc_body_and_continue(self):
        with Connection() as c:
            c.send("POST", "/rpc", [("Transfer-Encoding", "chunked"), ("Expect", "100-continue")])
            interim = c.read_response()
            self.assertEqual(interim.status, 100)
            c.send_raw(b"3\r\n{}\n\r\n0\r\n\r\n")
            res = c.read_response()
            self.assertEqual((res.status, res.body), (200, FIXED_RPC))


class AllowList(ServerTest):
    ARGS = ("--dav-guest", "--allow", "::1")

    def test_refused_client_gets_403_but_rpc_and_preflight_answer(self):
        for target in ("/", "/favicon.svg", "/x..y", "/dav/notes.md"):
            res = request("GET", target)
            self.assertEqual((res.status, res.body), (403, b"Access denied"), target)
            self.assertEqual(res.header("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(request("POST", "/rpc").status, 200)
        self.assertEqual(request("OPTIONS", "/dav/notes.md").status, 200)


class Auth(ServerTest):
    ARGS = ("--dav-pass", "pa:ss")

    def test_basic_authentication_guards_dav(self):
        res = request("PROPFIND", "/dav", [("Depth", "0")])
        self.assertEqual(res.status, 401)
        self.assertEqual(res.header("www-authenticate"), 'Basic realm="WebDAV"')
        self.assertIsNone(res.header("content-type"))
        self.assertEqual(res.body, b"Unauthorized")
        ok = request("PROPFIND", "/dav", [("Depth", "0"), ("Authorization", "Basic YWRtaW46cGE6c3M=")])
        self.assertEqual(ok.status, 207)


if __name__ == "__main__":
    unittest.main()
