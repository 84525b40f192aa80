"""The consent dialog omconfirm as a person meets it: the real program under Xvfb with a window
manager, its buttons found by their labels in the accessibility tree and clicked with xdotool,
its answer posted to the development service."""
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402
import harness  # noqa: E402

CONFIRM = os.environ.get("OMBRIX_CONFIRM", "")
TITLE = "Acesso Remoto"
APP = "omconfirm"
POST = "/equipment/remote_confirmation"
LONG_QUESTION = ("O técnico João da Silva, da equipe de suporte da Ombrix, solicita acesso remoto a este "
                 "computador para concluir a instalação do sistema de gestão financeira e verificar a "
                 "impressora do setor de atendimento. Você permite que ele acesse e controle a sua tela "
                 "agora?")


class ConfirmDialog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desk = desktop.Desktop()
        cls.dev = harness.DevService()
        cls.program = os.path.join(harness.scratch("confirm"), APP)
        shutil.copy2(CONFIRM, cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()
        cls.desk.stop()

    def setUp(self):
        # A list of hosts names the first one, as everywhere else in the system.
        harness.install(conf=harness.registered_conf(self.dev.port, 1, host="127.0.0.1,192.0.2.1"))
        self.dev._control("DELETE", "/_dev/requests")
        self.out_path = os.path.join(harness.scratch("out"), "stdout")

    def start(self, *args):
        with open(self.out_path, "wb") as out:
            proc = subprocess.Popen([self.program, *args], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, env=self.desk.env)
        self.addCleanup(harness.stop_process, proc)
        window = self.desk.wait_window(TITLE)
        return proc, window

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def posts(self):
        return self.dev.requests(POST)

    def answer(self, button, expected):
        proc, _ = self.start("Permitir o acesso remoto?")
        self.desk.find(APP, "label", "Permitir o acesso remoto?")
        self.desk.click(self.desk.find(APP, "push button", button))
        self.assertEqual(proc.wait(timeout=20), 0, self.stdout())
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["method"], "POST")
        self.assertEqual(posts[0]["headers"].get("Content-Type"), "application/json")
        self.assertEqual(posts[0]["json"], {
            "remote_access": expected, "client_id": 5, "equipment_id": 17, "equipment_uuid": "abc",
            "org_id": 3, "name": socket.gethostname(), "token": "segredo-123"})
        self.assertEqual(self.desk.windows(TITLE), [])

    def test_sim_posts_allow(self):
        self.answer("Sim", "allow")

    def test_nao_posts_deny(self):
        self.answer("Não", "deny")

    def test_one_answer_only_and_the_window_stays_responsive_while_posting(self):
        # A slow server: the buttons go insensitive and the countdown keeps moving meanwhile.
        self.dev.script(path=POST, delay_ms=6000, times=1)
        proc, _ = self.start("Permitir?")
        yes = self.desk.find(APP, "push button", "Sim")
        self.desk.click(yes)
        no = harness.wait_for(lambda: next((w for w in self.desk.widgets(APP)
                                            if w["name"] == "Não" and not w["sensitive"]), None),
                              timeout=10, what="insensitive buttons")
        self.desk.click(no)
        labels = set()
        harness.wait_for(lambda: labels.update(w["name"] for w in self.desk.widgets(APP) if w["role"] == "label")
                         or proc.poll() is not None, timeout=20, interval=0.3, what="end of the post")
        self.assertEqual(proc.wait(timeout=20), 0, self.stdout())
        self.assertGreater(len({t for t in labels if t.startswith("00:")}), 1, labels)
        self.assertEqual([p["json"]["remote_access"] for p in self.posts()], ["allow"])

    def test_no_answer_closes_one_second_after_zero_and_posts_nothing(self):
        started = time.monotonic()
        proc, _ = self.start("Ninguém responde")
        # The countdown runs down while the window is open, and the window goes by itself no
        # sooner than a second after 00:00 (31 s from the start).
        shown = []
        def closed():
            shown.extend(w["name"] for w in self.desk.widgets(APP) if w["name"].startswith("00:"))
            return proc.poll() is not None
        harness.wait_for(closed, timeout=60, interval=0.5, what="the window closing by itself")
        self.assertEqual(proc.returncode, 0, self.stdout())
        self.assertGreaterEqual(time.monotonic() - started, 30.5)
        self.assertGreater(len(set(shown)), 1, shown)
        self.assertEqual(shown, sorted(shown, reverse=True))
        self.assertEqual(self.posts(), [])

    def test_keys_and_the_window_managers_close_post_nothing(self):
        proc, window = self.start("Fechar?")
        self.desk.find(APP, "push button", "Sim")
        self.desk.xdotool("windowactivate", "--sync", str(window))
        # Keys typed into the fresh window answer nothing.
        self.desk.xdotool("key", "Return", "space")
        # As a person would, again if the first press went astray while the window took focus.
        def close():
            self.desk.xdotool("windowactivate", "--sync", str(window), check=False)
            self.desk.xdotool("key", "alt+F4", check=False)
            return proc.poll() is not None
        harness.wait_for(close, timeout=30, interval=1, what="the window manager's close")
        self.assertEqual(proc.returncode, 0, self.stdout())
        self.assertEqual(self.posts(), [])

    def test_missing_configuration_when_answering(self):
        os.remove(f"{harness.ROOT}/etc/conf.json")
        proc, _ = self.start("Sem configuração")
        self.desk.click(self.desk.find(APP, "push button", "Sim"))
        self.assertEqual(proc.wait(timeout=20), 1)
        self.assertIn("Não foi possível ler o arquivo de configuração: ", self.stdout())
        log = harness.read_log(APP)
        self.assertIn("CRITICAL - Não foi possível ler o arquivo de configuração: ", log)
        self.assertEqual(self.posts(), [])

    def test_long_question_wraps_inside_the_fixed_window(self):
        proc, window = self.start(LONG_QUESTION)
        label = self.desk.find(APP, "label", LONG_QUESTION)
        x, y, width, height = self.desk.geometry(window)
        self.assertEqual((width, height), (400, 150))
        # Wrapped over several lines inside the window's width.
        lx, _, lw, lh = label["extents"]
        self.assertGreaterEqual(lx, x)
        self.assertLessEqual(lx + lw, x + width)
        self.assertGreater(lh, 40)
        # Centred on the screen.
        self.assertLessEqual(abs((x + width // 2) - 512), 40)
        self.assertLessEqual(abs((y + height // 2) - 384), 60)
        # Both answers in sight, and neither holds the focus: a key pressed while typing
        # elsewhere answers nothing.
        for widget in ("Sim", "Não"):
            button = self.desk.find(APP, "push button", widget)
            self.assertFalse(button["focused"])
            self.assertGreaterEqual(button["extents"][1] + button["extents"][3], y)
            self.assertLessEqual(button["extents"][1] + button["extents"][3], y + height)
        shot = os.environ.get("OMBRIX_CONFIRM_SCREENSHOT") or os.path.join(harness.scratch("shot"), "dialog.png")
        self.desk.screenshot(shot)
        self.assertGreater(os.path.getsize(shot), 0)
        self.desk.click(self.desk.find(APP, "push button", "Não"))
        self.assertEqual(proc.wait(timeout=20), 0, self.stdout())

    def test_no_argument_and_control_characters(self):
        proc, _ = self.start()
        self.desk.find(APP, "push button", "Não")
        self.assertIn("", [w["name"] for w in self.desk.widgets(APP) if w["role"] == "label"])
        self.desk.click(self.desk.find(APP, "push button", "Não"))
        self.assertEqual(proc.wait(timeout=20), 0, self.stdout())

        proc, _ = self.start("Olá\x1b[31m <b>técnico</b>\x07?", "ignorado")
        self.desk.find(APP, "label", "Olá\ufffd[31m <b>técnico</b>\ufffd?")
        self.desk.click(self.desk.find(APP, "push button", "Sim"))
        self.assertEqual(proc.wait(timeout=20), 0, self.stdout())
        self.assertEqual([p["json"]["remote_access"] for p in self.posts()], ["deny", "allow"])


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
