"""The dashboard's remote-access panel, end to end, as a technician uses it: headless chromium
clicks "Start remote access"; the development service sends "vnc_html5" with a fresh id and its
repeater's host; the real agent starts Debian's x11vnc as the user of a graphical session (the
logind stand-in's) on Xvfb; x11vnc connects to the repeater; noVNC, served from Debian's novnc
package, joins it through the service's WebSocket bridge. The canvas must show the picture on
the X screen, a click and a key in it must reach the X server, and "Stop" must end x11vnc and
the session on the page.

Runs in private network, mount and pid namespaces, like the x11vnc test it builds on. The
screenshots go to BUILD/artifacts/remote-access/."""
import base64
import io
import json
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import test_remote_access_x11vnc as x11  # noqa: E402
from chromium import start_browser  # noqa: E402

import numpy  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

REPEATER = "127.0.0.2"
WAIT = 60
XK_Q = 0x71
RECORDER = os.path.join(os.path.dirname(__file__), "x_input_recorder.py")


def known_picture(path):
    """A picture no default screen shows: bands of colour, blocks and a line of text."""
    picture = Image.new("RGB", (x11.WIDTH, x11.HEIGHT))
    draw = ImageDraw.Draw(picture)
    for y in range(x11.HEIGHT):
        draw.line([(0, y), (x11.WIDTH, y)], fill=(20, 40 + y * 120 // x11.HEIGHT, 90 + y * 100 // x11.HEIGHT))
    for i, colour in enumerate([(230, 70, 60), (250, 190, 40), (60, 180, 90), (240, 240, 240)]):
        draw.rectangle([40 + i * 150, 60, 150 + i * 150, 170], fill=colour)
    draw.rectangle([40, 220, x11.WIDTH - 40, 380], fill=(245, 245, 250), outline=(0, 0, 0), width=3)
    draw.text((60, 240), "Ombrix remote desktop: the equipment's X screen", fill=(10, 10, 40))
    for i in range(12):
        draw.ellipse([60 + i * 45, 300, 90 + i * 45, 330], fill=(30 + i * 18, 60, 200 - i * 12))
    picture.save(path)
    return numpy.asarray(picture, dtype=numpy.int16)


class Recorder:
    """The X client that shows the picture on the root window and records what reaches it."""

    def __init__(self, display, picture):
        self.proc = subprocess.Popen([sys.executable, RECORDER, picture], env=dict(os.environ, DISPLAY=display),
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.events = []
        harness.wait_for(lambda: any(e["type"] == "ready" for e in self.read()), timeout=20,
                         what="the X recorder")

    def read(self):
        while select.select([self.proc.stdout], [], [], 0)[0]:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.events.append(json.loads(line))
        return self.events

    def stop(self):
        harness.stop_process(self.proc)
        self.proc.stdout.close()


class RemoteViewerInTheBrowser(x11.AgentOnADisplay, unittest.TestCase):
    def setUp(self):
        self.artifacts = os.path.join(os.environ.get("OMBRIX_BUILD_DIR") or harness.scratch("build"),
                                      "artifacts", "remote-access")
        os.makedirs(self.artifacts, exist_ok=True)

    def show_picture(self, display):
        path = os.path.join(harness.scratch("picture"), "desktop.png")
        self.picture = known_picture(path)
        self.recorder = Recorder(display, path)
        self.addCleanup(self.recorder.stop)

    def until(self, condition, what, timeout=WAIT):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.2).until(
            lambda driver: condition(), message=f"waiting for {what}")

    def text(self, element_id):
        return self.browser.execute_script("return document.getElementById(arguments[0]).textContent;",
                                           element_id)

    def state(self):
        return self.browser.execute_script("return document.getElementById('remote-state').dataset.state;")

    def canvas(self):
        return self.browser.find_element(By.CSS_SELECTOR, "#remote-screen canvas")

    def canvas_pixels(self):
        url = self.browser.execute_script(
            "const c = document.querySelector('#remote-screen canvas');"
            "return c && c.width ? c.toDataURL('image/png') : null;")
        if not url:
            return None
        image = Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))).convert("RGB")
        return numpy.asarray(image, dtype=numpy.int16)

    def region_differences(self, pixels):
        """The mean difference of each of 4 x 4 regions of the screen from the known picture."""
        if pixels is None or pixels.shape != self.picture.shape:
            return None
        diff = numpy.abs(pixels - self.picture)
        rows, cols = numpy.array_split(numpy.arange(x11.HEIGHT), 4), numpy.array_split(numpy.arange(x11.WIDTH), 4)
        return [float(diff[r[0]:r[-1] + 1, c[0]:c[-1] + 1].mean()) for r in rows for c in cols]

    def shows_the_picture(self):
        regions = self.region_differences(self.canvas_pixels())
        self.last_regions = regions
        return regions is not None and max(regions) < 2.0

    def click_at(self, x, y):
        """Clicks the canvas where the remote screen's point (x, y) is shown."""
        box = self.browser.execute_script(
            "const c = document.querySelector('#remote-screen canvas'); c.scrollIntoView({block: 'center'});"
            "const r = c.getBoundingClientRect();"
            "return [r.width / c.width, r.height / c.height, r.width, r.height];")
        scale_x, scale_y, width, height = box
        # Offsets count from the element's centre.
        ActionChains(self.browser).move_to_element_with_offset(
            self.canvas(), int((x + 0.5) * scale_x - width / 2), int((y + 0.5) * scale_y - height / 2)).click().perform()

    def screenshot(self, name, scroll=True):
        if scroll:
            self.browser.execute_script("document.getElementById('remote-card').scrollIntoView(true);")
        else:
            self.browser.execute_script("window.scrollTo(0, 0);")
        path = os.path.join(self.artifacts, f"{name}.png")
        self.browser.save_screenshot(path)
        return path

    def test_start_see_click_type_and_stop(self):
        self.start_agent_on_a_display(
            ["--repeater", REPEATER, "--repeater-viewer-port", "5901", "--repeater-wait-ms", "60000"],
            dashboard=True, before_agent=self.show_picture)
        os.environ["HOME"] = harness.scratch("home")
        self.browser = start_browser(harness.scratch("profile"))
        self.addCleanup(self.browser.quit)
        self.browser.set_window_size(1400, 1600)
        self.browser.get(self.dev.url + "/")
        self.until(lambda: self.browser.find_elements(By.CSS_SELECTOR, '[data-equipment="17"] .badge.online'),
                   "equipment 17 online")
        self.until(lambda: REPEATER in self.text("remote-hint"), "the repeater's address on the panel")
        self.assertEqual(self.state(), "idle")

        self.browser.find_element(By.ID, "remote-start").click()
        self.until(lambda: self.state() in ("connecting", "connected"), "the session starting")
        self.until(lambda: self.state() == "connected", "the viewer connected: " + self.text("remote-why"))
        self.assertEqual(len(x11.x11vnc_processes()), 1)
        self.last_regions = None
        try:
            self.until(self.shows_the_picture, "the X screen's picture in the canvas", timeout=40)
        except Exception:
            raise AssertionError(f"the canvas differs from the picture by region: {self.last_regions}")
        self.screenshot("connected")
        self.screenshot("dashboard", scroll=False)

        # A click in the canvas reaches the X server where the screen shows it.
        for x, y in ((x11.WIDTH // 2, x11.HEIGHT // 2), (100, 80)):
            self.click_at(x, y)
            presses = lambda: [e for e in self.recorder.read() if e["type"] == "button"]  # noqa: E731
            harness.wait_for(lambda: any(abs(e["x"] - x) <= 2 and abs(e["y"] - y) <= 2 for e in presses()),
                             timeout=20, what=f"a button press at {x},{y} (seen {presses()})")
            self.assertEqual({e["button"] for e in presses()}, {1})
        # So does a key typed into it (the click gave the canvas the focus).
        ActionChains(self.browser).send_keys("q").perform()
        harness.wait_for(lambda: any(e.get("keysym") == XK_Q for e in self.recorder.read()), timeout=20,
                         what=f"the key q on the X server (seen {self.recorder.read()})")

        # Stop ends x11vnc, and the page says so and why.
        self.browser.find_element(By.ID, "remote-stop").click()
        harness.wait_for(lambda: not x11.x11vnc_processes(), timeout=30, what="x11vnc's end")
        self.until(lambda: self.state() == "ended", "the session ended on the page")
        why = self.text("remote-why")
        self.assertIn("stopped from this page", why)
        self.assertIn("VNC server ended the session", why)
        self.assertFalse(self.browser.find_element(By.ID, "remote-start").get_attribute("disabled"))
        self.screenshot("ended")
        errors = [e["message"] for e in self.browser.get_log("browser")
                  if "Content Security Policy" in e["message"] or "Uncaught" in e["message"]]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    x11.enter_network_namespace()
    harness.enter_sandbox()
    unittest.main(verbosity=2)
