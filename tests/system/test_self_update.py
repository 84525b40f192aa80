"""The installed agent updating itself at start from a channel on the development service: the
patch, the fallback to the full executable, and an offer of the running version."""
import base64
import gzip
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

CHANNEL = "/core/main/agent_update/ombrix-agent"
BIN = harness.ROOT + "/bin"


def digest(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


def agent_pids():
    """Pids of live processes running the installed executable (or its replaced file)."""
    return harness.pids_running(BIN + "/ombrix-agent")


def guard_pids():
    """Pids of the update's guard, run from the previous build kept beside the executable."""
    return harness.pids_running(BIN + "/.ombrix-agent.prev")


def missing_library_build(folder):
    """An executable that the dynamic loader cannot start: the library it needs is gone."""
    with open(f"{folder}/gone.c", "w") as f:
        f.write("int gone(void) { return 0; }\n")
    with open(f"{folder}/main.c", "w") as f:
        f.write("int gone(void);\nint main(void) { return gone(); }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", f"{folder}/libgone.so", f"{folder}/gone.c"], check=True)
    subprocess.run(["cc", "-o", f"{folder}/main", f"{folder}/main.c", f"-L{folder}", "-lgone"], check=True)
    os.unlink(f"{folder}/libgone.so")
    with open(f"{folder}/main", "rb") as f:
        return f.read()


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        harness.install(conf=harness.registered_conf(self.dev.port, harness.free_port()))
        # A stripped copy keeps the patches small; it runs the same.
        subprocess.run(["strip", harness.agent_path()], check=True)
        with open(harness.agent_path(), "rb") as f:
            self.old = f.read()
        r = harness.run_agent("version")
        self.version = r.stdout.strip().split(" ")[-1]
        self.assertRegex(self.version, r"^\d+\.\d+\.\d+$")
        parts = self.version.split(".")
        self.offered = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        # A newer build: the same program with bytes appended, which an ELF file ignores.
        self.new = self.old + b"\nombrix test build " + self.offered.encode() + b"\n"
        self.files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        self.addCleanup(self.end_agents)

    def end_agents(self):
        for pid in agent_pids() + guard_pids():
            os.kill(pid, signal.SIGKILL)
        harness.wait_for(lambda: not agent_pids() + guard_pids(), timeout=10, what="agents ended")
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    def serve(self, rel, data):
        path = os.path.join(self.files, CHANNEL.lstrip("/"), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def offer_once(self, version, sha):
        # Answered once: the instance started after the update is offered its own version and stays.
        self.dev.script(path=CHANNEL + "/linux-amd64.json", status=200, times=1,
                        body=json.dumps({"Version": version, "Sha256": sha, "Md5Sum": ""}))

    def patch(self, target):
        folder = harness.scratch("bsdiff")
        with open(f"{folder}/old", "wb") as f:
            f.write(self.old)
        with open(f"{folder}/new", "wb") as f:
            f.write(target)
        subprocess.run(["bsdiff", f"{folder}/old", f"{folder}/new", f"{folder}/patch"], check=True)
        with open(f"{folder}/patch", "rb") as f:
            return f.read()

    def run_update(self):
        agent = harness.AgentProcess()
        agent.proc.wait(timeout=60)
        self.assertEqual(agent.proc.returncode, 15, agent.stdout())
        return agent

    def check_swapped(self, agent, proved=False):
        with open(harness.agent_path(), "rb") as f:
            self.assertTrue(f.read() == self.new, "the executable is the new build")
        self.assertEqual(os.stat(harness.agent_path()).st_mode & 0o7777, 0o755)
        if proved:
            self.assertEqual(sorted(os.listdir(BIN)),
                             [".update-ombrix-agent", ".update-ombrix-agentcktime", "ombrix-agent"])
        else:
            # No broker to prove itself to: the build it replaced is kept, and its guard waits.
            self.assertEqual(sorted(os.listdir(BIN)),
                             [".ombrix-agent.prev", ".ombrix-agent.trial", ".update-ombrix-agent",
                              ".update-ombrix-agentcktime", "ombrix-agent"])
            with open(BIN + "/.ombrix-agent.prev", "rb") as f:
                self.assertTrue(f.read() == self.old, "the previous build is kept")
            self.assertEqual(os.stat(BIN + "/.ombrix-agent.trial").st_mode & 0o7777, 0o600)
            with open(BIN + "/.ombrix-agent.trial") as f:
                trial = json.load(f)
            self.assertEqual(trial["offered"], self.offered)
            self.assertGreater(trial["deadline"], time.time() + 200)
            harness.wait_for(lambda: len(guard_pids()) == 1, what="the update's guard")
        self.assertEqual(os.listdir(BIN + "/.update-ombrix-agent"), [])
        out = agent.stdout()
        self.assertIn("Ombrix-Agent Ombrix atualizado", out)
        self.assertIn("Reiniciando o Ombrix-Agent", out)
        log = harness.read_log()
        self.assertIn(f"Versão atual: {self.version} - Versão no servidor: {self.offered}", log)
        self.assertIn("Vou executar uma nova instancia de /opt/ombrix/bin/ombrix-agent", log)
        # The instance started in its place runs the new file and checks again: the service now
        # offers the version it runs (the first instance was offered a newer one).
        harness.wait_for(lambda: f"Versão atual: {self.version} - Versão no servidor: {self.version}"
                         in harness.read_log(), timeout=30, what="the new instance's check")
        self.assertEqual(len(agent_pids()), 1)

    def requested(self):
        return [r["path"] for r in self.dev.requests() if r["path"].startswith(CHANNEL)]

    def test_patch_installs_the_new_build_and_restarts(self):
        self.serve(f"patch/{self.version}/{self.offered}/linux-amd64", self.patch(self.new))
        self.offer_once(self.offered, digest(self.new))
        agent = self.run_update()
        self.check_swapped(agent)
        self.assertNotIn("update:", agent.stdout())
        self.assertEqual(self.requested()[:2], [CHANNEL + "/linux-amd64.json",
                                                f"{CHANNEL}/patch/{self.version}/{self.offered}/linux-amd64"])
        self.assertNotIn(f"{CHANNEL}/bin/{self.offered}/linux-amd64.gz", self.requested())

    def test_patch_with_the_wrong_result_falls_back_to_the_full_executable(self):
        self.serve(f"patch/{self.version}/{self.offered}/linux-amd64", self.patch(self.old + b"other"))
        self.serve(f"bin/{self.offered}/linux-amd64.gz", gzip.compress(self.new))
        self.offer_once(self.offered, digest(self.new))
        agent = self.run_update()
        self.assertRegex(agent.stdout(),
                         r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d update: hash mismatch from patched binary$")
        self.check_swapped(agent)
        self.assertIn(f"{CHANNEL}/bin/{self.offered}/linux-amd64.gz", self.requested())

    def test_offer_of_the_running_version_changes_nothing(self):
        self.offer_once(self.version, digest(self.new))
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        harness.wait_for_log(f"Versão atual: {self.version} - Versão no servidor: {self.version}")
        time.sleep(1)
        self.assertTrue(agent.running())
        with open(harness.agent_path(), "rb") as f:
            self.assertTrue(f.read() == self.old)
        self.assertEqual(self.requested(), [CHANNEL + "/linux-amd64.json"])
        self.assertTrue(os.path.isfile(BIN + "/.update-ombrix-agentcktime"))

    def test_update_command_runs_a_check(self):
        mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(mosquitto.stop)
        harness.install(conf=harness.registered_conf(self.dev.port, mosquitto.port))
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        mosquitto.wait_retained("equipment/17/status", b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}')
        self.assertEqual(self.requested(), [CHANNEL + "/linux-amd64.json"])
        mosquitto.publish("equipment/17/command", json.dumps({"action": "update"}))
        harness.wait_for(lambda: len(self.requested()) == 2, timeout=20, what="the second check")
        self.assertTrue(agent.running())

    def test_a_new_build_that_comes_online_ends_its_trial(self):
        mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(mosquitto.stop)
        harness.install(conf=harness.registered_conf(self.dev.port, mosquitto.port))
        subprocess.run(["strip", harness.agent_path()], check=True)
        self.serve(f"patch/{self.version}/{self.offered}/linux-amd64", self.patch(self.new))
        self.offer_once(self.offered, digest(self.new))
        agent = self.run_update()
        broker.wait_online(mosquitto)
        harness.wait_for_log(f"Atualização confirmada: a versão {self.offered} conectou-se ao broker")
        harness.wait_for(lambda: not guard_pids(), what="the guard ended")
        self.check_swapped(agent, proved=True)
        self.assertNotIn("Atualização revertida", harness.read_log())

    def test_a_new_build_that_does_not_come_online_is_rolled_back(self):
        folder = harness.scratch("builds")
        cases = [("exits at once", b"#!/bin/sh\nexit 3\n"),
                 ("cannot start", missing_library_build(folder))]
        for name, build in cases:
            with self.subTest(name):
                mosquitto = broker.Mosquitto({"17": "abc"})
                self.addCleanup(mosquitto.stop)
                harness.install(conf=harness.registered_conf(self.dev.port, mosquitto.port))
                subprocess.run(["strip", harness.agent_path()], check=True)
                self.serve(f"bin/{self.offered}/linux-amd64.gz", gzip.compress(build))
                self.offer_once(self.offered, digest(build))
                agent = harness.AgentProcess(env={"OMBRIX_UPDATE_TRIAL_SECONDS": "6"})
                agent.proc.wait(timeout=60)
                self.assertEqual(agent.proc.returncode, 15, agent.stdout())
                with open(harness.agent_path(), "rb") as f:
                    self.assertTrue(f.read() == build, "the new build was put in place")
                # The guard brings the previous build back after the window and starts it.
                harness.wait_for_log(f"Atualização revertida: a versão {self.offered} não se conectou ao "
                                     "broker no tempo previsto; a versão anterior foi restaurada", timeout=40)
                broker.wait_online(mosquitto)
                with open(harness.agent_path(), "rb") as f:
                    self.assertTrue(f.read() == self.old, "the previous build is back")
                self.assertEqual(os.stat(harness.agent_path()).st_mode & 0o7777, 0o755)
                self.assertEqual(sorted(os.listdir(BIN)),
                                 [".update-ombrix-agent", ".update-ombrix-agentcktime", "ombrix-agent"])
                harness.wait_for(lambda: len(agent_pids()) == 1 and not guard_pids(),
                                 what="only the restored agent running")
                self.end_agents()
                mosquitto.stop()

    def test_a_build_on_trial_that_keeps_restarting_brings_the_previous_one_back(self):
        # As an init system leaves it after restarting a build that fails before it connects:
        # the bound of starts reached, the deadline still far.
        os.link(harness.agent_path(), BIN + "/.ombrix-agent.prev")
        os.unlink(harness.agent_path())
        with open(harness.agent_path(), "wb") as f:
            f.write(self.new)
        os.chmod(harness.agent_path(), 0o755)
        with open(BIN + "/.ombrix-agent.trial", "w") as f:
            json.dump({"offered": self.offered, "deadline": int(time.time()) + 3600, "starts": 3,
                       "pid": 0, "service": False}, f)
        agent = harness.AgentProcess()
        agent.proc.wait(timeout=60)
        self.assertEqual(agent.proc.returncode, 15, agent.stdout())
        self.assertIn(f"Atualização revertida: a versão {self.offered} iniciou 3 vezes sem se conectar "
                      "ao broker; a versão anterior foi restaurada", agent.stdout())
        with open(harness.agent_path(), "rb") as f:
            self.assertTrue(f.read() == self.old, "the previous build is back")
        self.assertFalse(os.path.exists(BIN + "/.ombrix-agent.prev"))
        self.assertFalse(os.path.exists(BIN + "/.ombrix-agent.trial"))
        # The previous build runs in its place, and is on trial no more.
        harness.wait_for(lambda: harness.read_log().count("Agente Iniciado") == 2, what="the restored start")
        self.assertNotIn("em teste", harness.read_log())

    def test_update_during_a_running_script_waits_for_its_result(self):
        mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(mosquitto.stop)
        # The same stripped executable, now with a broker to take commands from.
        with open(f"{harness.ROOT}/etc/conf.json", "w") as f:
            json.dump(harness.registered_conf(self.dev.port, mosquitto.port), f)
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        mosquitto.wait_retained("equipment/17/status", b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}')
        mosquitto.publish("equipment/17/command", json.dumps({
            "action": "run_script", "script_action_id": 77, "name": "longo", "script_type": "sh",
            "content": "#!/bin/sh\nsleep 3\necho fim\n", "timeout": "60"}))
        harness.wait_for_log("Iniciando a execução do script \"longo.sh\" com o ID de ação 77")
        self.serve(f"patch/{self.version}/{self.offered}/linux-amd64", self.patch(self.new))
        self.offer_once(self.offered, digest(self.new))
        mosquitto.publish("equipment/17/command", json.dumps({"action": "update"}))
        agent.proc.wait(timeout=60)
        self.assertEqual(agent.proc.returncode, 15, agent.stdout())
        # The script ran to its end and reported before the restart.
        posted = [r["json"] for r in self.dev.requests("//equipment/script_action_update.json")]
        self.assertEqual([(u["script_action_id"], u["script_action_status"], u["script_action_log"])
                          for u in posted], [(77, "success", "fim\n\n")])
        log = harness.read_log()
        self.assertLess(log.index("Ação de script 77 finalizada com o status success"),
                        log.index("Ombrix-Agent Ombrix atualizado"))
        # The instance started beside the old one while it ended takes over the trays' socket.
        harness.wait_for(lambda: harness.read_log().count("Agente Iniciado") == 2 and
                         os.path.exists(harness.ROOT + "/run/ombrix.sock") and len(agent_pids()) == 1,
                         what="the new instance listening")
        broker.wait_online(mosquitto)
        self.assertNotIn("Falha ao abrir socket", harness.read_log())


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
