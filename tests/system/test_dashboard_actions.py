"""The dashboard's commands for processes, services, power, downloads, logs and the current user,
sent through a real mosquitto to the real agent, which talks to the development service and to
stand-ins of logind and systemd's manager on a private system bus."""
import json
import os
import pwd
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

COMMAND = "equipment/17/command"
RESPONSE = "equipment/17/command/response"
DOWNLOADS = f"{harness.ROOT}/data//downloads"


class DashboardActions(unittest.TestCase):
    def setUp(self):
        self.dev, self.mosquitto, self.bus = dbus_stub.services_with_logind(self)
        self.bus.start_systemd()
        self.bin = harness.scratch("bin")
        self.calls = os.path.join(self.bin, "calls")
        harness.fake_program(self.bin, "shutdown", f'echo "$@" >> {self.calls}\n')
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        self.agent = harness.AgentProcess(env={"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address,
                                               "PATH": self.bin + ":" + os.environ["PATH"]})
        self.addCleanup(self.agent.stop)
        broker.wait_online(self.mosquitto)
        self.files = os.path.join(os.path.dirname(self.dev.log_path), "files")

    def send(self, **command):
        self.mosquitto.publish(COMMAND, json.dumps(command))

    def reply(self, name, /, **command):
        """Sends a command and waits for the retained reply of that name; its list."""
        self.mosquitto.publish(RESPONSE, "", retain=True)
        self.send(**command)

        def arrived():
            payload = self.mosquitto.retained(RESPONSE, timeout=1)
            if not payload:
                return None
            envelope = json.loads(payload)
            return envelope if envelope["action"] == name else None

        envelope = harness.wait_for(arrived, timeout=30, what=f"{name} reply")
        self.assertEqual(len(envelope), 24)
        self.assertEqual((envelope["type"], envelope["equipment_id"]), ("web", "17"))
        return json.loads(envelope["param"])

    def test_processes_are_listed_and_killed(self):
        child = subprocess.Popen(["sleep", "60"])
        self.addCleanup(harness.stop_process, child)
        rows = self.reply("list_processes", action="list_processes")
        ids = [r["id"] for r in rows]
        self.assertEqual(ids, sorted(ids))
        self.assertIn(self.agent.proc.pid, ids)
        self.assertEqual([r["name"] for r in rows if r["id"] == child.pid], ["sleep"])
        self.assertTrue(all(isinstance(r["memory"], str) and r["memory"].isdigit() for r in rows))

        self.reply("list_processes", action="kill_process", pid=child.pid)
        self.assertEqual(child.wait(timeout=10), -9)

    def test_services_are_listed_and_driven(self):
        self.bus.add_unit("sshd.service", "loaded", "active", "running")
        self.bus.add_unit("ghost.service", "not-found", "inactive", "dead")
        self.bus.add_unit("broken.service", "loaded", "failed", "failed")
        self.bus.set_job_result("broken.service", "failed")
        expected = [
            {"full_name": "sshd.service", "name": "sshd", "start_mode": "active", "started": "True"},
            {"full_name": "broken.service", "name": "broken", "start_mode": "failed", "started": "False"},
        ]
        self.assertEqual(self.reply("list_services", action="list_services"), expected)
        self.assertEqual(self.reply("list_services", action="stop_service", name="sshd"), expected)
        self.assertEqual(self.reply("list_services", action="start_service", name="broken"), expected)
        harness.wait_for_log("Erro ao executar a ação start no serviço broken.service: failed")
        self.send(action="restart_service", name="sshd")
        harness.wait_for(lambda: "RestartUnit" in self.bus.jobs(), what="restart job")
        jobs = self.bus.jobs()
        for method, unit in [("StopUnit", "sshd.service"), ("StartUnit", "broken.service")]:
            self.assertIn(f'string "{method}"\n         string "{unit}"\n         string "replace"', jobs)

    def test_reboot_and_shutdown(self):
        for action in ["reboot", "reboot_safe", "reboot_normal", "shutdown", "REBOOT"]:
            self.send(action=action)
        def starts():
            with open(self.calls) as f:
                return f.read().count("\n") >= 4

        harness.wait_for(lambda: os.path.exists(self.calls) and starts(), what="four starts of shutdown")
        # A command handled after them: none of the other spellings started anything meanwhile.
        self.reply("list_processes", action="list_processes")
        with open(self.calls) as f:
            self.assertEqual(sorted(f.read().splitlines()), ["-h now", "-r now", "-r now", "-r now"])

    def test_download_file(self):
        # The start-up sequence leaves the folder to root, sticky.
        st = os.stat(DOWNLOADS)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o1777, 0))
        with open(os.path.join(self.files, "x.txt"), "w") as f:
            f.write("conteúdo")
        open(os.path.join(self.files, "empty.txt"), "w").close()
        self.send(action="download_file", file_name="../x.txt", file_url=self.dev.url + "/x.txt")
        target = f"{DOWNLOADS}/x.txt"
        harness.wait_for(lambda: os.path.exists(target), what="downloaded file")
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "conteúdo")
        # Root's, readable by all and writable by no other account: nobody can slip a line into
        # a file that root may run later.
        st = os.stat(target)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o644, 0))
        other = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                'echo "rm -rf /" >> "$1"', "sh", target], capture_output=True, timeout=30)
        self.assertNotEqual(other.returncode, 0)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "conteúdo")

        self.send(action="download_file", file_name="empty.txt", file_url=self.dev.url + "/empty.txt")
        harness.wait_for_log("Ocorreu um erro ao realizar o download do arquivo empty.txt:  "
                             "servidor retornou uma resposta vazia")
        self.assertEqual(os.listdir(DOWNLOADS), ["x.txt"])

    def test_log_files_are_listed_and_sent(self):
        os.makedirs(f"{harness.ROOT}/logs/old")
        for name in ["a.log", "old/c.log", "b.txt"]:
            with open(f"{harness.ROOT}/logs/{name}", "w") as f:
                f.write("registro\n")
        os.symlink("/etc/shadow", f"{harness.ROOT}/logs/shadow.log")
        names = [r["name"] for r in self.reply("list_log_files", action="list_log_files")]
        self.assertIn("a.log", names)
        self.assertIn("c.log", names)
        self.assertIn(os.path.basename(harness.log_path()), names)
        self.assertNotIn("b.txt", names)
        self.assertNotIn("shadow.log", names)

        self.send(action="download_log_file", file_name="../logs/a.log")
        self.send(action="download_log_file", file_name="shadow.log")
        uploads = harness.wait_for(lambda: (lambda r: r if len(r) >= 2 else None)(
            self.dev.requests("//equipment/log_file_download.json")), what="two posts")
        form = next(r for r in uploads if r["multipart"])
        part = next(p for p in form["parts"] if p["name"] == "log_file")
        self.assertEqual((part["filename"], part["content"]), ("a.log", "registro\n"))
        report = next(r for r in uploads if not r["multipart"])
        self.assertEqual(report["json"]["file_name"], "shadow.log")
        self.assertIn("Too many levels of symbolic links", report["json"]["error"])

    def test_current_user(self):
        subprocess.run(["useradd", "-m", "-c", "Maria Souza,Sala 3", "maria"], check=True, timeout=30)
        user = pwd.getpwnam("maria")
        folder = os.path.join(user.pw_dir, ".config/ombrix/etc")
        os.makedirs(folder)
        settings = os.path.join(folder, "conf.json")
        with open(settings, "w") as f:
            json.dump({"user_id": 8, "user_uuid": "u-8", "name": "apelido"}, f)
        os.chown(settings, user.pw_uid, user.pw_gid)
        self.bus.add_session("c2", "seat0", user.pw_uid, "maria", ":1")

        self.send(action="current_user")
        posts = harness.wait_for(lambda: self.dev.requests("//equipment/remote_access_info"),
                                 what="current user post")
        body = posts[0]["json"]
        self.assertEqual(body["current_user"], {"user_id": 8, "user_uuid": "u-8", "name": "Maria Souza"})
        self.assertEqual((body["equipment_id"], body["token"]), (17, "segredo-123"))

        # A FIFO in its place neither hangs the agent nor is read.
        os.remove(settings)
        os.mkfifo(settings)
        os.chown(settings, user.pw_uid, user.pw_gid)
        self.send(action="current_user")
        harness.wait_for_log("Não foi possível ler o arquivo de configuração do usuario:  "
                             f"open {settings}: não é um arquivo comum")
        self.reply("list_processes", action="list_processes")
        self.assertEqual(len(self.dev.requests("//equipment/remote_access_info")), 1)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
