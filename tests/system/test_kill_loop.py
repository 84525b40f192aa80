"""kill -9 in a loop, at random moments: the agent's own settings sync and script runs (the
equipment query program in its --stay mode, which rewrites conf.json on every sync and writes the
database on every script), then the real agent during its start-up (interrupted runs reported,
kept results retried), each killed at a random moment, 200 times. After every kill conf.json is
valid JSON with every key, the database opens and passes its integrity check, and every result
the database held is kept; once the service takes results again, each arrives exactly once."""
import json
import os
import random
import select
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

EQUIPMENT_QUERY = os.environ.get("OMBRIX_EQUIPMENT_QUERY", "")
CONF = f"{harness.ROOT}/etc/conf.json"
DATABASE = f"{harness.ROOT}/data/ombrix.db"
SCRIPT_FILE = f"{harness.ROOT}/data/scripts/fault.sh"
UPDATE_PATH = "/equipment/script_action_update.json"
# As the agent sends it: the web address's format adds a slash to the path's own.
UPDATE_TARGET = "/" + UPDATE_PATH
ITERATIONS = 200
# The 19 keys of the configuration record.
KEYS = {"broker_host", "broker_port", "broker_ssl", "client_id", "create_shortcut_on_desktop",
        "host", "icon_url", "id", "log_level", "monitoring_beat", "org_id", "org_token", "port",
        "shortcut_name", "ssl", "token", "url", "uuid", "whitelabel_url"}


def reap():
    """Collects what the killed programs left to this process (it is the namespace's first)."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


class KillLoop(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        # Nothing listens on the broker's port: the loop is about the start-up and the files.
        self.conf = harness.registered_conf(self.dev.port, harness.free_port(), log_level=6)
        harness.install(conf=self.conf)

    def settings(self, name):
        # The sync writes the 12 server settings; the address must stay this service's.
        self.dev._control("POST", "/_dev/state", {"equipment_get": {
            "action": "recreate_equipment", "host": "127.0.0.1", "port": self.dev.port,
            "ssl": False, "broker_host": "127.0.0.1", "broker_port": self.conf["broker_port"],
            "broker_ssl": False, "whitelabel_url": "", "icon_url": "",
            "create_shortcut_on_desktop": False, "shortcut_name": name, "monitoring_beat": False,
            "org_token": "org-segredo"}})

    def check_conf(self, names):
        with open(CONF) as f:
            conf = json.load(f)
        self.assertEqual(set(conf), KEYS)
        for key in ("id", "uuid", "client_id", "org_id", "token"):
            self.assertEqual(conf[key], self.conf[key], key)
        self.assertEqual(conf["port"], self.dev.port)
        self.assertIn(conf["shortcut_name"], names)
        return conf

    def check_database(self):
        """Opens the database as the next start of the agent would (a hot journal is rolled back)
        and checks it; the ids of the kept results and of the runs recorded as running."""
        if not os.path.exists(DATABASE):
            return set(), set()
        db = sqlite3.connect(DATABASE, timeout=10)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
            kept = set()
            if "script_action_updates" in tables:
                kept = {r[0] for r in db.execute("SELECT script_action_id FROM script_action_updates")}
            running = set()
            if "script_actions" in tables:
                running = {r[0] for r in db.execute("SELECT script_action_id FROM script_actions")}
            return kept, running
        finally:
            db.close()

    def check_script_file(self):
        if os.path.exists(SCRIPT_FILE):
            with open(SCRIPT_FILE) as f:
                self.assertRegex(f.read(), r"^#!/bin/sh\necho \d+\n$")

    def test_kill_during_settings_syncs_and_database_writes(self):
        rng = random.Random(int(os.environ.get("OMBRIX_KILL_SEED", time.time())))
        # Results are refused until the end, so every finished run must be kept in the database.
        self.dev.script(path=UPDATE_PATH, method="POST", status=503, times=1000000)
        names = {"inicial"}
        self.settings("inicial")
        # One sync whole first: from then on the file holds every key of the record.
        subprocess.run([EQUIPMENT_QUERY], check=True, capture_output=True, timeout=60)
        self.check_conf(names)
        next_id = 1
        expected = set()      # ids whose result the database held at some point
        finished = set()      # ids whose run ended with its result kept
        stats = {"syncs": 0, "syncs_cut": 0, "scripts": 0, "scripts_cut": 0, "agent_kills": 0}
        started = time.monotonic()
        for i in range(ITERATIONS):
            name = f"v{i}"
            names.add(name)
            self.settings(name)
            # The settings sync and script runs of the agent's code, killed at a random moment.
            commands = []
            for _ in range(4):
                commands.append(("sync", None))
                commands.append((f"script {next_id}", next_id))
                next_id += 1
            query = subprocess.Popen([EQUIPMENT_QUERY, "--stay"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            out = ""
            try:
                query.stdin.write("".join(c + "\n" for c, _ in commands).encode())
                query.stdin.flush()
                # Once the first sync is done the rest follow back to back: the kill falls among
                # them, not in the program's start.
                if select.select([query.stdout], [], [], 20)[0]:
                    out = query.stdout.readline().decode()
                time.sleep(rng.uniform(0, 0.2))
            finally:
                query.kill()
                out += query.communicate(timeout=20)[0].decode()
            self.assertTrue(out.startswith("ok\n"), f"iteration {i}: the first sync did not end")
            self.assertNotIn("unknown", out)
            done = out.count("ok\n")
            self.assertLess(done, len(commands) + 1)
            for n, (command, script_id) in enumerate(commands):
                cut = n == done  # the command under way at the kill
                if script_id is None:
                    stats["syncs"] += n < done
                    stats["syncs_cut"] += cut
                else:
                    stats["scripts"] += n < done
                    stats["scripts_cut"] += cut
                    if n < done:
                        finished.add(script_id)
            reap()
            conf = self.check_conf(names)
            if any(c == "sync" for c, _ in commands[:done]):
                self.assertEqual(conf["shortcut_name"], name)
            kept, running = self.check_database()
            # A run that ended has its result kept (the service refuses it).
            self.assertLessEqual(finished, kept | expected, f"iteration {i}")
            expected |= kept | running
            self.check_script_file()

            # The real agent, killed during its start-up: it reports the runs cut off above and
            # retries the kept results, all writes of the database.
            agent = harness.AgentProcess()
            try:
                time.sleep(rng.uniform(0.01, 0.25))
                self.assertIsNone(agent.proc.poll(), agent.stdout())
            finally:
                agent.proc.kill()
                agent.proc.wait(timeout=20)
            stats["agent_kills"] += 1
            reap()
            self.check_conf(names)
            kept, running = self.check_database()
            expected |= kept | running
        elapsed = time.monotonic() - started
        leftovers = [n for n in os.listdir(f"{harness.ROOT}/etc") if n != "conf.json"]
        print(f"\n{ITERATIONS} iterations in {elapsed:.0f} s: {stats}; results kept {len(expected)}; "
              f"temporary files left by kills in etc: {len(leftovers)}", file=sys.stderr)
        # The kills must have fallen inside the writes, not only around them.
        self.assertGreater(stats["syncs"], 0)
        self.assertGreater(stats["scripts"], 0)
        self.assertGreater(stats["syncs_cut"] + stats["scripts_cut"], 0)

        # The service takes results again. Every kept result goes out once; the queue's own
        # pauses between retries (tested with the queue) are not waited for.
        # Nothing runs now: the posts recorded from here on are the ones the service took.
        self.dev._control("DELETE", "/_dev/script")
        self.dev._control("DELETE", "/_dev/requests")
        db = sqlite3.connect(DATABASE, timeout=10)
        with db:
            db.execute("UPDATE script_action_updates SET next_try_ms = 0")
        db.close()
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)

        def delivered():
            ids = [r["json"]["script_action_id"] for r in self.dev.requests(UPDATE_TARGET)]
            return ids if expected <= set(ids) else None

        ids = harness.wait_for(delivered, timeout=90, interval=0.5, what="every kept result")
        kept, running = harness.wait_for(
            lambda: (lambda k, r: (k, r) if not k and not r else None)(*self.check_database()),
            timeout=30, what="queue emptied")
        time.sleep(1)
        ids = delivered()
        duplicates = sorted({i for i in ids if ids.count(i) > 1})
        self.assertEqual(duplicates, [])
        self.assertLessEqual(set(ids), set(range(1, next_id)))
        updates = {r["json"]["script_action_id"]: r["json"] for r in self.dev.requests(UPDATE_TARGET)}
        for script_id in finished:
            self.assertEqual(updates[script_id]["script_action_status"], "success")
            self.assertEqual(updates[script_id]["script_action_log"], f"{script_id}\n\n")
        for script_id in expected - finished:
            self.assertIn(updates[script_id]["script_action_status"], ("success", "error"))
        print(f"delivered {len(ids)} results, {len(finished)} of finished runs", file=sys.stderr)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
