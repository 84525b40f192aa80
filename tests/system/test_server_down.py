"""The web server down while scripts finish: their results wait in the agent's database and are
posted again with growing pauses; the agent is killed and started again meanwhile (a script it
was running is reported as cut off); once the server is back, every result reaches it exactly
once.

The server stays down for about a minute, not several: the queue retries after 10, 20, 40 ...
seconds, so a minute already covers two or three failed retries of each result, before and
after the restart, and a longer outage would only add further doublings of the same pause."""
import json
import os
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

COMMAND = "equipment/17/command"
DATABASE = f"{harness.ROOT}/data/ombrix.db"
UPDATE_TARGET = "//equipment/script_action_update.json"


class ServerDown(unittest.TestCase):
    def setUp(self):
        self.port = harness.free_port()
        self.dev = self.start_service()
        self.mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(self.mosquitto.stop)
        harness.install(conf=harness.registered_conf(self.port, self.mosquitto.port))
        self.agent = harness.AgentProcess()
        self.addCleanup(lambda: self.agent.stop())
        broker.wait_online(self.mosquitto)

    def start_service(self):
        # Always on the same port: the agent's configuration names it.
        dev = harness.DevService(args=("--port", str(self.port)))
        self.addCleanup(dev.stop)
        self.assertEqual(dev.port, self.port)
        return dev

    def run_script(self, script_id, body):
        self.mosquitto.publish(COMMAND, json.dumps({
            "action": "run_script", "script_action_id": script_id, "name": f"s{script_id}",
            "script_type": "sh", "content": body, "timeout": "120"}))

    def database(self, sql):
        db = sqlite3.connect(f"file:{DATABASE}?mode=ro", uri=True, timeout=10)
        try:
            return [r[0] for r in db.execute(sql)]
        finally:
            db.close()

    def kept(self):
        return sorted(self.database("SELECT script_action_id FROM script_action_updates"))

    def test_results_arrive_once_after_the_server_returns(self):
        down = time.monotonic()
        self.dev.stop()
        # Scripts that end at different moments while the server is down, and one that is still
        # running when the agent is killed.
        bodies = {1: "#!/bin/sh\necho um\n",
                  2: "#!/bin/sh\nsleep 2\necho dois\n",
                  3: "#!/bin/sh\nsleep 5\necho tres\n",
                  4: "#!/bin/sh\necho quatro\nexec sleep 120\n"}
        for script_id, body in bodies.items():
            self.run_script(script_id, body)
        harness.wait_for(lambda: self.kept() == [1, 2, 3], timeout=30, what="results 1-3 kept")
        # The first retry fails as well.
        harness.wait_for_log("Ocorreu um erro ao reenviar a atualização da acao de script 1 para o "
                             "servidor (tentativa 2)", timeout=30)
        running = self.database("SELECT pid FROM script_actions WHERE script_action_id = 4")
        self.assertEqual(len(running), 1)

        # The agent killed while it runs script 4 and keeps 1-3; the script's group goes too.
        self.agent.proc.kill()
        self.agent.proc.wait(timeout=20)
        os.killpg(running[0], signal.SIGKILL)
        self.agent = harness.AgentProcess()
        broker.wait_online(self.mosquitto)
        harness.wait_for(lambda: self.kept() == [1, 2, 3, 4], timeout=30, what="run 4 reported")
        self.assertEqual(self.database("SELECT script_action_id FROM script_actions"), [])
        # Retries of the restarted agent fail too, for the results kept before and for run 4.
        harness.wait_for_log("Ocorreu um erro ao reenviar a atualização da acao de script 4 para o "
                             "servidor (tentativa 2)", timeout=30)
        harness.wait_for(lambda: time.monotonic() - down >= 60, timeout=60, what="a minute down")

        self.dev = self.start_service()
        back = time.monotonic()

        def received():
            ids = [r["json"]["script_action_id"] for r in self.dev.requests(UPDATE_TARGET)]
            return ids if set(ids) >= {1, 2, 3, 4} else None

        # The longest pause due by now is 40 s after a failed retry.
        harness.wait_for(received, timeout=120, interval=0.5, what="every result")
        harness.wait_for(lambda: not self.kept(), timeout=30, what="queue emptied")
        time.sleep(1)
        ids = received()
        self.assertEqual(sorted(ids), [1, 2, 3, 4])
        updates = {r["json"]["script_action_id"]: r["json"] for r in self.dev.requests(UPDATE_TARGET)}
        for script_id, log in ((1, "um\n\n"), (2, "dois\n\n"), (3, "tres\n\n")):
            self.assertEqual(updates[script_id]["script_action_status"], "success")
            self.assertEqual(updates[script_id]["script_action_log"], log)
        self.assertEqual(updates[4]["script_action_status"], "error")
        self.assertEqual(updates[4]["script_action_log"], "\n\ninterrompido por um reinício do agente")
        self.assertIn("enviada ao servidor após", harness.read_log())
        print(f"\nserver down {back - down:.0f} s; all results delivered "
              f"{time.monotonic() - back:.0f} s after it returned", file=sys.stderr)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
