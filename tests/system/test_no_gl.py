"""The tray and the consent dialog under Xvfb never map the GL stack (the GL dispatch libraries,
GBM, a DRI driver, LLVM), whatever the user's environment asks of the toolkit, and the programs
the tray opens still get the user's own value of that switch."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402
import harness  # noqa: E402
import test_tray  # noqa: E402

CONFIRM = os.environ.get("OMBRIX_CONFIRM", "")
# The user's own setting of GTK's GL switch: none, GL forced on, GL through GLES.
USER_SETTINGS = (None, "always", "gles")
# GTK probes GL when it opens the display or first realizes a window, before the menu or the
# window can be seen; a little longer covers a probe that would come with the first frames.
AFTER_READY = 1.5


class NoGl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.enter_sandbox()
        subprocess.run(["useradd", "-m", "-u", str(test_tray.UID), "-U", test_tray.USER],
                       check=True)
        cls.web = harness.DevService()
        harness.install(harness.registered_conf(cls.web.port, 1))
        os.makedirs(f"{harness.ROOT}/bin/tray", exist_ok=True)
        shutil.copy2(test_tray.TRAY, f"{harness.ROOT}/bin/tray/ombrix-tray")
        os.makedirs(f"{harness.ROOT}/assets", exist_ok=True)
        with open(f"{harness.ROOT}/assets/favicon.png", "wb") as f:
            f.write(test_tray.png())
        os.makedirs(f"{harness.ROOT}/data/downloads", exist_ok=True)
        cls.confirm = os.path.join(harness.scratch("confirm"), "omconfirm")
        shutil.copy2(CONFIRM, cls.confirm)
        os.chmod(cls.confirm, 0o755)
        cls.session = test_tray.Session()
        # The opener records the switch the tray handed on with the environment.
        harness.fake_program(cls.session.bin, "xdg-open",
                             f'printf "%s\\n" "${{GDK_GL-unset}}" >> {cls.session.record}/xdg-open\n')

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        cls.web.stop()

    def user_env(self, setting):
        env = self.session.env()
        if setting is not None:
            env["GDK_GL"] = setting
        return env

    def test_tray(self):
        for setting in USER_SETTINGS:
            with self.subTest(GDK_GL=setting):
                record = os.path.join(self.session.record, "xdg-open")
                if os.path.exists(record):
                    os.remove(record)
                tray = test_tray.Tray(self.session, env={} if setting is None else
                                      {"GDK_GL": setting})
                try:
                    name, path = test_tray.menu_service(self.session, tray.proc.pid)
                    items = harness.wait_for(
                        lambda: {p.get("label"): i
                                 for i, p in test_tray.menu_items(self.session, name, path)
                                 if p.get("label") == "Downloads"}, timeout=20, what="menu entries")
                    time.sleep(AFTER_READY)
                    self.assertEqual(desktop.gl_libraries(tray.proc.pid), [], tray.output())
                    test_tray.click(self.session, name, path, items["Downloads"])
                    opened = harness.wait_for(lambda: self.session.recorded("xdg-open"),
                                              timeout=10, what="downloads opened")
                    self.assertEqual(opened, [setting or "unset"])
                finally:
                    tray.stop()

    def test_dialog(self):
        for setting in USER_SETTINGS:
            with self.subTest(GDK_GL=setting):
                proc = subprocess.Popen(test_tray.as_user([self.confirm, "Permitir o acesso remoto?"]),
                                        env=self.user_env(setting), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    env = self.session.env()
                    # This dialog's own window, not one an earlier case left behind.
                    harness.wait_for(lambda: subprocess.run(
                        ["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid), "--name",
                         "^Acesso Remoto$"], env=env, capture_output=True,
                        timeout=10).returncode == 0, timeout=30, what="the dialog's window")
                    time.sleep(AFTER_READY)
                    self.assertEqual(desktop.gl_libraries(proc.pid), [])
                finally:
                    harness.stop_process(proc)


if __name__ == "__main__":
    unittest.main()
