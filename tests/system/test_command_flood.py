"""A flood of commands through a real mosquitto: ten thousand commands in a few seconds, the first
of them scripts that run for a while. The agent stays up, runs no more commands at once than its
cap (its thread count shows it), keeps its memory bounded, drops what its queue cannot hold with
a counted log line, runs every script it took to its end, and still answers afterwards."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import broker  # noqa: E402
import harness  # noqa: E402

COMMAND = "equipment/17/command"
RESPONSE = "equipment/17/command/response"
UPDATE_PATH = "//equipment/script_action_update.json"

# The dispatcher's bounds (commands/dispatcher.h).
MAX_RUNNING = 32
MAX_QUEUED = 1000
# A running command is one thread, and a script's child has one more: the collector of its output.
THREADS_PER_COMMAND = 2
# The session's own short tasks (a scheduler job, a reaper) may come and go meanwhile.
TRANSIENT_THREADS = 4
FLOOD = 10_000
SCRIPTS = 100
SCRIPT_SECONDS = 2


def proc_status(pid):
    """Threads and VmRSS (KiB) of a process."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def sanitized_build():
    try:
        with open(os.path.join(os.environ.get("OMBRIX_BUILD_DIR", ""), "CMakeCache.txt")) as f:
            return "OMBRIX_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


class Sampler(threading.Thread):
    """Notes the highest thread count and resident size of a process every 20 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.threads = self.rss = 0
        self.samples = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                threads, rss = proc_status(self.pid)
            except (OSError, KeyError):
                return
            self.threads, self.rss = max(self.threads, threads), max(self.rss, rss)
            self.samples += 1
            self.done.wait(0.02)

    def stop(self):
        self.done.set()
        self.join(timeout=10)


class CommandFlood(unittest.TestCase):
    def setUp(self):
        self.dev = harness.DevService()
        self.addCleanup(self.dev.stop)
        # The broker keeps every message for the agent however far behind it falls (its default
        # drops all but 1000), so that what the agent drops is the agent's own doing.
        self.mosquitto = broker.Mosquitto({"17": "abc"}, extra=["max_queued_messages 0"])
        self.addCleanup(self.mosquitto.stop)
        harness.install(conf=harness.registered_conf(self.dev.port, self.mosquitto.port))
        self.agent = harness.AgentProcess()
        self.addCleanup(self.agent.stop)
        broker.wait_online(self.mosquitto)
        # The work that follows the connection (the equipment query and what it starts) settles.
        time.sleep(2)

    def script_reports(self):
        return [r["json"] for r in self.dev.requests(UPDATE_PATH)]

    def test_flood_is_bounded_and_the_agent_still_answers(self):
        pid = self.agent.proc.pid
        fixed_threads, idle_rss = proc_status(pid)
        script = "#!/bin/sh\nsleep %d\necho feito\n" % SCRIPT_SECONDS
        lines = [json.dumps({"action": "run_script", "script_action_id": 1000 + i, "name": f"s{i}",
                             "script_type": "sh", "content": script, "timeout": "60"})
                 for i in range(SCRIPTS)]
        # Quick commands behind the scripts: each one a task of its own once it gets a place.
        lines += [json.dumps({"action": "cancel_script", "script_action_id": 5_000_000 + i})
                  for i in range(FLOOD - SCRIPTS)]
        flood = os.path.join(harness.scratch("flood"), "commands")
        with open(flood, "w") as f:
            f.write("\n".join(lines) + "\n")

        sampler = Sampler(pid)
        sampler.start()
        self.addCleanup(sampler.stop)
        began = time.monotonic()
        with open(flood) as f:
            subprocess.run(["mosquitto_pub", *self.mosquitto._client_args(), "-t", COMMAND, "-q", "1",
                            "-l"], stdin=f, check=True, capture_output=True, timeout=120)
        sent_in = time.monotonic() - began
        print(f"{FLOOD} commands published in {sent_in:.1f} s", file=sys.stderr)
        self.assertLess(sent_in, 30)

        # Every command was handed to the dispatcher: the last one is logged as received.
        harness.wait_for(lambda: harness.read_log().count("Recebido comando ") >= FLOOD,
                         timeout=120, interval=0.5, what="every command received")
        # The scripts came first, so the queue held them all: each ran its full time and reported.
        harness.wait_for(lambda: len(self.script_reports()) >= SCRIPTS, timeout=120, interval=0.5,
                         what="the reports of every script")
        sampler.stop()
        reports = self.script_reports()
        self.assertEqual(sorted(r["script_action_id"] for r in reports),
                         list(range(1000, 1000 + SCRIPTS)))
        self.assertTrue(all(r["script_action_status"] == "success" and
                            r["script_action_log"] == "feito\n\n" for r in reports))
        self.assertTrue(self.agent.running())

        print(f"threads: {fixed_threads} idle, {sampler.threads} at most "
              f"({sampler.samples} samples); RSS: {idle_rss} KiB idle, {sampler.rss} KiB at most",
              file=sys.stderr)
        self.assertGreater(sampler.samples, 10)
        self.assertLessEqual(sampler.threads,
                             fixed_threads + MAX_RUNNING * THREADS_PER_COMMAND + TRANSIENT_THREADS)
        # The cap was reached, so the bound above was put to the test.
        self.assertGreaterEqual(sampler.threads, fixed_threads + MAX_RUNNING)
        # A bounded queue of small records: tens of MiB at most (the sanitizer's quarantine keeps
        # freed memory around, up to 256 MiB).
        self.assertLess(sampler.rss - idle_rss, (320 if sanitized_build() else 64) * 1024)

        # What did not fit was dropped and reported, at once and with its count.
        log = harness.read_log()
        counts = [int(n) for n in re.findall(r"Fila de comandos cheia: (\d+) comando\(s\) descartado", log)]
        self.assertGreaterEqual(len(counts), 1)
        self.assertEqual(counts[0], 1)
        self.assertIn(f"(no máximo {MAX_RUNNING} em execução e {MAX_QUEUED} na fila)", log)
        # The quick commands that found a place ran; most of the flood found none.
        ran = log.count("não está em execução; nada a cancelar")
        print(f"quick commands run: {ran} of {FLOOD - SCRIPTS}; drop reports: {counts}", file=sys.stderr)
        self.assertGreater(ran, 0)
        self.assertLess(ran, (FLOOD - SCRIPTS) // 2)

        # The agent still answers, and its threads go back down.
        self.mosquitto.publish(RESPONSE, "", retain=True)
        self.mosquitto.publish(COMMAND, json.dumps({"action": "list_processes"}))

        def listed():
            payload = self.mosquitto.retained(RESPONSE, timeout=1)
            return payload and json.loads(payload)["action"] == "list_processes" and json.loads(payload)

        envelope = harness.wait_for(listed, timeout=60, what="list_processes reply")
        self.assertIn(pid, [row["id"] for row in json.loads(envelope["param"])])
        harness.wait_for(lambda: proc_status(pid)[0] <= fixed_threads + 2, timeout=30,
                         what="the command threads to end")


if __name__ == "__main__":
    harness.enter_sandbox()
    unittest.main()
