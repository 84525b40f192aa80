#!/usr/bin/python3
"""System tests of the development service: the real program on port 0, spoken to over HTTP(S).

Usage: test_devservice.py PATH_TO_DEVSERVICE [unittest arguments]
"""
import base64
import hashlib
import http.client
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

PROGRAM = None  # set from the command line
START_TIMEOUT = 20  # seconds; sanitizer builds start slowly
STOP_TIMEOUT = 15
JSON_TYPE = {"Content-Type": "application/json"}
UUID_PATTERN = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def read_line(fd, timeout):
    """The first line written to fd, waiting at most timeout seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("no line within %s s (got %r)" % (timeout, data))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise EOFError("stream closed after %r" % data)
        data += chunk
    return data.split(b"\n", 1)[0].decode()


class Service:
    """One running devservice. Always ended by its own pid, every wait bounded."""

    def __init__(self, workdir, files, extra_args=(), scheme="http", ssl_context=None):
        self.files = files
        self.scheme = scheme
        self.ssl_context = ssl_context
        self.port_file = os.path.join(workdir, "port")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(
                [PROGRAM, "--listen", "127.0.0.1", "--port", "0", "--files", files,
                 "--port-file", self.port_file, *extra_args],
                stdout=subprocess.PIPE, stderr=stderr, stdin=subprocess.DEVNULL)
        try:
            self.first_line = read_line(self.proc.stdout.fileno(), START_TIMEOUT)
        except Exception:
            self.stop()
            raise AssertionError("devservice did not start: " + self.stderr())
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", self.first_line)
        assert match, self.first_line
        self.port = int(match.group(1))

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        """Ends the process and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
                raise AssertionError("devservice ignored signal %s" % sig)
        self.proc.stdout.close()
        return self.proc.returncode

    def connection(self, timeout=30):
        if self.scheme == "https":
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=self.ssl_context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, target, body=None, headers=None, timeout=30):
        """Sends target exactly as given; returns (status, headers, body bytes)."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers = {"Content-Type": "application/json", **(headers or {})}
        conn = self.connection(timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def control(self, method, path, payload=None, expect=200):
        status, _, body = self.request(method, path, payload)
        assert status == expect, (status, body)
        return json.loads(body)

    def requests(self, path_filter=None):
        target = "/_dev/requests"
        if path_filter is not None:
            target += "?path=" + urllib.parse.quote(path_filter, safe="")
        return self.control("GET", target)

    def state(self):
        return self.control("GET", "/_dev/state")


def multipart(boundary, parts):
    """A multipart form body; parts are (name, filename or None, content type or None, bytes)."""
    out = b""
    for name, filename, content_type, content in parts:
        out += b"--" + boundary + b"\r\n"
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        out += b"Content-Disposition: " + disposition.encode() + b"\r\n"
        if content_type is not None:
            out += b"Content-Type: " + content_type.encode() + b"\r\n"
        out += b"\r\n" + content + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


class ServiceTestCase(unittest.TestCase):
    """Each test gets its own service and files folder."""

    extra_args = ()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="devservice-test-")
        self.addCleanup(self.tmp.cleanup)
        self.files = os.path.join(self.tmp.name, "files")
        os.mkdir(self.files)
        self.service = self.start_service()
        self.addCleanup(self.stop_service)

    def start_service(self):
        return Service(self.tmp.name, self.files, self.extra_args)

    def stop_service(self):
        # A clean exit on SIGTERM is part of the contract; sanitizer reports land in stderr.
        status = self.service.stop()
        self.assertEqual(status, 0, self.service.stderr())
        self.assertNotIn("ERROR: AddressSanitizer", self.service.stderr())
        self.assertNotIn("runtime error", self.service.stderr())

    def put_file(self, relative, content):
        path = os.path.join(self.files, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def post(self, target, payload, **kwargs):
        return self.service.request("POST", target, payload, **kwargs)


class AgentRequestsTest(ServiceTestCase):
    AUTH = {"client_id": 3, "equipment_id": 1, "equipment_uuid": "e-1", "org_id": 4,
            "name": "host", "token": "tok"}

    def test_registration_hands_out_increasing_ids_and_fresh_uuids(self):
        bodies = [{"client_id": 3, "json": "true", "name": "host-%d" % i, "token": "tok"}
                  for i in range(3)]
        answers = []
        for body in bodies:
            status, headers, raw = self.post("//equipment/equipment_reg.json", body)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("application/json"))
            answers.append(json.loads(raw))
        ids = [a["id"] for a in answers]
        self.assertEqual(ids, sorted(set(ids)), "ids increase")
        self.assertTrue(all(isinstance(i, int) and i > 0 for i in ids))
        self.assertEqual(len({a["uuid"] for a in answers}), 3)
        for a in answers:
            self.assertRegex(a["uuid"], UUID_PATTERN)

        records = self.service.requests()
        self.assertEqual([r["target"] for r in records], ["//equipment/equipment_reg.json"] * 3)
        first = records[0]
        self.assertEqual(first["method"], "POST")
        self.assertEqual(first["headers"]["Content-Type"], "application/json")
        self.assertEqual(first["body"], json.dumps(bodies[0]))
        self.assertFalse(first["body_base64"])
        self.assertEqual(first["json"], bodies[0])
        self.assertNotIn("REMOTE_ADDR", first["headers"])

        stored = self.service.state()["equipments"]
        self.assertEqual([(e["id"], e["uuid"]) for e in stored],
                         [(a["id"], a["uuid"]) for a in answers])
        self.assertEqual(stored[1]["request"], bodies[1])

    def test_registration_hands_out_a_preset_uuid(self):
        """A broker that knows the agent's login (id and UUID) before the agent registers."""
        self.service.control("POST", "/_dev/state", {"equipment_uuid": "uuid-do-demo"})
        answers = [json.loads(self.post("/equipment/equipment_reg.json", {"client_id": 1})[2])
                   for _ in range(2)]
        self.assertEqual(answers, [{"id": 1, "uuid": "uuid-do-demo"},
                                   {"id": 2, "uuid": "uuid-do-demo"}])
        self.service.control("POST", "/_dev/state", {"equipment_uuid": None})
        fresh = json.loads(self.post("/equipment/equipment_reg.json", {"client_id": 1})[2])
        self.assertRegex(fresh["uuid"], UUID_PATTERN)

    def test_raw_targets_are_recorded_as_sent(self):
        cases = [
            ("POST", "//equipment/script_action_update.json", {"script_action_id": 1, **self.AUTH}),
            ("POST", "//equipment/remote_access_info", {"current_user": {"name": "Ana"}}),
            ("POST", "/equipment/remote_confirmation", {"remote_access": "allow"}),
            ("GET", "/equipment/monitoring_yml?os=linux&equipment_id=7&equipment_uuid=u-1", None),
            ("GET", "/equipment/whitelabel_icon?token=t%20x&icon=logo.png", None),
            ("GET", "///core//main/agent_update/x/linux-amd64.json", None),
            ("GET", "/a%2Fb%20c?q=%41+b", None),
        ]
        for method, target, body in cases:
            self.service.request(method, target, body)
        records = self.service.requests()
        self.assertEqual([(r["method"], r["target"]) for r in records],
                         [(m, t) for m, t, _ in cases])
        for record, (_, target, _) in zip(records, cases):
            path, _, query = target.partition("?")
            self.assertEqual((record["path"], record["query"]), (path, query))

    def test_agent_posts_are_stored(self):
        script_result = {"script_action_id": 9, "script_action_status": "success",
                         "script_action_log": "ok\n\n", **self.AUTH}
        current_user = {"current_user": {"name": "Ana", "id": 1}, **self.AUTH}
        confirmation = {"remote_access": "deny", **self.AUTH}
        log_error = {"error": "no such file", "file_name": "x.log", **self.AUTH}
        cases = [
            ("//equipment/script_action_update.json", script_result, "script_results"),
            ("//equipment/remote_access_info", current_user, "current_users"),
            ("/equipment/remote_confirmation", confirmation, "remote_confirmations"),
        ]
        for target, body, key in cases:
            with self.subTest(target=target):
                status, _, _ = self.post(target, body)
                self.assertEqual(status, 200)
                self.assertEqual(self.service.state()[key], [body])

        self.assertEqual(self.post("//equipment/log_file_download.json", log_error)[0], 200)
        self.assertEqual(self.service.state()["log_uploads"], [{"error_report": log_error}])

    def test_inventory_sections_are_kept_by_name(self):
        posts = [
            ("hardware", {"cpu": [{"model": "A"}]}),
            ("hardware", {"disk": [{"size": 1}]}),
            ("system", {"operating_system": {"name": "Debian"}, "os_type": "linux"}),
            ("hardware", {"cpu": [{"model": "B"}]}),  # a later post replaces the section
        ]
        for kind, section in posts:
            status, _, _ = self.post("/equipment/inventory_%s_update.json" % kind,
                                     {**self.AUTH, **section})
            self.assertEqual(status, 200)
        self.assertEqual(self.service.state()["inventory"], {
            "hardware": {"cpu": [{"model": "B"}], "disk": [{"size": 1}]},
            "system": {"operating_system": {"name": "Debian"}, "os_type": "linux"},
        })

    def test_multipart_upload_is_parsed_into_parts(self):
        boundary = b"x-boundary-4711"
        log_bytes = b"line one\n\xff\xfe binary tail\x00"
        body = multipart(boundary, [
            ("log_file", "ombrix-agent-2024-01-02.log", "application/octet-stream", log_bytes),
            ("token", None, None, b"tok"),
            ("name", None, None, "São Paulo".encode()),
        ])
        status, _, _ = self.post("//equipment/log_file_download.json", body, headers={
            "Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
        self.assertEqual(status, 200)

        record = self.service.requests()[0]
        self.assertTrue(record["multipart"])
        self.assertEqual(record["headers"]["Content-Type"],
                         "multipart/form-data; boundary=x-boundary-4711")
        parts = [(p["name"], p["filename"], p["content_type"],
                  base64.b64decode(p["content"], validate=True) if p["content_base64"]
                  else p["content"].encode()) for p in record["parts"]]
        self.assertEqual(parts, [
            ("log_file", "ombrix-agent-2024-01-02.log", "application/octet-stream", log_bytes),
            ("token", "", "", b"tok"),
            ("name", "", "", "São Paulo".encode()),
        ])
        self.assertTrue(record["parts"][0]["content_base64"])
        self.assertFalse(record["parts"][2]["content_base64"])

        upload = self.service.state()["log_uploads"][0]
        self.assertEqual(upload["fields"], {"token": "tok", "name": "São Paulo"})
        self.assertEqual([(f["field"], f["filename"], f["size"]) for f in upload["files"]],
                         [("log_file", "ombrix-agent-2024-01-02.log", len(log_bytes))])

    def test_bodies_that_are_not_utf8_are_kept_as_base64(self):
        cases = [
            (b"plain text \xc3\xa9", False),
            (b"\xff\xfe\xfd", True),
            (b"\xc0\xaf overlong slash", True),
            (b"\xed\xa0\x80 surrogate", True),
            (b"cut \xe2\x82", True),
        ]
        for body, encoded in cases:
            self.post("/equipment/unknown_thing", body,
                      headers={"Content-Type": "application/octet-stream"})
        for record, (body, encoded) in zip(self.service.requests(), cases):
            with self.subTest(body=body):
                self.assertEqual(record["body_base64"], encoded)
                got = (base64.b64decode(record["body"], validate=True) if encoded
                       else record["body"].encode())
                self.assertEqual(got, body)

    def test_equipment_query_answers_the_configured_action(self):
        def query():
            status, headers, body = self.post("//equipment/equipment_get.json",
                                              {**self.AUTH, "agent_version": "2.0.7"})
            self.assertEqual(status, 200)
            return headers["Content-Type"], body

        content_type, body = query()
        self.assertTrue(content_type.startswith("application/json"))
        self.assertEqual(json.loads(body), {"action": "updateInventory"})

        presets = [
            ("stop_service", "text/plain", b"stop_service"),
            ({"action": "update_config", "host": "127.0.0.1", "port": 8080}, "application/json",
             None),
        ]
        for preset, expected_type, expected_body in presets:
            with self.subTest(preset=preset):
                self.service.control("POST", "/_dev/state", {"equipment_get": preset})
                content_type, body = query()
                self.assertTrue(content_type.startswith(expected_type), content_type)
                if expected_body is None:
                    self.assertEqual(json.loads(body), preset)
                else:
                    self.assertEqual(body, expected_body)

    def test_dependency_check_answers_two_booleans(self):
        status, _, body = self.post("/equipment/check_dependencies_to_install.json", self.AUTH)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"go_to_remote": False,
                                            "splashtop_remote_access": False})
        wanted = {"go_to_remote": True, "splashtop_remote_access": False}
        self.service.control("POST", "/_dev/state", {"dependencies": wanted})
        self.assertEqual(json.loads(self.post("/equipment/check_dependencies_to_install.json",
                                              self.AUTH)[2]), wanted)

    def test_equipment_users_are_created_once_and_updated(self):
        def get_or_create(user):
            status, _, body = self.post("/equipment_users/get_or_create.json",
                                        {**self.AUTH, "user_name": user, "json": "true"})
            self.assertEqual(status, 200)
            return json.loads(body)

        ana = get_or_create("ana")
        self.assertRegex(ana["uuid"], UUID_PATTERN)
        self.assertEqual(get_or_create("ana"), ana)
        bia = get_or_create("bia")
        self.assertGreater(bia["id"], ana["id"])
        self.assertNotEqual(bia["uuid"], ana["uuid"])

        update = {**self.AUTH, "user_name": "ana", "user_id": ana["id"],
                  "user_uuid": ana["uuid"], "json": "true"}
        cases = [
            (update, 200),
            ({**update, "user_uuid": "someone-else"}, 404),
            ({**update, "user_id": ana["id"] + 100}, 404),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post("/equipment_users/update_info.json", body)[0], expected)
        users = {u["user_name"]: u for u in self.service.state()["users"]}
        self.assertEqual(users["ana"]["info"], update)
        self.assertIsNone(users["bia"]["info"])

    def test_posts_without_json_are_refused_but_recorded(self):
        targets = ["//equipment/equipment_reg.json", "/equipment/inventory_hardware_update.json",
                   "//equipment/script_action_update.json", "/equipment_users/get_or_create.json",
                   "/equipment_users/update_info.json", "//equipment/log_file_download.json"]
        for target in targets:
            with self.subTest(target=target):
                status, _, _ = self.post(target, b"not json",
                                         headers={"Content-Type": "application/json"})
                self.assertEqual(status, 400)
        self.assertEqual([r["target"] for r in self.service.requests()], targets)
        state = self.service.state()
        self.assertEqual((state["equipments"], state["script_results"], state["users"]), ([], [], []))

    def test_defaults_for_pages_and_monitoring(self):
        status, headers, body = self.service.request(
            "GET", "/equipment/monitoring_yml?os=linux&equipment_id=1&equipment_uuid=u")
        self.assertEqual((status, body), (200, b"metricbeat.modules: []\n"))
        self.service.control("POST", "/_dev/state", {"monitoring_yml": "a: 1\n"})
        self.assertEqual(self.service.request("GET", "/equipment/monitoring_yml?os=linux")[2],
                         b"a: 1\n")
        for target in ["/r/equipment/ticket_list/3/tok/1", "/equipment/ticket/#/list/3/t/1",
                       "/r/equipment/install_error/tok/3"]:
            status, headers, body = self.service.request("GET", target)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/html"))


    def test_update_channels_offer_no_update_without_a_file(self):
        # The programs' own channels name the version each runs; a file in the folder
        # (FilesTest) offers a newer one.
        offered = {}
        for program in ("ombrix-agent", "ombrix-tray"):
            status, headers, body = self.service.request(
                "GET", f"/core/main/agent_update/{program}/linux-amd64.json")
            self.assertEqual(status, 200, program)
            document = json.loads(body)
            self.assertEqual(set(document), {"Version", "Sha256", "Md5Sum"})
            self.assertRegex(document["Version"], r"^\d+\.\d+\.\d+$")
            # A digest's length: the programs refuse a document without one.
            self.assertEqual(len(base64.b64decode(document["Sha256"])), 32)
            offered[program] = document["Version"]
        # Each program is offered the version it runs: the tray's is its own, not the agent's.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "src", "tray",
                               "tray_entry.h"), encoding="utf-8") as f:
            tray_version = re.search(r'kTrayVersion\[\] = "([^"]+)"', f.read())[1]
        self.assertEqual(offered["ombrix-tray"], tray_version)
        # Other channels and platforms, and the files below a channel, stay what the folder has.
        for target in ("/core/main/agent_update/omconfirm/linux-amd64.json",
                       "/core/main/agent_update/ombrix-agent/windows-amd64.json",
                       "/core/main/agent_update/ombrix-agent/bin/2.0.8/linux-amd64.gz",
                       "/core/main/agent_update/ombrix-agent/x/linux-amd64.json"):
            self.assertEqual(self.service.request("GET", target)[0], 404, target)

class FilesTest(ServiceTestCase):
    def test_files_are_served_below_the_request_path(self):
        cases = [
            ("/core/main/agent_update/ombrix-agent/linux-amd64.json",
             "core/main/agent_update/ombrix-agent/linux-amd64.json", b'{"Version":"2.0.8"}'),
            ("/core/main/agent_update/ombrix-agent/patch/2.0.7/2.0.8/linux-amd64",
             "core/main/agent_update/ombrix-agent/patch/2.0.7/2.0.8/linux-amd64", b"BSDIFF40..."),
            ("/core/main/agent_update/ombrix-agent/bin/2.0.8/linux-amd64.gz",
             "core/main/agent_update/ombrix-agent/bin/2.0.8/linux-amd64.gz", b"\x1f\x8b\x08\x00"),
            ("/core/main/agent_update/omconfirm/bin/1.0%2B1/linux-amd64",
             "core/main/agent_update/omconfirm/bin/1.0+1/linux-amd64", b"\x7fELF"),
            ("/agent_desktop/linux/dependencies/metricbeat.tar.gz.md5",
             "agent_desktop/linux/dependencies/metricbeat.tar.gz.md5", b"abc  metricbeat.tar.gz\n"),
            ("/equipment/whitelabel_icon?token=t&icon=brand.png",
             "equipment/whitelabel_icon/brand.png", b"\x89PNG\r\n"),
            ("/equipment/whitelabel_icon?token=t&icon=../../outside/brand.png",
             "equipment/whitelabel_icon/brand.png", b"\x89PNG\r\n"),
            ("/equipment/monitoring_yml?os=linux", "equipment/monitoring_yml", b"from: file\n"),
            ("//core/main/agent_update/ommessenger/update-v2.json",
             "core/main/agent_update/ommessenger/update-v2.json", b'{"version":"1"}'),
        ]
        for target, relative, content in cases:
            with self.subTest(target=target):
                self.put_file(relative, content)
                status, headers, body = self.service.request("GET", target)
                self.assertEqual((status, body), (200, content))
                self.assertEqual(int(headers["Content-Length"]), len(content))
                status, headers, body = self.service.request("HEAD", target)
                self.assertEqual((status, body, int(headers["Content-Length"])),
                                 (200, b"", len(content)))

    def test_missing_files_and_folders_are_404(self):
        os.makedirs(os.path.join(self.files, "folder"))
        # "/" itself is the dashboard's page.
        for target in ["/nothing.json", "/folder", "/folder/",
                       "/equipment/whitelabel_icon?icon=none.png"]:
            with self.subTest(target=target):
                self.assertEqual(self.service.request("GET", target)[0], 404)

    def test_paths_leaving_the_folder_are_refused(self):
        secret = b"outside the files folder"
        with open(os.path.join(self.tmp.name, "secret.txt"), "wb") as f:
            f.write(secret)
        os.symlink(os.path.join(self.tmp.name, "secret.txt"), os.path.join(self.files, "link"))
        os.symlink(self.tmp.name, os.path.join(self.files, "up"))
        targets = ["/../secret.txt", "/a/../../secret.txt", "/%2e%2e/secret.txt",
                   "/..%2fsecret.txt", "/%2E%2E%2Fsecret.txt", "//../secret.txt",
                   "/./../secret.txt", "/link", "/up/secret.txt", "/..", "/x/%00/y"]
        for target in targets:
            with self.subTest(target=target):
                status, _, body = self.service.request("GET", target)
                self.assertIn(status, (403, 404))
                self.assertNotIn(secret, body)
        statuses = {t: self.service.request("GET", t)[0] for t in ["/../secret.txt", "/link"]}
        self.assertEqual(statuses, {"/../secret.txt": 403, "/link": 403})

    def test_large_file_is_streamed_from_disk(self):
        size_mib = 200
        block = os.urandom(1 << 20)
        expected = hashlib.sha256()
        with open(os.path.join(self.files, "big.bin"), "wb") as f:
            for i in range(size_mib):
                # Each MiB starts with its own number, so a chunk served at the wrong offset shows.
                chunk = struct.pack("<Q", i) + block[8:]
                f.write(chunk)
                expected.update(chunk)
        before = peak_memory_kib(self.service.proc.pid)

        conn = self.service.connection(timeout=120)
        self.addCleanup(conn.close)
        conn.request("GET", "/big.bin")
        response = conn.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(int(response.getheader("Content-Length")), size_mib << 20)
        got = hashlib.sha256()
        received = 0
        while True:
            data = response.read(1 << 20)
            if not data:
                break
            got.update(data)
            received += len(data)
        self.assertEqual(received, size_mib << 20)
        self.assertEqual(got.hexdigest(), expected.hexdigest())
        # Read into memory, the file alone would raise the peak by 200 MiB.
        growth_mib = (peak_memory_kib(self.service.proc.pid) - before) / 1024
        self.assertLess(growth_mib, 64)


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class ScriptsTest(ServiceTestCase):
    REG = "/equipment/equipment_reg.json"
    REG_BODY = {"client_id": 1, "name": "h", "token": "t", "json": "true"}

    def script(self, **spec):
        return self.service.control("POST", "/_dev/script", spec)

    def test_scripted_status_body_headers_and_delay(self):
        self.script(path=self.REG, status=500, body="servidor em manutenção",
                    headers={"Retry-After": "7", "Content-Type": "text/plain"}, delay_ms=300)
        started = time.monotonic()
        status, headers, body = self.post("//equipment/equipment_reg.json", self.REG_BODY)
        elapsed = time.monotonic() - started
        self.assertEqual((status, body.decode()), (500, "servidor em manutenção"))
        self.assertEqual(headers["Retry-After"], "7")
        self.assertEqual(headers["Content-Type"], "text/plain")
        self.assertGreaterEqual(elapsed, 0.3)
        # The request is recorded, but a scripted answer stores nothing.
        self.assertEqual(len(self.service.requests()), 1)
        self.assertEqual(self.service.state()["equipments"], [])

    def test_json_body_and_collapsed_path_match(self):
        self.script(method="post", path="//equipment//equipment_get.json",
                    status=200, body={"action": "stop_service"})
        status, headers, body = self.post("//equipment/equipment_get.json?x=1", {})
        self.assertEqual((status, json.loads(body)), (200, {"action": "stop_service"}))
        self.assertTrue(headers["Content-Type"].startswith("application/json"))

    def test_scripts_expire_and_queue_oldest_first(self):
        self.script(path=self.REG, status=503, times=1)
        self.script(path=self.REG, status=502, body="second", times=2)
        self.script(method="GET", path=self.REG, status=418)  # never matches a POST
        statuses = [self.post(self.REG, self.REG_BODY)[0] for _ in range(5)]
        self.assertEqual(statuses, [503, 502, 502, 200, 200])
        self.assertEqual(self.service.request("GET", self.REG)[0], 418)
        self.assertEqual(self.service.request("GET", self.REG)[0], 418)
        listed = self.service.control("GET", "/_dev/script")
        self.assertEqual([(s["method"], s["status"], s["times"]) for s in listed],
                         [("GET", 418, None)])
        self.assertEqual(self.service.control("DELETE", "/_dev/script"), {"cleared": 1})
        self.assertEqual(self.service.request("GET", self.REG)[0], 404)

    def test_delay_does_not_hold_other_requests(self):
        # Without a status the normal answer comes, only late.
        self.script(path="/equipment/equipment_get.json", delay_ms=5000, times=1)
        outcome = {}

        def slow():
            outcome["answer"] = self.post("//equipment/equipment_get.json", {})

        worker = threading.Thread(target=slow)
        worker.start()
        self.addCleanup(worker.join, 30)
        deadline = time.monotonic() + 10
        while not self.service.requests("equipment_get"):
            self.assertLess(time.monotonic(), deadline, "delayed request never arrived")
            time.sleep(0.05)
        # Several requests, more than one connection's worth, while the first one waits.
        for _ in range(20):
            self.assertEqual(self.post(self.REG, self.REG_BODY)[0], 200)
        self.assertTrue(worker.is_alive(), "the other requests waited for the delay")
        worker.join(30)
        self.assertFalse(worker.is_alive())
        status, _, body = outcome["answer"]
        self.assertEqual((status, json.loads(body)), (200, {"action": "updateInventory"}))

    def test_invalid_scripts_are_refused(self):
        cases = [
            b"not json",
            b"[]",
            b'{"status": 500}',
            b'{"path": "equipment/x", "status": 500}',
            b'{"path": "/x?y=1", "status": 500}',
            b'{"path": "/x", "status": 99}',
            b'{"path": "/x", "status": "500"}',
            b'{"path": "/x", "times": 0}',
            b'{"path": "/x", "delay_ms": -1}',
            b'{"path": "/x", "body": "no status"}',
            b'{"path": "/x", "headers": {"A": 1}}',
            b'{"path": "/x", "delay": 5}',
        ]
        for body in cases:
            with self.subTest(body=body):
                status, _, answer = self.service.request("POST", "/_dev/script", body,
                                                         headers=JSON_TYPE)
                self.assertEqual(status, 400)
                self.assertIn("error", json.loads(answer))
        self.assertEqual(self.service.control("GET", "/_dev/script"), [])


class ControlTest(ServiceTestCase):
    def test_control_requests_are_not_recorded_and_the_log_can_be_filtered_and_cleared(self):
        targets = ["/equipment/a", "//equipment/b.json", "/other?equipment=1"]
        for target in targets:
            self.service.request("GET", target)
        self.service.control("GET", "/_dev/state")
        self.assertEqual([r["target"] for r in self.service.requests()], targets)
        self.assertEqual([r["target"] for r in self.service.requests("/equipment/")],
                         targets[:2])
        self.assertEqual([r["target"] for r in self.service.requests("equipment=")],
                         targets[2:])
        self.assertEqual([r["target"] for r in self.service.requests("equipment")], targets)
        self.assertEqual(self.service.requests("nothing"), [])
        seqs = [r["seq"] for r in self.service.requests()]
        self.assertEqual(seqs, sorted(seqs))

        self.assertEqual(self.service.control("DELETE", "/_dev/requests"), {"cleared": 3})
        self.assertEqual(self.service.requests(), [])
        self.service.request("GET", "/after")
        later = self.service.requests()
        self.assertEqual([r["target"] for r in later], ["/after"])
        self.assertGreater(later[0]["seq"], max(seqs))

    def test_state_settings_are_checked_and_reset(self):
        for bad in [{"equipment_get": 5}, {"dependencies": []}, {"monitoring_yml": {}},
                    {"equipment_uuid": 5}, {"equipment_uuid": ""}, {"unknown": 1}, [1]]:
            with self.subTest(bad=bad):
                self.service.control("POST", "/_dev/state", bad, expect=400)
        self.assertEqual(self.service.state()["answers"]["equipment_get"],
                         {"action": "updateInventory"})

        self.service.control("POST", "/_dev/state", {"equipment_get": "uninstall"})
        self.service.request("POST", "/equipment/equipment_reg.json", {"client_id": 1})
        fresh = self.service.control("DELETE", "/_dev/state")
        self.assertEqual(fresh["equipments"], [])
        self.assertEqual(fresh["answers"]["equipment_get"], {"action": "updateInventory"})
        answer = json.loads(self.service.request("POST", "/equipment/equipment_reg.json",
                                                 {"client_id": 1})[2])
        self.assertEqual(answer["id"], 1)

    def test_unknown_control_paths_and_methods(self):
        cases = [("GET", "/_dev/nothing", 404), ("PUT", "/_dev/requests", 405),
                 ("POST", "/_dev/requests", 405), ("GET", "/_dev", 404)]
        for method, target, expected in cases:
            with self.subTest(method=method, target=target):
                self.assertEqual(self.service.request(method, target, b"", JSON_TYPE)[0],
                                 expected)
        self.assertEqual(self.service.requests(), [])


class LocalOnlyTest(ServiceTestCase):
    """The dashboard and the control interface change state only for programs and pages of this
    machine: another site open in a browser gets nothing through, neither by a simple cross-site
    post nor by pointing a name of its own at 127.0.0.1 (DNS rebinding)."""

    def changes(self):
        """Every route that changes state, with a body it accepts, and its answer then."""
        return [("POST", "/_dev/state", {"equipment_get": "uninstall"}, 200),
                ("POST", "/_dev/script", {"path": "/equipment/equipment_get.json", "status": 500},
                 200),
                ("DELETE", "/_dev/requests", None, 200),
                ("DELETE", "/_dev/script", None, 200),
                ("DELETE", "/_dev/state", None, 200),
                # Accepted, but without --broker there is nobody to send it to.
                ("POST", "/_dev/dashboard/command",
                 {"equipment_id": "1", "command": {"action": "reboot"}}, 503)]

    def send(self, method, target, body, headers):
        # Forged requests carry a body even where the route takes none: a DELETE with a text
        # body is as much a change as a POST.
        data = json.dumps(body if body is not None else {}).encode()
        return self.service.request(method, target, data, headers)[0]

    def test_forged_changes_are_refused(self):
        self.service.request("GET", "/kept")  # DELETE /_dev/requests must not clear it
        own = "127.0.0.1:%d" % self.service.port
        other_port = "127.0.0.1:%d" % (self.service.port % 65535 + 1)
        forged = [
            # Simple requests, which a browser sends across sites without asking first.
            ({"Content-Type": "text/plain"}, 415),
            ({"Content-Type": "text/plain; charset=utf-8", "Origin": "http://" + own}, 415),
            ({"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ({"Content-Type": "multipart/form-data; boundary=x"}, 415),
            ({}, 415),
            ({"Content-Type": "application/jsonp"}, 415),
            # A page of another site.
            ({**JSON_TYPE, "Origin": "http://evil.example"}, 403),
            ({**JSON_TYPE, "Origin": "null"}, 403),
            ({**JSON_TYPE, "Origin": "https://" + own}, 403),
            ({**JSON_TYPE, "Origin": "http://" + other_port}, 403),
            ({**JSON_TYPE, "Origin": "http://" + own + "/"}, 403),
            # DNS rebinding: the page's own name, now pointing at 127.0.0.1, in Host and Origin.
            ({**JSON_TYPE, "Host": "evil.example:%d" % self.service.port,
              "Origin": "http://evil.example:%d" % self.service.port}, 403),
            ({**JSON_TYPE, "Host": "evil.example:%d" % self.service.port}, 403),
            ({**JSON_TYPE, "Host": "127.0.0.1.evil.example:%d" % self.service.port}, 403),
            ({**JSON_TYPE, "Host": "10.1.2.3:%d" % self.service.port}, 403),
            ({**JSON_TYPE, "Host": other_port, "Origin": "http://" + other_port}, 403),
            ({**JSON_TYPE, "Host": "127.0.0.1"}, 403),
            ({**JSON_TYPE, "Host": "127.0.0.1:"}, 403),
            ({**JSON_TYPE, "Host": ""}, 403),
        ]
        for method, target, body, _ in self.changes():
            for headers, status in forged:
                with self.subTest(method=method, target=target, headers=headers):
                    self.assertEqual(self.send(method, target, body, headers), status)
        state = self.service.state()
        self.assertEqual(state["answers"]["equipment_get"], {"action": "updateInventory"})
        self.assertEqual(self.service.control("GET", "/_dev/script"), [])
        self.assertEqual([r["target"] for r in self.service.requests()], ["/kept"])

    def test_changes_from_this_machine_are_taken(self):
        port = self.service.port
        accepted = [
            JSON_TYPE,  # a program such as this test sends no Origin
            {"Content-Type": "application/json; charset=utf-8"},
            {**JSON_TYPE, "Origin": "http://127.0.0.1:%d" % port},  # the dashboard's own page
            {**JSON_TYPE, "Host": "localhost:%d" % port, "Origin": "http://LOCALHOST:%d" % port},
            {**JSON_TYPE, "Host": "[::1]:%d" % port, "Origin": "http://[::1]:%d" % port},
            {**JSON_TYPE, "Host": "127.3.2.1:%d" % port},
        ]
        for method, target, body, status in self.changes():
            for headers in accepted:
                with self.subTest(method=method, target=target, headers=headers):
                    data = None if body is None else json.dumps(body).encode()
                    self.assertEqual(self.service.request(method, target, data, headers)[0],
                                     status)

    def test_reads_need_a_loopback_host_and_the_agents_routes_are_left_as_they_are(self):
        self.put_file("arquivo.txt", b"conteudo")
        rebound = {"Host": "evil.example:%d" % self.service.port,
                   "Origin": "http://evil.example:%d" % self.service.port}
        for target in ["/", "/_dev/state", "/_dev/requests", "/_dev/dashboard/snapshot"]:
            with self.subTest(target=target):
                self.assertEqual(self.service.request("GET", target, headers=rebound)[0], 403)
                self.assertEqual(self.service.request(
                    "GET", target, headers={"Origin": "http://evil.example"})[0], 200)
        # What the programs call keeps its formats and answers whatever names the service.
        self.assertEqual(self.service.request("GET", "/arquivo.txt", headers=rebound)[:3:2],
                         (200, b"conteudo"))
        status, _, body = self.post("/equipment/equipment_reg.json", {"client_id": 1},
                                    headers=rebound)
        self.assertEqual((status, json.loads(body)["id"]), (200, 1))


class ControlKeyTest(ServiceTestCase):
    """With a key, changes need it as well: loopback alone admits every account of the machine."""

    KEY = "chave-do-demo-0123456789"

    def start_service(self):
        key_file = os.path.join(self.tmp.name, "control.key")
        with open(key_file, "w") as f:
            f.write(self.KEY + "\n")
        return Service(self.tmp.name, self.files, ["--control-key-file", key_file])

    def test_changes_need_the_key(self):
        cases = [
            ({}, 401),
            ({"Authorization": "Bearer errada"}, 401),
            ({"Authorization": "Bearer " + self.KEY + "x"}, 401),
            ({"Authorization": "Bearer " + self.KEY[:-1]}, 401),
            ({"Authorization": "Basic " + self.KEY}, 401),
            ({"Authorization": self.KEY}, 401),
            ({"Authorization": "Bearer " + self.KEY}, 200),
            ({"Authorization": "bearer " + self.KEY}, 200),
        ]
        for headers, status in cases:
            for method, target in [("POST", "/_dev/script"), ("DELETE", "/_dev/script"),
                                   ("POST", "/_dev/dashboard/command")]:
                with self.subTest(method=method, target=target, headers=headers):
                    body = {"path": "/x", "status": 500} if target == "/_dev/script" else {
                        "equipment_id": "1", "command": {"action": "reboot"}}
                    answer = self.service.request(method, target, body, headers)[0]
                    # The command is taken, and finds no broker.
                    expected = 503 if status == 200 and "command" in target else status
                    self.assertEqual(answer, expected)
        # Reads and the programs' own requests need no key.
        self.assertEqual(self.service.request("GET", "/_dev/state")[0], 200)
        self.assertEqual(self.post("/equipment/equipment_reg.json", {"client_id": 1})[0], 200)


class BoundedRecordTest(ServiceTestCase):
    """A load test keeps few records and counts requests in the access log instead."""

    def start_service(self):
        self.access_log = os.path.join(self.tmp.name, "access.log")
        return Service(self.tmp.name, self.files,
                       ["--keep-requests", "2", "--access-log", self.access_log])

    def test_only_the_newest_records_are_kept_and_every_request_is_in_the_access_log(self):
        before = time.time()
        body = {"client_id": 3, "json": "true", "name": "host", "token": "tok"}
        self.post("/equipment/equipment_reg.json", body)
        self.service.request("GET", "/missing?x=1")
        self.post("/equipment/inventory_hardware_update.json", {"cpu": {"cores": 4}})
        self.service.control("GET", "/_dev/state")  # the control interface is never counted
        after = time.time()

        records = self.service.requests()
        self.assertEqual([r["target"] for r in records],
                         ["/missing?x=1", "/equipment/inventory_hardware_update.json"])
        self.assertEqual([r["seq"] for r in records], [2, 3])

        with open(self.access_log) as f:
            lines = [line.split() for line in f.read().splitlines()]
        self.assertEqual([(l[1], l[2], l[3]) for l in lines],
                         [("POST", "/equipment/equipment_reg.json", "200"),
                          ("GET", "/missing?x=1", "404"),
                          ("POST", "/equipment/inventory_hardware_update.json", "200")])
        for line in lines:
            self.assertEqual(len(line), 6, line)
            self.assertTrue(before - 1 <= float(line[0]) <= after + 1, line)
        # Received: at least the request line and the body; sent: the answer's body.
        sent_body = json.dumps(body).encode()
        self.assertGreater(int(lines[0][4]), len(sent_body) + len("POST  HTTP/1.1"))
        status, _, answer = self.post("/equipment/equipment_reg.json", body)
        with open(self.access_log) as f:
            last = f.read().splitlines()[-1].split()
        self.assertEqual(int(last[5]), len(answer))

    def test_a_limit_of_none_keeps_no_record(self):
        service = Service(self.tmp.name, self.files, ["--keep-requests", "0"])
        try:
            service.request("GET", "/a")
            service.request("POST", "/equipment/equipment_reg.json", {"client_id": 1})
            self.assertEqual(service.requests(), [])
            # Nothing is kept, and the requests are answered as ever.
            self.assertEqual(service.state()["equipments"][0]["id"], 1)
        finally:
            self.assertEqual(service.stop(), 0, service.stderr())


class LifecycleTest(ServiceTestCase):
    def test_port_file_holds_the_printed_port(self):
        with open(self.service.port_file) as f:
            self.assertEqual(f.read().strip(), str(self.service.port))

    def test_concurrent_registrations_get_distinct_ids(self):
        ids = []
        lock = threading.Lock()

        def register():
            for _ in range(10):
                _, _, body = self.post("/equipment/equipment_reg.json", {"client_id": 1})
                with lock:
                    ids.append(json.loads(body)["id"])

        workers = [threading.Thread(target=register) for _ in range(16)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        self.assertFalse(any(w.is_alive() for w in workers))
        self.assertEqual(sorted(ids), list(range(1, 161)))
        self.assertEqual(len(self.service.requests()), 160)

    def test_long_path_is_served(self):
        # The routes are regular expressions inside httplib; a long path must not exhaust them.
        target = "/" + "a" * 7000
        self.assertEqual(self.service.request("GET", target)[0], 404)
        self.assertEqual(self.service.requests()[0]["target"], target)

    def test_stop_signals_end_the_service_while_requests_wait(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                service = Service(self.tmp.name, self.files)
                try:
                    service.control("POST", "/_dev/script",
                                    {"path": "/slow", "status": 200, "delay_ms": 600000})
                    outcome = {}

                    def slow(svc=service, out=outcome):
                        try:
                            out["status"] = svc.request("GET", "/slow", timeout=STOP_TIMEOUT)[0]
                        except (OSError, http.client.HTTPException) as e:
                            out["status"] = e

                    worker = threading.Thread(target=slow)
                    worker.start()
                    deadline = time.monotonic() + 10
                    while not service.requests("/slow"):
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                    # A kept-alive idle connection must not hold up the stop either.
                    idle = service.connection()
                    idle.request("GET", "/idle")
                    idle.getresponse().read()
                    self.assertEqual(service.stop(sig), 0, service.stderr())
                    idle.close()
                    worker.join(STOP_TIMEOUT)
                    self.assertFalse(worker.is_alive())
                    self.assertNotEqual(outcome["status"], 200)
                finally:
                    if service.proc.poll() is None:
                        service.proc.kill()
                        service.proc.wait(STOP_TIMEOUT)

    def test_bad_command_lines_are_refused(self):
        missing = os.path.join(self.tmp.name, "missing")
        cases = [
            ([], 2, "--files"),
            (["--files", missing], 2, "not a folder"),
            (["--files", self.files, "--port", "70000"], 2, "invalid port"),
            (["--files", self.files, "--port", "12x"], 2, "invalid port"),
            (["--files", self.files, "--bogus", "1"], 2, "unknown option"),
            (["--files", self.files, "--port"], 2, "needs a value"),
            (["--files", self.files, "--tls-cert", "a.crt"], 2, "go together"),
            (["--files", self.files, "--tls-cert", missing, "--tls-key", missing], 1, "TLS"),
            (["--files", self.files, "--listen", "0.0.0.0"], 2, "loopback"),
            (["--files", self.files, "--listen", "192.0.2.1"], 2, "loopback"),
            (["--files", self.files, "--broker", "127.0.0.1"], 2, "HOST:PORT"),
            (["--files", self.files, "--broker", ":1883"], 2, "HOST:PORT"),
            (["--files", self.files, "--broker", "127.0.0.1:0"], 2, "HOST:PORT"),
            (["--files", self.files, "--broker", "127.0.0.1:x"], 2, "HOST:PORT"),
            (["--files", self.files, "--broker-user", "u"], 2, "need --broker"),
            (["--files", self.files, "--broker", "127.0.0.1:1883", "--broker-password-file",
              missing], 2, "cannot read"),
            (["--files", self.files, "--control-key-file", missing], 2, "cannot read"),
            (["--files", self.files, "--control-key-file", os.devnull], 2, "holds no key"),
            (["--files", self.files, "--keep-requests", "x"], 2, "takes a count"),
            (["--files", self.files, "--keep-requests", "-1"], 2, "takes a count"),
            (["--files", self.files, "--access-log", os.path.join(missing, "log")], 1,
             "cannot open"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([PROGRAM, *args], capture_output=True, timeout=30,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(result.stdout, b"")

    def test_port_already_taken_is_an_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = subprocess.run([PROGRAM, "--files", self.files, "--port", str(port)],
                                    capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot listen", result.stderr.decode())


class TlsTest(ServiceTestCase):
    def start_service(self):
        d = self.tmp.name
        ca_key, ca_crt = os.path.join(d, "ca.key"), os.path.join(d, "ca.crt")
        key, csr, crt = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.crt"))
        ext = os.path.join(d, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        for cmd in [
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
             "-out", ca_crt, "-days", "2", "-subj", "/CN=Ombrix Test CA"],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=127.0.0.1"],
            ["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
             "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext],
        ]:
            subprocess.run(cmd, check=True, capture_output=True, timeout=60)
        self.ca_crt = ca_crt
        context = ssl.create_default_context(cafile=ca_crt)
        return Service(d, self.files, ["--tls-cert", crt, "--tls-key", key], "https", context)

    def test_client_trusting_the_ca_gets_answers(self):
        self.put_file("core/main/agent_update/ombrix-tray/linux-amd64.json", b'{"Version":"1"}')
        status, _, body = self.post("//equipment/equipment_reg.json", {"client_id": 1})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["id"], 1)
        self.assertEqual(self.service.request(
            "GET", "/core/main/agent_update/ombrix-tray/linux-amd64.json")[2], b'{"Version":"1"}')
        self.assertEqual([r["target"] for r in self.service.requests()],
                         ["//equipment/equipment_reg.json",
                          "/core/main/agent_update/ombrix-tray/linux-amd64.json"])

    def test_client_without_the_ca_is_refused(self):
        conn = http.client.HTTPSConnection("127.0.0.1", self.service.port, timeout=30,
                                           context=ssl.create_default_context())
        self.addCleanup(conn.close)
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/")
        self.assertEqual(self.service.requests(), [])


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: test_devservice.py PATH_TO_DEVSERVICE [unittest arguments]")
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
