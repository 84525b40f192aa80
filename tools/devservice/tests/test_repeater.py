#!/usr/bin/python3
"""The development service's VNC repeater, spoken to over loopback sockets as the agent's x11vnc
and a viewer speak to it, and the dashboard's remote-access start with its WebSocket bridge to the
viewers' side, spoken to as a browser speaks. Each service listens on a loopback address of its
own (the server port 5500 is fixed), so runs side by side never meet.

Usage: test_repeater.py PATH_TO_DEVSERVICE [unittest arguments]
"""
import base64
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_devservice  # noqa: E402

SERVER_PORT = 5500
VIEWER_PORT = 5901
GREETING = b"RFB 000.000\n"
RFB_VERSION = b"RFB 003.008\n"
SLACK = 10  # seconds a drop may come late on a busy machine


def block(repeater_id):
    return ("ID:" + repeater_id).encode().ljust(250, b"\0")


def receive(sock, size, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise AssertionError("closed after %d of %d bytes: %r" % (len(data), size, data[:40]))
        data += chunk
    return data


def closed_within(sock, timeout):
    """Seconds until the peer closed the connection (its unread bytes are skipped), or None."""
    start = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except socket.timeout:
        return None
    except ConnectionResetError:
        pass
    return time.monotonic() - start


class RepeaterCase(test_devservice.ServiceTestCase):
    """A service with a repeater and the two kinds of peers it serves."""
    WAIT_MS = 1500
    PAIRS = 2

    def start_service(self, wait_ms=None, pairs=None):
        # A fresh address of 127.0.0.0/8 for every service: 5500 cannot move.
        self.address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                         random.randint(1, 254))
        args = ["--repeater", self.address, "--repeater-viewer-port", str(VIEWER_PORT),
                "--repeater-wait-ms", str(wait_ms or self.WAIT_MS),
                "--repeater-pairs", str(pairs or self.PAIRS)]
        return test_devservice.Service(self.tmp.name, self.files, args)

    def restart(self, **settings):
        self.assertEqual(self.service.stop(), 0, self.service.stderr())
        self.service = self.start_service(**settings)

    def connect(self, port):
        sock = socket.create_connection((self.address, port), timeout=10)
        self.addCleanup(sock.close)
        return sock

    def server(self, repeater_id, then=RFB_VERSION):
        """A VNC server as x11vnc connects: its block and at once its RFB greeting."""
        sock = self.connect(SERVER_PORT)
        sock.sendall(block(repeater_id) + then)
        return sock

    def viewer(self, repeater_id):
        sock = self.connect(VIEWER_PORT)
        self.assertEqual(receive(sock, len(GREETING)), GREETING)
        sock.sendall(block(repeater_id))
        return sock

    def assert_joined(self, server, viewer):
        self.assertEqual(receive(viewer, len(RFB_VERSION)), RFB_VERSION)
        viewer.sendall(b"RFB 003.008\n")
        self.assertEqual(receive(server, 12), b"RFB 003.008\n")

    def assert_dropped_after_the_wait(self, sock, since):
        """Closed by the repeater once the wait has passed since the time `since`."""
        wait = self.WAIT_MS / 1000
        self.assertIsNotNone(closed_within(sock, wait + SLACK), "the repeater kept the connection")
        self.assertGreaterEqual(time.monotonic() - since, wait * 0.9)


class RepeaterTest(RepeaterCase):

    def test_matching_ids_are_joined_whichever_side_comes_first(self):
        payload = os.urandom(3 * 1024 * 1024)  # more than any buffer on the way
        for first in ("server", "viewer"):
            with self.subTest(first=first):
                repeater_id = "77" + first
                if first == "server":
                    server = self.server(repeater_id)
                    time.sleep(0.2)
                    viewer = self.viewer(repeater_id)
                else:
                    viewer = self.viewer(repeater_id)
                    time.sleep(0.2)
                    server = self.server(repeater_id)
                self.assert_joined(server, viewer)
                # Both ways at once, byte for byte; a pair outlives the wait for unjoined ones.
                time.sleep(self.WAIT_MS / 1000 + 0.2)
                senders = [threading.Thread(target=server.sendall, args=(payload,)),
                           threading.Thread(target=viewer.sendall, args=(payload[::-1],))]
                for sender in senders:
                    sender.start()
                self.assertEqual(receive(viewer, len(payload)), payload)
                self.assertEqual(receive(server, len(payload)), payload[::-1])
                for sender in senders:
                    sender.join(timeout=10)
                server.close()
                viewer.close()

    def test_a_connection_without_a_partner_is_dropped_after_the_wait(self):
        for name, connect in (("wrong id", lambda: (self.server("1234"), self.viewer("4321"))),
                              ("server alone", lambda: (self.server("1234"),)),
                              ("viewer alone", lambda: (self.viewer("1234"),))):
            with self.subTest(name):
                since = time.monotonic()
                socks = connect()
                for sock in socks:
                    self.assert_dropped_after_the_wait(sock, since)
                    sock.close()

    def test_bad_blocks_are_dropped(self):
        # A long wait: a block that is no id block must not wait for it.
        self.restart(wait_ms=60000)
        cases = (("not an id block", b"HELLO".ljust(250, b"\0")),
                 ("empty id", block("")),
                 ("blank in the id", block("12 34")),
                 ("control character", block("12\n34")))
        for port in (SERVER_PORT, VIEWER_PORT):
            for name, data in cases:
                with self.subTest(name, port=port):
                    sock = self.connect(port)
                    if port == VIEWER_PORT:
                        receive(sock, len(GREETING))
                    sock.sendall(data)
                    self.assertIsNotNone(closed_within(sock, SLACK))
                    sock.close()

    def test_a_short_block_never_joins(self):
        # Closed after part of its block: the viewer with that id finds nobody.
        short = self.connect(SERVER_PORT)
        short.sendall(block("1234")[:100])
        short.close()
        since = time.monotonic()
        viewer = self.viewer("1234")
        self.assert_dropped_after_the_wait(viewer, since)
        # Silent after part of its block: dropped after the wait.
        since = time.monotonic()
        silent = self.connect(SERVER_PORT)
        silent.sendall(block("5678")[:100])
        self.assert_dropped_after_the_wait(silent, since)

    def test_either_side_closing_ends_the_pair(self):
        for closing in ("server", "viewer"):
            with self.subTest(closing=closing):
                repeater_id = "9" + closing
                server = self.server(repeater_id)
                viewer = self.viewer(repeater_id)
                self.assert_joined(server, viewer)
                first, other = (server, viewer) if closing == "server" else (viewer, server)
                # What it sent before it closed still arrives, even what the repeater still
                # holds when it sees the close, then the other side is closed.
                last_words = os.urandom(2 * 1024 * 1024)

                def say_and_close(sock=first):
                    sock.sendall(last_words)
                    sock.close()
                sender = threading.Thread(target=say_and_close)
                sender.start()
                time.sleep(0.5)
                self.assertEqual(receive(other, len(last_words)), last_words)
                self.assertIsNotNone(closed_within(other, SLACK))
                sender.join(timeout=10)

    def test_a_newer_server_with_the_same_id_replaces_the_waiting_one(self):
        self.restart(wait_ms=60000)
        older = self.server("1234")
        newer = self.server("1234", then=b"RFB 003.007\n")
        self.assertIsNotNone(closed_within(older, SLACK))
        viewer = self.viewer("1234")
        self.assertEqual(receive(viewer, 12), b"RFB 003.007\n")
        viewer.sendall(b"RFB 003.007\n")
        self.assertEqual(receive(newer, 12), b"RFB 003.007\n")

    def test_pairs_and_waiting_connections_are_bounded(self):
        self.restart(wait_ms=60000, pairs=2)
        pairs = []
        for repeater_id in ("1", "2"):
            pair = (self.server(repeater_id), self.viewer(repeater_id))
            self.assert_joined(*pair)
            pairs.append(pair)
        # A third pair: its server waits, its viewer is refused while two pairs are joined.
        third = self.server("3")
        refused = self.viewer("3")
        self.assertIsNotNone(closed_within(refused, SLACK))
        for server, viewer in pairs:  # the joined ones go on
            server.sendall(b"still here")
            self.assertEqual(receive(viewer, 10), b"still here")
        # Once a pair ends, the third one can be joined.
        pairs[0][0].close()
        self.assertIsNotNone(closed_within(pairs[0][1], SLACK))
        self.assert_joined(third, self.viewer("3"))

        # Each side keeps at most as many waiting as pairs: the next one is closed at once.
        waiting = [self.server("w1"), self.server("w2")]
        time.sleep(0.3)
        extra = self.server("w3")
        self.assertIsNotNone(closed_within(extra, SLACK))
        for sock in waiting:
            self.assertIsNone(closed_within(sock, 0.3), "a waiting server was dropped")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """A real mosquitto on a loopback port of its own, for the dashboard's commands."""

    def __init__(self, folder):
        self.port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "user root\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("mosquitto did not listen")
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


class WebSocket:
    """The browser's side of a WebSocket, as small as the bridge's tests need."""

    def __init__(self, port, target, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        key = base64.b64encode(os.urandom(16)).decode()
        head = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
                "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": key,
                "Sec-WebSocket-Protocol": "binary", "Origin": f"http://127.0.0.1:{port}"}
        head.update(headers or {})
        lines = [f"GET {target} HTTP/1.1"] + [f"{k}: {v}" for k, v in head.items() if v is not None]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head_text, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head_text.split(b" ")[1]) if head_text else 0
        self.headers = {}
        for line in head_text.decode(errors="replace").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.accepted = self.status == 101 and self.headers.get("sec-websocket-accept") == accept

    def send(self, payload, opcode=0x2):
        mask = os.urandom(4)
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _fill(self, size):
        while len(self.buffer) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("closed without a close frame")
            self.buffer += chunk

    def frame(self):
        """The next server frame as (opcode, payload)."""
        self._fill(2)
        opcode, size = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
        if self.buffer[1] & 0x80:
            raise AssertionError("a masked server frame")
        at = 2
        if size == 126:
            self._fill(4)
            size, at = struct.unpack(">H", self.buffer[2:4])[0], 4
        elif size == 127:
            self._fill(10)
            size, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
        self._fill(at + size)
        payload, self.buffer = self.buffer[at:at + size], self.buffer[at + size:]
        return opcode, payload

    def data(self, size):
        """size bytes of the bridged stream, from as many binary frames as it takes."""
        out = b""
        while len(out) < size:
            opcode, payload = self.frame()
            if opcode != 0x2:
                raise AssertionError(f"frame {opcode} {payload!r} instead of data")
            out += payload
        return out

    def close_frame(self):
        """(code, reason) of the server's close, skipping data before it."""
        while True:
            opcode, payload = self.frame()
            if opcode == 0x8:
                return struct.unpack(">H", payload[:2])[0], payload[2:].decode()

    def close(self):
        self.sock.close()


class ViewerBridgeTest(RepeaterCase):
    """The dashboard's remote-access start and its WebSocket to the repeater's viewer side."""

    def start_service(self, wait_ms=None, pairs=None, repeater=True):
        self.broker = Broker(self.tmp.name)
        self.addCleanup(self.broker.stop)
        self.address = "127.%d.%d.%d" % (random.randint(1, 254), random.randint(0, 255),
                                         random.randint(1, 254))
        args = ["--broker", f"127.0.0.1:{self.broker.port}"]
        if repeater:
            args += ["--repeater", self.address, "--repeater-viewer-port", str(VIEWER_PORT),
                     "--repeater-wait-ms", str(wait_ms or self.WAIT_MS),
                     "--repeater-pairs", str(pairs or self.PAIRS)]
        return test_devservice.Service(self.tmp.name, self.files, args)

    def start_remote(self, equipment="17"):
        status, _, body = self.service.request("POST", "/_dev/dashboard/remote",
                                               {"equipment_id": equipment})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def open_viewer(self, session_id, **headers):
        ws = WebSocket(self.service.port, f"/_dev/dashboard/remote/viewer?id={session_id}", headers)
        self.addCleanup(ws.close)
        return ws

    def test_start_sends_a_fresh_id_and_the_repeaters_host(self):
        first, second = self.start_remote(), self.start_remote()
        self.assertRegex(first["id"], r"^[0-9a-f]{32}$")
        self.assertNotEqual(first["id"], second["id"])
        self.assertEqual(first["topic"], "equipment/17/command")
        self.assertEqual(json.loads(first["payload"]),
                         {"action": "vnc_html5", "param": first["id"], "_host": self.address})

    def test_a_browser_viewer_reaches_the_server_and_learns_why_it_ended(self):
        session = self.start_remote()["id"]
        server = self.server(session)
        ws = self.open_viewer(session)
        self.assertTrue(ws.accepted, (ws.status, ws.headers))
        self.assertEqual(ws.headers.get("sec-websocket-protocol"), "binary")
        self.assertEqual(ws.data(len(RFB_VERSION)), RFB_VERSION)
        payload = os.urandom(200 * 1024)  # more than one frame and more than a socket buffer
        for at in range(0, len(payload), 60000):
            ws.send(payload[at:at + 60000])
        self.assertEqual(receive(server, len(payload)), payload)
        ws.send(b"are you there", opcode=0x9)
        self.assertEqual(ws.frame(), (0xA, b"are you there"))
        server.close()
        code, reason = ws.close_frame()
        self.assertEqual(code, 1000)
        self.assertIn("VNC server ended", reason)

    def test_a_viewer_without_a_server_is_told_none_came(self):
        session = self.start_remote()["id"]
        ws = self.open_viewer(session)
        self.assertTrue(ws.accepted)
        started = time.monotonic()
        code, reason = ws.close_frame()
        self.assertEqual(code, 1013)
        self.assertIn("no VNC server", reason)
        self.assertGreaterEqual(time.monotonic() - started, self.WAIT_MS / 1000 * 0.9)

    def test_the_browser_closing_ends_the_servers_side(self):
        session = self.start_remote()["id"]
        server = self.server(session)
        ws = self.open_viewer(session)
        self.assertEqual(ws.data(len(RFB_VERSION)), RFB_VERSION)
        ws.send(struct.pack(">H", 1000), opcode=0x8)
        self.assertEqual(ws.close_frame(), (1000, ""))
        self.assertIsNotNone(closed_within(server, SLACK))

    def test_stopping_the_service_ends_a_bridged_session(self):
        session = self.start_remote()["id"]
        server = self.server(session)
        ws = self.open_viewer(session)
        self.assertEqual(ws.data(len(RFB_VERSION)), RFB_VERSION)
        started = time.monotonic()
        self.assertEqual(self.service.stop(), 0, self.service.stderr())
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(ws.close_frame(), (1001, "the development service is stopping"))
        self.assertIsNotNone(closed_within(server, SLACK))

    def test_foreign_pages_unknown_ids_and_plain_requests_are_refused(self):
        session = self.start_remote()["id"]
        port = self.service.port
        cases = [
            ("a page of another site", session, {"Origin": "http://example.com"}, 403),
            ("another site's name for this machine", session,
             {"Host": f"rebound.example:{port}", "Origin": f"http://rebound.example:{port}"}, 403),
            ("an id never started here", "0" * 32, {}, 404),
            ("no id", "", {}, 404),
            ("another subprotocol only", session, {"Sec-WebSocket-Protocol": "chat"}, 400),
            ("an old version", session, {"Sec-WebSocket-Version": "8"}, 426),
        ]
        for name, session_id, headers, status in cases:
            with self.subTest(name):
                ws = self.open_viewer(session_id, **headers)
                self.assertEqual(ws.status, status)
        # A plain GET of the bridge's path is no handshake.
        status, _, _ = self.service.request("GET", f"/_dev/dashboard/remote/viewer?id={session}")
        self.assertEqual(status, 400)

    def test_a_service_without_a_repeater_starts_nothing(self):
        self.restart_without_repeater()
        status, _, body = self.service.request("POST", "/_dev/dashboard/remote", {"equipment_id": "17"})
        self.assertEqual(status, 503)
        self.assertIn(b"--repeater", body)
        snapshot = self.service.control("GET", "/_dev/dashboard/snapshot")
        self.assertIsNone(snapshot["remote"]["repeater"])

    def restart_without_repeater(self):
        self.assertEqual(self.service.stop(), 0, self.service.stderr())
        self.service = self.start_service(repeater=False)

    def test_the_viewer_is_served_from_the_installed_package_only(self):
        status, headers, body = self.service.request("GET", "/_dev/dashboard/novnc/core/rfb.js")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/javascript"))
        with open("/usr/share/novnc/core/rfb.js", "rb") as f:
            self.assertEqual(body, f.read())
        for target in ("/_dev/dashboard/novnc/../../../../etc/passwd",
                       "/_dev/dashboard/novnc/%2e%2e/%2e%2e/etc/passwd",
                       "/_dev/dashboard/novnc/core/../../novnc-escape"):
            with self.subTest(target=target):
                status, _, body = self.service.request("GET", target)
                self.assertIn(status, (403, 404), body)
                self.assertNotIn(b"root:", body)
        status, _, _ = self.service.request("GET", "/_dev/dashboard/novnc/core/rfb.js",
                                            headers={"Host": "example.com"})
        self.assertEqual(status, 403)


class RepeaterOptionsTest(unittest.TestCase):
    def test_bad_arguments_end_with_status_2(self):
        files = os.path.dirname(os.path.abspath(__file__))
        for args in (["--repeater", "192.0.2.1"], ["--repeater", "example.com"],
                     ["--repeater-pairs", "3"], ["--repeater", "127.0.0.9", "--repeater-pairs", "0"],
                     ["--repeater", "127.0.0.9", "--repeater-wait-ms", "soon"],
                     ["--repeater", "127.0.0.9", "--repeater-viewer-port", "70000"]):
            with self.subTest(args=args):
                r = test_devservice.subprocess.run([test_devservice.PROGRAM, "--files", files, *args],
                                                   capture_output=True, timeout=20)
                self.assertEqual(r.returncode, 2, r.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: test_repeater.py PATH_TO_DEVSERVICE [unittest arguments]")
    test_devservice.PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
