"""Installing, driving and removing the agent as a system service under SysV init (for real),
systemd and upstart (with stand-ins for their commands)."""
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

OK = "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]"
SCRIPT = "/etc/init.d/ombrix-agent"
LINKS = [f"/etc/rc{n}.d/S87ombrix-agent" for n in (2, 3, 4, 5)] + \
        [f"/etc/rc{n}.d/K17ombrix-agent" for n in (0, 1, 6)]




class SysV(unittest.TestCase):
    def setUp(self):
        broker.install_registered(self)
        for n in range(7):
            os.makedirs(f"/etc/rc{n}.d", exist_ok=True)

    def tearDown(self):
        if os.path.exists(SCRIPT):
            harness.run_agent("stop")
            harness.run_agent("removeService")

    def expect(self, args, code, out):
        r = harness.run_agent(*args, umask=0o077)
        self.assertEqual((r.returncode, r.stdout), (code, out), r.stderr)

    def test_install_start_status_stop_remove(self):
        self.expect(["status"], 1, "Error:  Service is not installed\n")
        self.expect(["installService"], 0, "Install Ombrix Agent:" + OK + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(SCRIPT).st_mode), 0o755)
        with open(SCRIPT) as f:
            self.assertIn('exec_path="/opt/ombrix/bin/ombrix-agent"', f.read())
        for link in LINKS:
            self.assertEqual(os.readlink(link), SCRIPT, link)
        self.expect(["installService"], 1, "Error:  Service has already been installed\n")
        self.expect(["status"], 0, "Service is stopped\n")
        self.expect(["stop"], 1, "Error:  Service has already been stopped\n")

        self.expect(["start"], 0, "Starting Ombrix Agent:" + OK + "\n")
        r = harness.run_agent("status")
        self.assertRegex(r.stdout, r"^Service \(pid  (\d+)\) is running\.\.\.\n$")
        pid = int(r.stdout.split("pid  ")[1].split(")")[0])
        self.assertTrue(harness.alive(pid))
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read(), b"/opt/ombrix/bin/ombrix-agent\0")
        harness.wait_for(lambda: "Versão do Agente: 2.0.7" in harness.read_log(), what="agent start")
        self.expect(["start"], 1, "Error:  Service is already running\n")

        self.expect(["stop"], 0, "Stopping Ombrix Agent:" + OK + "\n")
        harness.wait_for(lambda: not harness.alive(pid), what="agent exit")
        self.assertIn("Servico do agente finalizado", harness.read_log())
        with open("/var/log/ombrix-agent.log") as f:
            self.assertIn("Got signal: terminated\nService exited\n", f.read())
        self.expect(["status"], 0, "Service is stopped\n")

        self.expect(["removeService"], 0, "Removing Ombrix Agent:" + OK + "\n")
        self.assertFalse(os.path.exists(SCRIPT))
        for link in LINKS:
            self.assertFalse(os.path.lexists(link), link)
        self.expect(["removeService"], 1, "Error:  Service is not installed\n")
        for cmd in ["start", "stop"]:
            self.expect([cmd], 1, "Error:  Service is not installed\n")

    def test_init_script_on_its_own(self):
        self.expect(["installService"], 0, "Install Ombrix Agent:" + OK + "\n")
        # A process id file of a process that is gone does not stop a start.
        with open("/run/ombrix-agent.pid", "w") as f:
            f.write("999999\n")
        self.assertEqual(os.system(f"{SCRIPT} start >/dev/null"), 0)
        harness.wait_for(lambda: "Agente Iniciado" in harness.read_log(), what="agent start")
        with open("/run/ombrix-agent.pid") as f:
            pid = int(f.read())
        self.assertTrue(harness.alive(pid))
        self.assertTrue(os.path.exists("/run/lock/subsys/ombrix-agent"))
        # Starting again while it runs succeeds at once.
        self.assertEqual(os.system(f"{SCRIPT} start >/dev/null"), 0)
        self.assertEqual(os.waitstatus_to_exitcode(os.system(f"{SCRIPT} bogus >/dev/null")), 2)
        self.assertEqual(os.system(f"{SCRIPT} stop >/dev/null"), 0)
        harness.wait_for(lambda: not harness.alive(pid), what="agent exit")
        self.assertFalse(os.path.exists("/run/lock/subsys/ombrix-agent"))


class Systemd(unittest.TestCase):
    def setUp(self):
        harness.install(conf={"log_level": 6})
        os.makedirs("/run/systemd/system", exist_ok=True)
        os.makedirs("/etc/systemd/system", exist_ok=True)
        self.bin = harness.scratch("bin")
        self.calls = os.path.join(self.bin, "calls")
        harness.fake_program(self.bin, "systemctl", f'echo "$@" >> {self.calls}\n')
        self.env = {"PATH": self.bin + ":" + os.environ["PATH"]}

    def tearDown(self):
        os.rmdir("/run/systemd/system")
        if os.path.exists("/etc/systemd/system/ombrix-agent.service"):
            os.remove("/etc/systemd/system/ombrix-agent.service")

    def test_unit_file_and_commands(self):
        r = harness.run_agent("installService", env=self.env, umask=0o077)
        self.assertEqual((r.returncode, r.stdout), (0, "Install Ombrix Agent:" + OK + "\n"), r.stderr)
        path = "/etc/systemd/system/ombrix-agent.service"
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        with open(path) as f:
            self.assertEqual(f.read(),
                             "[Unit]\nDescription=Ombrix Agent\nRequires=\nAfter=\n\n"
                             "[Service]\nType=notify\nPIDFile=/var/run/ombrix-agent.pid\n"
                             "ExecStartPre=/bin/rm -f /var/run/ombrix-agent.pid\n"
                             "ExecStart=/opt/ombrix/bin/ombrix-agent \nRestart=on-failure\n"
                             "WatchdogSec=180\n\n"
                             "[Install]\nWantedBy=multi-user.target\n")
        r = harness.run_agent("status", env=self.env)
        self.assertEqual(r.stdout, "Service is stopped\n")
        # A running service as systemctl reports it.
        harness.fake_program(self.bin, "systemctl",
                             f'echo "$@" >> {self.calls}\n'
                             'echo "   Active: active (running) since today"\n'
                             'echo " Main PID: 4242 (ombrix-agent)"\n')
        r = harness.run_agent("status", env=self.env)
        self.assertEqual(r.stdout, "Service (pid  4242) is running...\n")
        r = harness.run_agent("stop", env=self.env)
        self.assertEqual(r.stdout, "Stopping Ombrix Agent:" + OK + "\n")
        r = harness.run_agent("removeService", env=self.env)
        self.assertEqual(r.stdout, "Removing Ombrix Agent:" + OK + "\n")
        self.assertFalse(os.path.exists(path))
        with open(self.calls) as f:
            self.assertEqual(f.read().splitlines(), [
                "daemon-reload", "enable ombrix-agent.service", "status ombrix-agent.service",
                "status ombrix-agent.service", "status ombrix-agent.service",
                "stop ombrix-agent.service", "disable ombrix-agent.service"])

    def test_failing_command_is_reported(self):
        harness.fake_program(self.bin, "systemctl", "exit 1\n")
        r = harness.run_agent("installService", env=self.env)
        self.assertEqual((r.returncode, r.stdout), (1, "Error:  exit status 1\n"))


class Upstart(unittest.TestCase):
    def setUp(self):
        harness.install(conf={"log_level": 6})
        harness.overlay("/usr/sbin")
        harness.fake_program("/usr/sbin", "initctl", "exit 0\n")
        os.makedirs("/etc/init", exist_ok=True)
        self.bin = harness.scratch("bin")
        self.env = {"PATH": self.bin + ":" + os.environ["PATH"]}
        harness.fake_program(self.bin, "status", 'echo "ombrix-agent start/running, process 777"\n')

    def test_job_file(self):
        r = harness.run_agent("installService", env=self.env, umask=0o077)
        self.assertEqual((r.returncode, r.stdout), (0, "Install Ombrix Agent:" + OK + "\n"), r.stderr)
        path = "/etc/init/ombrix-agent.conf"
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
        with open(path) as f:
            job = f.read()
        for line in ["# ombrix-agent Ombrix Agent", 'description     "Ombrix Agent"',
                     "start on runlevel [2345]", "stop on runlevel [016]", "respawn",
                     "exec /opt/ombrix/bin/ombrix-agent  >> /var/log/ombrix-agent.log "
                     "2>> /var/log/ombrix-agent.err"]:
            self.assertIn(line + "\n", job)
        r = harness.run_agent("status", env=self.env)
        self.assertEqual(r.stdout, "Service (pid  777) is running...\n")
        r = harness.run_agent("removeService", env=self.env)
        self.assertEqual(r.stdout, "Removing Ombrix Agent:" + OK + "\n")
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
