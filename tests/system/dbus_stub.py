"""A private system bus for the system tests: a dbus-daemon of our own with python3-dbusmock
services on it (logind's stock template, our template of systemd's manager), driven with
dbus-send so this process needs no D-Bus binding. Programs find it through
DBUS_SYSTEM_BUS_ADDRESS. Every process is ended by its pid and every wait is bounded.
"""
import os
import signal
import socket as sockets
import subprocess

import harness

SYSTEMD_TEMPLATE = os.path.join(os.path.dirname(__file__), "dbusmock_systemd.py")
MOCK = "org.freedesktop.DBus.Mock"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{address}</listen>
  <auth>EXTERNAL</auth>
{limits}  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class SystemBus:
    def __init__(self, connections=None):
        """connections: how many clients the bus admits at once (the daemon's default admits
        256 per user, and every agent is root); None keeps the default."""
        self.folder = harness.scratch("dbus")
        socket = os.path.join(self.folder, "system_bus_socket")
        self.address = f"unix:path={socket}"
        conf = os.path.join(self.folder, "bus.conf")
        with open(conf, "w") as f:
            limits = "" if connections is None else "".join(
                f'  <limit name="{name}">{connections}</limit>\n'
                for name in ("max_completed_connections", "max_connections_per_user"))
            f.write(CONFIG.format(address=self.address, limits=limits))
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.procs = [self._spawn(["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile"], "daemon")]
        # The socket's name appears when the daemon binds it, a moment before it listens.
        harness.wait_for(lambda: self._accepts(socket), what="dbus-daemon socket")

    @staticmethod
    def _accepts(path):
        with sockets.socket(sockets.AF_UNIX, sockets.SOCK_STREAM) as s:
            try:
                s.connect(path)
                return True
            except OSError:
                return False

    def _spawn(self, argv, name):
        log = open(os.path.join(self.folder, f"{name}.log"), "wb")
        with log:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    env=self.env)

    def start_mock(self, template, bus_name):
        self.procs.append(self._spawn(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", template],
                                      f"mock-{len(self.procs)}"))
        harness.wait_for(lambda: self.has_owner(bus_name), timeout=20, what=f"{bus_name} on the bus")

    def start_logind(self):
        self.start_mock("logind", "org.freedesktop.login1")

    def start_systemd(self):
        self.start_mock(SYSTEMD_TEMPLATE, "org.freedesktop.systemd1")

    def send(self, dest, path, method, *args):
        """Calls a method with dbus-send (arguments in its type:value form); its printed reply."""
        r = subprocess.run(["dbus-send", f"--bus={self.address}", "--print-reply", f"--dest={dest}", path, method,
                            *args], capture_output=True, text=True, timeout=20, env=self.env)
        if r.returncode != 0:
            raise AssertionError(f"dbus-send {method}: {r.stderr}")
        return r.stdout

    def has_owner(self, name):
        out = self.send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        f"string:{name}")
        return "boolean true" in out

    def add_session(self, session_id, seat, uid, user, display, session_type=None):
        """An active logind session on seat with the given X display (and type, when given)."""
        self.send("org.freedesktop.login1", "/org/freedesktop/login1", f"{MOCK}.AddSession",
                  f"string:{session_id}", f"string:{seat}", f"uint32:{uid}", f"string:{user}", "boolean:true")
        self.send("org.freedesktop.login1", f"/org/freedesktop/login1/session/{session_id}",
                  "org.freedesktop.DBus.Properties.Set", "string:org.freedesktop.login1.Session",
                  "string:Display", f"variant:string:{display}")
        if session_type is not None:
            self.send("org.freedesktop.login1", f"/org/freedesktop/login1/session/{session_id}",
                      "org.freedesktop.DBus.Properties.Set", "string:org.freedesktop.login1.Session",
                      "string:Type", f"variant:string:{session_type}")

    def activate(self, session_id):
        """Makes a session the active one of seat0 ("" for none), as a switch of users does;
        logind's stand-in announces it with PropertiesChanged. dbus-send cannot send the pair
        the property holds, so the seat gets a method of ours that sets it."""
        seat = "/org/freedesktop/login1/seat/seat0"
        if not getattr(self, "_can_activate", False):
            code = ('self.Set("org.freedesktop.login1.Seat", "ActiveSession", (args[0], '
                    'dbus.ObjectPath("/org/freedesktop/login1/session/" + args[0] if args[0] else "/")))')
            self.send("org.freedesktop.login1", seat, f"{MOCK}.AddMethod", "string:org.freedesktop.login1.Seat",
                      "string:Switch", "string:s", "string:", f"string:{code}")
            self._can_activate = True
        self.send("org.freedesktop.login1", seat, "org.freedesktop.login1.Seat.Switch", f"string:{session_id}")

    def add_unit(self, name, load, active, sub):
        self.send("org.freedesktop.systemd1", "/org/freedesktop/systemd1", f"{MOCK}.AddUnit",
                  f"string:{name}", f"string:{load}", f"string:{active}", f"string:{sub}")

    def set_job_result(self, name, result):
        self.send("org.freedesktop.systemd1", "/org/freedesktop/systemd1", f"{MOCK}.SetJobResult",
                  f"string:{name}", f"string:{result}")

    def jobs(self):
        return self.send("org.freedesktop.systemd1", "/org/freedesktop/systemd1", f"{MOCK}.GetJobs")

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    harness.stop_process(proc)


def services_with_logind(test):
    """The development service, a broker that knows equipment 17 (password abc) and a private
    system bus with logind on it, each stopped at the test's clean-up. Returns (dev, mosquitto,
    bus)."""
    import broker  # here, so that tests which need no broker do not load it

    dev = harness.DevService()
    test.addCleanup(dev.stop)
    mosquitto = broker.Mosquitto({"17": "abc"})
    test.addCleanup(mosquitto.stop)
    bus = SystemBus()
    test.addCleanup(bus.stop)
    bus.start_logind()
    return dev, mosquitto, bus
