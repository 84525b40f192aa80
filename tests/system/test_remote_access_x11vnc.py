"""One real remote-access session: Debian's x11vnc, started by the real agent as the active user
of a logind stand-in on an Xvfb display, connects out to a listener of this test that plays the
repeater. The listener reads the repeater's 250-byte "ID:..." block, then speaks RFB as the
viewer up to the server's first message, whose screen size must be the Xvfb screen's. A second
session goes through the development service's repeater to a viewer that asks it for the id.

Runs in private network, mount and pid namespaces: the repeater's fixed port 5500 is then this
test's own, and the machine's apt is hidden under an overlay of /usr/bin."""
import json
import os
import pwd
import select
import signal
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

NETNS_ENV = "OMBRIX_IN_NETNS"
X11VNC = "/usr/bin/x11vnc"
WIDTH, HEIGHT = 656, 432  # a size no default screen has
REPEATER_ID = "4321"


def enter_network_namespace():
    if os.environ.get(NETNS_ENV) != "1":
        os.environ[NETNS_ENV] = "1"
        sys.stdout.flush()
        os.execvp("unshare", ["unshare", "--net", sys.executable, *sys.argv])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)


def x11vnc_processes():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == X11VNC:
                found.append(int(pid))
        except OSError:
            pass
    return found


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def listening_inodes():
    """The inodes of every listening TCP (IPv4, IPv6) and Unix socket of the namespace."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # TCP_LISTEN
                    inodes.add(int(fields[9]))
    with open("/proc/net/unix") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if int(fields[3], 16) & 0x10000:  # __SO_ACCEPTCON: a listening socket
                inodes.add(int(fields[6]))
    return inodes


def receive(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise AssertionError(f"connection closed after {len(data)} of {size} bytes: {data!r}")
        data += chunk
    return data


class AgentOnADisplay:
    """A user's graphical session on Xvfb and the real agent that serves it; shared with the
    dashboard's remote viewer test."""

    @classmethod
    def setUpClass(cls):
        harness.overlay("/usr/bin")
        for name in ("apt", "apt-get", "yum"):
            if os.path.lexists(f"/usr/bin/{name}"):
                os.remove(f"/usr/bin/{name}")
        subprocess.run(["useradd", "-m", "ana"], check=True, timeout=30)

    @staticmethod
    def end_xvfb(xvfb):
        # Asked first, so it removes its lock and socket files, which lie outside the sandbox.
        xvfb.send_signal(signal.SIGTERM)
        try:
            xvfb.wait(timeout=5)
        except subprocess.TimeoutExpired:
            harness.stop_process(xvfb)

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        log = open(os.path.join(harness.scratch("xvfb"), "log"), "wb")
        with log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
                                     "-nolisten", "tcp", "-ac"], pass_fds=(write_fd,),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.end_xvfb, xvfb)
        os.close(write_fd)

        def number():
            ready, _, _ = select.select([read_fd], [], [], 0)
            return os.read(read_fd, 64).decode().strip() or None if ready else None

        display = ":" + harness.wait_for(number, timeout=20, what="Xvfb display")
        os.close(read_fd)
        return display

    def start_agent_on_a_display(self, dev_args=(), dashboard=False, before_agent=None):
        """Xvfb, mosquitto, the development service (with dashboard, its broker side too),
        logind's stand-in with ana's session on the display and the agent; before_agent(display)
        runs before the agent starts. Returns (display, agent, mosquitto, ana's account), and
        keeps the development service in self.dev."""
        display = self.start_xvfb()
        mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(mosquitto.stop)
        if dashboard:
            secret = os.path.join(harness.scratch("secret"), "broker-password")
            with open(secret, "w") as f:
                f.write(broker.OBSERVER[1] + "\n")
            dev_args = [*dev_args, "--broker", f"127.0.0.1:{mosquitto.port}",
                        "--broker-user", broker.OBSERVER[0], "--broker-password-file", secret]
        dev = self.dev = harness.DevService(dev_args)
        self.addCleanup(dev.stop)
        dev._control("POST", "/_dev/state", {"equipment_get": {"action": "nada"}})
        bus = dbus_stub.SystemBus()
        self.addCleanup(bus.stop)
        bus.start_logind()
        user = pwd.getpwnam("ana")
        bus.add_session("c2", "seat0", user.pw_uid, "ana", display)
        harness.install(conf=harness.registered_conf(dev.port, mosquitto.port))
        self.addCleanup(lambda: [kill(pid) for pid in x11vnc_processes()])
        if before_agent:
            before_agent(display)
        agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        self.addCleanup(agent.stop)
        broker.wait_online(mosquitto)
        return display, agent, mosquitto, user


class RealX11vnc(AgentOnADisplay, unittest.TestCase):
    def assert_viewer_handshake(self, conn):
        """The viewer's side of the handshake after the server's RFB version, without
        authentication, up to the server's init, whose screen size must be Xvfb's."""
        self.assertEqual(receive(conn, 12), b"RFB 003.008\n")
        conn.sendall(b"RFB 003.008\n")
        count = receive(conn, 1)[0]
        types = receive(conn, count)
        self.assertIn(1, types, "no 'None' security type offered")
        conn.sendall(b"\x01")
        self.assertEqual(struct.unpack(">I", receive(conn, 4))[0], 0)
        conn.sendall(b"\x01")  # shared
        width, height = struct.unpack(">HH", receive(conn, 4))
        self.assertEqual((width, height), (WIDTH, HEIGHT))

    def test_a_viewer_reaches_the_desktop_through_the_development_services_repeater(self):
        address = "127.0.0.2"
        _, _, mosquitto, _ = self.start_agent_on_a_display(
            ["--repeater", address, "--repeater-viewer-port", "5901", "--repeater-wait-ms", "60000"])
        mosquitto.publish("equipment/17/command",
                          json.dumps({"action": "vnc_html5", "param": REPEATER_ID, "_host": address}))
        harness.wait_for(x11vnc_processes, timeout=60, what="x11vnc")
        viewer = socket.create_connection((address, 5901), timeout=30)
        self.addCleanup(viewer.close)
        viewer.settimeout(30)
        self.assertEqual(receive(viewer, 12), b"RFB 000.000\n")
        viewer.sendall(f"ID:{REPEATER_ID}".encode().ljust(250, b"\0"))
        self.assert_viewer_handshake(viewer)

        # The dashboard ends the session: the repeater then closes the viewer's side too.
        mosquitto.publish("equipment/17/command", json.dumps({"action": "stop_service", "name": "uvnc_service"}))
        harness.wait_for(lambda: not x11vnc_processes(), timeout=20, what="x11vnc's end")
        viewer.settimeout(20)
        while viewer.recv(65536):
            pass

    def test_the_session_reaches_the_repeater_with_the_users_display(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 5500))
        listener.listen(1)
        listener.settimeout(60)
        display, agent, mosquitto, user = self.start_agent_on_a_display()

        mosquitto.publish("equipment/17/command",
                          json.dumps({"action": "vnc_html5", "param": REPEATER_ID, "_host": "127.0.0.1"}))
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        conn.settimeout(30)
        block = receive(conn, 250)
        self.assertEqual(block, f"ID:{REPEATER_ID}".encode().ljust(250, b"\0"))
        self.assert_viewer_handshake(conn)

        pids = x11vnc_processes()
        self.assertEqual(len(pids), 1)
        with open(f"/proc/{pids[0]}/status") as f:
            fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        self.assertEqual(fields["Uid"].split()[:2], [str(user.pw_uid)] * 2)
        # It only connects out: nothing of it listens, on the network or locally, and nobody can
        # reach the user's desktop without passing the repeater.
        self.assertEqual(harness.socket_inodes(pids[0]) & listening_inodes(), set())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 5900), timeout=5).close()
        # It holds none of the agent's sockets: the broker connection above all, which would
        # hand the user the agent's commands.
        self.assertEqual(harness.socket_inodes(pids[0]) & harness.socket_inodes(agent.proc.pid), set())
        agent_broker = harness.socket_inodes(agent.proc.pid) & harness.tcp_inodes_to_port(mosquitto.port)
        self.assertEqual(len(agent_broker), 1, "the agent's broker connection was not found")
        with open(f"/proc/{pids[0]}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv[1:], [b"-connect", f"repeater=ID:{REPEATER_ID}+127.0.0.1:5500".encode(),
                                    b"-nevershared", b"-forever", b"-display", display.encode(),
                                    b"-o", f"{harness.ROOT}/logs//x11vnc.log".encode(),
                                    b"-rfbport", b"0", b"-rfbportv6", b"0"])
        # x11vnc writes its own log as the user.
        harness.wait_for(lambda: os.path.getsize(f"{harness.ROOT}/logs/x11vnc.log") > 0, timeout=10,
                         what="x11vnc's log")
        self.assertEqual(os.stat(f"{harness.ROOT}/logs/x11vnc.log").st_uid, user.pw_uid)

        # The dashboard ends the session.
        mosquitto.publish("equipment/17/command", json.dumps({"action": "stop_service", "name": "uvnc_service"}))
        harness.wait_for(lambda: not x11vnc_processes(), timeout=20, what="x11vnc's end")
        harness.wait_for_log(f"Finalizando processo do x11vnc com PID {pids[0]}")


if __name__ == "__main__":
    enter_network_namespace()
    harness.enter_sandbox()
    unittest.main(verbosity=2)
