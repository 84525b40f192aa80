"""The agent's end of the agent-tray channel as the real agent runs it: the socket made at
start-up and removed at shutdown, a stale file, a second agent, a restart with a tray connected,
and the dispatcher's requests answered by respondents of two implementations of the protocol
(ours, and nanomsg's nanocat)."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

RUN_DIR = f"{harness.ROOT}/run"
SOCKET = f"{RUN_DIR}/ombrix.sock"
ADDRESS = "ipc://" + SOCKET
TRAY_FILE = f"{harness.ROOT}/bin/tray/ombrix-tray"
STATUS = "equipment/17/status"
ONLINE = b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}'
COMMAND = "equipment/17/command"
RESPONSE = "equipment/17/command/response"
SHOT = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="
# Spaces and key order as a dashboard might send them: the tray gets these bytes unchanged.
PRINT_SCREEN = '{ "type": "command",  "action": "print_screen", "equipment_id": "17" }'
NANOCAT = "/usr/bin/nanocat"
RESPONDENT = os.path.join(os.environ.get("OMBRIX_BUILD_DIR", ""), "tests", "ipc_respondent")


class Peer:
    """A respondent process (nanocat or ours), as root or as another user; its standard output
    goes to a file read at any time. Ended by its pid."""

    def __init__(self, argv, user=None):
        if user is not None:
            argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
        self.out_path = os.path.join(harness.scratch("peer"), "stdout")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def surveys(self):
        """The surveys a nanocat respondent started with --hex has received, as bytes."""
        found = []
        for line in self.output().decode().splitlines():
            line = line.strip().strip('"')
            if line.startswith("\\x"):
                found.append(bytes.fromhex(line.replace("\\x", "")))
        return found

    def stop(self):
        harness.stop_process(self.proc)


def nanocat(reply, user=None, program=NANOCAT):
    return Peer([program, "--respondent", "--connect", ADDRESS, "--hex", "-D", reply], user=user)


def connections():
    """Connections the agent has accepted on its socket file (from /proc/net/unix)."""
    n = 0
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[7] == SOCKET and fields[5] == "03":
                n += 1
    return n


def accepted():
    """Peers the agent has taken into its surveys, from its log. A connection shows in
    /proc/net/unix as soon as the kernel accepts it, before the agent has checked the peer."""
    return harness.read_log().count(" - INFO - Conexão IPC aceita: ")


def stale_socket_file(mode):
    os.makedirs(RUN_DIR, exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(SOCKET)
    s.close()  # the file stays; nobody accepts on it
    os.chmod(SOCKET, mode)


def accepts(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Channel(unittest.TestCase):
    def setUp(self):
        self.dev, self.mosquitto = broker.install_registered(self)

    def start_agent(self, umask=None, connected=True, env=None):
        old = os.umask(umask) if umask is not None else None
        try:
            agent = harness.AgentProcess(env=env)
        finally:
            if old is not None:
                os.umask(old)
        self.addCleanup(agent.stop)
        harness.wait_for(lambda: os.path.exists(SOCKET), what="the socket file")
        if connected:
            self.mosquitto.wait_retained(STATUS, ONLINE)
        return agent

    def peer(self, peer):
        self.addCleanup(peer.stop)
        return peer

    def clear_reply(self):
        self.mosquitto.publish(RESPONSE, "", retain=True)
        harness.wait_for(lambda: self.mosquitto.retained(RESPONSE, timeout=1) is None, what="no reply")

    def reply(self):
        raw = harness.wait_for(lambda: self.mosquitto.retained(RESPONSE, timeout=1), timeout=20,
                               what="the reply on the response topic")
        return json.loads(raw)

    def test_startup_creates_the_socket_and_shutdown_removes_it(self):
        # A closed umask changes neither mode.
        agent = self.start_agent(umask=0o077, connected=False)
        st = os.stat(RUN_DIR)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o755))
        st = os.lstat(SOCKET)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(st.st_mode & 0o7777, 0o777)
        self.assertTrue(accepts(SOCKET))

        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=20), 0)
        self.assertTrue(agent.stdout().endswith("Got signal: terminated\nService exited\n"), agent.stdout())
        self.assertFalse(os.path.lexists(SOCKET))
        self.assertTrue(os.path.isdir(RUN_DIR))

    def test_a_stale_socket_file_is_replaced(self):
        stale_socket_file(0o600)
        self.assertFalse(accepts(SOCKET))
        self.start_agent(connected=False)
        harness.wait_for(lambda: accepts(SOCKET), what="the agent listening")
        self.assertEqual(os.lstat(SOCKET).st_mode & 0o7777, 0o777)

    def test_a_second_agent_on_a_live_socket_ends_with_the_critical_message(self):
        self.start_agent()
        tray = self.peer(nanocat(SHOT))
        harness.wait_for(lambda: accepted() == 1, what="the tray connected")

        second = harness.run_agent(timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stdout, "Falha ao abrir socket:  Address in use\n")
        self.assertRegex(harness.read_log(), r" - CRITICAL - Falha ao abrir socket:  Address in use")

        # The first agent keeps its socket, and its tray.
        self.assertTrue(os.path.exists(SOCKET))
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        self.assertEqual(self.reply()["param"], SHOT)
        self.assertEqual(tray.surveys(), [PRINT_SCREEN.encode()])

    def test_nanocat_as_the_tray_serves_the_dispatcher(self):
        self.start_agent()
        tray = self.peer(nanocat(SHOT))
        harness.wait_for(lambda: accepted() == 1, what="the tray connected")

        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        reply = self.reply()
        self.assertEqual(len(reply), 24)
        self.assertEqual({k: reply[k] for k in ("action", "param", "type", "equipment_id",
                                                 "equipment_uuid", "organization_id")},
                         {"action": "show_equipment_print", "param": SHOT, "type": "web",
                          "equipment_id": "17", "equipment_uuid": "abc", "organization_id": "3"})

        tooltip = '{"action": "show_tooltip", "_title": "Aviso", "_text": "Reinício às 18h <hoje>"}'
        self.mosquitto.publish(COMMAND, tooltip)
        harness.wait_for(lambda: len(tray.surveys()) == 2, what="the notification request")

        # A saved download makes the tray open the folder; a failed one sends nothing.
        files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        with open(os.path.join(files, "nota.txt"), "w") as f:
            f.write("conteúdo")
        for name in ("nota.txt", "ausente.txt"):
            self.mosquitto.publish(COMMAND, json.dumps({"action": "download_file", "file_name": name,
                                                        "file_url": f"{self.dev.url}/{name}"}))
            harness.wait_for_log(f"Fazendo o download do arquivo {name}")
        harness.wait_for_log("Ocorreu um erro ao realizar o download do arquivo ausente.txt: ")
        # A request after both: whatever the downloads sent has arrived before it.
        self.mosquitto.publish(COMMAND, '{"action": "show_tooltip", "_title": "fim"}')
        harness.wait_for(lambda: len(tray.surveys()) >= 4, what="the last request")
        self.assertEqual(tray.surveys(), [PRINT_SCREEN.encode(), tooltip.encode(),
                                          b'{\n"action": "open_downloads_dir"\n}',
                                          b'{"action": "show_tooltip", "_title": "fim"}'])

    def test_only_the_superuser_or_the_tray_of_a_graphical_session_is_kept(self):
        bus = dbus_stub.SystemBus()
        self.addCleanup(bus.stop)
        bus.start_logind()
        self.start_agent(env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        timed_out = " - ERROR - Ocorreu um erro ao obter o PrintScreen do equipamento:  Timed out"
        stranger = self.peer(nanocat("estranho", user=65534))
        harness.wait_for_log(" - WARNING - Conexão IPC recusada: o processo ")
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        harness.wait_for_log(timed_out)
        self.assertIsNone(self.mosquitto.retained(RESPONSE))

        # The installed tray program, run by a second local user without a desktop session, is
        # refused as well: it never sees the request.
        os.makedirs(os.path.dirname(TRAY_FILE), exist_ok=True)
        shutil.copy2(NANOCAT, TRAY_FILE)
        os.chmod(TRAY_FILE, 0o755)
        intruder = self.peer(nanocat("intruso", user=65534, program=TRAY_FILE))
        time.sleep(0.5)  # it dials and is dropped meanwhile
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        harness.wait_for(lambda: harness.read_log().count(timed_out) >= 2, what="the second time-out")
        self.assertIsNone(self.mosquitto.retained(RESPONSE))
        # It dials again and again; each connection is dropped once its peer is checked, and none
        # is ever taken into the surveys.
        harness.wait_for(lambda: connections() == 0, what="the intruder's connection dropped")
        self.assertEqual(accepted(), 0)
        intruder.stop()
        self.assertEqual(intruder.output(), b"")

        # Once the login manager shows a graphical session of that user, its tray is kept.
        bus.add_session("c5", "seat0", 65534, "nobody", ":0", session_type="x11")
        tray = self.peer(nanocat("bandeja", user=65534, program=TRAY_FILE))
        harness.wait_for(lambda: accepted() == 1, what="the tray connected")
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        self.assertEqual(self.reply()["param"], "bandeja")
        self.assertEqual(tray.surveys(), [PRINT_SCREEN.encode()])
        self.assertEqual(stranger.output(), b"")

        # Its replies stay outside data: one that is not Base64 text is not passed on.
        tray.stop()
        harness.wait_for(lambda: connections() == 0, what="the tray gone")
        self.clear_reply()
        odd = self.peer(nanocat("<b>não é uma imagem</b>", user=65534, program=TRAY_FILE))
        harness.wait_for(lambda: accepted() == 2, what="the second tray connected")
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        harness.wait_for_log("Ocorreu um erro ao obter o PrintScreen do equipamento:  "
                             "a resposta da bandeja não é um texto Base64")
        self.assertEqual(odd.surveys(), [PRINT_SCREEN.encode()])
        self.assertIsNone(self.mosquitto.retained(RESPONSE, timeout=1))

    def test_a_tray_in_the_background_gets_no_request(self):
        # Two users with a desktop each on seat0; the one added last is at the screen.
        bus = dbus_stub.SystemBus()
        self.addCleanup(bus.stop)
        bus.start_logind()
        bus.add_session("c1", "seat0", 4321, "ana", ":1", session_type="x11")
        bus.add_session("c2", "seat0", 65534, "nobody", ":0", session_type="x11")
        self.start_agent(env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address})
        os.makedirs(os.path.dirname(TRAY_FILE), exist_ok=True)
        shutil.copy2(NANOCAT, TRAY_FILE)
        os.chmod(TRAY_FILE, 0o755)
        at_screen = self.peer(nanocat("bandejaNobody", user=65534, program=TRAY_FILE))
        background = self.peer(nanocat("bandejaAna", user=4321, program=TRAY_FILE))
        harness.wait_for(lambda: accepted() == 2, what="both trays connected")

        tooltip = '{"action": "show_tooltip", "_title": "Aviso", "_text": "Sua senha expira hoje"}'
        self.mosquitto.publish(COMMAND, tooltip)
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        self.assertEqual(self.reply()["param"], "bandejaNobody")
        self.assertCountEqual(at_screen.surveys(), [tooltip.encode(), PRINT_SCREEN.encode()])
        self.assertEqual(background.surveys(), [])

        # A switch of users moves the requests to the other tray.
        bus.activate("c1")
        self.clear_reply()
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        self.assertEqual(self.reply()["param"], "bandejaAna")
        self.assertEqual(background.surveys(), [PRINT_SCREEN.encode()])
        self.assertEqual(len(at_screen.surveys()), 2)

    def test_a_connected_tray_answers_again_after_the_agent_restarts(self):
        # Our own respondent, started before the agent: it waits in its first-dial loop.
        tray = self.peer(Peer([RESPONDENT, SOCKET, SHOT, "300"]))
        harness.wait_for_log(" - ERROR - Falha ao se comunicar com o serviço do agente: ", program="ombrix-tray-0")
        first = self.start_agent()
        harness.wait_for(lambda: accepted() == 1, what="the tray connected")
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        self.assertEqual(self.reply()["param"], SHOT)

        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.proc.wait(timeout=20), 0)
        self.assertFalse(os.path.lexists(SOCKET))
        self.clear_reply()
        time.sleep(0.5)  # the tray keeps trying meanwhile

        second = harness.AgentProcess()
        self.addCleanup(second.stop)
        harness.wait_for(lambda: os.path.exists(SOCKET), interval=0.005, what="the new socket file")
        listening = time.monotonic()
        harness.wait_for(lambda: connections() == 1, timeout=5, interval=0.005, what="the tray back")
        back_after = time.monotonic() - listening
        print(f"tray back {back_after * 1000:.0f} ms after the new socket file appeared", file=sys.stderr)
        # About one reconnect interval (100 ms); the bound only says it is not the first-dial loop.
        self.assertLess(back_after, 1.5)

        self.mosquitto.wait_retained(STATUS, ONLINE)
        harness.wait_for(lambda: accepted() == 2, what="the tray taken in by the new agent")
        self.mosquitto.publish(COMMAND, PRINT_SCREEN)
        self.assertEqual(self.reply()["param"], SHOT)
        self.assertEqual(tray.output().decode().splitlines(), ["print_screen", "print_screen"])
        # One dial only: the socket itself restored the connection.
        self.assertEqual(harness.read_log("ombrix-tray-0").count("Conexão IPC estabelecida"), 1)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
