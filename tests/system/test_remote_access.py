"""Remote access through the real agent, a real mosquitto and the development service, with a
logind stand-in for the active user. apt, yum and x11vnc are stand-ins first on PATH that note
their arguments, user and groups; the machine's own apt and x11vnc are hidden under an overlay
of /usr/bin, so nothing here can reach them."""
import json
import os
import pwd
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

EQUIPMENT_QUERY = os.environ.get("OMBRIX_EQUIPMENT_QUERY", "")
COMMAND = "equipment/17/command"
SYSTEM = "/equipment/inventory_system_update.json"
DISPLAY = ":5"
LOG_FILE = f"{harness.ROOT}/logs//x11vnc.log"
HIDDEN = ("apt", "apt-get", "x11vnc", "yum")

# A session of the stand-in notes its pid, ids and arguments, then lives until it is signalled
# (bounded, so nothing outlives the test by much even when the test fails).
X11VNC = """if [ "$1" = "--version" ]; then echo 'x11vnc: 0.9.16 lastmod: 2019-01-05'; exit 0; fi
{{ echo "pid=$$"; echo "ids=$(id -u) $(id -g)"; echo "groups=$(id -G)"; echo "home=$HOME"; \
   echo "xauthority=$XAUTHORITY"; for a; do echo "arg=$a"; done; }} \
  > {records}/x11vnc.$$.tmp
mv {records}/x11vnc.$$.tmp {records}/x11vnc.$$
exec sleep 120
"""

# A package manager that notes its call and makes x11vnc appear or go. WAIT, when present,
# holds the install until the test creates it (bounded).
APT = """echo "$(id -u) $(id -g) DEBIAN_FRONTEND=$DEBIAN_FRONTEND $*" >> {records}/apt
i=0
while [ -e {records}/hold ] && [ $i -lt 400 ]; do i=$((i+1)); sleep 0.05; done
case "$*" in
  *install*x11vnc) cp {records}/x11vnc.program {bin}/x11vnc; chmod 755 {bin}/x11vnc;;
  *purge*x11vnc) rm -f {bin}/x11vnc;;
esac
"""


# yum as on the distributions that have it: the extra repository first, then x11vnc.
YUM = """echo "$(id -u) $*" >> {records}/yum
case "$*" in
  "-y install x11vnc") cp {records}/x11vnc.program {bin}/x11vnc; chmod 755 {bin}/x11vnc;;
esac
"""


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class RemoteAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.overlay("/usr/bin")
        for name in HIDDEN:
            if os.path.lexists(f"/usr/bin/{name}"):
                os.remove(f"/usr/bin/{name}")
        subprocess.run(["useradd", "-m", "ana"], check=True, timeout=30)
        subprocess.run(["groupadd", "-f", "suporte"], check=True, timeout=30)
        subprocess.run(["usermod", "-aG", "suporte", "ana"], check=True, timeout=30)
        cls.user = pwd.getpwnam("ana")

    def setUp(self):
        self.bin = harness.scratch("bin")
        self.records = harness.scratch("records")
        os.chmod(self.records, 0o1777)
        with open(f"{self.records}/x11vnc.program", "w") as f:
            f.write("#!/bin/sh\n" + X11VNC.format(records=self.records))
        self.pids = set()
        self.addCleanup(lambda: [kill(pid) for pid in self.pids])
        self.dev, self.mosquitto, self.bus = dbus_stub.services_with_logind(self)
        self.session_added = False
        self.agent = None

    # --- pieces ---------------------------------------------------------------------------

    def with_x11vnc(self):
        harness.fake_program(self.bin, "x11vnc", X11VNC.format(records=self.records))

    def with_apt(self):
        harness.fake_program(self.bin, "apt", APT.format(records=self.records, bin=self.bin))

    def with_yum(self):
        harness.fake_program(self.bin, "yum", YUM.format(records=self.records, bin=self.bin))

    def start_agent(self, active_user=True, session_type=None):
        if active_user and not self.session_added:
            self.bus.add_session("c2", "seat0", self.user.pw_uid, "ana", DISPLAY, session_type)
            self.session_added = True
        conf = harness.registered_conf(self.dev.port, self.mosquitto.port)
        # The equipment query answers with an action the agent only logs: no inventory cycle
        # then posts a tools section of its own.
        self.dev._control("POST", "/_dev/state", {"equipment_get": {"action": "nada"}})
        harness.install(conf=conf)
        self.agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
                                               "PATH": self.bin + ":" + os.environ["PATH"]})
        self.addCleanup(self.agent.stop)
        broker.wait_online(self.mosquitto)

    def send(self, **command):
        self.mosquitto.publish(COMMAND, json.dumps(command))

    def apt_calls(self):
        try:
            with open(f"{self.records}/apt") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def sessions(self):
        """{pid: {"ids": ..., "groups": ..., "args": [...]}} of every stand-in session so far."""
        out = {}
        for name in os.listdir(self.records):
            if not name.startswith("x11vnc.") or not name[7:].isdigit():
                continue
            info = {"args": []}
            with open(f"{self.records}/{name}") as f:
                for line in f.read().splitlines():
                    key, value = line.split("=", 1)
                    if key == "arg":
                        info["args"].append(value)
                    else:
                        info[key] = value
            out[int(name[7:])] = info
            self.pids.add(int(name[7:]))
        return out

    def wait_session(self, known=()):
        pid = harness.wait_for(lambda: next((p for p in self.sessions() if p not in known), None),
                               timeout=30, what="an x11vnc session")
        return pid, self.sessions()[pid]

    def tools_sections(self):
        posts = [json.loads(r["body"]) for r in self.dev.requests(SYSTEM)]
        return [p["ra_tools"] for p in posts if "ra_tools" in p]

    def wait_tools(self, count, vnc_html):
        sections = harness.wait_for(lambda: len(self.tools_sections()) >= count and self.tools_sections(),
                                    timeout=30, what=f"ra_tools post {count}")
        self.assertEqual(sections[count - 1]["vnc_html"], vnc_html)

    def expected_args(self, repeater_id, host="127.0.0.1"):
        return ["-connect", f"repeater=ID:{repeater_id}+{host}:5500", "-nevershared", "-forever",
                "-display", DISPLAY, "-o", LOG_FILE, "-rfbport", "0", "-rfbportv6", "0"]

    def assert_runs_as_ana(self, info):
        self.assertEqual(info["ids"], f"{self.user.pw_uid} {self.user.pw_gid}")
        self.assertEqual({int(g) for g in info["groups"].split()},
                         set(os.getgrouplist("ana", self.user.pw_gid)))

    # --- tests ----------------------------------------------------------------------------

    def test_install_start_replace_and_stop_sessions(self):
        self.with_apt()
        self.start_agent()
        # An x11vnc that the agent did not start, also under the user's name.
        elsewhere = harness.fake_program(harness.scratch("elsewhere"), "x11vnc", "sleep 120\n")
        other = subprocess.Popen(["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                                  "--clear-groups", elsewhere], stdin=subprocess.DEVNULL)
        self.addCleanup(harness.stop_process, other)

        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        first, info = self.wait_session()
        self.assertEqual(self.apt_calls(), ["0 0 DEBIAN_FRONTEND=noninteractive install --yes x11vnc"])
        self.wait_tools(1, True)
        self.assertEqual(info["args"], self.expected_args("1234"))
        self.assert_runs_as_ana(info)
        st = os.lstat(LOG_FILE)
        self.assertEqual((st.st_uid, st.st_gid), (self.user.pw_uid, self.user.pw_gid))
        harness.wait_for_log("Iniciando acesso remoto para o usuário ana")

        # The second session ends the first before it starts; nothing more is installed.
        self.send(action="vnc_html5", param="5678", _host="repetidor.exemplo")
        second, info = self.wait_session(known={first})
        self.assertFalse(harness.alive(first), "the second session started beside the first")
        self.assertEqual(info["args"], self.expected_args("5678", "repetidor.exemplo"))
        self.assertEqual(len(self.apt_calls()), 1)
        harness.wait_for_log(f"Finalizando processo do x11vnc com PID {first}")

        self.send(action="stop_service", name="uvnc_service")
        harness.wait_for(lambda: not harness.alive(second), timeout=10, what="the second session's end")
        time.sleep(0.5)
        self.assertIsNone(other.poll(), "an x11vnc of another parent was ended")
        self.assertTrue(self.agent.running())
        # Not a service of the system: no list of services goes to the dashboard.
        self.assertIsNone(self.mosquitto.retained("equipment/17/command/response", timeout=1))

    def test_shutdown_ends_sessions_and_a_planted_link_is_not_followed(self):
        self.with_x11vnc()
        self.with_apt()
        target = f"{harness.ROOT}/etc/conf.json"
        self.start_agent()
        before = os.stat(target)
        os.symlink(target, LOG_FILE)

        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        pid, info = self.wait_session()
        self.assertEqual(self.apt_calls(), [])
        st = os.lstat(LOG_FILE)
        self.assertTrue(os.path.isfile(LOG_FILE) and not os.path.islink(LOG_FILE))
        self.assertEqual((st.st_uid, st.st_gid), (self.user.pw_uid, self.user.pw_gid))
        after = os.stat(target)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode), (before.st_uid, before.st_gid, before.st_mode))

        # A repeater id with a blank would make the connection text ambiguous: refused.
        self.send(action="vnc_html5", param="12 -shared", _host="127.0.0.1")
        harness.wait_for_log("Dados do repetidor recusados para o acesso remoto: ")
        self.assertTrue(harness.alive(pid))

        self.agent.proc.send_signal(signal.SIGTERM)
        self.agent.proc.wait(timeout=30)
        harness.wait_for(lambda: not harness.alive(pid), timeout=10, what="the session's end at shutdown")
        log = harness.read_log()
        self.assertIn(f"Finalizando processo do x11vnc com PID {pid}", log)
        self.assertLess(log.index(f"Finalizando processo do x11vnc com PID {pid}"),
                        log.index("Servico do agente finalizado"))

    def test_check_commands(self):
        self.with_x11vnc()
        self.with_apt()
        self.start_agent()
        # Splashtop does not exist here: its check only publishes the tools section, the rest
        # does nothing (and the session password is never written down).
        for command in ({"action": "install_splashtop"}, {"action": "uninstall_splashtop"},
                        {"action": "create_splashtop_connection", "rmm_session_pwd": "S3cr3t-pwd", "req_perm": "1"},
                        {"action": "check_splashtop_installation", "should_be_installed": False}):
            self.send(**command)
        self.wait_tools(1, True)
        harness.wait_for_log("Recebido comando create_splashtop_connection")
        self.assertNotIn("S3cr3t-pwd", harness.read_log())

        self.send(action="check_vnc_installation", should_be_installed=True)
        self.wait_tools(2, True)
        self.assertEqual(self.apt_calls(), [])
        self.send(action="check_vnc_installation", should_be_installed=False)
        self.wait_tools(4, False)  # one post from the removal, one from the check
        self.assertEqual(self.apt_calls(), ["0 0 DEBIAN_FRONTEND=noninteractive purge --yes x11vnc"])
        self.assertFalse(os.path.exists(f"{self.bin}/x11vnc"))

        # Two installs at once: the second finds the first running and returns.
        open(f"{self.records}/hold", "w").close()
        self.send(action="check_vnc_installation", should_be_installed=True)
        harness.wait_for(lambda: len(self.apt_calls()) == 2, timeout=20, what="the first install")
        self.send(action="check_vnc_installation", should_be_installed=True)
        harness.wait_for_log("Já existe uma instalação do x11vnc rodando")
        os.remove(f"{self.records}/hold")
        harness.wait_for(lambda: os.path.exists(f"{self.bin}/x11vnc"), timeout=30, what="x11vnc installed")
        self.assertEqual(len(self.apt_calls()), 2)

    def test_with_yum_and_the_users_x_cookie(self):
        """yum installs the extra repository, then x11vnc; the session finds the X server's
        cookie of the user, which a display started by a login manager asks of every client."""
        self.with_yum()
        cookie = f"{self.user.pw_dir}/.Xauthority"
        with open(cookie, "w") as f:
            f.write("cookie")
        os.chown(cookie, self.user.pw_uid, self.user.pw_gid)
        self.addCleanup(os.remove, cookie)
        self.start_agent()
        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        _, info = self.wait_session()
        with open(f"{self.records}/yum") as f:
            self.assertEqual(f.read().splitlines(), ["0 -y install epel-release", "0 -y install x11vnc"])
        self.assertEqual(info["args"], self.expected_args("1234"))
        self.assert_runs_as_ana(info)
        self.assertEqual((info["home"], info["xauthority"]), (self.user.pw_dir, cookie))

    def test_without_a_package_manager_no_session_starts(self):
        self.start_agent()
        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        harness.wait_for_log(" - ERROR -  Não foi possível realizar a instalação do x11vnc")
        self.wait_tools(1, False)
        time.sleep(1)
        self.assertEqual(self.sessions(), {})

    def test_on_a_wayland_desktop_no_session_starts(self):
        self.with_apt()
        self.start_agent(session_type="wayland")
        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        harness.wait_for_log(" - ERROR - Acesso remoto não iniciado: a sessão ativa do seat0 é do tipo wayland, "
                             "que o x11vnc não atende")
        time.sleep(1)
        self.assertEqual(self.sessions(), {})
        self.assertEqual(self.apt_calls(), [])
        # The same desktop under X is served as before.
        self.bus.send("org.freedesktop.login1", "/org/freedesktop/login1/session/c2",
                      "org.freedesktop.DBus.Properties.Set", "string:org.freedesktop.login1.Session",
                      "string:Type", "variant:string:x11")
        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        _, info = self.wait_session()
        self.assertEqual(info["args"], self.expected_args("1234"))
        self.assertEqual(len(self.apt_calls()), 1)

    def test_without_an_active_user_no_session_starts(self):
        self.with_x11vnc()
        self.start_agent(active_user=False)
        self.send(action="vnc_html5", param="1234", _host="127.0.0.1")
        harness.wait_for_log("Nao foi possivel obter o usuario ativo para iniciar a conexao remota: ")
        time.sleep(1)
        self.assertEqual(self.sessions(), {})

    def test_settings_sync_checks_the_installation(self):
        """The equipment query's "update_config" with "go_to_remote", through the agent's own code
        (the agent sends the query only minutes after it connects)."""
        self.with_apt()
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        servers = {"host": "127.0.0.1", "port": self.dev.port, "ssl": False, "broker_host": "127.0.0.1",
                   "broker_port": self.mosquitto.port, "broker_ssl": False}
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        # A JSON true asks for x11vnc; the text "true" is no boolean, so then x11vnc is not wanted.
        for remote, call, vnc_html in ((True, "install", True), ("true", "purge", False)):
            self.dev._control("POST", "/_dev/state", {"equipment_get": {"action": "update_config",
                                                                        "go_to_remote": remote, **servers}})
            r = subprocess.run([EQUIPMENT_QUERY], capture_output=True, text=True, env=env, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.apt_calls()[-1], f"0 0 DEBIAN_FRONTEND=noninteractive {call} --yes x11vnc")
            self.assertEqual(self.tools_sections()[-1]["vnc_html"], vnc_html)
        self.assertEqual(len(self.apt_calls()), 2)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
