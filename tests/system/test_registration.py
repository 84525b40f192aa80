"""Registration of a fresh installation by the real agent against the development service."""
import json
import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

REG = "/equipment/equipment_reg.json"
REG_ERROR = "Ocorreu um erro ao tentar obter o id do equipamento: "
DECODE_ERROR = "Erro ao decodificar a resposta JSON do servidor: "


def lines_layout(conf):
    """conf.json's layout: one member per line in key order, <, > and & escaped."""
    def value(v):
        text = json.dumps(v, ensure_ascii=False)
        return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return "{\n" + ",\n".join(f"{json.dumps(k)}: {value(conf[k])}" for k in sorted(conf)) + "\n}"


class Registration(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        # The broker is a closed port: these tests end before the session matters.
        self.conf = {"client_id": 5, "org_id": 3, "token": "segredo-123", "host": "127.0.0.1",
                     "port": self.dev.port, "ssl": False, "broker_host": "127.0.0.1",
                     "broker_port": harness.free_port(), "broker_ssl": False,
                     "shortcut_name": "Chamados", "monitoring_beat": "true",
                     "whitelabel_url": "https://marca.example/?a=<b>&c", "log_level": 6}

    def start(self):
        harness.install(conf=self.conf)
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        return agent

    def conf_text(self):
        with open(f"{harness.ROOT}/etc/conf.json", encoding="utf-8") as f:
            return f.read()

    def test_identity_is_stored_and_every_other_value_kept(self):
        self.dev.script(path=REG, status=200, body='{"id": 17, "uuid": "abc"}', times=1)
        agent = self.start()
        harness.wait_for(lambda: '"id": 17' in self.conf_text(), what="conf.json rewritten")

        reqs = self.dev.requests(REG)
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["headers"]["Content-Type"], "application/json")
        self.assertEqual(reqs[0]["body"], '{"client_id":5,"json":"true","name":"%s","token":"segredo-123"}'
                         % socket.gethostname())
        # The record's 19 keys: the installer's values, defaults for the rest, and the identity.
        want = {"broker_host": "127.0.0.1", "broker_port": self.conf["broker_port"], "broker_ssl": False,
                "client_id": 5, "create_shortcut_on_desktop": None, "host": "127.0.0.1", "icon_url": "",
                "id": 17, "log_level": 6, "monitoring_beat": "true", "org_id": 3, "org_token": "",
                "port": self.dev.port, "shortcut_name": "Chamados", "ssl": False, "token": "segredo-123",
                "url": "", "uuid": "abc", "whitelabel_url": "https://marca.example/?a=<b>&c"}
        self.assertEqual(self.conf_text(), lines_layout(want))

        log = harness.wait_for_log(" - NOTICE - Fazendo o inventário")
        self.assertIn(" - NOTICE - Registrando equipamento\x1b[0m", log)
        self.assertIn(" - DEBUG - Dados enviados para registro do equipamento:  "
                      "map[client_id:5 json:true name:%s]" % socket.gethostname(), log)
        self.assertIn(" - DEBUG - Equipamento registrado\x1b[0m", log)
        self.assertNotIn("segredo-123", log)
        self.assertTrue(agent.running())

    def test_server_error_is_reported(self):
        self.dev.script(path=REG, status=500, body="falha interna", times=1)
        agent = self.start()
        text = REG_ERROR + " 500 Internal Server Error - falha interna"
        log = harness.wait_for_log(text)
        self.assertIn(" - ERROR - " + text + "\x1b[0m", log)
        harness.wait_for(lambda: text + "\n" in agent.stdout(), what="error on standard output")
        # Still unregistered and waiting for its next attempt (60 s later; the loop itself is
        # exercised with a short wait by the unit tests).
        self.assertTrue(agent.running())
        self.assertNotIn('"id"', self.conf_text())
        self.assertEqual(len(self.dev.requests(REG)), 1)

        # A stop while the equipment waits for its next attempt ends the service at once.
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=20), 0)
        self.assertTrue(agent.stdout().endswith("Got signal: terminated\nService exited\n"),
                        agent.stdout())
        self.assertEqual(len(self.dev.requests(REG)), 1)

    def test_unusable_answers_are_logged_and_dropped(self):
        cases = [
            ("not JSON", "isto não é json", DECODE_ERROR + " parse error at line 1"),
            ("wrong types", '{"id": "17", "uuid": 5}',
             DECODE_ERROR + " json: não é possível converter string em registrationResp.id do tipo int64"),
            ("array", '[17, "abc"]', DECODE_ERROR + " json: não é possível converter array em registrationResp"),
            ("deep", "[" * 100000, DECODE_ERROR + " JSON com mais de 64 níveis de aninhamento"),
            ("huge", '{"id": 17, "uuid": "' + "a" * (3 << 20) + '"}', REG_ERROR + " POST "),
        ]
        for name, body, logged in cases:
            with self.subTest(name):
                self.dev.script(path=REG, status=200, body=body, times=1)
                agent = self.start()
                before = self.conf_text()
                harness.wait_for_log(logged)
                harness.wait_for(lambda: logged in agent.stdout(), what="error on standard output")
                self.assertTrue(agent.running(), "the agent ended on a bad answer")
                self.assertEqual(self.conf_text(), before)
                agent.stop()


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
