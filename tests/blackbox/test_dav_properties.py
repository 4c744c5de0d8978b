"""PROPFIND and PROPPATCH against the real server, over HTTP/1.1 and h2c: streamed listings arrive whole."""
import os
import unittest
import xml.etree.ElementTree as ET

from harness import Connection, ServerTest, h2_request, request

PROTOCOLS = {"h1": request, "h2": lambda m, t, h=(), b=b"": h2_request(m, t, h, b or None)}
DAV = "{DAV:}"
COUNT = 3000


class Properties(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        listing = os.path.join(cls.content, "list")
        os.makedirs(os.path.join(listing, "sub"))
        for i in range(COUNT):
            open(os.path.join(listing, f"f{i}.txt"), "wb").close()
        os.symlink("f0.txt", os.path.join(listing, "link"))

    def hrefs(self, body):
        root = ET.fromstring(body)
        self.assertEqual(root.tag, DAV + "multistatus")
        return [r.find(DAV + "href").text for r in root.findall(DAV + "response")]

    def test_listing_streams_whole_and_skips_links(self):
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                res = send("PROPFIND", "/dav/list", [("Depth", "1")])
                self.assertEqual(res.status, 207)
                self.assertEqual(res.header("content-type"), "application/xml; charset=utf-8")
                self.assertEqual(res.header("content-location"), "/dav/list/")
                hrefs = self.hrefs(res.body)
                self.assertEqual(len(hrefs), COUNT + 2)
                self.assertEqual(hrefs[0], "/dav/list/")
                self.assertIn("/dav/list/sub/", hrefs)
                self.assertNotIn("/dav/list/link", hrefs)

    def test_connection_stays_usable_after_a_streamed_listing(self):
        with Connection() as c:
            first = c.request("PROPFIND", "/dav/list/", [("Depth", "1")])
            self.assertEqual(first.status, 207)
            self.assertEqual(len(self.hrefs(first.body)), COUNT + 2)
            second = c.request("PROPFIND", "/dav/list/f1.txt", [("Depth", "0")])
            self.assertEqual(self.hrefs(second.body), ["/dav/list/f1.txt"])

    def test_refusals(self):
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                res = send("PROPFIND", "/dav/list/", [("Depth", "infinity")])
                self.assertEqual(res.status, 501)
                self.assertEqual(len(res.body), 103)
                res = send("PROPFIND", "/dav/list/", [("Depth", "0")], b"<propfind xmlns='urn:x'><allprop/></propfind>")
                self.assertEqual(res.status, 400)

    def test_proppatch_acknowledges_win32_times_only(self):
        body = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:">'
                b"<D:set><D:prop><Z:Win32LastModifiedTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime>"
                b"<D:displayname>x</D:displayname></D:prop></D:set></D:propertyupdate>")
        before = os.stat(os.path.join(self.content, "list", "f2.txt")).st_mtime_ns
        for name, send in PROTOCOLS.items():
            with self.subTest(protocol=name):
                res = send("PROPPATCH", "/dav/list/f2.txt", [], body)
                self.assertEqual(res.status, 207)
                statuses = [s.text for s in ET.fromstring(res.body).iter(DAV + "status")]
                self.assertEqual(statuses, ["HTTP/1.1 403 Forbidden", "HTTP/1.1 424 Failed Dependency"])
        self.assertEqual(os.stat(os.path.join(self.content, "list", "f2.txt")).st_mtime_ns, before)


if __name__ == "__main__":
    unittest.main()
