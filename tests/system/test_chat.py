"""The chat application through the real agent, a real mosquitto and the development service,
with a logind stand-in for the person at the screen and an apt stand-in that notes its calls:
installation from the server's update information, update, opening as the user (once), closing
and removal."""
import io
import json
import os
import pwd
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

COMMAND = "equipment/17/command"
DISPLAY = ":5"
IMAGE = f"{harness.ROOT}/dependencies/ommessenger.AppImage"
VERSION_FILE = f"{harness.ROOT}/dependencies/ommessenger.AppImage.version"

# The chat's stand-in notes who runs it, then lives until it is ended (bounded); its command line
# keeps the image's path, by which the agent finds it.
CHAT = """#!/bin/sh
echo "$(id -u) {version}" >> {records}/chat
sleep 120
"""


class Chat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["useradd", "-m", "ana"], check=True, timeout=30)
        cls.user = pwd.getpwnam("ana")

    def setUp(self):
        self.bin = harness.scratch("bin")
        self.records = harness.scratch("records")
        os.chmod(self.records, 0o1777)
        harness.fake_program(self.bin, "apt", f'echo "$(id -u) $*" >> {self.records}/apt\n')
        self.dev, self.mosquitto, self.bus = dbus_stub.services_with_logind(self)
        self.files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        self.bus.add_session("c2", "seat0", self.user.pw_uid, "ana", DISPLAY)
        self.dev._control("POST", "/_dev/state", {"equipment_get": {"action": "nada"}})
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        self.agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
                                               "PATH": self.bin + ":" + os.environ["PATH"]})
        self.addCleanup(self.agent.stop)
        self.addCleanup(lambda: subprocess.run(["pkill", "-KILL", "-u", "ana"], check=False))
        broker.wait_online(self.mosquitto)

    def offer(self, version, entry_name=None):
        """The server offers version; its archive holds the image under a name of the build's."""
        folder = f"{self.files}/core/main/agent_update/ommessenger"
        os.makedirs(folder, exist_ok=True)
        os.makedirs(f"{self.files}/downloads", exist_ok=True)
        with open(f"{folder}/update-v2.json", "w") as f:
            json.dump({"version": version, "pub_date": "2026-12-01T10:00:00Z",
                       "platforms": {"linux-x86_64": {"url": f"{self.dev.url}/downloads/chat.tar.gz"}}},
                      f)
        data = CHAT.format(version=version, records=self.records).encode()
        with tarfile.open(f"{self.files}/downloads/chat.tar.gz", "w:gz") as tar:
            info = tarfile.TarInfo(entry_name or f"OmMessenger-{version}-x86_64.AppImage")
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))

    def send(self, action):
        self.mosquitto.publish(COMMAND, json.dumps({"action": action}))

    def read(self, path):
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def chat_runs(self):
        return self.read(f"{self.records}/chat").splitlines()

    def running_chats(self):
        r = subprocess.run(["pgrep", "-f", IMAGE], capture_output=True, text=True, check=False)
        return r.stdout.split()

    def test_install_open_once_close_update_and_remove(self):
        self.offer("1.2.0")
        self.send("install_chat")
        harness.wait_for(lambda: "1.2.0" in self.read(VERSION_FILE), timeout=30, what="the image")
        self.assertEqual(os.stat(IMAGE).st_mode & 0o7777, 0o755)
        self.assertIn("1.2.0", self.read(IMAGE))
        self.assertEqual(json.loads(self.read(VERSION_FILE)), {"version": "1.2.0"})
        self.assertEqual(self.read(f"{self.records}/apt"), "0 install --yes libfuse2\n")
        self.assertEqual(sorted(os.listdir(f"{harness.ROOT}/dependencies")),
                         ["ommessenger.AppImage", "ommessenger.AppImage.version"])

        # Opened as the person at the screen, and only once.
        self.send("open_chat_v2")
        harness.wait_for(lambda: self.chat_runs(), timeout=30, what="the chat")
        self.assertEqual(self.chat_runs(), [f"{self.user.pw_uid} 1.2.0"])
        self.assertEqual(len(self.running_chats()), 1)
        self.send("open_chat_v2")
        harness.wait_for(lambda: harness.read_log().count("Recebido comando open_chat_v2") == 2,
                         timeout=10, what="the second open")
        time.sleep(2)  # a second start would have shown by now
        self.assertEqual(self.chat_runs(), [f"{self.user.pw_uid} 1.2.0"])
        self.assertEqual(len(self.running_chats()), 1)

        self.send("close_chat_v2")
        harness.wait_for(lambda: not self.running_chats(), timeout=20, what="the chat's end")

        # Another offered version replaces the image; the same one downloads nothing.
        self.offer("1.2.1", entry_name="whatever.bin")
        self.send("update_chat_v2")
        harness.wait_for(lambda: "1.2.1" in self.read(VERSION_FILE), timeout=30, what="the update")
        self.assertIn("1.2.1", self.read(IMAGE))
        downloads = len(self.dev.requests("/downloads/chat.tar.gz"))
        # Opening checks the version too, so the line is already there once or more.
        latest = "Utilitario de chat já se encontra na versão mais recente"
        before = harness.read_log().count(latest)
        self.send("update_chat_v2")
        harness.wait_for(lambda: harness.read_log().count(latest) > before, timeout=20,
                         what="the check without a new version")
        self.assertEqual(len(self.dev.requests("/downloads/chat.tar.gz")), downloads)

        self.send("uninstall_chat_v2")
        harness.wait_for(lambda: not os.path.exists(IMAGE), timeout=20, what="the removal")
        self.assertFalse(os.path.exists(VERSION_FILE))

    def test_close_ends_only_the_desktop_users_chat(self):
        """Another user's process that merely names the image on its command line neither
        counts as the chat nor is ended; the desktop user's chat is, whether the agent started
        it or the user did (the image itself running), and another user's run of the image is
        left alone."""
        subprocess.run(["useradd", "-m", "bob"], check=True, timeout=30)
        bob = pwd.getpwnam("bob")
        self.addCleanup(lambda: subprocess.run(["pkill", "-KILL", "-u", "bob"], check=False))

        def as_user(user, *argv):
            proc = subprocess.Popen(["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                                     "--clear-groups", *argv], stdin=subprocess.DEVNULL)
            self.addCleanup(harness.stop_process, proc)
            return proc

        self.offer("1.2.0")
        self.send("install_chat")
        harness.wait_for(lambda: "1.2.0" in self.read(VERSION_FILE), timeout=30, what="the image")
        decoy = as_user(bob, "sh", "-c", "sleep 120; :", IMAGE)

        self.send("open_chat_v2")
        harness.wait_for(lambda: self.chat_runs(), timeout=30, what="the chat")
        self.assertEqual(self.chat_runs(), [f"{self.user.pw_uid} 1.2.0"])
        chat = [int(p) for p in self.running_chats() if int(p) != decoy.pid]
        self.assertEqual(len(chat), 1)
        self.send("close_chat_v2")
        harness.wait_for(lambda: not harness.alive(chat[0]), timeout=20, what="the chat's end")
        time.sleep(0.5)
        self.assertIsNone(decoy.poll(), "another user's process was ended")

        # The image as a program of its own (its executable is the image), run by the desktop
        # user and by bob; the agent did not start either.
        with open("/bin/sleep", "rb") as src, open(IMAGE, "wb") as dst:
            dst.write(src.read())
        os.chmod(IMAGE, 0o755)
        own = as_user(self.user, IMAGE, "120")
        other = as_user(bob, IMAGE, "120")
        harness.wait_for(lambda: os.path.exists(f"/proc/{own.pid}/exe") and
                         os.readlink(f"/proc/{own.pid}/exe") == IMAGE, timeout=10, what="the image running")
        self.send("close_chat_v2")
        harness.wait_for(lambda: own.poll() is not None, timeout=20, what="the user's chat's end")
        time.sleep(0.5)
        self.assertIsNone(other.poll(), "another user's run of the image was ended")
        self.assertIsNone(decoy.poll(), "another user's process was ended")

    def test_a_removal_sent_during_an_update_is_not_undone(self):
        """A removal that arrives while an update installs waits for it, and is not undone."""
        self.offer("1.2.0")
        self.send("install_chat")
        harness.wait_for(lambda: "1.2.0" in self.read(VERSION_FILE), timeout=30, what="the image")
        # The update's package step now lasts long enough for the removal to arrive during it.
        harness.fake_program(self.bin, "apt", "sleep 2\n")
        self.offer("1.2.1")
        self.send("update_chat_v2")
        harness.wait_for(lambda: "Nova versão do utilitario de chat detectada" in harness.read_log(),
                         timeout=20, what="the update's start")
        self.send("uninstall_chat_v2")
        harness.wait_for(lambda: harness.read_log().count(
            "Utilitário ommessenger instalado com sucesso") == 2, timeout=30, what="the update")
        harness.wait_for(lambda: not os.path.exists(IMAGE), timeout=20, what="the removal")
        self.assertFalse(os.path.exists(VERSION_FILE))


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
