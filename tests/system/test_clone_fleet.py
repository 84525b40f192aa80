"""Two machines built from one image of a registered installation: each real agent runs in a
mount namespace of its own (its own copy of /opt/ombrix and its own /etc/machine-id), both
against one development service and one real mosquitto. Each registers anew, and both stay
online side by side instead of taking each other's place on the broker."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

GOLDEN = "0a1b2c3d4e5f40718293a4b5c6d7e8f9"
MACHINES = {"a": "aaaa2c3d4e5f40718293a4b5c6d7e8f9", "b": "bbbb2c3d4e5f40718293a4b5c6d7e8f9"}
CONNECTED = "Conexão estabelecida com o servidor"
WATCH_SECONDS = 60


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class ClonedFleet(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        self.mosquitto = broker.Mosquitto(None)
        self.addCleanup(self.mosquitto.stop)
        harness.firmware_uuid(None)

    def start_machine(self, name, opt, machine_id):
        """The image's agent on a machine of its own: a private mount namespace with the copy of
        the installation and the machine's id bound over the sandbox's."""
        folder = harness.scratch("machine-" + name)
        id_file = os.path.join(folder, "machine-id")
        with open(id_file, "w") as f:
            f.write(machine_id + "\n")
        out = open(os.path.join(folder, "stdout"), "wb")
        self.addCleanup(out.close)
        env = dict(os.environ)
        env.pop("ENV", None)
        proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /etc/machine-id && mount --bind "$2" /opt/ombrix && '
             'exec /opt/ombrix/bin/ombrix-agent', "sh", id_file, opt],
            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(harness.stop_process, proc)
        return proc

    def presence(self, conf):
        payload = self.mosquitto.retained(f"equipment/{conf['id']}/status", timeout=2)
        return json.loads(payload) if payload else None

    def test_two_copies_of_one_image_register_apart_and_stay_online(self):
        # The golden machine: registered, then imaged.
        harness.machine_id(GOLDEN)
        conf = {"client_id": 5, "org_id": 3, "token": "segredo-123", "host": "127.0.0.1",
                "port": self.dev.port, "ssl": False, "broker_host": "127.0.0.1",
                "broker_port": self.mosquitto.port, "broker_ssl": False, "log_level": 6}
        harness.install(conf=conf)
        golden = harness.AgentProcess()
        self.addCleanup(golden.stop)
        harness.wait_for(lambda: CONNECTED in harness.read_log(), timeout=60, what="golden online")
        golden.stop()
        self.assertEqual(json.loads(read(f"{harness.ROOT}/etc/conf.json"))["id"], 1)
        # The image carries the golden machine's log too.
        golden_connections = harness.read_log().count(CONNECTED)

        opts = {}
        for name in MACHINES:
            opts[name] = os.path.join(harness.scratch("image-" + name), "ombrix")
            # As an image keeps it, the socket file the stopped agent left included.
            subprocess.run(["cp", "-a", harness.ROOT, opts[name]], check=True, timeout=60)
        procs = {name: self.start_machine(name, opts[name], mid) for name, mid in MACHINES.items()}

        def identities():
            confs = {n: json.loads(read(f"{opts[n]}/etc/conf.json")) for n in MACHINES}
            return confs if all(c["id"] not in (0, 1) for c in confs.values()) else None
        confs = harness.wait_for(identities, timeout=60, what="both registered anew")
        self.assertEqual({c["id"] for c in confs.values()}, {2, 3})
        self.assertEqual(len({c["uuid"] for c in confs.values()}), 2)
        for name, mid in MACHINES.items():
            self.assertIn(f"machine-id: {GOLDEN} -> {mid};", read(self.log(opts[name])))

        for c in confs.values():
            harness.wait_for(lambda c=c: (self.presence(c) or {}).get("online"), timeout=30,
                             what=f"equipment {c['id']} online")
        # A minute side by side: each keeps its one connection and its presence.
        deadline = time.monotonic() + WATCH_SECONDS
        while time.monotonic() < deadline:
            for name, c in confs.items():
                self.assertEqual(self.presence(c),
                                 {"id": str(c["id"]), "online": True, "uuid_id": c["uuid"]})
                self.assertIsNone(procs[name].poll(), f"agent {name} ended")
            time.sleep(5)
        for name in MACHINES:
            self.assertEqual(read(self.log(opts[name])).count(CONNECTED), golden_connections + 1, name)
        self.assertNotIn("already connected", read(self.mosquitto.log_path))

    @staticmethod
    def log(opt):
        logs = os.path.join(opt, "logs")
        names = sorted(n for n in os.listdir(logs) if n.startswith("ombrix-agent-"))
        return os.path.join(logs, names[-1])


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
