"""The tray program as a user runs it: under Xvfb with a private session bus, as an ordinary
user with a home of its own, against the development service. Its menu is read and clicked
through the exported D-Bus menu, as a panel would; xdg-open, zenity and notify-send are
stand-ins on PATH that record how they were called."""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

TRAY = os.environ.get("OMBRIX_TRAY", "")
USER, UID = "maria", 4242
HOME = f"/home/{USER}"
RUNTIME = f"/run/user/{UID}"
TRAY_LOG = f"ombrix-tray-{UID}"  # each user's tray keeps a log of its own
NOBODY = 65534


def png(width=16, height=16, rgb=(0, 120, 215)):
    """A small solid PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def as_user(argv):
    return ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--init-groups", *argv]


class Session:
    """Xvfb, a session bus of the user's own with python3-dbusmock's notification service, and
    the stand-ins; everything ended by its pid."""

    def __init__(self):
        self.procs = []
        self.bin = harness.scratch("bin")
        self.record = harness.scratch("record")
        os.chmod(self.record, 0o777)
        for tool in ("xdg-open", "zenity", "notify-send", "gio"):
            harness.fake_program(self.bin, tool, f'printf "%s\\n" "$*" >> {self.record}/{tool}\n')
        # Xvfb picks a free display and names it on the pipe once it accepts clients.
        r, w = os.pipe()
        self.procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24",
                                            "-nolisten", "tcp"], pass_fds=(w,),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()
        if self.display == ":":
            raise AssertionError("Xvfb did not start")
        os.makedirs(RUNTIME, exist_ok=True)
        shutil.chown(RUNTIME, UID, UID)
        os.chmod(RUNTIME, 0o700)
        self.bus_address = f"unix:path={RUNTIME}/bus"
        self.procs.append(subprocess.Popen(
            as_user(["dbus-daemon", "--session", "--nofork", f"--address={self.bus_address}"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        harness.wait_for(lambda: os.path.exists(f"{RUNTIME}/bus"), timeout=20, what="session bus")
        self.notify_log = os.path.join(self.record, "notifications")
        self.procs.append(subprocess.Popen(
            as_user(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", self.notify_log]),
            env=self.env(), stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.record, "dbusmock.err"), "wb")))
        try:
            harness.wait_for(lambda: self.bus_has("org.freedesktop.Notifications"), timeout=20,
                             what="notification service")
        except AssertionError:
            print(open(os.path.join(self.record, "dbusmock.err")).read(), self.user_run(["busctl", "--user", "list"]))
            self.stop()
            raise

    def env(self, **extra):
        env = {"HOME": HOME, "USER": USER, "LOGNAME": USER, "DISPLAY": self.display,
               "XDG_RUNTIME_DIR": RUNTIME, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
               "PATH": f"{self.bin}:/usr/bin:/bin", "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"}
        env.update(extra)
        return env

    def user_run(self, argv, **kw):
        return subprocess.run(as_user(argv), env=self.env(), capture_output=True, text=True, timeout=30, **kw)

    def bus_has(self, name):
        r = self.user_run(["busctl", "--user", "list", "--no-legend"])
        return name in r.stdout

    def call(self, *args):
        """busctl --user call ... --json=short, as the user."""
        r = self.user_run(["busctl", "--user", "--json=short", "--", "call", *args])
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        return json.loads(r.stdout) if r.stdout.strip() else None

    def recorded(self, tool):
        try:
            with open(os.path.join(self.record, tool)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        for p in reversed(self.procs):
            harness.stop_process(p)


class Tray:
    def __init__(self, session, *args, env=None):
        self.out_path = os.path.join(harness.scratch("tray"), "out")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(as_user([f"{harness.ROOT}/bin/tray/ombrix-tray", *args]),
                                         env=session.env(**(env or {})), stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        harness.stop_process(self.proc)


def menu_service(session, pid):
    """The bus name of the process pid and the object path of its exported menu."""
    def find():
        r = session.user_run(["busctl", "--user", "list", "--no-legend"])
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) > 1 and parts[0].startswith(":") and parts[1] == str(pid):
                tree = session.user_run(["busctl", "--user", "tree", "--list", parts[0]]).stdout
                for path in tree.split():
                    if path.lower().endswith("/menu"):
                        return parts[0], path
        return None
    return harness.wait_for(find, timeout=20, what="exported menu")


def menu_items(session, name, path):
    layout = session.call(name, path, "com.canonical.dbusmenu", "GetLayout", "iias", "0", "-1", "0")
    root = layout["data"][1]
    items = []
    for child in root[2]:
        item_id, props = child["data"][0], child["data"][1]
        items.append((item_id, {k: v["data"] for k, v in props.items()}))
    return items


def click(session, name, path, item_id):
    session.call(name, path, "com.canonical.dbusmenu", "Event", "isvu", str(item_id), "clicked",
                 "s", "", "0")


class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.enter_sandbox()
        subprocess.run(["useradd", "-m", "-u", str(UID), "-U", "-s", "/bin/sh", USER], check=True)
        cls.web = harness.DevService()
        cls.session = Session()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        cls.web.stop()

    def setUp(self):
        self.install()
        self.trays = []

    def tearDown(self):
        for t in self.trays:
            t.stop()

    def install(self, **extra):
        conf = harness.registered_conf(self.web.port, 1, **extra)
        harness.install(conf)
        os.makedirs(f"{harness.ROOT}/bin/tray", exist_ok=True)
        shutil.copy2(TRAY, f"{harness.ROOT}/bin/tray/ombrix-tray")
        os.makedirs(f"{harness.ROOT}/assets", exist_ok=True)
        with open(f"{harness.ROOT}/assets/favicon.png", "wb") as f:
            f.write(png())
        shutil.rmtree(f"{HOME}/.config/ombrix", ignore_errors=True)
        shutil.rmtree(f"{HOME}/Desktop", ignore_errors=True)
        os.makedirs(f"{HOME}/Desktop")
        shutil.chown(f"{HOME}/Desktop", UID, UID)
        for f in os.listdir(self.session.record):
            if f != "notifications":
                os.remove(os.path.join(self.session.record, f))

    def start(self, *args, **kw):
        tray = Tray(self.session, *args, **kw)
        self.trays.append(tray)
        return tray

    def user_conf(self):
        try:
            with open(f"{HOME}/.config/ombrix/etc/conf.json") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_command_line(self):
        r = self.session.user_run([f"{harness.ROOT}/bin/tray/ombrix-tray", "version"])
        self.assertEqual((r.returncode, r.stdout), (0, "Versão: 1.0.3\n"))
        r = self.session.user_run([f"{harness.ROOT}/bin/tray/ombrix-tray", "help"])
        self.assertEqual((r.returncode, r.stdout), (0, "Usage: ombrix-tray version\n"))
        # "ticket" registers the user and opens the user's ticket page.
        r = self.session.user_run([f"{harness.ROOT}/bin/tray/ombrix-tray", "ticket"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        user = json.loads(self.user_conf())
        opened = harness.wait_for(lambda: self.session.recorded("xdg-open"), timeout=10, what="xdg-open")
        self.assertEqual(opened, [f"http://app.ombrix.com.br/r/equipment/ticket_list/{user['id']}/{user['uuid']}/3"])

    def test_ticket_for_unregistered_equipment(self):
        self.install(id=0)
        r = self.session.user_run([f"{harness.ROOT}/bin/tray/ombrix-tray", "ticket"])
        self.assertEqual(r.returncode, 0)
        opened = harness.wait_for(lambda: self.session.recorded("xdg-open"), timeout=10, what="xdg-open")
        self.assertEqual(opened, [f"{self.web.url}/r/equipment/install_error/segredo-123/5"])
        self.assertIsNone(self.user_conf())

    def test_registration_cases(self):
        # First start: the file holds exactly id and uuid.
        tray = self.start()
        harness.wait_for(self.user_conf, timeout=20, what="user file")
        text = self.user_conf()
        stored = json.loads(text)
        self.assertEqual(sorted(stored), ["id", "uuid"])
        self.assertEqual(text, f'{{\n"id": {stored["id"]},\n"uuid": "{stored["uuid"]}"\n}}')
        tray.stop()
        # An unrelated key is kept; a refused update (500) leads to get-or-create.
        with open(f"{HOME}/.config/ombrix/etc/conf.json", "w") as f:
            f.write('{\n"id": 1,\n"tema": "escuro",\n"uuid": "velho"\n}')
        self.web.script(path="/equipment_users/update_info.json", status=500, times=1)
        self.web.script(path="/equipment_users/get_or_create.json", status=200,
                        body='{"id": 77, "uuid": "novo"}', times=1)
        tray = self.start()
        harness.wait_for(lambda: '"novo"' in (self.user_conf() or ""), timeout=20, what="rewritten user")
        self.assertEqual(json.loads(self.user_conf()), {"id": 77, "tema": "escuro", "uuid": "novo"})
        tray.stop()
        # 422: the error text is the status line and the body; the install-error page opens.
        os.remove(f"{HOME}/.config/ombrix/etc/conf.json")
        self.web.script(path="/equipment_users/get_or_create.json", status=422, body="usuario invalido", times=1)
        tray = self.start()
        try:
            harness.wait_for_log("422 Unprocessable Entity - usuario invalido",
                                 program=TRAY_LOG)
        except AssertionError:
            print(harness.read_log(TRAY_LOG)[-3000:], tray.output())
            raise
        opened = harness.wait_for(lambda: self.session.recorded("xdg-open"), timeout=10, what="xdg-open")
        self.assertIn(f"{self.web.url}/r/equipment/install_error/segredo-123/5", opened)

    def test_second_instance_and_update_hand_off(self):
        first = self.start()
        harness.wait_for_log("Iniciando Agente no Tray", program=TRAY_LOG)
        second = self.start()
        self.assertEqual(second.proc.wait(timeout=20), 1)
        self.assertIn("ombrix-tray já está em execução", second.output())
        self.assertIn("CRITICAL - ombrix-tray já está em execução", harness.read_log(TRAY_LOG))
        # A new build's instance names the one it replaces and waits for it to leave.
        third = self.start(env={"OMBRIX_TRAY_REPLACES": str(first.proc.pid)})
        time.sleep(1.5)
        self.assertIsNone(third.proc.poll())
        first.stop()
        harness.wait_for(lambda: harness.read_log(TRAY_LOG).count("Iniciando Agente no Tray") >= 2,
                         timeout=20, what="the new instance's start")
        self.assertIsNone(third.proc.poll())

    def test_each_user_keeps_a_log_of_its_own(self):
        # Every start opens the log, "version" included: maria's tray, then another user's.
        self.assertEqual(self.session.user_run([f"{harness.ROOT}/bin/tray/ombrix-tray", "version"]).returncode, 0)
        other = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                f"{harness.ROOT}/bin/tray/ombrix-tray", "version"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(other.returncode, 0, other.stdout + other.stderr)
        for uid in (UID, NOBODY):
            path = harness.log_path(f"ombrix-tray-{uid}")
            st = os.stat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (uid, 0o600), path)
        # The other user can neither add to maria's log nor read it.
        mine = harness.log_path(TRAY_LOG)
        before = harness.read_log(TRAY_LOG)
        for cmd in (f"echo forjado >> {mine}", f"cat {mine}"):
            r = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                "sh", "-c", cmd], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(r.returncode, 0, cmd)
        self.assertEqual(harness.read_log(TRAY_LOG), before)

    def test_another_users_program_of_the_same_name_does_not_stop_the_tray(self):
        # Anything named ombrix-tray: another user's, and one of maria's that is not the tray.
        folder = harness.scratch("impostor")
        impostor = os.path.join(folder, "ombrix-tray")
        shutil.copy2("/bin/sleep", impostor)
        others = [subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                    impostor, "600"]),
                  subprocess.Popen(as_user([impostor, "600"]))]
        for p in others:
            self.addCleanup(harness.stop_process, p)
        tray = self.start()
        harness.wait_for_log("Iniciando Agente no Tray", program=TRAY_LOG)
        time.sleep(1)
        self.assertIsNone(tray.proc.poll(), tray.output())
        self.assertNotIn("já está em execução", harness.read_log(TRAY_LOG))

    def test_a_tray_that_may_no_longer_read_the_settings_goes_on(self):
        # maria's session goes to the background: the agent takes the settings away from her.
        # Her tray goes on with what it read, and serves again when she is back.
        os.makedirs(f"{harness.ROOT}/run", exist_ok=True)
        os.chmod(f"{harness.ROOT}/run", 0o777)
        sock = f"{harness.ROOT}/run/ombrix.sock"
        survey = json.dumps({"action": "show_tooltip", "_title": "Aviso de fundo", "_text": "Reinicie"})
        surveyor = subprocess.Popen(["nanocat", "--surveyor", "--bind-ipc", sock, "-D", survey, "-i", "1", "-q"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop_process, surveyor)
        harness.wait_for(lambda: os.path.exists(sock), timeout=10, what="socket")
        os.chmod(sock, 0o777)
        tray = self.start()

        def notified():
            try:
                with open(self.session.notify_log) as f:
                    return sum(1 for line in f if "Aviso de fundo" in line)
            except FileNotFoundError:
                return 0
        harness.wait_for(notified, timeout=30, what="a first notification")
        os.chmod(f"{harness.ROOT}/etc/conf.json", 0o600)
        seen = notified()
        harness.wait_for(lambda: notified() >= seen + 2, timeout=20, what="notifications after the change")
        self.assertIsNone(tray.proc.poll(), tray.output())
        self.assertIn(" - WARNING - Sem permissão para ler o arquivo de configuração, usando a última leitura: ",
                      harness.read_log(TRAY_LOG))
        self.assertNotIn("CRITICAL", harness.read_log(TRAY_LOG))

    def test_menu_through_dbusmenu(self):
        tray = self.start()
        name, path = menu_service(self.session, tray.proc.pid)
        items = harness.wait_for(lambda: [i for i in menu_items(self.session, name, path)
                                          if i[1].get("label") == "Downloads"] and menu_items(self.session, name, path),
                                 timeout=20, what="menu entries")
        labels = [p.get("label") for _, p in items if p.get("type") != "separator"]
        self.assertEqual(labels, [harness_hostname(), "Abrir Ticket", "Downloads"])
        self.assertFalse(items[0][1].get("enabled", True))
        self.assertEqual(items[1][1].get("type"), "separator")
        ids = {p.get("label"): i for i, p in items}
        # Downloads missing: the error dialog through zenity, and the log.
        click(self.session, name, path, ids["Downloads"])
        dialog = harness.wait_for(lambda: self.session.recorded("zenity"), timeout=10, what="zenity")
        self.assertEqual(dialog, ["--error --title OmAgent - Erro --text Não foi possível localizar o diretório de downloads"])
        # Downloads present: opened with the default handler.
        os.makedirs(f"{harness.ROOT}/data/downloads")
        click(self.session, name, path, ids["Downloads"])
        harness.wait_for(lambda: f"{harness.ROOT}/data//downloads/" in self.session.recorded("xdg-open"),
                         timeout=10, what="downloads opened")
        click(self.session, name, path, ids["Abrir Ticket"])
        harness.wait_for(lambda: any("/r/equipment/ticket_list/" in u for u in self.session.recorded("xdg-open")),
                         timeout=10, what="ticket page opened")

    def test_show_tooltip_and_downloads_from_the_agent_side(self):
        # The agent's end of the channel played by nanocat's surveyor, as root.
        os.makedirs(f"{harness.ROOT}/run", exist_ok=True)
        os.chmod(f"{harness.ROOT}/run", 0o777)
        os.makedirs(f"{harness.ROOT}/data/downloads", exist_ok=True)
        sock = f"{harness.ROOT}/run/ombrix.sock"
        survey = json.dumps({"action": "show_tooltip", "_title": "Aviso do suporte", "_text": "Reinicie hoje"})
        surveyor = subprocess.Popen(["nanocat", "--surveyor", "--bind-ipc", sock, "-D", survey, "-i", "1", "-q"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_for(lambda: os.path.exists(sock), timeout=10, what="socket")
            os.chmod(sock, 0o777)
            self.start()
            harness.wait_for_log("Conexão IPC estabelecida", program=TRAY_LOG, timeout=30)

            def notified():
                try:
                    with open(self.session.notify_log) as f:
                        return [l for l in f if "Aviso do suporte" in l]
                except FileNotFoundError:
                    return []
            line = harness.wait_for(notified, timeout=20, what="notification")[0]
            self.assertIn('Notify "" 0 "/opt/ombrix/assets/favicon.png" "Aviso do suporte" "Reinicie hoje"', line)
        finally:
            harness.stop_process(surveyor)
        if os.path.exists(sock):
            os.remove(sock)
        surveyor = subprocess.Popen(["nanocat", "--surveyor", "--bind-ipc", sock, "-D",
                                     '{"action":"open_downloads_dir"}', "-i", "1", "-q"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_for(lambda: os.path.exists(sock), timeout=10, what="socket")
            os.chmod(sock, 0o777)
            harness.wait_for(lambda: f"{harness.ROOT}/data//downloads/" in self.session.recorded("xdg-open"),
                             timeout=20, what="downloads opened")
        finally:
            harness.stop_process(surveyor)

    def test_desktop_shortcut_first_check(self):
        # The first check runs 30 seconds after start: one run covers every case at once.
        self.install(create_shortcut_on_desktop="True", shortcut_name="Suporte\nExec=sair")
        desktop = f"{HOME}/Desktop"
        own_old = "[Desktop Entry]\nName=Antigo\nExec=/usr/bin/ombrix-tray ticket\nTerminal=false"
        users = "[Desktop Entry]\nName=Antigo\nExec=/usr/bin/firefox\n"
        for name, text in (("Antigo.desktop", own_old), ("firefox.desktop", users)):
            with open(f"{desktop}/{name}", "w") as f:
                f.write(text)
        self.start()
        launcher = f"{desktop}/SuporteExec=sair.desktop"
        harness.wait_for(lambda: os.path.exists(launcher), timeout=45, what="launcher")
        with open(launcher) as f:
            text = f.read()
        self.assertEqual(text, "[Desktop Entry]\nName=SuporteExec=sair\nType=Application\n"
                               "Exec=/usr/bin/ombrix-tray ticket\nIcon=/opt/ombrix/assets/favicon.png\nTerminal=false")
        self.assertEqual(os.stat(launcher).st_uid, UID)
        self.assertFalse(os.path.exists(f"{desktop}/Antigo.desktop"))
        self.assertTrue(os.path.exists(f"{desktop}/firefox.desktop"))
        harness.wait_for(lambda: any(launcher in l for l in self.session.recorded("gio")), timeout=10,
                         what="trust marking")


def harness_hostname():
    return os.uname().nodename


if __name__ == "__main__":
    unittest.main(verbosity=2)
