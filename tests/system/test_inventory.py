"""The inventory against the development service: the first forced cycle after registration,
unforced cycles that send only what moved, a failed section sent again, an unregistered
equipment that sends nothing, and the dashboard's two inventory commands.

dmidecode, smartctl and sensors are replaced by programs that print fixtures (the development
machine has no SMBIOS table, no sensor chip and no SMART-capable disk); everything else is the
machine's own.
"""
import json
import os
import pwd
import socket
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

INVENTORY_RUN = os.environ.get("OMBRIX_INVENTORY_RUN", "")
SYSTEM = "/equipment/inventory_system_update.json"
HARDWARE = "/equipment/inventory_hardware_update.json"
AUTH = {"client_id", "equipment_id", "equipment_uuid", "org_id", "name", "token"}
# Top-level members -> section key, in the order of the cycle.
SECTIONS = [(SYSTEM, ("ra_tools",), "ra_tools"), (SYSTEM, ("updates",), "update"),
            (SYSTEM, ("operating_system", "os_type"), "os"),
            (HARDWARE, ("network",), "network"), (HARDWARE, ("disk",), "disk"),
            (HARDWARE, ("info",), "info"), (HARDWARE, ("vga",), "video"),
            (HARDWARE, ("sound",), "sound"), (HARDWARE, ("disksmart",), "smart"),
            (HARDWARE, ("manufacturer",), "manufacturer"), (HARDWARE, ("motherboard",), "board"),
            (HARDWARE, ("cpu",), "cpu"), (HARDWARE, ("memory",), "memory")]
# Sections whose content cannot move between two runs on this machine.
STABLE = {"ra_tools", "update", "os", "info", "video", "smart", "manufacturer", "board", "memory"}


def escape(text):
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def lines(value):
    """MapToString's layout: one member per line at every level, keys sorted, no indentation."""
    if isinstance(value, dict) and value:
        return "{\n" + ",\n".join(escape(json.dumps(k, ensure_ascii=False)) + ": " + lines(value[k])
                                  for k in sorted(value)) + "\n}"
    if isinstance(value, list) and value:
        return "[\n" + ",\n".join(lines(v) for v in value) + "\n]"
    return escape(json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True))


def key_of(body):
    for path, members, key in SECTIONS:
        if members[0] in body:
            return key
    raise AssertionError(f"unknown section in {sorted(body)}")


def stored():
    db = sqlite3.connect(f"{harness.ROOT}/data/ombrix.db")
    try:
        return dict(db.execute("SELECT type, data FROM inventory").fetchall())
    finally:
        db.close()


class Inventory(harness.HealthyMachineCase, unittest.TestCase):
    def conf(self, registered=True, **extra):
        conf = harness.registered_conf(self.dev.port, harness.free_port(), **extra)
        if not registered:
            del conf["id"], conf["uuid"]
        return conf

    def inventory_posts(self):
        return [r for r in self.dev.requests() if r["path"] in (SYSTEM, HARDWARE)]

    def run_cycle(self, mode):
        env = dict(os.environ)
        env.update(self.env)
        r = subprocess.run([INVENTORY_RUN, mode], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)

    def sections(self, posts):
        """{section key: the section's members} of the posts; each post carries one section."""
        out = {}
        for post in posts:
            body = json.loads(post["body"])
            section = {k: v for k, v in body.items() if k not in AUTH}
            self.assertEqual(set(body) & AUTH, AUTH)
            key = key_of(section)
            path, members, _ = next(s for s in SECTIONS if s[2] == key)
            self.assertEqual(post["path"], path)
            self.assertEqual(set(section), set(members), f"one section per request: {sorted(section)}")
            self.assertNotIn(key, out, "a section sent twice in one cycle")
            out[key] = section
        return out

    def test_first_registration_sends_every_section_and_stores_its_text(self):
        harness.install(conf=self.conf(registered=False))
        agent = harness.AgentProcess(env=self.env)
        self.addCleanup(agent.stop)
        log = harness.wait_for_log(" - NOTICE - Inventário Finalizado", timeout=120)
        agent.stop()
        self.assertIn(" - NOTICE - Fazendo o inventário", log)

        posts = self.inventory_posts()
        sent = self.sections(posts)
        # Every section this machine can give, in the cycle's order; no PCI audio device here.
        want = [key for _, _, key in SECTIONS if key != "sound" or "sound" in sent]
        self.assertEqual([key_of({k: v for k, v in json.loads(p["body"]).items() if k not in AUTH})
                          for p in posts], want)
        body = json.loads(posts[0]["body"])
        self.assertEqual(body["equipment_id"], 1)  # the development service's first identity
        self.assertEqual(body["token"], "segredo-123")
        self.assertEqual(body["name"], socket.gethostname())
        self.assertEqual(posts[0]["headers"]["Content-Type"], "application/json")

        # The stored copy of each is exactly its MapToString text.
        db = stored()
        self.assertEqual(set(db), set(sent))
        for key, section in sent.items():
            self.assertEqual(db[key], lines(section), key)

        # Types and values of the sections (the fakes give memory, smart and temperature).
        self.assertEqual(sent["os"]["os_type"], "linux")
        with open("/proc/sys/kernel/osrelease") as f:
            self.assertEqual(sent["os"]["operating_system"]["kernel"], f.read().strip())
        self.assertEqual(sent["os"]["operating_system"]["name"], f"debian {os.uname().machine}")
        self.assertEqual(sent["info"]["info"]["agent_version"], "2.0.7")
        # No desktop session here: the lookup falls back to the agent's own account.
        self.assertEqual(sent["info"]["info"]["user"], pwd.getpwuid(os.getuid()).pw_name)
        self.assertEqual(sent["memory"]["memory"]["slots"], "4")
        self.assertEqual(sent["memory"]["memory"]["actual"], 16777216)
        self.assertEqual(sorted(sent["memory"]["memory"]["memories"]), ["1", "3"])
        self.assertEqual(sent["memory"]["memory"]["memories"]["1"]["capacity"], 8388608)
        self.assertEqual(sent["cpu"]["cpu"]["temperature"], "45.0")
        self.assertEqual(set(sent["cpu"]["cpu"]), {"core", "logical_processor", "manufacturer", "name",
                                                  "speed", "temperature"})
        self.assertEqual(sent["cpu"]["cpu"]["logical_processor"], os.cpu_count())
        self.assertIn("/", sent["disk"]["disk"])
        self.assertRegex(sent["disk"]["disk"]["/"]["use"], r"^\d+\.\d\d$")
        for point, fs in sent["disk"]["disk"].items():
            self.assertNotIn(fs["filesystem"], ("tmpfs", "squashfs"), point)
        for row in sent["smart"]["disksmart"]:
            self.assertEqual(row["status"], "PASSED")
            self.assertTrue(row["identifier"].startswith("/dev/"))
        self.assertNotIn("lo", sent["network"]["network"])
        self.assertEqual(sent["ra_tools"]["ra_tools"]["splashtop"], False)
        self.assertIn(sent["ra_tools"]["ra_tools"]["vnc_html"], (True, False))
        self.assertRegex(sent["update"]["updates"]["patch"], r"^\d+$")

        # An unforced cycle right after sends only the sections whose content moved.
        self.dev._control("DELETE", "/_dev/requests")
        self.run_cycle("unforced")
        again = self.sections(self.inventory_posts())
        for key, section in again.items():
            self.assertNotEqual(lines(section), db[key], f"{key} sent unchanged")
        self.assertFalse(set(again) & STABLE, sorted(again))
        after = stored()
        for key in db:
            self.assertEqual(after[key], lines(again[key]) if key in again else db[key], key)

        # A forced one sends everything again.
        self.dev._control("DELETE", "/_dev/requests")
        self.run_cycle("force")
        self.assertEqual(set(self.sections(self.inventory_posts())), set(sent))

    def test_a_section_the_server_refuses_goes_again_alone(self):
        harness.install(conf=self.conf())
        # The first system request of the cycle is ra_tools.
        self.dev.script(path=SYSTEM, method="POST", status=500, body="falhou", times=1)
        self.run_cycle("force")
        first = self.sections(self.inventory_posts())
        self.assertIn("ra_tools", first)
        db = stored()
        self.assertNotIn("ra_tools", db)
        self.assertEqual(set(db), set(first) - {"ra_tools"})
        self.assertIn(" - ERROR - Ocorreu um erro ao tentar publicar o inventário de system",
                      harness.read_log())

        self.dev._control("DELETE", "/_dev/requests")
        self.run_cycle("unforced")
        again = self.sections(self.inventory_posts())
        self.assertIn("ra_tools", again)
        # Apart from it only what moved on its own (the temperature is fixed by the fake; the
        # disks' use may move).
        self.assertLessEqual(set(again) - {"ra_tools"}, {"disk", "network", "cpu"})
        for key in set(again) - {"ra_tools"}:
            self.assertNotEqual(lines(again[key]), db[key], key)
        self.assertEqual(stored()["ra_tools"], lines(again["ra_tools"]))

    def test_an_unregistered_equipment_sends_nothing(self):
        harness.install(conf=self.conf(registered=False))
        self.run_cycle("force")
        self.assertEqual(self.inventory_posts(), [])
        self.assertEqual(stored(), {})
        log = harness.read_log()
        self.assertIn(" - NOTICE - Inventário Finalizado", log)

    def test_the_dashboards_inventory_commands(self):
        mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(mosquitto.stop)
        harness.install(conf=harness.registered_conf(self.dev.port, mosquitto.port))
        # Already stored and unchanged: only a forced run sends it.
        self.run_cycle("force")
        self.dev._control("DELETE", "/_dev/requests")
        agent = harness.AgentProcess(env=self.env)
        self.addCleanup(agent.stop)
        mosquitto.wait_retained("equipment/17/status", b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}')

        mosquitto.publish("equipment/17/command", json.dumps({"action": "ra_tools_inventory"}))
        harness.wait_for(lambda: self.inventory_posts(), timeout=30, what="ra_tools post")
        self.assertEqual(list(self.sections(self.inventory_posts())), ["ra_tools"])

        self.dev._control("DELETE", "/_dev/requests")
        mosquitto.publish("equipment/17/command", json.dumps({"action": "inventory"}))
        harness.wait_for(lambda: harness.read_log().count(" - NOTICE - Inventário Finalizado") >= 2,
                         timeout=120, what="the forced cycle")
        self.assertEqual(set(self.sections(self.inventory_posts())), set(stored()))


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
