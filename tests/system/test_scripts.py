"""Scripts from the dashboard end to end: "run_script" and "cancel_script" go through a real
mosquitto to the real agent, which runs real scripts and posts their updates to the development
service."""
import json
import os
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

COMMAND = "equipment/17/command"
SCRIPTS = f"{harness.ROOT}/data/scripts"
DATABASE = f"{harness.ROOT}/data/ombrix.db"
UPDATE_PATH = "//equipment/script_action_update.json"


class ScriptsThroughTheBroker(unittest.TestCase):
    def setUp(self):
        self.dev, self.mosquitto = broker.install_registered(self)
        self.agent = harness.AgentProcess()
        self.addCleanup(self.agent.stop)
        broker.wait_online(self.mosquitto)

    def run_script(self, script_id, name, body, script_type="sh", timeout="60"):
        self.mosquitto.publish(COMMAND, json.dumps({
            "action": "run_script", "script_action_id": script_id, "name": name,
            "script_type": script_type, "content": body, "timeout": timeout}))

    def cancel(self, script_id):
        self.mosquitto.publish(COMMAND, json.dumps({"action": "cancel_script",
                                                    "script_action_id": script_id}))

    def updates(self):
        """The update records the service received, by script action id."""
        return {r["json"]["script_action_id"]: r["json"] for r in self.dev.requests(UPDATE_PATH)}

    def update_of(self, script_id, timeout=30):
        return harness.wait_for(lambda: self.updates().get(script_id), timeout=timeout,
                                what=f"update of script action {script_id}")

    def recorded_pid(self, script_id):
        with sqlite3.connect(f"file:{DATABASE}?mode=ro", uri=True, timeout=5) as db:
            row = db.execute("SELECT pid FROM script_actions WHERE script_action_id = ?",
                             (script_id,)).fetchone()
        return row[0] if row else None

    def assert_row_goes(self, script_id):
        # The running row is removed once the update has been posted, a moment after the service
        # received it.
        harness.wait_for(lambda: self.recorded_pid(script_id) is None, timeout=10,
                         what=f"running row of {script_id} removed")

    def test_outcomes_of_scripts_sent_together(self):
        # The paths keep the double slashes of their formats.
        no_interpreter = f"{harness.ROOT}/data//scripts//plain.sh"
        cases = [
            # id, name, type, body, limit, status, log
            (1, "both", "sh", "#!/bin/sh\necho 'out <&>'\necho err >&2\n", "60", "success",
             "out <&>\n\nerr\n"),
            (2, "three", "sh", "#!/bin/sh\necho partial\nexit 3\n", "60", "error",
             "partial\n\n\nexit status 3"),
            (3, "bashism", "bash", "#!/bin/bash\ntouch /tmp/never\n", "60", "error",
             "\n\nScript type not supported by OS linux"),
            (4, "plain", "sh", "echo no interpreter line\n", "60", "error",
             f"\n\nexec {no_interpreter}: Exec format error"),
            (5, "../../escape", "sh", "#!/bin/sh\necho inside\n", "60", "success", "inside\n\n"),
            # A limit that cannot be read gives 7200 s; a quick script never shows the reading error.
            (6, "unreadable", "sh", "#!/bin/sh\necho quick\n", "abc", "success", "quick\n\n"),
            # A limit of 0 expires as soon as the script has started.
            (7, "zero", "sh", "#!/bin/sh\nexec sleep 30\n", "0", "timeout", "\n"),
        ]
        for script_id, name, script_type, body, limit, _, _ in cases:
            self.run_script(script_id, name, body, script_type, timeout=limit)
        for script_id, name, _, _, _, status, log in cases:
            with self.subTest(name=name):
                update = self.update_of(script_id)
                self.assertEqual(update["script_action_status"], status)
                self.assertEqual(update["script_action_log"], log)
                # The service is told who speaks, as for every post.
                self.assertEqual((update["equipment_id"], update["equipment_uuid"]), (17, "abc"))
                self.assertRegex(update["script_action_finish_date"],
                                 r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?$")
                self.assert_row_goes(script_id)
        # Every body stayed in the folder, and none is left there after its run.
        self.assertEqual(os.listdir(SCRIPTS), [])
        self.assertFalse(os.path.exists(f"{harness.ROOT}/escape.sh"))
        self.assertFalse(os.path.exists(f"{SCRIPTS}/bashism.bash"))
        self.assertFalse(os.path.exists("/tmp/never"))

    def test_time_limit_keeps_the_output_so_far(self):
        marker = harness.scratch("limit")
        pidfile = os.path.join(marker, "pid")
        self.run_script(10, "slow", f"#!/bin/sh\necho before\necho $$ > {pidfile}\nexec sleep 60\n",
                        timeout="1")
        update = self.update_of(10)
        self.assertEqual(update["script_action_status"], "timeout")
        self.assertEqual(update["script_action_log"], "before\n\n")
        with open(pidfile) as f:
            pid = int(f.read())
        harness.wait_for(lambda: not harness.alive(pid), timeout=10, what="timed-out script gone")

    def test_cancel_during_the_run(self):
        self.run_script(20, "long", "#!/bin/sh\necho started\nexec sleep 60\n")
        pid = harness.wait_for(lambda: self.recorded_pid(20), timeout=20, what="running row")
        self.assertTrue(harness.alive(pid))
        self.cancel(20)
        update = self.update_of(20)
        self.assertEqual(update["script_action_status"], "error")
        self.assertEqual(update["script_action_log"], "started\n\n\nsignal: killed")
        self.assert_row_goes(20)
        harness.wait_for_log(f"Cancelando a ação de script 20 com PID {pid}")

    def test_row_left_by_an_earlier_agent_signals_nothing(self):
        # The number in a row of an earlier run may belong to anything by now.
        bystander = subprocess.Popen(["sleep", "60"])
        self.addCleanup(harness.stop_process, bystander)
        with sqlite3.connect(DATABASE, timeout=5) as db:
            db.execute("INSERT INTO script_actions(script_action_id, pid) VALUES (?, ?)",
                       (30, bystander.pid))
        self.cancel(30)
        harness.wait_for_log(f"A ação de script 30 com PID {bystander.pid} não foi iniciada por "
                             "esta execução do agente")
        self.assertIsNone(bystander.poll())
        # A cancel for an id that runs nowhere is harmless too.
        self.cancel(31)
        harness.wait_for_log("Ação de script 31 não está em execução; nada a cancelar")
        self.assertIsNone(bystander.poll())

    def test_update_refused_once_reaches_the_service_later(self):
        self.dev.script(path=UPDATE_PATH, method="POST", status=500, times=1)
        self.run_script(40, "kept", "#!/bin/sh\necho kept\n")
        # The first pause before posting again is ten seconds.
        posts = harness.wait_for(lambda: _at_least(self.dev.requests(UPDATE_PATH), 2), timeout=60,
                                 what="update posted again")
        self.assertEqual(len(posts), 2)
        self.assertEqual(posts[1]["json"]["script_action_status"], "success")
        self.assertEqual(posts[1]["json"]["script_action_log"], "kept\n\n")
        # The service sees the same record both times.
        self.assertEqual(posts[0]["json"], posts[1]["json"])


class WhatOtherUsersCannotRead(unittest.TestCase):
    """Script bodies and queued results are root's alone, also in an installation that an
    earlier version left open to every user: the agent corrects it when it starts."""

    def as_nobody(self, *argv):
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *argv],
                              capture_output=True, text=True, timeout=30)

    def test_an_earlier_installation_is_corrected_and_bodies_go_after_their_run(self):
        dev, mosquitto = broker.install_registered(self)
        os.makedirs(SCRIPTS)
        os.chmod(f"{harness.ROOT}/data", 0o755)
        os.chmod(SCRIPTS, 0o755)
        with open(f"{SCRIPTS}/old.sh", "w") as f:
            f.write("#!/bin/sh\necho senha=segredo\n")
        os.chmod(f"{SCRIPTS}/old.sh", 0o755)
        sqlite3.connect(DATABASE).close()
        os.chmod(DATABASE, 0o644)
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        broker.wait_online(mosquitto)

        modes = {path: oct(os.stat(path).st_mode & 0o7777) for path in (SCRIPTS, DATABASE)}
        self.assertEqual(modes, {SCRIPTS: "0o700", DATABASE: "0o600"})
        self.assertEqual(os.listdir(SCRIPTS), [])

        # While it runs, the script's file and folder are root's alone.
        mosquitto.publish(COMMAND, json.dumps({
            "action": "run_script", "script_action_id": 50, "name": "modes", "script_type": "sh",
            "timeout": "60", "content": "#!/bin/sh\nstat -c '%a %u' \"$0\" \"$(dirname \"$0\")\"\n"}))
        update = harness.wait_for(lambda: {r["json"]["script_action_id"]: r["json"]
                                           for r in dev.requests(UPDATE_PATH)}.get(50),
                                  timeout=30, what="the update")
        self.assertEqual(update["script_action_log"], "700 0\n700 0\n\n")
        self.assertEqual(os.listdir(SCRIPTS), [])
        self.assertEqual(oct(os.stat(DATABASE).st_mode & 0o7777), "0o600")

        # Another account reads neither the bodies' folder nor the database.
        for argv in (["ls", SCRIPTS], ["cat", DATABASE]):
            with self.subTest(argv=argv):
                r = self.as_nobody(*argv)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("Permission denied", r.stderr)


def _at_least(items, count):
    return items if len(items) >= count else None


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
