"""What other local accounts can reach of the agent's files, tried as those accounts would: the
settings (the token and the equipment's broker login) and the agent's own log, with the real
agent in the sandbox, logind's stand-in on a private system bus naming the user at the screen,
and an account made inside the sandbox."""
import datetime
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import dbus_stub  # noqa: E402
import harness  # noqa: E402

CONF = f"{harness.ROOT}/etc/conf.json"
REG = "/equipment/equipment_reg.json"
USER, UID = "maria", 4242
NOBODY = 65534


def as_user(uid, *argv):
    return subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--init-groups", *argv],
                          capture_output=True, text=True, timeout=30)


def readable_by(uid, path):
    return as_user(uid, "cat", path).returncode == 0


def conf_text():
    with open(CONF) as f:
        return f.read()


def readers(path):
    return {uid for uid in (UID, NOBODY) if readable_by(uid, path)}


class LocalUsers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.enter_sandbox()
        # An account with a group of its own, as Debian makes them.
        subprocess.run(["useradd", "-M", "-u", str(UID), "-U", "-s", "/bin/sh", USER], check=True)

    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        self.bus = dbus_stub.SystemBus()
        self.addCleanup(self.bus.stop)
        self.bus.start_logind()
        # Not registered yet: the registration rewrites conf.json while the agent runs.
        self.dev.script(path=REG, status=200, body='{"id": 17, "uuid": "abc"}', times=1)
        harness.install(conf={"client_id": 5, "org_id": 3, "token": "segredo-123", "host": "127.0.0.1",
                              "port": self.dev.port, "ssl": False, "broker_host": "127.0.0.1",
                              "broker_port": harness.free_port(), "broker_ssl": False, "log_level": 6})
        os.chmod(harness.ROOT, 0o755)
        os.chmod(f"{harness.ROOT}/etc", 0o755)

    def start_agent(self):
        agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address})
        self.addCleanup(agent.stop)
        harness.wait_for(lambda: '"id": 17' in conf_text(), what="the registration")
        return agent

    def assertAccess(self, users, mode, group=0):
        st = os.stat(CONF)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (mode, 0, group))
        self.assertEqual(readers(CONF), users)

    def test_the_settings_are_for_root_and_the_user_at_the_screen_only(self):
        self.bus.add_session("c1", "seat0", UID, USER, ":0", session_type="x11")
        self.assertEqual(readers(CONF), {UID, NOBODY})  # as the installer left it
        self.start_agent()
        harness.wait_for_log(f"Arquivo de configuração legível pelo usuário {USER} ({UID})")
        # The rewrite of the registration kept it; the user at the screen reads it unchanged.
        self.assertAccess({UID}, 0o640)
        self.assertEqual(json.loads(as_user(UID, "cat", CONF).stdout)["id"], 17)

        # A second user logs in and takes the screen: the file follows the screen.
        self.bus.add_session("c2", "seat0", NOBODY, "nobody", ":1", session_type="x11")
        harness.wait_for(lambda: readers(CONF) == {NOBODY}, what="the file readable by nobody alone")
        self.assertAccess({NOBODY}, 0o640)
        self.bus.activate("c1")
        harness.wait_for(lambda: readers(CONF) == {UID}, what="the file back to maria")
        # Nobody at the screen: root alone.
        self.bus.activate("")
        harness.wait_for(lambda: readers(CONF) == set(), what="the file root's alone")
        self.assertAccess(set(), 0o600)
        self.assertIn(" - INFO - Arquivo de configuração legível apenas pelo root", harness.read_log())

    def test_without_access_lists_the_users_own_group_lets_her_in(self):
        # A file system that keeps no access lists (ramfs): the group does it, but only a group
        # that is the user's alone.
        text = conf_text()
        subprocess.run(["mount", "-t", "ramfs", "ramfs", f"{harness.ROOT}/etc"], check=True)
        os.chmod(f"{harness.ROOT}/etc", 0o755)
        with open(CONF, "w") as f:
            f.write(text)
        os.chmod(CONF, 0o644)
        self.bus.add_session("c1", "seat0", UID, USER, ":0", session_type="x11")
        self.start_agent()
        harness.wait_for_log(f"Arquivo de configuração legível pelo usuário {USER} ({UID})")
        maria_group = int(subprocess.run(["id", "-g", USER], capture_output=True, text=True).stdout)
        self.assertAccess({UID}, 0o640, group=maria_group)
        # nobody's group (nogroup) is shared: the file stays root's and the log says why.
        self.bus.add_session("c2", "seat0", NOBODY, "nobody", ":1", session_type="x11")
        harness.wait_for_log("Erro ao definir quem pode ler o arquivo de configuração: ")
        self.assertAccess(set(), 0o600)

    def test_the_agents_log_is_for_root_and_adm_and_older_ones_are_corrected(self):
        # Files of an earlier version, readable by everybody.
        yesterday = harness.log_path(day=datetime.date.today() - datetime.timedelta(days=1))
        for path in (harness.log_path(), yesterday):
            with open(path, "w") as f:
                f.write("saída de script\n")
            os.chmod(path, 0o644)
        r = harness.run_agent("version")
        self.assertEqual((r.returncode, r.stdout), (0, "Versão: 2.0.7\n"))
        adm = int(subprocess.run(["getent", "group", "adm"], capture_output=True, text=True).stdout.split(":")[2])
        for path in (harness.log_path(), yesterday):
            st = os.stat(path)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, adm), path)
            self.assertFalse(readable_by(NOBODY, path), path)
        self.assertIn("saída de script", harness.read_log())
        # A fresh file is made so as well.
        os.remove(harness.log_path())
        self.assertEqual(harness.run_agent("version").returncode, 0)
        st = os.stat(harness.log_path())
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (0o640, adm))


if __name__ == "__main__":
    unittest.main(verbosity=2)
