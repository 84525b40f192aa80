"""What the real agent, connected to a real mosquitto, hands the programs it starts: a script, and
as the person at the screen x11vnc, the consent dialog and the chat. Each holds its three
standard streams and nothing else; above all not the agent's broker connection, on which a user
could write commands that the agent runs as root. Each program is a stand-in that notes its pid
and then becomes `sleep`, so what it holds is exactly what it was given."""
import json
import os
import pwd
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

COMMAND = "equipment/17/command"
DISPLAY = ":5"
DEPENDENCIES = f"{harness.ROOT}/dependencies"

# Notes its pid under its name, then becomes sleep (bounded).
STANDIN = 'echo $$ > {records}/{name}.pid\nexec sleep 60\n'


def broker_socket(pid, port):
    """(descriptor, inode) of the process's connection to port."""
    peers = harness.tcp_inodes_to_port(port)
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and int(target[8:-1]) in peers:
            return int(fd), int(target[8:-1])
    return None


class Descriptors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["useradd", "-m", "ana"], check=True, timeout=30)
        cls.user = pwd.getpwnam("ana")

    def setUp(self):
        self.bin = harness.scratch("bin")
        self.records = harness.scratch("records")
        os.chmod(self.records, 0o1777)
        self.pids = set()
        self.addCleanup(lambda: [harness.kill_pid(pid) for pid in self.pids])
        self.dev, self.mosquitto, self.bus = dbus_stub.services_with_logind(self)
        self.bus.add_session("c2", "seat0", self.user.pw_uid, "ana", DISPLAY)
        self.dev._control("POST", "/_dev/state", {"equipment_get": {"action": "nada"}})
        files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        # x11vnc is there already: nothing to install. The inventory asks for its version.
        harness.fake_program(self.bin, "x11vnc", 'if [ "$1" = --version ]; then echo "x11vnc: 0.9.16"; exit 0; fi\n'
                             + STANDIN.format(records=self.records, name="x11vnc"))
        # The consent dialog as the server offers it.
        dialog = ("#!/bin/sh\n" + STANDIN.format(records=self.records, name="dialog")).encode()
        harness.offer_dialog(files, dialog)
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        # The chat installed at the version the server offers: opening it fetches nothing.
        chat = os.path.join(files, "core/main/agent_update/ommessenger")
        os.makedirs(chat)
        with open(os.path.join(chat, "update-v2.json"), "w") as f:
            json.dump({"version": "1.0", "pub_date": "2026-12-01T10:00:00Z",
                       "platforms": {"linux-x86_64": {"url": f"{self.dev.url}/none"}}}, f)
        os.makedirs(DEPENDENCIES, exist_ok=True)
        harness.fake_program(DEPENDENCIES, "ommessenger.AppImage",
                             STANDIN.format(records=self.records, name="chat"))
        with open(f"{DEPENDENCIES}/ommessenger.AppImage.version", "w") as f:
            f.write('{\n"version": "1.0"\n}')
        self.agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
                                               "PATH": self.bin + ":" + os.environ["PATH"]})
        self.addCleanup(self.agent.stop)
        broker.wait_online(self.mosquitto)

    def started(self, name):
        """The pid of the stand-in once it has become sleep."""
        def ready():
            try:
                with open(f"{self.records}/{name}.pid") as f:
                    pid = int(f.read().strip() or 0)
            except (FileNotFoundError, ValueError):
                return None
            if not pid:
                return None
            self.pids.add(pid)
            try:
                return pid if os.readlink(f"/proc/{pid}/exe").endswith("/sleep") else None
            except OSError:
                return None
        return harness.wait_for(ready, timeout=30, what=f"{name} started")

    @staticmethod
    def held(pid):
        """{descriptor: target} of the process, once the loader's own opening of the libraries
        of sleep is over: a descriptor that stays past a few seconds was given to it."""
        deadline = time.monotonic() + 3
        while True:
            held = {}
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    held[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    pass
            if sorted(held) == [0, 1, 2] or time.monotonic() > deadline:
                return held
            time.sleep(0.05)

    def test_started_programs_hold_only_their_standard_streams(self):
        found = broker_socket(self.agent.proc.pid, self.mosquitto.port)
        self.assertIsNotNone(found, "the agent's broker connection was not found")
        broker_fd, broker_inode = found

        cases = [
            ("script", 0, {"action": "run_script", "script_action_id": 5, "name": "fds",
                           "script_type": "sh", "timeout": "120",
                           "content": "#!/bin/sh\n" + STANDIN.format(records=self.records, name="script")}),
            ("x11vnc", self.user.pw_uid, {"action": "vnc_html5", "param": "1", "_host": "127.0.0.1"}),
            ("dialog", self.user.pw_uid, {"action": "remote_access_confirm", "_message": "Permitir?"}),
            ("chat", self.user.pw_uid, {"action": "open_chat_v2"}),
        ]
        for name, uid, command in cases:
            with self.subTest(program=name):
                self.mosquitto.publish(COMMAND, json.dumps(command))
                pid = self.started(name)
                self.assertEqual(os.stat(f"/proc/{pid}").st_uid, uid)
                held = self.held(pid)
                self.assertEqual(sorted(held), [0, 1, 2], held)
                self.assertNotIn(broker_inode, harness.socket_inodes(pid))
                harness.kill_pid(pid)
        # The agent's own descriptor is close-on-exec as well: an exec of the agent (its
        # restart) does not carry it on either.
        with open(f"/proc/{self.agent.proc.pid}/fdinfo/{broker_fd}") as f:
            flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
        self.assertTrue(flags & os.O_CLOEXEC, oct(flags))


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
