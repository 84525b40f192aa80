"""The tray's screenshot on real X servers (Xvfb): one screen with a known picture, two screens
side by side through Xinerama, a server without the shared-memory extension, a client whose
segments the server cannot reach, the active-user check against logind's stand-in, and the
dashboard's "print_screen" answered through the real agent, broker and development service.

The thumbnail is compared with a reference computed here with numpy: the normalised Lanczos-3
weights of each axis, applied separably to the picture that was put on the screen."""
import base64
import io
import json
import os
import select
import shutil
import subprocess
import sys
import unittest

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import dbus_stub  # noqa: E402
import harness  # noqa: E402

BUILD = os.environ.get("OMBRIX_BUILD_DIR", "")
PRINT_SCREEN = os.path.join(BUILD, "tests", "print_screen")
RESPONDENT = os.path.join(BUILD, "tests", "ipc_respondent")
SOCKET = f"{harness.ROOT}/run/ombrix.sock"
COMMAND = "equipment/17/command"
RESPONSE = "equipment/17/command/response"
STATUS = "equipment/17/status"
NOT_ACTIVE = "Não é possível tirar o PrintScreen pois o usuário não está ativo no momento"


class Xvfb:
    """An X server on a display number it picks itself; ended by its pid."""

    def __init__(self, *args):
        r, w = os.pipe()
        self.log = os.path.join(harness.scratch("xvfb"), "log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", *args],
                                         pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        os.close(w)
        text = b""
        try:
            while not text.endswith(b"\n"):
                ready, _, _ = select.select([r], [], [], 20)
                if not ready:
                    raise AssertionError("Xvfb did not name its display within 20 s")
                chunk = os.read(r, 16)
                if not chunk:
                    raise AssertionError("Xvfb ended: " + open(self.log).read())
                text += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(r)
        self.display = ":" + text.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        for name in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            self.env.pop(name, None)

    def show(self, picture):
        """Makes picture (an H × W × 3 uint8 array) the root window's background."""
        path = os.path.join(harness.scratch("picture"), "root.png")
        Image.fromarray(picture, "RGB").save(path)
        # ImageMagick's display sets the background and ends with status 1 all the same; the
        # comparisons with the reference tell whether the picture is there.
        subprocess.run(["display", "-window", "root", path], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        harness.stop_process(self.proc)


def lanczos3(x):
    x = np.asarray(x, dtype=np.float64)
    out = np.sinc(x) * np.sinc(x / 3.0)
    out[np.abs(x) >= 3.0] = 0.0
    return out


def axis_weights(src, dst):
    """dst × src matrix: row i holds the normalised weights of output sample i."""
    scale = src / dst
    stretch = max(scale, 1.0)
    m = np.zeros((dst, src))
    j = np.arange(src)
    for i in range(dst):
        w = lanczos3((j + 0.5 - (i + 0.5) * scale) / stretch)
        m[i] = w / w.sum()
    return m


def reference(picture, width=185, height=125):
    h, w, _ = picture.shape
    if (w, h) == (width, height):
        return picture.copy()
    wy, wx = axis_weights(h, height), axis_weights(w, width)
    out = np.einsum("yj,jic,xi->yxc", wy, picture.astype(np.float64), wx, optimize=True)
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def synthetic(width, height):
    """Gradients, a sharp slanted edge, a checkerboard and a patch of noise."""
    y, x = np.mgrid[0:height, 0:width]
    p = np.zeros((height, width, 3), dtype=np.uint8)
    p[..., 0] = (x * 255 // max(width - 1, 1)).astype(np.uint8)
    p[..., 1] = (y * 255 // max(height - 1, 1)).astype(np.uint8)
    p[..., 2] = np.where(x * 3 < width + y // 4, 230, 20).astype(np.uint8)
    board = ((x // 60 + y // 45) % 2).astype(bool) & (y > height // 2) & (x < width // 2)
    p[board] = (250, 250, 250)
    rng = np.random.default_rng(15)
    ph, pw = height // 5, width // 5
    p[height - ph:, width - pw:] = rng.integers(0, 256, (ph, pw, 3), dtype=np.uint8)
    return p


def decode(text):
    image = Image.open(io.BytesIO(base64.b64decode(text, validate=True)))
    return image.format, image.size, image.mode, np.asarray(image.convert("RGB"))


class PrintScreen(unittest.TestCase):
    def setUp(self):
        # The tray's side only: the configuration and the logs folder, no agent.
        shutil.rmtree(harness.ROOT, ignore_errors=True)
        os.makedirs(f"{harness.ROOT}/etc")
        os.makedirs(f"{harness.ROOT}/logs")
        os.chmod(f"{harness.ROOT}/logs", 0o1777)
        with open(f"{harness.ROOT}/etc/conf.json", "w") as f:
            f.write('{"log_level": 6}')

    def xvfb(self, *args):
        server = Xvfb(*args)
        self.addCleanup(server.stop)
        return server

    def shoot(self, server, prefix=(), env=None, count=1):
        r = subprocess.run([*prefix, PRINT_SCREEN, str(count)], capture_output=True, text=True,
                           timeout=60, env=env or server.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def assertMatches(self, text, picture):
        fmt, size, mode, got = decode(text)
        self.assertEqual((fmt, size, mode), ("PNG", (185, 125), "RGB"))
        self.assertNotIn("\n", text)
        diff = np.abs(got.astype(int) - reference(picture).astype(int))
        self.assertLessEqual(int(diff.max()), 1, f"{int((diff > 1).sum())} samples differ by more than 1")

    def test_one_screen_with_a_known_picture(self):
        server = self.xvfb("-screen", "0", "1920x1080x24")
        picture = synthetic(1920, 1080)
        server.show(picture)
        shots = self.shoot(server, count=3)
        # Repeated requests reuse the connection and segment and give the same picture.
        self.assertEqual(len(set(shots)), 1)
        self.assertMatches(shots[0], picture)
        self.assertNotIn("Erro ao obter o PrintScreen", harness.read_log("ombrix-tray-0"))

    def test_a_screen_of_the_thumbnail_size_is_encoded_as_it_is(self):
        server = self.xvfb("-screen", "0", "185x125x24")
        picture = synthetic(185, 125)
        server.show(picture)
        _, _, _, got = decode(self.shoot(server)[0])
        np.testing.assert_array_equal(got, picture)

    def test_only_the_first_of_two_xinerama_screens(self):
        # Xvfb lays its Xinerama screens over each other at the origin; the first is the smaller
        # one here, so the root window or the second screen would give another thumbnail.
        server = self.xvfb("+xinerama", "-screen", "0", "1280x720x24", "-screen", "1", "1920x1080x24")
        picture = synthetic(1920, 1080)
        server.show(picture)
        self.assertMatches(self.shoot(server)[0], picture[:720, :1280])

    def test_a_server_without_shared_memory(self):
        server = self.xvfb("-extension", "MIT-SHM", "-screen", "0", "1920x1080x24")
        picture = synthetic(1920, 1080)
        server.show(picture)
        self.assertMatches(self.shoot(server)[0], picture)

    def test_a_server_that_cannot_reach_our_segment_gets_plain_requests(self):
        server = self.xvfb("-screen", "0", "1280x800x24")
        picture = synthetic(1280, 800)
        server.show(picture)
        # Another IPC namespace: the server offers the extension, but attaching fails.
        shots = self.shoot(server, prefix=("unshare", "--ipc"), count=2)
        self.assertMatches(shots[0], picture)
        self.assertEqual(shots[0], shots[1])
        # Depending on the server's version the attach itself or the first read fails.
        self.assertRegex(harness.read_log("ombrix-tray-0"),
                         "PrintScreen sem memória compartilhada: XShm(Attach|GetImage)")

    def test_no_display_is_a_logged_error(self):
        env = dict(os.environ, DISPLAY=":31999")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XDG_SESSION_TYPE", None)
        r = subprocess.run([PRINT_SCREEN], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn(" - ERROR - Erro ao obter o PrintScreen do equipamento", harness.read_log("ombrix-tray-0"))

    def test_the_tray_of_a_user_who_is_not_at_the_screen_is_refused(self):
        server = self.xvfb("-screen", "0", "640x480x24")
        bus = dbus_stub.SystemBus()
        self.addCleanup(bus.stop)
        bus.start_logind()
        bus.add_session("c1", "seat0", 65534, "nobody", server.display)
        env = dict(server.env, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
        r = subprocess.run([PRINT_SCREEN], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.strip(), NOT_ACTIVE)
        self.assertEqual(r.stdout, "")
        # The active user's own tray is served.
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PRINT_SCREEN],
                           capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(decode(r.stdout.strip())[1], (185, 125))


class FromTheDashboard(unittest.TestCase):
    def test_print_screen_from_the_broker_comes_back_as_show_equipment_print(self):
        self.dev, self.mosquitto = broker.install_registered(self)
        server = Xvfb("-screen", "0", "1920x1080x24")
        self.addCleanup(server.stop)
        picture = synthetic(1920, 1080)
        server.show(picture)
        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        harness.wait_for(lambda: os.path.exists(SOCKET), what="the socket file")
        self.mosquitto.wait_retained(STATUS, b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}')
        with open(os.path.join(harness.scratch("tray"), "out"), "wb") as out:
            tray = subprocess.Popen([RESPONDENT, SOCKET, "@capture", "300"], stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=server.env)
        self.addCleanup(harness.stop_process, tray)
        harness.wait_for_log("Conexão IPC estabelecida", program="ombrix-tray-0")

        self.mosquitto.publish(COMMAND, json.dumps({"type": "command", "action": "print_screen",
                                                    "equipment_id": "17"}))
        # The agent waits 2 seconds for the tray: a reply means the screenshot came in time.
        raw = harness.wait_for(lambda: self.mosquitto.retained(RESPONSE, timeout=1), timeout=20,
                               what="the reply on the response topic")
        reply = json.loads(raw)
        self.assertEqual((reply["action"], reply["type"]), ("show_equipment_print", "web"))
        fmt, size, mode, got = decode(reply["param"])
        self.assertEqual((fmt, size, mode), ("PNG", (185, 125), "RGB"))
        self.assertLessEqual(int(np.abs(got.astype(int) - reference(picture).astype(int)).max()), 1)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main(verbosity=2)
