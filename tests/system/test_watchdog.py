"""The real agent and systemd's notification protocol, with the test as the service manager: a
datagram socket of its own named by NOTIFY_SOCKET and a watchdog period in WATCHDOG_USEC. The
agent says READY=1 after its start-up and pings WATCHDOG=1 while its loops turn; once one loop
stops (the test build's fault switch, absent from the package), the pings stop too."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

PERIOD_S = 2
SILENT = "Laço sem sinal de vida há mais de 2 s, o watchdog não será avisado: "


class Watchdog(unittest.TestCase):
    def setUp(self):
        self.dev, self.mosquitto = broker.install_registered(self)
        path = os.path.join(harness.scratch("notify"), "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(path)
        self.env = {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": str(PERIOD_S * 1000000)}

    def start(self, **env):
        agent = harness.AgentProcess(env={**self.env, **env})
        self.addCleanup(agent.stop)
        return agent

    def receive(self, seconds):
        """The notifications of the next `seconds`, each (time since now, text)."""
        start = time.monotonic()
        out = []
        while True:
            left = start + seconds - time.monotonic()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                out.append((time.monotonic() - start, self.sock.recv(4096).decode()))
            except socket.timeout:
                return out

    def first(self, text, timeout=30):
        """Waits for the notification text; nothing else may come before it."""
        self.sock.settimeout(timeout)
        try:
            got = self.sock.recv(4096).decode()
        except socket.timeout:
            self.fail(f"no {text}")
        self.assertEqual(got, text)

    def test_ready_after_start_up_then_pings_while_healthy(self):
        self.start()
        self.first("READY=1")
        broker.wait_online(self.mosquitto)
        got = self.receive(4 * PERIOD_S)
        self.assertEqual({text for _, text in got}, {"WATCHDOG=1"})
        # Every half period.
        self.assertGreaterEqual(len(got), 6)
        self.assertNotIn(SILENT, harness.read_log())

    def test_no_ping_once_a_loop_stops(self):
        # The loops that turn from the start; the session's scheduler starts minutes after the
        # connection and the dispatcher turns only for commands (their unit tests cover both).
        window = 16
        for loop in ("sessão MQTT", "agendador de manutenção", "canal das bandejas"):
            with self.subTest(loop):
                agent = self.start(OMBRIX_FAULT_STALL=f"{loop}@4")
                self.first("READY=1")
                got = self.receive(window)
                status = [t for t, text in got if text == f"STATUS=Laço parado: {loop}"]
                self.assertEqual(len(status), 1, got)
                pings = [t for t, text in got if text == "WATCHDOG=1"]
                self.assertGreaterEqual(len(pings), 3, "no pings before the loop stopped")
                # Not one ping once the loop fell silent, for several periods.
                self.assertLess(max(pings), status[0])
                self.assertLess(status[0], window - 3 * PERIOD_S)
                self.assertIn(" - ERROR - " + SILENT + loop, harness.read_log())
                self.assertTrue(agent.running())
                agent.stop()
                agent.proc.wait(timeout=10)
                self.receive(0.5)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
