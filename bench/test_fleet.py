#!/usr/bin/python3
"""Smoke test of bench/fleet (needs root): 50 agents with short windows. It runs to the end,
prints its figures, writes them with the plot, and leaves nothing behind: no process of its
sandbox and none of its mounts. No figure is held against a goal.

    test_fleet.py BUILD_DIR
"""
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
AGENTS = 50
# The folders the sandbox and the agents' namespaces lay mounts over.
COVERED = ("/opt", "/run", "/var/log", "/home", "/etc", "/usr/sbin", "/usr/bin")


def mounts_over_covered():
    """Mount points of this (the outer) namespace at or below the covered folders."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4]
            if any(point == c or point.startswith(c + "/") for c in COVERED):
                out.append(point)
    return sorted(out)


def processes_in(namespace):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") == namespace:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class FleetSmoke(unittest.TestCase):
    def test_fleet_runs_prints_its_figures_and_leaves_nothing_behind(self):
        out = os.path.join(BUILD, "fleet-smoke")
        for name in ("fleet.json", "outage.png"):
            if os.path.exists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
        before = mounts_over_covered()
        run = subprocess.run(
            [os.path.join(HERE, "fleet"), str(AGENTS), "--build", BUILD, "--out", out,
             "--settle", "0", "--steady", "20", "--outage", "5", "--after", "30",
             "--wave", "25", "--wave-interval", "1", "--startup-timeout", "300"],
            capture_output=True, text=True, timeout=800, stdin=subprocess.DEVNULL)
        print(run.stdout)
        print(run.stderr, file=sys.stderr)
        self.assertEqual(run.returncode, 0)

        for heading in ("start-up", "steady state over", "the machine's view", "broker stopped",
                        "reconnections:", "web requests by kind"):
            self.assertIn(heading, run.stdout)
        with open(os.path.join(out, "fleet.json")) as f:
            figures = json.load(f)
        self.assertEqual(figures["agents"], AGENTS)
        self.assertEqual(figures["start_up"]["registered"], AGENTS)
        self.assertEqual(figures["start_up"]["online"], AGENTS)
        self.assertGreaterEqual(figures["web_request_sizes"]["registration"]["count"], AGENTS)
        steady = figures["steady"]
        self.assertEqual(steady["agents_running"], AGENTS)
        self.assertGreater(steady["per_agent_per_hour"]["mqtt_messages"], 0)  # keep-alive pings
        self.assertGreater(steady["fleet"]["threads"], AGENTS)
        outage = figures["outage"]
        self.assertGreaterEqual(outage["reconnections"], AGENTS)
        self.assertEqual(outage["online_at_end"], AGENTS)
        self.assertGreater(os.path.getsize(os.path.join(out, "outage.png")), 1000)

        namespace = re.search(r"sandbox pid namespace (pid:\[\d+\])", run.stdout)
        self.assertIsNotNone(namespace)
        self.assertEqual(processes_in(namespace.group(1)), [])
        self.assertEqual(mounts_over_covered(), before)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("bench/fleet needs root (it uses mount namespaces)", file=sys.stderr)
        sys.exit(1)
    unittest.main()
