"""scripts/demo as a person runs it (with programs built already): the agent registers and comes
online in the dashboard, and no other account of the machine can command that root agent. The
broker refuses anonymous clients and wrong passwords; an agent's login, which the dashboard shows
to everybody, publishes no command; the dashboard takes commands only with the key printed in its
address; the logins and the key are root's alone. The page, opened at the printed address, sends
commands. Ending the demo ends everything it started. Without a desktop the demo's
remote-access panel says there is none; on a desktop (Xvfb as DISPLAY and an active X11 session
of logind's stand-in) it reaches that desktop's x11vnc through the demo's own repeater.
"""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "devservice", "tests"))
import dbus_stub  # noqa: E402
import harness  # noqa: E402
import test_remote_access_x11vnc as x11  # noqa: E402
from test_repeater import WebSocket  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NOBODY = pwd.getpwnam("nobody")
WAIT = 60


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY.pw_gid)
    os.setuid(NOBODY.pw_uid)


def run_as_nobody(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30, preexec_fn=as_nobody,
                          stdin=subprocess.DEVNULL, cwd="/")


class DemoRun(unittest.TestCase):
    def desktop_env(self):
        """What the demo's environment says of a desktop: none unless a case gives one."""
        return {}

    def setUp(self):
        # The demo takes its two programs from a build folder's layout.
        build = harness.scratch("build")
        for program, relative in ((harness.AGENT, "src/agent/ombrix-agent"),
                                  (harness.DEVSERVICE, "tools/devservice/devservice")):
            os.makedirs(os.path.join(build, os.path.dirname(relative)), exist_ok=True)
            shutil.copy2(program, os.path.join(build, relative))
        self.run_dir = os.path.join(harness.scratch("demo"), "demo-run")
        self.out_path = os.path.join(harness.scratch("demo-output"), "output")
        # A healthy machine: a system bus with logind (without a desktop: seat0, no one logged
        # in at it), and the inventory's outside programs answering as on real hardware, so that
        # an ERROR line of the agent means a fault of the demo or of the agent, not of this
        # test machine.
        desktop = self.desktop_env()
        if "DBUS_SYSTEM_BUS_ADDRESS" not in desktop:
            bus = dbus_stub.SystemBus()
            self.addCleanup(bus.stop)
            bus.start_logind()
            bus.send("org.freedesktop.login1", "/org/freedesktop/login1", f"{dbus_stub.MOCK}.AddSeat",
                     "string:seat0")
            desktop["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        standins = harness.printing_standins(harness.HEALTHY_PATH_PROGRAMS,
                                             harness.HEALTHY_SBIN_PROGRAMS)
        env = {**os.environ, "OMBRIX_DEMO_BUILD": build, "OMBRIX_DEMO_RUN": self.run_dir,
               "PATH": standins + ":" + os.environ["PATH"]}
        env.pop("ENV", None)
        env.pop("DISPLAY", None)
        env.update(desktop)
        with open(self.out_path, "wb") as out:
            # A session of its own, as at a terminal: everything it starts is in its group.
            self.demo = subprocess.Popen([os.path.join(REPO, "scripts", "demo")], stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         env=env, start_new_session=True)
        self.started = time.monotonic()
        self.addCleanup(self.end_demo)
        printed = harness.wait_for(lambda: re.search(
            r"Dashboard: +(http://127\.0\.0\.1:(\d+))/#key=(\S+)\n", self.output()),
            timeout=WAIT, what="the dashboard's address")
        self.url, self.port, self.key = printed.group(1), int(printed.group(2)), printed.group(3)
        self.broker_port = int(re.search(r"Broker: +tcp://127\.0\.0\.1:(\d+)", self.output())[1])

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def group_alive(self):
        """The live processes of the demo's process group."""
        alive = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == self.demo.pid and fields[0] not in ("Z", "X"):
                alive.append(int(entry))
        return alive

    def end_demo(self):
        if self.demo.poll() is None:
            self.demo.send_signal(signal.SIGTERM)
            try:
                self.demo.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.demo.pid, signal.SIGKILL)
                self.demo.wait(timeout=10)
                self.fail("the demo did not end on SIGTERM:\n" + self.output())

    # --- the two ways in: the dashboard over HTTP and the broker ---------------------------

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as r:
            return json.loads(r.read())

    def post(self, path, body, key=None):
        headers = {"Content-Type": "application/json"}
        if key is not None:
            headers["Authorization"] = "Bearer " + key
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     method="POST", headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def publish_as_nobody(self, payload, *login):
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker_port), "-q", "1",
                "-t", "equipment/1/command", "-m", payload]
        if login:
            args += ["-u", login[0], "-P", login[1]]
        return run_as_nobody(*args)

    def script(self, script_id, marker):
        return {"action": "run_script", "script_action_id": script_id, "name": f"s{script_id}",
                "script_type": "sh", "content": f"#!/bin/sh\ntouch {marker}\n", "timeout": "60"}

    def script_results(self):
        return {r.get("script_action_id"): r for r in self.get("/_dev/state")["script_results"]}

    def agent_log(self):
        logs = os.path.join(self.run_dir, "opt", "ombrix", "logs")
        text = ""
        for name in sorted(os.listdir(logs)):
            if name.startswith("ombrix-agent-"):
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def wait_online(self):
        def online():
            snapshot = self.get("/_dev/dashboard/snapshot")
            presence = snapshot["broker"]["presence"].get("1", {})
            return snapshot["broker"]["connected"] and presence.get("online") is True
        harness.wait_for(online, timeout=WAIT, interval=0.2, what="equipment 1 online")

    def start_remote(self):
        """(status, answer) of the dashboard's remote-access start for equipment 1."""
        req = urllib.request.Request(self.url + "/_dev/dashboard/remote", method="POST",
                                     data=json.dumps({"equipment_id": "1"}).encode(),
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + self.key})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")


class Demo(DemoRun):
    # --- the run ------------------------------------------------------------------------

    def test_without_a_desktop_the_remote_access_panel_says_there_is_none(self):
        self.assertRegex(self.output(), r"Remote access: +off: no desktop here")
        self.assertIsNone(self.get("/_dev/dashboard/snapshot")["remote"]["repeater"])
        status, answer = self.start_remote()
        self.assertEqual(status, 503)
        self.assertIn("without a repeater", answer["error"])

    def test_only_the_person_running_the_demo_commands_its_agent(self):
        self.wait_online()
        state = self.get("/_dev/state")
        self.assertEqual([e["id"] for e in state["equipments"]], [1])
        # The dashboard shows the agent's login to every account; it must not be enough.
        uuid = state["equipments"][0]["uuid"]

        # The logins, the key and the agent's configuration are root's.
        for secret in ["dashboard.key", "broker/devservice.password", "broker/passwd",
                       "broker/acl", "opt/ombrix/etc/conf.json"]:
            with self.subTest(secret=secret):
                result = run_as_nobody("cat", os.path.join(self.run_dir, secret))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("Permission denied", result.stderr)

        # The broker: no anonymous client, no guessed password.
        forged_marker = os.path.join(harness.scratch("forged"), "ran")
        forged = json.dumps(self.script(901, forged_marker))
        for login in [(), ("devservice", "adivinhada"), ("1", "adivinhada")]:
            with self.subTest(login=login):
                result = self.publish_as_nobody(forged, *login)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("not authorised", result.stderr)
        # The agent's own login connects but may publish no command (the broker drops it).
        self.assertEqual(self.publish_as_nobody(forged, "1", uuid).returncode, 0)

        # The dashboard: commands and settings only with the key.
        command = {"equipment_id": "1", "command": json.loads(forged)}
        for key in [None, "", "errada", self.key[:-1]]:
            with self.subTest(key=key):
                self.assertEqual(self.post("/_dev/dashboard/command", command, key), 401)
                self.assertEqual(self.post("/_dev/state", {"equipment_get": "uninstall"}, key),
                                 401)
        self.assertEqual(self.get("/_dev/state")["answers"]["equipment_get"],
                         {"action": "updateInventory"})

        # With the key the command goes through. The agent takes its commands in the order the
        # broker delivers them, and the broker had the forged one first: once this one has run,
        # the forged one would have been received before it.
        marker = os.path.join(harness.scratch("taken"), "ran")
        self.assertEqual(self.post("/_dev/dashboard/command",
                                   {"equipment_id": "1", "command": self.script(902, marker)},
                                   self.key), 200)
        result = harness.wait_for(lambda: self.script_results().get(902), timeout=WAIT,
                                  what="the result of the dashboard's script")
        self.assertEqual(result["script_action_status"], "success")
        self.assertTrue(os.path.exists(marker))
        self.assertFalse(os.path.exists(forged_marker))
        self.assertNotIn(901, self.script_results())
        self.assertEqual(self.agent_log().count("Recebido comando run_script"), 1)

    def test_the_page_at_the_printed_address_sends_commands(self):
        from chromium import start_browser
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait

        # Chromium writes below HOME; the sandbox's /home is a tmpfs.
        os.environ["HOME"] = harness.scratch("home")
        browser = start_browser(harness.scratch("profile"))
        self.addCleanup(browser.quit)

        def until(condition, what):
            return WebDriverWait(browser, WAIT, poll_frequency=0.1).until(
                lambda driver: condition(), message=f"waiting for {what}")

        def texts(selector):
            return browser.execute_script(
                "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText);",
                selector)

        browser.get(f"{self.url}/#key={self.key}")
        until(lambda: texts('[data-equipment="1"] .badge')[:1] == ["online"], "equipment 1 online")
        # The key stays with the tab, off the address bar.
        self.assertEqual(browser.execute_script("return location.hash"), "")
        browser.find_elements(By.CSS_SELECTOR, '#quick button[data-action="list_processes"]')[0].click()
        until(lambda: "ombrix-agent" in texts(
            'table[data-table="processes"] td[data-column="name"]'), "the agent's process list")
        self.assertEqual(texts("#sent li.error"), [])
        artifacts = os.path.join(os.environ.get("OMBRIX_BUILD_DIR") or harness.scratch("build"),
                                 "artifacts", "demo")
        os.makedirs(artifacts, exist_ok=True)
        browser.save_screenshot(os.path.join(artifacts, "demo-dashboard.png"))

    def test_the_first_minute_has_no_error_line(self):
        # Start-up done: registered, the update check answered, the first inventory sent whole.
        harness.wait_for(lambda: "Versão no servidor" in self.agent_log(), timeout=WAIT,
                         what="the update check")
        harness.wait_for(lambda: len(self.get("/_dev/state")["inventory"]) > 0, timeout=WAIT,
                         what="the first inventory")
        time.sleep(max(0.0, 60 - (time.monotonic() - self.started)))
        errors = [line for line in self.agent_log().splitlines()
                  if re.search(r" - (ERROR|CRITICAL) - ", line)]
        self.assertEqual(errors, [])

    def test_ending_the_demo_ends_everything_it_started(self):
        harness.wait_for(lambda: len(self.group_alive()) >= 4, timeout=WAIT,
                         what="the demo, the broker, the service and the agent")
        self.demo.send_signal(signal.SIGTERM)
        self.assertEqual(self.demo.wait(timeout=30), 0)
        harness.wait_for(lambda: not self.group_alive(), timeout=15,
                         what="the demo's processes to end")
        # Sanitizer builds report on their way out: the agent's on the demo's output.
        with open(os.path.join(self.run_dir, "devservice.log"), errors="replace") as f:
            service_output = f.read()
        for output in (self.output(), service_output):
            self.assertIsNone(re.search(r"Sanitizer|runtime error", output), output)


class DemoOnADesktop(x11.AgentOnADisplay, DemoRun):
    """A person's desktop: Xvfb as DISPLAY and an active X11 session of ana on seat0 (logind's
    stand-in on a private system bus, which the demo and its agent are pointed at)."""

    def desktop_env(self):
        self.display = self.start_xvfb()
        bus = dbus_stub.SystemBus()
        self.addCleanup(bus.stop)
        bus.start_logind()
        bus.add_session("c2", "seat0", pwd.getpwnam("ana").pw_uid, "ana", self.display, "x11")
        bus.activate("c2")
        self.addCleanup(lambda: [x11.kill(pid) for pid in x11.x11vnc_processes()])
        return {"DISPLAY": self.display, "DBUS_SYSTEM_BUS_ADDRESS": bus.address}

    def test_the_remote_access_panel_reaches_the_desktop(self):
        printed = re.search(r"Remote access: +the desktop of the active session, through the repeater at "
                            r"(127\.\d+\.\d+\.\d+):5500\n", self.output())
        self.assertIsNotNone(printed, self.output())
        self.assertEqual(self.get("/_dev/dashboard/snapshot")["remote"]["repeater"], printed[1])
        self.wait_online()
        status, answer = self.start_remote()
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["host"], printed[1])
        viewer = WebSocket(self.port, f"/_dev/dashboard/remote/viewer?id={answer['id']}")
        self.addCleanup(viewer.close)
        self.assertTrue(viewer.accepted, viewer.status)
        # The desktop's x11vnc, started by the demo's agent, greets the page's viewer.
        self.assertEqual(viewer.data(12), b"RFB 003.008\n")
        pids = x11.x11vnc_processes()
        self.assertEqual(len(pids), 1)
        with open(f"/proc/{pids[0]}/cmdline", "rb") as f:
            self.assertIn(self.display.encode(), f.read().split(b"\0"))
        self.assertEqual(self.post("/_dev/dashboard/command", {
            "equipment_id": "1", "command": {"action": "stop_service", "name": "uvnc_service"}},
            key=self.key), 200)
        harness.wait_for(lambda: not x11.x11vnc_processes(), timeout=WAIT, what="x11vnc's end")
        code, reason = viewer.close_frame()
        self.assertEqual(code, 1000)
        self.assertIn("VNC server ended", reason)


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
