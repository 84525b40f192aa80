"""The dashboard's "remote_access_confirm" through a real mosquitto to the real agent: the agent
downloads the consent dialog from the development service and starts it as the active desktop
user of a logind stand-in, on that user's display, with the question as its only argument."""
import json
import os
import pwd
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import desktop  # noqa: E402
import harness  # noqa: E402

CONFIRM = os.environ.get("OMBRIX_CONFIRM", "")
COMMAND = "equipment/17/command"
PROGRAM = f"{harness.ROOT}/bin/confirm/omconfirm"
QUESTION = "Permitir acesso de 'Ana'; $(touch /tmp/pwned) \"agora\"?"


def processes_of(path):
    """Pids whose executable is path."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == path:
                found.append(int(pid))
        except OSError:
            pass
    return found


def end(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


class RemoteAccessConfirm(unittest.TestCase):
    def setUp(self):
        self.desk = desktop.Desktop()
        self.addCleanup(self.desk.stop)
        self.dev, self.mosquitto, self.bus = dbus_stub.services_with_logind(self)
        files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        with open(CONFIRM, "rb") as f:
            program = f.read()
        harness.offer_dialog(files, program)
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        # Any process the agent starts lands in this namespace, which ends with the test.
        self.addCleanup(lambda: [end(pid) for pid in processes_of(PROGRAM)])
        self.agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address})
        self.addCleanup(self.agent.stop)
        broker.wait_online(self.mosquitto)

    def send(self, **command):
        self.mosquitto.publish(COMMAND, json.dumps(command))

    def test_the_dialog_starts_as_the_active_user_with_the_question(self):
        subprocess.run(["useradd", "-m", "ana"], check=True, timeout=30)
        subprocess.run(["groupadd", "-f", "suporte"], check=True, timeout=30)
        subprocess.run(["usermod", "-aG", "suporte", "ana"], check=True, timeout=30)
        user = pwd.getpwnam("ana")
        self.bus.add_session("c2", "seat0", user.pw_uid, "ana", self.desk.display)

        self.send(action="remote_access_confirm", _message=QUESTION)
        def started():
            # A process found between its start and its exec has no command line of its own yet.
            for pid in processes_of(PROGRAM):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if f.read():
                            return pid
                except OSError:
                    pass
            return None
        pid = harness.wait_for(started, timeout=30, what="dialog process")
        st = os.stat(PROGRAM)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o755, 0))
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [PROGRAM.encode(), QUESTION.encode()])
        fields = status_fields(pid)
        self.assertEqual(fields["Uid"].split()[:2], [str(user.pw_uid)] * 2)
        self.assertEqual(fields["Gid"].split()[:2], [str(user.pw_gid)] * 2)
        groups = {int(g) for g in fields["Groups"].split()}
        self.assertEqual(groups, set(os.getgrouplist("ana", user.pw_gid)))
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = f.read().split(b"\0")
        self.assertEqual([e for e in env if e.startswith(b"DISPLAY=")], [f"DISPLAY={self.desk.display}".encode()])
        # The window is on the user's display, and nothing of the question reached a shell.
        self.desk.wait_window("Acesso Remoto")
        self.assertFalse(os.path.exists("/tmp/pwned"))
        harness.wait_for_log("Utilitário de confirmação de acesso remoto instalado com sucesso")
        self.assertEqual(len(self.dev.requests("/core/main/agent_update/omconfirm/bin/7/linux-amd64")), 1)

        # A second question finds the program current and downloads nothing.
        self.send(action="remote_access_confirm", _message="De novo?")
        harness.wait_for(lambda: len(processes_of(PROGRAM)) == 2, timeout=30, what="second dialog")
        self.assertEqual(len(self.dev.requests("/core/main/agent_update/omconfirm/bin/7/linux-amd64")), 1)

    def test_without_an_active_user_nothing_is_started(self):
        self.send(action="remote_access_confirm", _message="Alguém?")
        harness.wait_for_log("Erro ao executar o utilitário de confirmação de acesso remoto: ")
        self.assertTrue(os.path.exists(PROGRAM))
        self.assertEqual(processes_of(PROGRAM), [])


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
