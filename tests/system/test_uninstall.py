"""The agent's command-line uninstall: the prompt, the refusal for ordinary users, and the
generated script run for real against an installation, a SysV service and users' homes."""
import glob
import json
import os
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

# The sandbox lays a tmpfs over /tmp, so its own scratch space lives elsewhere.
tempfile.tempdir = "/var/tmp"

AUTOSTART = "/etc/xdg/autostart/ombrix.desktop"
STEPS = [
    "Iniciando desinstalacao do Agente",
    "Removendo inicializacao do tray",
    "Matando aplicativo do tray",
    "Parando serviço do agente",
    "Removendo serviço do agente",
    "Salvando os logs do agente em /var/log",
    "Removendo diretorio",
    "Desinstalacao finalizada",
]


def write(path, text, uid=None, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    if uid is not None:
        os.chown(path, uid, uid)


def make_home(name, uid, dirs_line=None, desktop_files=(), desktop="Desktop"):
    """A home owned by uid, with a desktop-folder file naming desktop when dirs_line is given."""
    home = f"/home/{name}"
    os.makedirs(f"{home}/{desktop}", exist_ok=True)
    for path in (home, f"{home}/{desktop}"):
        os.chown(path, uid, uid)
    if dirs_line is not None:
        write(f"{home}/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\n" + dirs_line + "\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", uid)
    for file in desktop_files:
        write(f"{home}/{desktop}/{file}", "[Desktop Entry]\n", uid)
    return home




def progress_logs():
    return glob.glob("/tmp/ombrix-uninstall-*/log.*")


def clear_tmp():
    for entry in os.listdir("/tmp"):
        subprocess.run(["rm", "-rf", "--", os.path.join("/tmp", entry)], check=True)


def run_uninstall(*args, answer=None):
    env = dict(os.environ)
    env.pop("ENV", None)
    return subprocess.run([harness.agent_path(), "uninstall", *args], input=answer or "",
                          capture_output=True, text=True, env=env, timeout=60)


def wait_finished():
    logs = harness.wait_for(progress_logs, timeout=10, what="the progress log")
    assert len(logs) == 1, logs

    def finished():
        with open(logs[0]) as f:
            text = f.read()
        return text if "Desinstalacao finalizada" in text else None
    return harness.wait_for(finished, timeout=90, what="the end of the uninstall")


class Prompt(unittest.TestCase):
    def setUp(self):
        clear_tmp()
        harness.install(conf={})

    def test_anything_but_yes_aborts(self):
        for answer in ("n\n", "\n", "N\n", "sim\n", ""):
            with self.subTest(answer=answer):
                r = run_uninstall(answer=answer)
                self.assertEqual((r.returncode, r.stdout),
                                 (0, "Are you sure to uninstall? [y|N]\nUser aborted uninstall process\n"), r.stderr)
                self.assertTrue(os.path.exists(harness.agent_path()))
                self.assertEqual(os.listdir("/tmp"), [])

    def test_ordinary_user_is_refused(self):
        r = harness.run_agent("uninstall", "--yes", user=1000)
        self.assertEqual((r.returncode, r.stdout), (1, "Error:  uninstall process need to run as root\n"))
        self.assertTrue(os.path.exists(harness.agent_path()))
        self.assertEqual(os.listdir("/tmp"), [])


class Script(unittest.TestCase):
    def setUp(self):
        clear_tmp()
        for folder in ("/home", "/etc/xdg/autostart"):
            for entry in os.listdir(folder):
                subprocess.run(["rm", "-rf", "--", os.path.join(folder, entry)], check=True)
        write(AUTOSTART, "[Desktop Entry]\nExec=/opt/ombrix/bin/tray/ombrix-tray\n")

    def check_common(self, progress):
        lines = progress.splitlines()
        self.assertEqual(lines[0], STEPS[0])
        self.assertEqual(lines[-1], STEPS[-1])
        self.assertEqual([l for l in lines if l in STEPS], STEPS, progress)
        self.assertFalse(os.path.exists("/opt/ombrix"))
        self.assertFalse(os.path.exists(AUTOSTART))
        with tarfile.open("/var/log/ombrix-logs.tar.gz") as tar:
            names = tar.getnames()
        self.assertIn(harness.log_path().replace("//", "/").lstrip("/"), names)
        # The script ran from a folder only root may enter.
        scripts = glob.glob("/tmp/ombrix-uninstall-*/[0-9]*")
        self.assertEqual(len(scripts), 1, scripts)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(scripts[0])).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(scripts[0]).st_mode), 0o700)

    def test_removes_service_installation_and_shortcuts(self):
        broker.install_registered(self)
        alice = make_home("alice", 1001, 'XDG_DESKTOP_DIR="$HOME/Área de Trabalho"',
                          ("Tickets.desktop", "Other.desktop"), desktop="Área de Trabalho")
        bob = make_home("bob", 1002, None, ("Tickets.desktop",))
        carol = make_home("carol", 1003, 'XDG_DESKTOP_DIR="$HOME/Desktop"')
        write(f"{carol}/Desktop/Tickets.desktop", "root's own\n", uid=0)
        dave = make_home("dave", 1004, 'XDG_DESKTOP_DIR="$HOME/Desktop"')
        write("/etc/ombrix-victim", "keep\n")
        os.symlink("/etc/ombrix-victim", f"{dave}/Desktop/Tickets.desktop")
        os.lchown(f"{dave}/Desktop/Tickets.desktop", 1004, 1004)
        erin = make_home("erin", 1005, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", ("Tickets.desktop",))
        # A desktop folder that is a link of its owner's into a folder only root may change, where
        # a file of his lies: what he could not delete himself is not deleted for him.
        frank = make_home("frank", 1006, 'XDG_DESKTOP_DIR="$HOME/Mesa"')
        write("/etc/ombrix-protected/Tickets.desktop", "[Desktop Entry]\n", uid=1006)
        os.symlink("/etc/ombrix-protected", f"{frank}/Mesa")
        os.lchown(f"{frank}/Mesa", 1006, 1006)

        for args in (["installService"], ["start"]):
            r = harness.run_agent(*args)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = harness.run_agent("status").stdout
        self.assertIn("is running", status)
        pid = int(status.split("pid  ")[1].split(")")[0])

        r = run_uninstall("--yes")
        self.assertEqual((r.returncode, r.stdout), (0, "Uninstall process finalizing in background\n"), r.stderr)
        progress = wait_finished()

        self.check_common(progress)
        harness.wait_for(lambda: not harness.alive(pid), timeout=10, what="the service ended")
        self.assertFalse(os.path.exists("/etc/init.d/ombrix-agent"))
        self.assertEqual(sorted(os.listdir(f"{alice}/Área de Trabalho")), ["Other.desktop"])
        self.assertTrue(os.path.exists(f"{bob}/Desktop/Tickets.desktop"))
        self.assertTrue(os.path.exists(f"{carol}/Desktop/Tickets.desktop"))
        self.assertTrue(os.path.islink(f"{dave}/Desktop/Tickets.desktop"))
        with open("/etc/ombrix-victim") as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertTrue(os.path.exists(f"{erin}/Desktop/Tickets.desktop"))
        self.assertTrue(os.path.exists("/etc/ombrix-protected/Tickets.desktop"))

    def test_shortcut_name_is_data(self):
        harness.install(conf={"shortcut_name": "$(touch /tmp/x)'\";"})
        os.makedirs("/opt/ombrix/logs", exist_ok=True)
        alice = make_home("alice", 1001, 'XDG_DESKTOP_DIR="$HOME/Desktop"',
                          ("x)'\";.desktop", "Tickets.desktop", "$(touch \\tmp\\x)'\";.desktop"))

        r = run_uninstall(answer="y\n")
        self.assertEqual((r.returncode, r.stdout), (0, "Are you sure to uninstall? [y|N]\n"
                                                       "Uninstall process started\n"
                                                       "Uninstall process finalizing in background\n"), r.stderr)
        progress = wait_finished()
        self.check_common(progress)
        self.assertFalse(os.path.exists("/tmp/x"))
        self.assertEqual(sorted(os.listdir(f"{alice}/Desktop")), ["$(touch \\tmp\\x)'\";.desktop", "Tickets.desktop"])

    def test_dashboard_command_starts_it(self):
        mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(mosquitto.stop)
        dev = harness.DevService()
        self.addCleanup(dev.stop)
        harness.install(conf=harness.registered_conf(dev.port, mosquitto.port))
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        mosquitto.wait_retained("equipment/17/status", b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}')
        # A local user takes every name a time stamp could give in /tmp: the uninstall goes on.
        now = int(time.time())
        for stamp in range(now - 5, now + 120):
            write(f"/tmp/log.{stamp}", "planted\n", uid=1000)
        mosquitto.publish("equipment/17/command", json.dumps({"action": "uninstall"}))
        self.check_common(wait_finished())
        with open(f"/tmp/log.{now}") as f:
            self.assertEqual(f.read(), "planted\n")
        # Not a service here: the script's kill ends the agent.
        agent.proc.wait(timeout=10)
        self.assertEqual(agent.proc.returncode, -9)


if __name__ == "__main__":
    harness.enter_sandbox(tmpfs=("/opt", "/run", "/var/log", "/home", "/tmp"))
    os.makedirs("/etc/xdg/autostart", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/etc/xdg/autostart"], check=True)
    unittest.main()
