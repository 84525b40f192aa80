"""The dashboard in Debian's headless chromium, driven by chromium-driver: the real agent, a real
mosquitto and the development service in a private mount and pid namespace. The page sees the
equipment come online, lists processes, runs a script, shows the inventory and sees the agent go
offline through its last will. Text from the agent stays text, and the browser's console stays
free of errors. Screenshots of each state are kept in OMBRIX_ARTIFACTS (or a scratch folder).
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "system"))
import broker  # noqa: E402
import harness  # noqa: E402
from chromium import start_browser  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HOSTILE = "<img src=x onerror=alert(1)>"
WAIT = 40


class DashboardInTheBrowser(unittest.TestCase):
    def setUp(self):
        self.artifacts = os.environ.get("OMBRIX_ARTIFACTS") or harness.scratch("artifacts")
        os.makedirs(self.artifacts, exist_ok=True)
        self.mosquitto = broker.Mosquitto({"17": "abc"})
        self.addCleanup(self.mosquitto.stop)
        secret = os.path.join(harness.scratch("secret"), "broker-password")
        with open(secret, "w") as f:
            f.write(broker.OBSERVER[1] + "\n")
        self.dev = harness.DevService(args=["--broker", f"127.0.0.1:{self.mosquitto.port}",
                                            "--broker-user", broker.OBSERVER[0],
                                            "--broker-password-file", secret])
        self.addCleanup(self.dev.stop)
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        # Chromium writes below HOME; the sandbox's /home is a tmpfs.
        os.environ["HOME"] = harness.scratch("home")
        self.browser = start_browser(harness.scratch("profile"))
        self.addCleanup(self.browser.quit)
        self.errors = []

    # --- helpers ------------------------------------------------------------------------------

    def until(self, condition, what):
        return WebDriverWait(self.browser, WAIT, poll_frequency=0.1).until(
            lambda driver: condition(driver), message=f"waiting for {what}")

    def shot(self, name, focus=None):
        if focus:
            self.browser.execute_script("arguments[0].scrollIntoView(true);", self.css(focus)[0])
        path = os.path.join(self.artifacts, f"dashboard-{name}.png")
        self.browser.save_screenshot(path)
        self.collect_console()

    def collect_console(self):
        for entry in self.browser.get_log("browser"):
            if entry["level"] in ("SEVERE", "ERROR") or "Uncaught" in entry["message"]:
                self.errors.append(entry["message"])

    def post(self, path, body):
        import urllib.request
        req = urllib.request.Request(self.dev.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)

    def css(self, selector):
        return self.browser.find_elements(By.CSS_SELECTOR, selector)

    def texts(self, selector):
        """The texts of the matching elements, read in one step: the page re-renders its parts
        whenever something arrives, so element handles may go stale between two calls."""
        return self.browser.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText);", selector)

    def presence(self):
        badges = self.texts('[data-equipment="17"] .badge')
        return badges[0] if badges else None

    def cells(self, column):
        return self.texts(f'table[data-table="processes"] td[data-column="{column}"]')

    def click_quick(self, action):
        self.css(f'#quick button[data-action="{action}"]')[0].click()

    # --- the walk through the dashboard -------------------------------------------------------

    def test_dashboard_follows_the_agent(self):
        self.browser.get(self.dev.url + "/")
        self.until(lambda d: "broker 127.0.0.1" in self.css("#broker")[0].text
                   and "connected" in self.css("#broker")[0].text, "the broker side")
        self.assertEqual(self.css("#equipments-empty")[0].is_displayed(), True)

        agent = harness.AgentProcess()
        self.addCleanup(agent.stop)
        self.until(lambda d: self.presence() == "online", "equipment 17 online")
        self.assertIn("last change", self.texts('[data-equipment="17"] .presence-changed')[0])
        self.shot("online", "header")

        # A process whose name is markup: the agent reports it, the page must show it as text.
        hostile = os.path.join(harness.scratch("hostile"), HOSTILE)
        shutil.copy2(shutil.which("sleep"), hostile)
        child = subprocess.Popen([hostile, "60"])
        self.addCleanup(harness.stop_process, child)

        self.click_quick("list_processes")
        self.until(lambda d: str(agent.proc.pid) in self.cells("id"), "the agent in the process list")
        names = dict(zip(self.cells("id"), self.cells("name")))
        self.assertEqual(names[str(agent.proc.pid)], "ombrix-agent")
        self.assertEqual(names[str(child.pid)], HOSTILE)
        self.assertEqual(self.css("#processes img"), [])
        # The table sorts by a column on a click of its header, numbers as numbers.
        self.css('table[data-table="processes"] th[data-column="id"]')[0].click()
        self.until(lambda d: "▲" in self.texts('th[data-column="id"]')[0], "sorted by id")
        ids = [int(i) for i in self.cells("id")]
        self.assertEqual(ids, sorted(ids))
        self.css('table[data-table="processes"] th[data-column="id"]')[0].click()
        self.until(lambda d: "▼" in self.texts('th[data-column="id"]')[0], "sorted by id, descending")
        ids = [int(i) for i in self.cells("id")]
        self.assertEqual(ids, sorted(ids, reverse=True))
        self.shot("processes", "header")
        self.css("#processes-filter")[0].send_keys("ombrix")
        self.until(lambda d: self.cells("name") == ["ombrix-agent"], "the filtered list")
        self.css("#processes-filter")[0].clear()

        # A script from the editor; its output is markup too, shown as text.
        self.assertEqual(self.browser.execute_script("return document.getElementById('action').value"),
                         "run_script")
        editor = self.css("#field-content")[0]
        editor.clear()
        editor.send_keys("#!/bin/sh\necho 'hello from the dashboard'\necho '<b>not bold</b>'\nexit 0\n")
        script_id = self.css("#field-script_action_id")[0].get_attribute("value")
        self.css("#send")[0].click()
        log = self.until(lambda d: [t for t in self.texts(f'[data-script="{script_id}"] pre.log')
                                    if "hello from the dashboard" in t], "the script's log")
        self.assertIn("<b>not bold</b>", log[0])
        self.assertEqual(self.texts(f'[data-script="{script_id}"] .badge'), ["success"])
        self.assertEqual(self.css("#scripts b"), [])
        self.shot("script", "#scripts-card")

        # The inventory: every section as a table, with the time of its last change.
        self.click_quick("inventory")
        def sections_with_changes():
            summaries = self.texts("#inventory details.section summary")
            return len(summaries) >= 3 and all("changed" in t for t in summaries)

        self.until(lambda d: sections_with_changes(), "inventory sections with their last change")

        def open_two():
            self.browser.execute_script(
                "[...document.querySelectorAll('#inventory details.section')].slice(0, 2)"
                ".forEach((d) => { if (!d.open) d.querySelector('summary').click(); });")
            return len(self.css("#inventory details[open] table, #inventory details[open] ul, "
                                "#inventory details[open] p")) >= 2

        self.until(lambda d: open_two(), "two open sections")
        self.shot("inventory", "#scripts-card")

        # The agent's log files: listed, one uploaded on a click, offered as a download.
        self.click_quick("list_log_files")
        self.until(lambda d: any(n.startswith("ombrix-agent-") for n in self.texts(
            'table[data-table="logs"] td[data-column="name"]')), "the agent's log file listed")
        self.browser.execute_script(
            "document.querySelector('table[data-table=\"logs\"] tbody button').click();")
        link = self.until(lambda d: self.css("#uploads a[download]"), "the uploaded log file")[0]
        self.assertTrue(link.get_attribute("href").startswith("blob:"))
        self.assertTrue(link.get_attribute("download").startswith("ombrix-agent-"))

        # Who is at the equipment and the consent answer come over HTTP (the agent needs a
        # desktop user's settings file for the first, the dialog a desktop for the second): posted
        # here as they would post them.
        self.post("/equipment/remote_access_info", {"current_user": {"name": "Maria <i>Silva</i>"}})
        self.post("/equipment/remote_confirmation", {"remote_access": "allow"})
        self.until(lambda d: "Maria <i>Silva</i>" in self.texts("#current-user table td"), "the current user")
        self.until(lambda d: "allow" in self.texts('table[data-table="consents"] td'), "the consent answer")
        self.assertEqual(self.css("#user-card i"), [])

        # The answer of a command that the page shows as text, not as an image address.
        self.mosquitto.publish("equipment/17/command/response", json.dumps({
            "action": "show_equipment_print", "param": 'x" onerror="alert(2)', "type": "web",
            "equipment_id": "17"}), retain=True)
        self.until(lambda d: 'onerror="alert(2)' in self.texts("#screenshot")[0], "the odd screenshot")
        self.assertEqual(self.css("#screenshot img"), [])

        # The agent ends without a disconnect: the broker's last will turns it offline.
        agent.stop()
        self.until(lambda d: self.presence() == "offline", "equipment 17 offline")
        self.shot("offline", "header")

        self.collect_console()
        self.assertEqual(self.errors, [])


class CommandEndpoint(unittest.TestCase):
    """The page's command endpoint refuses what is no command for one equipment."""

    def test_refusals(self):
        dev = harness.DevService()
        self.addCleanup(dev.stop)
        import urllib.error
        import urllib.request
        cases = [
            # body, status
            ({"equipment_id": "17", "command": {"action": "list_processes"}}, 503),  # no --broker
            ({"equipment_id": "17/#", "command": {"action": "reboot"}}, 400),
            ({"equipment_id": "+", "command": {"action": "reboot"}}, 400),
            ({"equipment_id": 17, "command": {"action": "reboot"}}, 400),
            ({"equipment_id": "17", "command": {"pid": 1}}, 400),
            ({"equipment_id": "17", "command": "reboot"}, 400),
        ]
        json_type = {"Content-Type": "application/json"}
        listing = {"equipment_id": "17", "command": {"action": "list_processes"}}
        cases += [
            # Another site in the same browser cannot send commands.
            (listing, 415, {"Content-Type": "text/plain"}),
            (listing, 403, {**json_type, "Origin": "http://evil.example"}),
            (listing, 403, {**json_type, "Origin": "null"}),
        ]
        for body, status, *headers in cases:
            with self.subTest(body=body, headers=headers):
                req = urllib.request.Request(dev.url + "/_dev/dashboard/command", method="POST",
                                             data=json.dumps(body).encode(),
                                             headers=headers[0] if headers else json_type)
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(req, timeout=10)
                self.assertEqual(caught.exception.code, status)
        # The page's requests are never recorded among the programs' requests.
        with urllib.request.urlopen(dev.url + "/", timeout=10) as r:
            self.assertIn("default-src 'none'", r.headers["Content-Security-Policy"])
        self.assertEqual(dev.requests(), [])


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
