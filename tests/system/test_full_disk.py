"""A full disk under the installation: a small tmpfs over /opt/ombrix holding a stripped agent,
and another over its logs folder, each filled to the last byte by a filler file. Every write of
state (conf.json through the settings sync, the database, script files, downloads, the update's
new executable, the log) fails with its error logged and leaves what was there whole; the agent
answers "list_processes" throughout; once the filler is removed the same writes work again."""
import base64
import errno
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

EQUIPMENT_QUERY = os.environ.get("OMBRIX_EQUIPMENT_QUERY", "")
ROOT = harness.ROOT
BIN = f"{ROOT}/bin"
LOGS = f"{ROOT}/logs"
CONF = f"{ROOT}/etc/conf.json"
DATABASE = f"{ROOT}/data/ombrix.db"
SCRIPTS = f"{ROOT}/data/scripts"
DOWNLOADS = f"{ROOT}/data/downloads"
COMMAND = "equipment/17/command"
RESPONSE = "equipment/17/command/response"
UPDATE_PATH = "/equipment/script_action_update.json"
UPDATE_TARGET = "/" + UPDATE_PATH
CHANNEL = "core/main/agent_update/ombrix-agent"
NO_SPACE = "No space left on device"
MiB = 1024 * 1024
KEYS = {"broker_host", "broker_port", "broker_ssl", "client_id", "create_shortcut_on_desktop",
        "host", "icon_url", "id", "log_level", "monitoring_beat", "org_id", "org_token", "port",
        "shortcut_name", "ssl", "token", "url", "uuid", "whitelabel_url"}


def check_whole_entries(test, log):
    """Every entry of the log starts a line and ends one: none was cut, none glued to a half. (An
    entry's text may hold line feeds of its own, a script's output say.)"""
    test.assertTrue(log.endswith("\x1b[0m\n"), log[-200:])
    test.assertIsNone(re.search(r"\x1b\[0m(?!\n)", log))
    test.assertIsNone(re.search(r"[^\n]\x1b\[3\dm\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - ", log))


def fill(folder, leave=0):
    """Fills the file system of folder with a filler file until a write fails for want of space,
    then gives `leave` bytes back. Returns the filler's path."""
    path = os.path.join(folder, ".filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        chunk = b"\0" * MiB
        while True:
            try:
                if os.write(fd, chunk) == 0:
                    break
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
        if leave:
            os.ftruncate(fd, max(0, os.fstat(fd).st_size - leave))
    finally:
        os.close(fd)
    return path


def free(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        self.files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        self.mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(self.mosquitto.stop)
        # The executable sits on the small file system, as the update writes beside it: a
        # stripped copy keeps it small, and runs the same.
        programs = harness.scratch("stripped")
        stripped = os.path.join(programs, "ombrix-agent")
        shutil.copy2(harness.AGENT, stripped)
        subprocess.run(["strip", stripped], check=True)
        # Room for the running build, the new one an update writes beside it, and a few MiB.
        size = (2 * os.path.getsize(stripped) + 6 * MiB) // MiB * MiB
        print(f"\ninstallation file system {size // MiB} MiB, logs 16 MiB", file=sys.stderr)
        os.makedirs(ROOT, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", ROOT], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", ROOT], check=False)
        unstripped, harness.AGENT = harness.AGENT, stripped
        try:
            harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        finally:
            harness.AGENT = unstripped
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=1777", "tmpfs", LOGS], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", LOGS], check=False)
        self.addCleanup(self.end_agents)
        self.agent = harness.AgentProcess()
        broker.wait_online(self.mosquitto)

    def end_agents(self):
        """Ends the agent and whatever an update started from the installed executables."""
        self.agent.stop()
        for pid in harness.pids_running(BIN + "/"):
            os.kill(pid, signal.SIGKILL)
        harness.wait_for(lambda: not harness.pids_running(BIN + "/"), timeout=10, what="agents ended")
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    # --- driving the agent -------------------------------------------------------------------

    def send(self, **command):
        self.mosquitto.publish(COMMAND, json.dumps(command))

    def list_processes(self):
        """Asks for the process list and waits for it; the agent must be among the rows."""
        self.mosquitto.publish(RESPONSE, "", retain=True)
        self.send(action="list_processes")

        def arrived():
            payload = self.mosquitto.retained(RESPONSE, timeout=1)
            if not payload:
                return None
            envelope = json.loads(payload)
            return envelope if envelope["action"] == "list_processes" else None

        envelope = harness.wait_for(arrived, timeout=30, what="list_processes reply")
        self.assertIn(self.agent.proc.pid, [r["id"] for r in json.loads(envelope["param"])])

    def sync(self, name):
        """One settings sync of the agent's code, answered with settings named name; its output."""
        self.dev._control("POST", "/_dev/state", {"equipment_get": {
            "action": "recreate_equipment", "host": "127.0.0.1", "port": self.dev.port,
            "ssl": False, "broker_host": "127.0.0.1", "broker_port": self.mosquitto.port,
            "broker_ssl": False, "whitelabel_url": "", "icon_url": "",
            "create_shortcut_on_desktop": False, "shortcut_name": name, "monitoring_beat": False,
            "org_token": "org-segredo"}})
        r = subprocess.run([EQUIPMENT_QUERY], capture_output=True, text=True, timeout=60)
        # A failed rewrite no longer ends the process.
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def run_script(self, script_id, name, body, limit="60"):
        self.send(action="run_script", script_action_id=script_id, name=name, script_type="sh",
                  content=body, timeout=limit)

    def download(self, name, data):
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(data)
        self.send(action="download_file", file_name=name, file_url=f"{self.dev.url}/{name}")

    def refuse_results(self):
        self.dev.script(path=UPDATE_PATH, method="POST", status=503, times=1000000)

    def updates(self):
        return {r["json"]["script_action_id"]: r["json"] for r in self.dev.requests(UPDATE_TARGET)}

    def queued(self):
        """The kept results as (id, body), read-only."""
        db = sqlite3.connect(f"file:{DATABASE}?mode=ro", uri=True, timeout=10)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            return db.execute(
                "SELECT script_action_id, body FROM script_action_updates ORDER BY seq").fetchall()
        finally:
            db.close()

    def log_since(self, mark):
        return harness.read_log()[mark:]

    def wait_log(self, text, since=0, timeout=30):
        return harness.wait_for(lambda: (lambda log: log if text in log else None)(
            self.log_since(since)), timeout=timeout, what=repr(text))

    def check_conf(self, name):
        conf = json.loads(read(CONF, "r"))
        self.assertEqual(set(conf), KEYS)
        self.assertEqual((conf["id"], conf["uuid"], conf["token"]), (17, "abc", "segredo-123"))
        self.assertEqual(conf["shortcut_name"], name)

    def no_leftovers(self, folder, keep):
        self.assertEqual(sorted(n for n in os.listdir(folder) if n != ".filler"), sorted(keep))

    # --- the test ----------------------------------------------------------------------------

    def test_each_write_fails_cleanly_and_works_again_with_room(self):
        old_build = read(harness.agent_path())
        parts = harness.run_agent("version").stdout.strip().split(" ")[-1].split(".")
        offered = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        new_build = old_build + b"\nombrix full disk test build\n"
        os.makedirs(os.path.join(self.files, CHANNEL, "bin", offered))
        with open(os.path.join(self.files, CHANNEL, "bin", offered, "linux-amd64.gz"), "wb") as f:
            f.write(gzip.compress(new_build, compresslevel=1))
        document = json.dumps({"Version": offered, "Sha256": base64.b64encode(
            hashlib.sha256(new_build).digest()).decode(), "Md5Sum": ""})

        def offer_once():
            # Answered once: the build started after an update is offered its own version and stays.
            self.dev.script(path=f"/{CHANNEL}/linux-amd64.json", status=200, times=1, body=document)

        # What is there before the disk fills: settings, a script file, a kept result, a file.
        self.sync("antes")
        self.check_conf("antes")
        # A script file stays only while a run of its name lasts: this one runs throughout.
        body_before = "#!/bin/sh\necho antes\nexec sleep 600\n"
        self.run_script(1, "keep", body_before, limit="600")
        harness.wait_for(lambda: os.path.exists(f"{SCRIPTS}/keep.sh"), what="script 1 running")
        self.refuse_results()
        self.run_script(2, "kept", "#!/bin/sh\necho guardado\n")
        kept = harness.wait_for(lambda: self.queued(), what="result of script 2 kept")
        self.assertEqual([i for i, _ in kept], [2])
        file_before = os.urandom(64 * 1024)
        self.download("a.bin", file_before)
        harness.wait_for(lambda: os.path.exists(f"{DOWNLOADS}/a.bin") and
                         read(f"{DOWNLOADS}/a.bin") == file_before, what="a.bin downloaded")
        conf_before = read(CONF)
        self.list_processes()

        # The installation's file system full to the last byte.
        filler = fill(ROOT)
        self.assertEqual(free(ROOT), 0)
        mark = len(harness.read_log())

        with self.subTest(path="conf.json"):
            out = self.sync("durante")
            self.assertIn("Ocorreu um erro ao escrever o arquivo de configuração:  write "
                          f"{CONF}: {NO_SPACE}", out)
            self.assertEqual(read(CONF), conf_before)
            # The machine's fingerprint (machine.json) was stored at the start.
            self.no_leftovers(f"{ROOT}/etc", ["conf.json", "machine.json"])
            self.list_processes()

        with self.subTest(path="script file and database"):
            self.run_script(3, "keep", "#!/bin/sh\necho durante\n")
            log = self.wait_log("Não foi possível guardar a atualização da ação de script 3 para "
                                "reenvio:  database or disk is full", since=mark)
            self.assertIn("Ação de script 3 finalizada com o status error", log)
            self.assertIn(f"Log da Ação de script 3:  \n\nwrite {ROOT}/data//scripts//keep.sh: "
                          f"{NO_SPACE}", log)
            self.assertEqual(read(f"{SCRIPTS}/keep.sh", "r"), body_before)
            self.no_leftovers(SCRIPTS, ["keep.sh"])
            # The database still opens, with the result it kept.
            self.assertEqual(self.queued(), kept)
            self.list_processes()

        with self.subTest(path="download"):
            self.download("a.bin", os.urandom(128 * 1024))
            self.wait_log("Ocorreu um erro ao realizar o download do arquivo a.bin:  write "
                          f"{ROOT}/data//downloads//a.bin: {NO_SPACE}", since=mark)
            self.assertEqual(read(f"{DOWNLOADS}/a.bin"), file_before)
            self.no_leftovers(DOWNLOADS, ["a.bin"])
            self.list_processes()

        with self.subTest(path="update, check-time file"):
            self.send(action="update")
            self.wait_log("Ocorreu um erro ao buscar as atualizações:  write "
                          f"{BIN}/.update-ombrix-agentcktime: {NO_SPACE}", since=mark)
            self.assertEqual(read(harness.agent_path()), old_build)
            self.list_processes()

        # Room for small files only: the new build and a large download do not fit.
        os.unlink(filler)
        filler = fill(ROOT, leave=256 * 1024)
        with self.subTest(path="update, new executable"):
            offer_once()
            self.send(action="update")
            self.wait_log("Ocorreu um erro ao buscar as atualizações:  write "
                          f"{BIN}/.ombrix-agent.new: {NO_SPACE}", since=mark)
            self.assertEqual(read(harness.agent_path()), old_build)
            self.assertNotIn(".ombrix-agent.new", os.listdir(BIN))
            self.assertTrue(self.agent.running())
            self.list_processes()
        with self.subTest(path="large download"):
            self.download("b.bin", os.urandom(MiB))
            self.wait_log("Ocorreu um erro ao realizar o download do arquivo b.bin:  write "
                          f"{ROOT}/data//downloads//b.bin: {NO_SPACE}", since=mark)
            self.no_leftovers(DOWNLOADS, ["a.bin"])
            self.list_processes()
        os.unlink(filler)

        with self.subTest(path="log"):
            log_filler = fill(LOGS)
            self.assertEqual(free(LOGS), 0)
            # Lines fit into the last page of the file until it is full; then they are lost.
            size = os.path.getsize(harness.log_path())
            for _ in range(40):
                self.list_processes()
                grown = os.path.getsize(harness.log_path())
                if grown == size:
                    break
                size = grown
            self.assertEqual(os.path.getsize(harness.log_path()), size)
            os.unlink(log_filler)
            self.list_processes()
            log = self.wait_log("linhas do log não puderam ser gravadas (disco cheio?)")
            lost = re.search(r" - WARNING - (\d+) linhas do log não puderam ser gravadas", log)
            self.assertGreater(int(lost.group(1)), 0)
            print(f"\nlog lines lost while its disk was full: {lost.group(1)}", file=sys.stderr)
            check_whole_entries(self, log)

        # With room again every path works.
        self.assertGreater(free(ROOT), 4 * MiB)
        self.sync("depois")
        self.check_conf("depois")
        self.dev._control("DELETE", "/_dev/script")
        body_after = "#!/bin/sh\necho depois\n"
        self.run_script(4, "keep", body_after)
        self.assertEqual(harness.wait_for(lambda: self.updates().get(4), what="result of script 4")
                         ["script_action_log"], "depois\n\n")
        self.assertEqual(read(f"{SCRIPTS}/keep.sh", "r"), body_after)
        # The last run of the name ends: its file goes with it.
        self.send(action="cancel_script", script_action_id=1)
        self.assertEqual(harness.wait_for(lambda: self.updates().get(1), timeout=60,
                                          what="result of script 1")["script_action_status"], "error")
        self.no_leftovers(SCRIPTS, [])
        # The result kept before the disk filled goes out at its next retry.
        self.assertEqual(harness.wait_for(lambda: self.updates().get(2), timeout=90,
                                          what="kept result of script 2")["script_action_log"],
                         "guardado\n\n")
        harness.wait_for(lambda: not self.queued(), what="queue emptied")
        file_after = os.urandom(128 * 1024)
        self.download("a.bin", file_after)
        harness.wait_for(lambda: read(f"{DOWNLOADS}/a.bin") == file_after, what="a.bin again")
        self.list_processes()
        # Last, as it restarts the agent into the new build, which proves itself to the broker.
        # The check at start: a check on the command restarts while this agent still holds the
        # trays' socket for its last seconds, which the new one cannot take outside a service.
        self.agent.stop()
        offer_once()
        self.agent = harness.AgentProcess()
        self.assertEqual(self.agent.proc.wait(timeout=60), 15)
        self.assertEqual(read(harness.agent_path()), new_build)
        try:
            harness.wait_for(lambda: "Atualização confirmada" in harness.read_log(), timeout=60,
                             what="the new build online")
        except AssertionError:
            print(self.agent.stdout(), harness.read_log()[-5000:], file=sys.stderr)
            raise


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
