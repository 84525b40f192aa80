"""The agent's command line, configuration errors, log file and service mode."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

USAGE = "Usage: ombrix-agent start | stop | status | version | uninstall"
DEV_USAGE = USAGE + " | installService | removeService"
CONF_ERROR = "Não foi possível ler o arquivo de configuração: "


class CommandLine(unittest.TestCase):
    def setUp(self):
        harness.install(conf={"log_level": 6})

    def test_version(self):
        r = harness.run_agent("version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Versão: 2.0.7\n")

    def test_usage_texts(self):
        cases = [
            (["bogus"], {}, USAGE),
            (["Start"], {}, USAGE),
            (["bogus", "extra"], {}, USAGE),
            (["bogus"], {"ENV": "dev"}, DEV_USAGE),
            (["bogus"], {"ENV": "DeV"}, DEV_USAGE),
            (["bogus"], {"ENV": "prod"}, USAGE),
        ]
        for args, env, want in cases:
            with self.subTest(args=args, env=env):
                r = harness.run_agent(*args, env=env)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, want + "\n")

    def test_configuration_errors_end_every_invocation(self):
        for name, text in [("missing", None), ("broken", "{not json"), ("array", "[1]")]:
            with self.subTest(name):
                harness.install(conf_text=text)  # None: no conf.json at all
                r = harness.run_agent("version")
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.startswith(CONF_ERROR + " "), r.stdout)
                self.assertNotIn("Versão", r.stdout)
                self.assertRegex(harness.read_log(), r"\x1b\[35m[0-9: -]+ - CRITICAL - " + CONF_ERROR)

    def test_log_file_name_and_line_layout(self):
        r = harness.run_agent("version")
        self.assertEqual(r.returncode, 0)
        path = harness.log_path()
        self.assertIn("/opt/ombrix/logs//ombrix-agent-", path)
        st = os.stat(path)
        # Root writes it; root and the adm group read it, as the system's own logs.
        self.assertEqual(st.st_mode & 0o7777, 0o640)
        line = re.compile(r"^\x1b\[36m\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - DEBUG - "
                          r"Apagando arquivos de log com mais de 7 dias\x1b\[0m$")
        self.assertTrue(any(line.match(l) for l in harness.read_log().split("\n")), harness.read_log())

    def test_a_log_that_cannot_be_opened_is_said_on_standard_error_and_the_command_runs(self):
        shutil.rmtree(f"{harness.ROOT}/logs")
        with open(f"{harness.ROOT}/logs", "w") as f:
            f.write("not a folder\n")
        r = harness.run_agent("version")
        self.assertEqual((r.returncode, r.stdout), (0, "Versão: 2.0.7\n"), r.stderr)
        self.assertIn("Não foi possível abrir o arquivo de log", r.stderr)

    def test_privileges_are_required(self):
        for cmd in ["status", "start", "stop", "installService", "removeService"]:
            with self.subTest(cmd):
                r = harness.run_agent(cmd, user=65534)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "Error:  You must have root user privileges. "
                                           "Possibly using 'sudo' command should help\n")


class ServiceMode(unittest.TestCase):
    def setUp(self):
        broker.install_registered(self)

    def start(self, env=None):
        full_env = dict(os.environ)
        full_env.pop("ENV", None)
        full_env.update(env or {})
        proc = subprocess.Popen([harness.agent_path()], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=full_env)
        self.addCleanup(harness.stop_process, proc)

        def regular_log():
            # Whatever else holds the name (a folder, a FIFO) is not read here.
            try:
                if not stat.S_ISREG(os.lstat(harness.log_path()).st_mode):
                    return ""
            except FileNotFoundError:
                return ""
            return harness.read_log()
        harness.wait_for(lambda: "Versão do Agente: 2.0.7" in regular_log(), what="start-up")
        return proc

    def test_sigterm_ends_the_service(self):
        proc = self.start(env={"ENV": "dev"})
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, "Running in Dev mode\nGot signal: terminated\nService exited\n")
        log = harness.read_log()
        self.assertIn(" - NOTICE - Agente Iniciado\x1b[0m\n", log)
        self.assertIn(" - NOTICE - Servico do agente finalizado\x1b[0m\n", log)

    def test_entries_planted_under_the_log_name_leave_the_service_running(self):
        logs = f"{harness.ROOT}/logs"
        victim = f"{harness.ROOT}/victim"  # root's, on the same file system as the logs folder

        def folder(path):
            os.mkdir(path)
            os.chown(path, 65534, 65534)

        def other_users_file(path):
            with open(path, "w") as f:
                f.write("keep\n")
            os.chown(path, 65534, 65534)
            os.chmod(path, 0o600)

        cases = [
            ("folder", folder),
            ("FIFO", lambda path: os.mkfifo(path, 0o666)),
            ("symbolic link", lambda path: os.symlink(victim, path)),
            ("another user's file", other_users_file),
            ("hard link to a file of root", lambda path: os.link(victim, path)),
        ]
        for name, plant in cases:
            with self.subTest(name):
                for entry in os.listdir(logs):
                    subprocess.run(["rm", "-rf", "--", os.path.join(logs, entry)], check=True)
                with open(victim, "w") as f:
                    f.write("keep\n")
                os.chmod(victim, 0o600)
                plant(harness.log_path())
                planted = os.lstat(harness.log_path())

                proc = self.start()
                time.sleep(0.5)
                self.assertIsNone(proc.poll(), "the service ended")
                st = os.lstat(harness.log_path())
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_uid, st.st_nlink, stat.S_IMODE(st.st_mode)), (0, 1, 0o640))
                proc.send_signal(signal.SIGTERM)
                proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, 0)

                aside = [e for e in os.listdir(logs) if os.lstat(os.path.join(logs, e)).st_ino == planted.st_ino]
                self.assertEqual(len(aside), 1, os.listdir(logs))
                kept = os.lstat(os.path.join(logs, aside[0]))
                self.assertEqual((kept.st_mode, kept.st_uid), (planted.st_mode, planted.st_uid))
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep\n")
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)

    def test_sigint_and_folders(self):
        os.makedirs(f"{harness.ROOT}/data", mode=0o700)
        proc = self.start()
        harness.wait_for(lambda: os.stat(f"{harness.ROOT}/data").st_mode & 0o7777 == 0o755,
                         what="data folder mode")
        self.assertTrue(os.path.isdir(f"{harness.ROOT}/data//downloads/"))
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, "Got signal: interrupt\nService exited\n")


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
