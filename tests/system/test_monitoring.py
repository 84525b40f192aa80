"""The monitoring collector through the agent's own settings sync (the equipment query program,
which keeps the collectors it starts for as long as it runs), against the development service:
a stand-in collector inside a real archive, checked against its ".md5" file, configured, started,
restarted on a new configuration version and stopped, while a look-alike process of someone else
survives."""
import hashlib
import io
import json
import os
import signal
import stat
import subprocess
import sys
import tarfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

EQUIPMENT_QUERY = os.environ.get("OMBRIX_EQUIPMENT_QUERY", "")
FOLDER = f"{harness.ROOT}/dependencies/metricbeat"
PROGRAM = f"{FOLDER}/metricbeat"
CONFIG = f"{FOLDER}/metricbeat.yml"
ARCHIVE = "agent_desktop/linux/dependencies/metricbeat-oss-x86_64.tar.gz"

COLLECTOR = """#!/bin/sh
echo "$$ $*" >> {records}/collector
sleep 120
"""




class Monitoring(unittest.TestCase):
    def setUp(self):
        self.records = harness.scratch("records")
        self.bin = harness.scratch("bin")
        # The sync's VNC check may ask to remove x11vnc: a package manager that only agrees.
        harness.fake_program(self.bin, "apt", "exit 0\n")
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        self.files = os.path.join(os.path.dirname(self.dev.log_path), "files")
        harness.install(conf=harness.registered_conf(self.dev.port, 1883))
        self.query = subprocess.Popen([EQUIPMENT_QUERY, "--stay"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"]))
        self.addCleanup(harness.stop_process, self.query)
        self.addCleanup(lambda: subprocess.run(["pkill", "-KILL", "-f", PROGRAM], check=False))

    def offer(self, md5=None):
        data = COLLECTOR.format(records=self.records).encode()
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            folder = tarfile.TarInfo("metricbeat")
            folder.type, folder.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(folder)
            info = tarfile.TarInfo("metricbeat/metricbeat")
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
        self.write(ARCHIVE, buf.getvalue())
        digest = hashlib.md5(buf.getvalue()).hexdigest()
        self.write(ARCHIVE + ".md5", (md5(digest) if md5 else digest + "  metricbeat.tar.gz\n").encode())

    def write(self, route, data):
        path = f"{self.files}/{route}"
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def answer(self, monitoring, version, yaml):
        # The sync writes the server settings it is given: the address must stay this service's.
        self.dev._control("POST", "/_dev/state", {"equipment_get": {
            "action": "update_config", "host": "127.0.0.1", "port": self.dev.port, "ssl": False,
            "monitoring_beat": monitoring, "yaml_config_version": version}})
        self.write("equipment/monitoring_yml", yaml.encode())

    def do(self, command):
        self.query.stdin.write(command + "\n")
        self.query.stdin.flush()
        self.assertEqual(self.query.stdout.readline().strip(), "ok", command)

    def starts(self):
        try:
            with open(f"{self.records}/collector") as f:
                return [line.split(" ", 1) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def wait_starts(self, n):
        return harness.wait_for(lambda: len(self.starts()) >= n and self.starts(), timeout=20,
                                what=f"collector start {n}")

    def test_install_start_restart_and_stop_only_its_own(self):
        self.offer()
        self.answer(True, "5", 'yaml_config_version: "5"\noutput: {password: s3cret}\n')
        self.do("sync")
        first = self.wait_starts(1)
        self.assertEqual(first[0][1], f"-c {CONFIG}")
        st = os.stat(CONFIG)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        self.assertEqual(stat.S_IMODE(os.stat(PROGRAM).st_mode), 0o755)
        self.assertFalse(os.path.exists(f"{harness.ROOT}/dependencies/metricbeat-oss-x86_64.tar.gz"))
        self.assertNotIn("s3cret", harness.read_log())

        # A new configuration version: stopped, fetched, started again with the new file.
        self.answer(True, "6", 'yaml_config_version: "6"\nsetting: new\n')
        self.do("sync")
        self.wait_starts(2)
        self.assertFalse(harness.alive(int(first[0][0])))
        with open(CONFIG) as f:
            self.assertIn("setting: new", f.read())

        # An answer that is no YAML mapping keeps the file; the collector runs again with it.
        self.answer(True, "7", "key: [unclosed\n")
        self.do("sync")
        self.wait_starts(3)
        with open(CONFIG) as f:
            self.assertIn("setting: new", f.read())
        self.assertIn("Configuração de monitoramento inválida; a anterior foi mantida",
                      harness.read_log())

        # Two collectors of the agent and a look-alike of someone else's: disabling ends the two.
        self.do("start")
        starts = self.wait_starts(4)
        ours = [int(pid) for pid, _ in starts[2:4]]
        decoy = subprocess.Popen(["sh", "-c", "sleep 120", PROGRAM, "-c", CONFIG])
        self.addCleanup(harness.stop_process, decoy)
        self.assertTrue(all(harness.alive(pid) for pid in ours))
        self.answer(False, "7", 'yaml_config_version: "7"\n')
        self.do("sync")
        harness.wait_for(lambda: not any(harness.alive(pid) for pid in ours), timeout=10,
                         what="the collectors' end")
        self.assertIsNone(decoy.poll())
        self.assertTrue(os.path.exists(PROGRAM), "disabling uninstalls nothing")

    def test_a_digest_in_upper_case_is_refused(self):
        self.offer(md5=lambda d: d.upper() + "  metricbeat.tar.gz\n")
        self.answer(True, "5", 'yaml_config_version: "5"\n')
        self.do("sync")
        self.assertIn("Arquivo inválido ou corrompido", harness.read_log())
        self.assertFalse(os.path.exists(PROGRAM))
        self.assertFalse(os.path.exists(f"{harness.ROOT}/dependencies/metricbeat-oss-x86_64.tar.gz"))
        self.assertEqual(self.starts(), [])


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
