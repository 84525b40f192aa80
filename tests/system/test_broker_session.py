"""The real agent's broker session against a real mosquitto that admits only the equipment's
id and UUID: presence, last will, reconnection and TLS."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

STATUS = "equipment/17/status"
ONLINE = b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}'
OFFLINE = b'{\n"id": "17",\n"online": false,\n"uuid_id": "abc"\n}'
CONNECTED = " - NOTICE - Conexão estabelecida com o servidor\x1b[0m"
CONNECT_ERROR = "Erro ao estabelecer conexão com o servidor: "


class BrokerSession(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)

    def start_broker(self, **kwargs):
        mosquitto = broker.Mosquitto({"17": "abc"}, **kwargs)
        self.addCleanup(mosquitto.stop)
        return mosquitto

    def start_agent(self, mosquitto, **conf):
        harness.install(conf=harness.registered_conf(self.dev.port, mosquitto.port, **conf))
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        return agent

    def test_presence_is_retained_and_the_last_will_turns_it_offline(self):
        mosquitto = self.start_broker()
        agent = self.start_agent(mosquitto)
        mosquitto.wait_retained(STATUS, ONLINE)
        self.assertIn(CONNECTED, harness.read_log())
        # The agent never says goodbye: the broker publishes the will when the connection ends.
        agent.proc.send_signal(signal.SIGKILL)
        agent.proc.wait(timeout=10)
        mosquitto.wait_retained(STATUS, OFFLINE)

    def test_the_broker_checks_the_identity(self):
        mosquitto = self.start_broker()
        agent = self.start_agent(mosquitto, uuid="outro-uuid")
        text = CONNECT_ERROR + " erro MQTT [5]"
        log = harness.wait_for_log(text)
        self.assertIn("(conexão recusada: não autorizado)", log)
        harness.wait_for(lambda: text in agent.stdout(), what="error on standard output")
        self.assertNotIn(CONNECTED, log)
        self.assertIsNone(mosquitto.retained(STATUS))
        self.assertTrue(agent.running())

    def test_reconnects_after_the_broker_restarts(self):
        mosquitto = self.start_broker()
        agent = self.start_agent(mosquitto)
        mosquitto.wait_retained(STATUS, ONLINE)
        # An action nobody knows: the dispatcher only logs it, which shows the subscription.
        mosquitto.publish("equipment/17/command", '{"action": "antes"}')
        harness.wait_for_log(" - DEBUG - Recebido comando antes\x1b[0m")

        mosquitto.stop()
        harness.wait_for_log(" - NOTICE - Desconectado do servidor: ")
        mosquitto.start()
        # The broker kept nothing (no persistence): presence is there only if published anew.
        mosquitto.wait_retained(STATUS, ONLINE)
        mosquitto.publish("equipment/17/command", '{"action": "depois"}')
        log = harness.wait_for_log(" - DEBUG - Recebido comando depois\x1b[0m")
        self.assertEqual(log.count(CONNECTED), 2)
        self.assertTrue(agent.running())

    def test_tls_is_verified_against_the_trusted_roots(self):
        folder = harness.scratch("tls")
        trusted = broker.make_authority(folder, "autoridade-de-teste")
        unknown = broker.make_authority(folder, "autoridade-desconhecida")
        broker.trust(trusted)
        cases = [
            ("trusted authority", trusted, ["localhost", "127.0.0.1"], None),
            ("unknown authority", unknown, ["localhost", "127.0.0.1"], "certificate verify failed"),
            # Signed by a trusted authority, but for another server.
            ("another host name", trusted, ["outro.example"], "falha na conexão TCP/TLS"),
        ]
        for name, authority, hosts, refusal in cases:
            with self.subTest(name):
                cert, key = broker.issue(folder, authority, name.replace(" ", "-"), hosts)
                mosquitto = broker.Mosquitto({"17": "abc"}, tls=(authority[0], cert, key))
                try:
                    agent = self.start_agent(mosquitto, broker_host="localhost", broker_ssl=True)
                    if refusal is None:
                        mosquitto.wait_retained(STATUS, ONLINE)
                        self.assertIn(CONNECTED, harness.read_log())
                    else:
                        log = harness.wait_for_log(CONNECT_ERROR)
                        self.assertIn(refusal, log)
                        self.assertNotIn(CONNECTED, log)
                        self.assertIsNone(mosquitto.retained(STATUS))
                    agent.stop()
                finally:
                    mosquitto.stop()


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
