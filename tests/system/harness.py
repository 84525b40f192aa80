"""Shared pieces of the system tests: a private mount and process namespace in which the real
programs run against /opt/ombrix, and small helpers around them.

Every test file calls enter_sandbox() first. It re-executes the file under `unshare` (new mount
and pid namespaces), then lays tmpfs over the system folders the tests touch and an overlay over
/etc, so nothing outside the sandbox changes. When the test process ends, the kernel ends every
process left in its pid namespace; when the unshare that started it is killed, it is killed too.
"""
import atexit
import datetime
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SANDBOX_ENV = "OMBRIX_IN_SANDBOX"
ROOT = "/opt/ombrix"
AGENT = os.environ.get("OMBRIX_AGENT", "")
DEVSERVICE = os.environ.get("OMBRIX_DEVSERVICE", "")

_scratch = None


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


def enter_sandbox(tmpfs=("/opt", "/run", "/var/log", "/home"), overlays=("/etc",)):
    if os.geteuid() != 0:
        print("system tests need root (they use mount namespaces)", file=sys.stderr)
        sys.exit(1)
    if os.environ.get(SANDBOX_ENV) != "1":
        os.environ[SANDBOX_ENV] = "1"
        sys.stdout.flush()
        # --kill-child: should unshare itself be killed (a test runner's time limit), the
        # sandbox's first process goes too, and with it every process and mount of the sandbox.
        os.execvp("unshare", ["unshare", "--mount", "--pid", "--fork", "--kill-child",
                              "--mount-proc", "--propagation", "private", sys.executable,
                              *sys.argv])
    global _scratch
    _scratch = tempfile.mkdtemp(prefix="ombrix-sandbox-")
    _mount("-t", "tmpfs", "tmpfs", _scratch)
    atexit.register(_leave)
    for i, folder in enumerate(overlays):
        up, work = f"{_scratch}/ov{i}/up", f"{_scratch}/ov{i}/work"
        os.makedirs(up)
        os.makedirs(work)
        _mount("-t", "overlay", "overlay", "-o", f"lowerdir={folder},upperdir={up},workdir={work}", folder)
    for folder in tmpfs:
        _cover(folder)
    os.makedirs("/run/lock", exist_ok=True)
    _block_package_managers()


def _cover(folder):
    """Lays a tmpfs over folder. The programs under test may lie below it (a checkout in /tmp,
    say): they are copied to the scratch space first, which the tests that cover /tmp keep
    elsewhere. Tests may empty a covered folder, so nothing of the checkout is mounted back."""
    inside = folder.rstrip("/") + "/"
    if _scratch.startswith(inside):
        raise RuntimeError(f"the scratch space {_scratch} lies below {folder}, which a tmpfs covers")
    programs = None
    for name in ("AGENT", "DEVSERVICE"):
        path = globals()[name]
        if path and os.path.realpath(path).startswith(inside):
            programs = programs or scratch("programs")
            copy = os.path.join(programs, os.path.basename(path))
            shutil.copy2(path, copy)
            globals()[name] = copy
    _mount("-t", "tmpfs", "tmpfs", folder)


def _leave():
    subprocess.run(["umount", "-R", "-l", _scratch], check=False)
    try:
        os.rmdir(_scratch)
    except OSError:
        pass


def scratch(name):
    """A fresh folder inside the sandbox's scratch space."""
    path = tempfile.mkdtemp(prefix=name + "-", dir=_scratch)
    os.chmod(path, 0o755)
    return path


def overlay(folder):
    """Lays one more overlay over a system folder (/usr/sbin, say) so a test may add files."""
    up, work = scratch("up"), scratch("work")
    _mount("-t", "overlay", "overlay", "-o", f"lowerdir={folder},upperdir={up},workdir={work}", folder)


INVENTORY_FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                                  "inventory")
# What the inventory's outside programs print on a healthy desktop computer (the development
# machine has no sensor chip and no SMART-capable disk, and its dmidecode may fail).
HEALTHY_PATH_PROGRAMS = {"smartctl": "smartctl_H_ata_passed.txt", "sensors": "sensors_coretemp.txt"}
HEALTHY_SBIN_PROGRAMS = {"dmidecode": "dmidecode_desktop_4slots.txt"}


def fake_dmidecode():
    """dmidecode printing a fixture, in the overlay of /usr/sbin (it is looked up there only)."""
    printing_standins({}, HEALTHY_SBIN_PROGRAMS)


def fake_inventory_tools():
    """smartctl and sensors printing fixtures; returns the environment that puts them first on
    PATH."""
    return {"PATH": printing_standins(HEALTHY_PATH_PROGRAMS) + ":" + os.environ["PATH"]}


def machine_id(text):
    """Gives the sandbox its own /etc/machine-id (its /etc is an overlay)."""
    with open("/etc/machine-id", "w") as f:
        f.write(text + "\n")


_firmware_class = None


def firmware_uuid(text):
    """Gives the sandbox a firmware system UUID, /sys/class/dmi/id/product_uuid (None: none).
    sysfs takes no overlay and no new files: the first call lays a tmpfs over /sys/class and
    binds the machine's own classes back into it, all but dmi, which the tests own."""
    global _firmware_class
    if _firmware_class is None:
        _firmware_class = scratch("sys-class")
        _mount("--bind", "/sys/class", _firmware_class)
        _mount("-t", "tmpfs", "tmpfs", "/sys/class")
        for name in os.listdir(_firmware_class):
            if name != "dmi":
                os.mkdir(f"/sys/class/{name}")
                _mount("--bind", f"{_firmware_class}/{name}", f"/sys/class/{name}")
    shutil.rmtree("/sys/class/dmi", ignore_errors=True)
    if text is not None:
        os.makedirs("/sys/class/dmi/id")
        with open("/sys/class/dmi/id/product_uuid", "w") as f:
            f.write(text + "\n")


# The agent installs and removes packages on the server's word (x11vnc, the chat's library). The
# sandbox's /usr is the machine's own, so the machine's package managers are replaced by programs
# that refuse to change anything, whatever a test forgets to put first on PATH. Queries (the
# inventory lists pending updates) still reach the real program, kept aside in the scratch space.
PACKAGE_MANAGERS = ("apt", "apt-get", "aptitude", "yum", "dnf")


def _block_package_managers():
    kept = scratch("package-managers")
    overlay("/usr/bin")
    # Only those the machine has: a program that appears changes which one the agent picks.
    for name in PACKAGE_MANAGERS:
        path = f"/usr/bin/{name}"
        if not os.path.lexists(path):
            continue
        shutil.copy2(os.path.realpath(path), f"{kept}/{name}")
        os.remove(path)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\ncase "$1" in list|show|policy|search) exec {kept}/{name} "$@";; esac\n'
                    f"echo '{name}: blocked in the test sandbox' >&2\nexit 100\n")
        os.chmod(path, 0o755)


def install(conf=None, conf_text=None):
    """Lays out an installation: conf.json, the logs folder and the agent's executable."""
    shutil.rmtree(ROOT, ignore_errors=True)
    for sub in ("etc", "logs", "bin"):
        os.makedirs(f"{ROOT}/{sub}", exist_ok=True)
    os.chmod(f"{ROOT}/logs", 0o1777)
    if conf_text is None and conf is not None:
        conf_text = json.dumps(conf)
    if conf_text is not None:
        with open(f"{ROOT}/etc/conf.json", "w") as f:
            f.write(conf_text)
        os.chmod(f"{ROOT}/etc/conf.json", 0o644)
    shutil.copy2(AGENT, f"{ROOT}/bin/ombrix-agent")
    return f"{ROOT}/bin/ombrix-agent"


def agent_path():
    return f"{ROOT}/bin/ombrix-agent"


def run_agent(*args, env=None, user=None, timeout=60, umask=None):
    cmd = [agent_path(), *args]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
    full_env = dict(os.environ)
    full_env.pop("ENV", None)
    full_env.update(env or {})

    def pre():
        if umask is not None:
            os.umask(umask)

    return subprocess.run(cmd, capture_output=True, text=True, env=full_env, timeout=timeout,
                          preexec_fn=pre)


def log_path(program="ombrix-agent", day=None):
    day = day or datetime.date.today()
    return f"{ROOT}/logs//{program}-{day.strftime('%Y%m%d')}.log"


def read_log(program="ombrix-agent"):
    try:
        with open(log_path(program), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def alive(pid):
    """Whether the process runs: present and neither a zombie nor dead.

    A process reaped between the opening of its stat file and the read makes the read fail with
    ESRCH, which is as much an answer as a missing file."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def pids_running(prefix):
    """Pids of live processes whose executable's path starts with prefix."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe.startswith(prefix) and alive(int(entry)):
            pids.append(int(entry))
    return pids


def kill_pid(pid):
    """Sends SIGKILL to pid, which may be gone already."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def socket_inodes(pid):
    """The inodes of the sockets a process holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def tcp_inodes_to_port(port):
    """The inodes of the established TCP connections (IPv4 and IPv6) whose peer port is port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                    inodes.add(int(fields[9]))
    return inodes


def fake_program(folder, name, body):
    """Writes an executable shell script `name` into folder."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


# The system folders overlaid once in this sandbox (overlays stack only two deep).
_overlaid = set()


def printing_standins(path_programs, sbin_programs=None):
    """Stand-ins for outside programs that print captured output of a healthy machine at once:
    path_programs (name -> fixture of tests/fixtures/inventory) in a fresh folder, returned to be
    put first on PATH; sbin_programs (name -> fixture, or a path of a file) in an overlay of
    /usr/sbin, where the agent looks some of them up by folder."""
    folder = scratch("standins")
    for name, fixture in path_programs.items():
        fake_program(folder, name, f"exec cat '{os.path.join(INVENTORY_FIXTURES, fixture)}'\n")
    if sbin_programs:
        # One overlay per sandbox: the tests of a file share it, each writing its stand-ins.
        if "/usr/sbin" not in _overlaid:
            overlay("/usr/sbin")
            _overlaid.add("/usr/sbin")
        for name, fixture in sbin_programs.items():
            fake_program("/usr/sbin", name, f"exec cat '{os.path.join(INVENTORY_FIXTURES, fixture)}'\n")
    return folder


def stop_process(proc, timeout=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


# --- Servers for the tests of registration and of the broker session -----------------------

def free_port():
    """A loopback port that was free a moment ago."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DevService:
    """The development web server on a port of its own; ended by its pid."""

    def __init__(self, args=()):
        folder = scratch("devservice")
        port_file = os.path.join(folder, "port")
        # Served below the request path: a test may put files there.
        self.files = os.path.join(folder, "files")
        os.makedirs(self.files)
        self.log_path = os.path.join(folder, "output")
        with open(self.log_path, "wb") as out:
            self.proc = subprocess.Popen(
                [DEVSERVICE, "--listen", "127.0.0.1", "--port", "0", "--files", self.files,
                 "--port-file", port_file, *args],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            self.port = wait_for(lambda: _read_port(port_file), timeout=20, what="devservice port")
        except AssertionError:
            self.stop()
            raise
        self.url = f"http://127.0.0.1:{self.port}"

    def _control(self, method, path, body=None):
        import urllib.request
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def requests(self, path=None):
        """The recorded requests, oldest first; only those to path when given."""
        return [r for r in self._control("GET", "/_dev/requests") if path is None or r["path"] == path]

    def script(self, **spec):
        """Scripts an answer: path, method, status, body, delay_ms, times."""
        return self._control("POST", "/_dev/script", spec)

    def stop(self):
        stop_process(self.proc)


def _read_port(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text) if text else None
    except (FileNotFoundError, ValueError):
        return None


def registered_conf(web_port, broker_port, **extra):
    """conf.json of a registered equipment (id 17, uuid abc) whose servers are on loopback."""
    conf = {"client_id": 5, "org_id": 3, "token": "segredo-123", "id": 17, "uuid": "abc",
            "host": "127.0.0.1", "port": web_port, "ssl": False,
            "broker_host": "127.0.0.1", "broker_port": broker_port, "broker_ssl": False,
            "log_level": 6}
    conf.update(extra)
    return conf


def offer_dialog(files, program, version="7"):
    """The development service (its files folder) offers program as the consent dialog at
    version, with the MD5 the agent checks it by."""
    channel = os.path.join(files, "core/main/agent_update/omconfirm")
    os.makedirs(os.path.join(channel, "bin", version))
    with open(os.path.join(channel, "bin", version, "linux-amd64"), "wb") as f:
        f.write(program)
    with open(os.path.join(channel, "linux-amd64.json"), "w") as f:
        json.dump({"Version": version, "Sha256": "", "Md5Sum": hashlib.md5(program).hexdigest()}, f)


class AgentProcess:
    """The installed agent in service mode; standard output goes to a file read at any time."""

    def __init__(self, env=None):
        folder = scratch("agent")
        self.out_path = os.path.join(folder, "stdout")
        full_env = dict(os.environ)
        full_env.pop("ENV", None)
        full_env.update(env or {})
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([agent_path()], stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=full_env)

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        stop_process(self.proc)


def wait_for_log(text, timeout=20.0, program="ombrix-agent"):
    """Waits until the log holds text; returns the log."""
    return wait_for(lambda: read_log(program) if text in read_log(program) else None,
                    timeout=timeout, what=repr(text))


class HealthyMachineCase:
    """A base of a test case, before unittest.TestCase: the inventory's outside programs print a
    healthy machine's output (self.env puts those looked up on PATH first), and a development
    service runs (self.dev)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fake_dmidecode()

    def setUp(self):
        super().setUp()
        self.dev = DevService()
        self.addCleanup(self.dev.stop)
        self.env = fake_inventory_tools()
