#!/usr/bin/python3
"""The development service's VNC repeater, spoken to over loopback sockets as the agent's x11vnc
and a viewer speak to it. Each service listens on a loopback address of its own (the server port
5500 is fixed), so runs side by side never meet.

Usage: test_repeater.py PATH_TO_DEVSERVICE [unittest arguments]
"""
import os
import random
import socket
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


class RepeaterTest(test_devservice.ServiceTestCase):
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

    # --- cases ------------------------------------------------------------------------------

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
