"""An installation copied to another machine (a disk image, a cloned virtual machine): the real
agent notices at its start that the identity in conf.json was registered on another machine,
gives it up and registers anew, while a restart on the same machine, an installation from
before the check and firmware that reports a placeholder change nothing.

The machine is the sandbox's own /etc/machine-id (its /etc is an overlay) and a firmware UUID
laid under /sys/class/dmi by the harness.
"""
import json
import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

REG = "/equipment/equipment_reg.json"
SCRIPT_RESULT = "/equipment/script_action_update.json"
INVENTORY = ("/equipment/inventory_system_update.json", "/equipment/inventory_hardware_update.json")
AUTH = {"client_id", "equipment_id", "equipment_uuid", "org_id", "name", "token"}
FINISHED = " - NOTICE - Inventário Finalizado"
CLONE = "Este computador não é aquele em que o equipamento foi registrado"
REGISTERED = " - DEBUG - Equipamento registrado\x1b[0m"
FINGERPRINT = f"{harness.ROOT}/etc/machine.json"

GOLDEN = "0a1b2c3d4e5f40718293a4b5c6d7e8f9"
COPY = "f9e8d7c6b5a44392817069f5e4d3c2b1"
BOARD = "4c4c4544-0051-3510-8057-b7c04f4e3732"
OTHER_BOARD = "ec2a1f0e-5b4d-11ee-8c99-0242ac120002"


def fingerprint_text(machine_id, product_uuid):
    return '{\n"machine_id": "%s",\n"product_uuid": "%s"\n}' % (machine_id, product_uuid)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def without_identity(conf_text):
    """conf.json's lines but those of id and uuid: what must stay byte for byte."""
    return [line for line in conf_text.splitlines() if not line.startswith(('"id":', '"uuid":'))]


# The inventory's outside programs print fixtures, so every cycle sends the same sections.
class Clone(harness.HealthyMachineCase, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.mosquitto = broker.Mosquitto(None)
        self.addCleanup(self.mosquitto.stop)
        harness.firmware_uuid(None)
        # As the installer leaves it: no identity yet.
        self.installer_conf = {
            "client_id": 5, "org_id": 3, "token": "segredo-123", "host": "127.0.0.1",
            "port": self.dev.port, "ssl": False, "broker_host": "127.0.0.1",
            "broker_port": self.mosquitto.port, "broker_ssl": False, "shortcut_name": "Chamados",
            "monitoring_beat": "true", "whitelabel_url": "https://marca.example/?a=<b>&c",
            "log_level": 6}

    def start(self):
        agent = harness.AgentProcess(env=self.env)
        self.addCleanup(agent.stop)
        return agent

    def conf(self):
        return read(f"{harness.ROOT}/etc/conf.json")

    def inventory_posts(self):
        posts = []
        for r in self.dev.requests():
            if r["path"] in INVENTORY:
                body = json.loads(r["body"])
                posts.append((body["equipment_id"], tuple(sorted(set(body) - AUTH))))
        return posts

    def run_until_inventory_done(self, cycles):
        agent = self.start()
        harness.wait_for(lambda: harness.read_log().count(FINISHED) >= cycles, timeout=150,
                         what=f"inventory cycle {cycles}")
        agent.stop()

    def test_a_copy_on_another_machine_registers_again_with_a_full_inventory(self):
        harness.machine_id(GOLDEN)
        harness.install(conf=self.installer_conf)
        self.run_until_inventory_done(1)
        golden_conf = self.conf()
        self.assertIn('"id": 1,', golden_conf)
        self.assertEqual(read(FINGERPRINT), fingerprint_text(GOLDEN, ""))
        golden_sections = {s for eq, s in self.inventory_posts()}
        self.assertTrue(golden_sections)
        self.assertEqual({eq for eq, s in self.inventory_posts()}, {1})

        # The image also carries what the golden machine's scripts left: a result still to be
        # posted, and a run that the image's shutdown cut off.
        db = sqlite3.connect(f"{harness.ROOT}/data/ombrix.db")
        now_ms = int(time.time() * 1000)
        db.execute("CREATE TABLE IF NOT EXISTS script_action_updates(seq INTEGER PRIMARY KEY, "
                   "script_action_id INTEGER NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, "
                   "attempts INTEGER NOT NULL, next_try_ms INTEGER NOT NULL)")
        db.execute("INSERT INTO script_action_updates(script_action_id, body, created_ms, attempts, "
                   "next_try_ms) VALUES (41, '{\"status\":\"done\"}', ?, 1, 0)", (now_ms,))
        db.execute("INSERT INTO script_actions(script_action_id, pid) VALUES (42, 999999)")
        db.commit()
        db.close()
        inventory_before = len(self.inventory_posts())

        # The same installation started on another machine.
        harness.machine_id(COPY)
        self.run_until_inventory_done(2)
        log = harness.read_log()
        self.assertIn(f" - WARNING - {CLONE} (machine-id: {GOLDEN} -> {COPY}; UUID do sistema: "
                      "ilegível -> ilegível): o equipamento será registrado novamente", log)

        regs = self.dev.requests(REG)
        self.assertEqual(len(regs), 2)
        copy_conf = self.conf()
        self.assertIn('"id": 2,', copy_conf)
        uuid = lambda text: json.loads(text)["uuid"]  # noqa: E731
        self.assertNotEqual(uuid(copy_conf), uuid(golden_conf))
        self.assertTrue(uuid(copy_conf))
        self.assertEqual(without_identity(copy_conf), without_identity(golden_conf))

        # Everything again, under the new identity: the golden machine's copies were dropped.
        posts = self.inventory_posts()[inventory_before:]
        self.assertEqual({eq for eq, s in posts}, {2})
        self.assertEqual({s for eq, s in posts}, golden_sections)
        # Nothing of the golden machine's scripts went out as this equipment's.
        self.assertEqual(self.dev.requests(SCRIPT_RESULT), [])
        db = sqlite3.connect(f"{harness.ROOT}/data/ombrix.db")
        self.assertEqual(db.execute("SELECT COUNT(*) FROM script_action_updates").fetchone()[0], 0)
        self.assertEqual(db.execute("SELECT COUNT(*) FROM script_actions").fetchone()[0], 0)
        db.close()
        self.assertEqual(read(FINGERPRINT), fingerprint_text(COPY, ""))
        st = os.stat(FINGERPRINT)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o600, 0))

    def start_until_checked(self):
        """Starts the agent until it has checked its registration, then stops it."""
        before = harness.read_log().count(REGISTERED)
        agent = self.start()
        harness.wait_for(lambda: harness.read_log().count(REGISTERED) > before, timeout=30,
                         what="registration check")
        agent.stop()

    def test_an_installation_from_before_and_a_restart_change_nothing(self):
        harness.machine_id(GOLDEN)
        harness.firmware_uuid(BOARD.upper())
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        conf = self.conf()
        self.assertFalse(os.path.exists(FINGERPRINT))
        # From before the check: the machine is noted, nothing else.
        self.start_until_checked()
        self.assertEqual(read(FINGERPRINT), fingerprint_text(GOLDEN, BOARD))
        # The same machine again.
        self.start_until_checked()
        self.assertEqual(read(FINGERPRINT), fingerprint_text(GOLDEN, BOARD))
        self.assertEqual(self.conf(), conf)
        self.assertEqual(self.dev.requests(REG), [])
        self.assertNotIn(CLONE, harness.read_log())

    def test_firmware_placeholders_are_no_identity(self):
        cases = [
            # (kept firmware UUID, firmware UUID now, registers again)
            ("03000200-0400-0500-0006-000700080009", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", False),
            (BOARD, "00000000-0000-0000-0000-000000000000", False),
            # The firmware alone tells the machines apart when both are real.
            (BOARD, OTHER_BOARD, True),
        ]
        harness.machine_id(GOLDEN)
        for kept, now, registers in cases:
            with self.subTest(kept=kept, now=now):
                harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
                with open(FINGERPRINT, "w") as f:
                    f.write(fingerprint_text(GOLDEN, kept))
                harness.firmware_uuid(now)
                conf = self.conf()
                regs = len(self.dev.requests(REG))
                self.start_until_checked()
                self.assertEqual(len(self.dev.requests(REG)) - regs, 1 if registers else 0)
                if registers:
                    self.assertIn(f"UUID do sistema: {BOARD} -> {OTHER_BOARD})", harness.read_log())
                    self.assertNotEqual(self.conf(), conf)
                else:
                    self.assertNotIn(CLONE, harness.read_log())
                    self.assertEqual(self.conf(), conf)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
