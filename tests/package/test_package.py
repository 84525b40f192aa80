"""The Debian package in a clean Debian 12 root: install, configure once conf.json is there,
upgrade, remove and purge, with the init system's commands recorded by stand-ins (no init runs in
a chroot). The root comes from debootstrap once and is kept as a tarball in the build folder."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "system"))
import harness  # noqa: E402

BUILD = os.environ.get("OMBRIX_BUILD_DIR", "")
MIRROR = os.environ.get("OMBRIX_DEBIAN_MIRROR", "http://deb.debian.org/debian")
ROOT_TARBALL = os.path.join(BUILD, "package-test-root.tar")

# Records every call and keeps the service's state in a file, so "status" answers like the real
# command would after a start or a stop.
STANDIN = r"""#!/bin/sh
echo "$(basename "$0") $*" >> /var/log/init-calls
running=/var/lib/ombrix-test-running
case "$(basename "$0") $*" in
  "systemctl status ombrix-agent.service")
    if [ -f $running ]; then printf 'Active: active (running)\n   Main PID: 4242\n'
    else printf 'Active: inactive (dead)\n'; exit 3; fi ;;
  "service ombrix-agent status")
    if [ -f $running ]; then printf 'ombrix-agent (pid  4242) is running...\n'
    else printf 'stopped\n'; exit 3; fi ;;
  *" start"|*" start ombrix-agent.service") touch $running ;;
  *" stop"|*" stop ombrix-agent.service") rm -f $running ;;
esac
exit 0
"""

CONF = """{
"broker_host": "broker.example",
"client_id": 7,
"host": "web.example",
"org_id": 3,
"token": "t0k3n"
}"""

# The unit of the versions before readiness and the watchdog.
OLD_UNIT = """[Unit]
Description=Ombrix Agent
Requires=
After=

[Service]
PIDFile=/var/run/ombrix-agent.pid
ExecStartPre=/bin/rm -f /var/run/ombrix-agent.pid
ExecStart=/opt/ombrix/bin/ombrix-agent 
Restart=on-failure

[Install]
WantedBy=multi-user.target
"""

EXPECTED_MODES = {
    "/opt/ombrix": 0o755,
    "/opt/ombrix/bin": 0o755,
    "/opt/ombrix/bin/ombrix-agent": 0o755,
    "/opt/ombrix/bin/tray": 0o755,
    "/opt/ombrix/bin/tray/ombrix-tray": 0o755,
    "/opt/ombrix/assets/favicon.png": 0o644,
    "/opt/ombrix/etc": 0o755,
    "/opt/ombrix/data": 0o755,
    "/opt/ombrix/data/scripts": 0o700,
    "/opt/ombrix/data/downloads": 0o1777,
    "/opt/ombrix/logs": 0o1777,
    "/opt/ombrix/run": 0o755,
    "/opt/ombrix/dependencies": 0o755,
    "/etc/xdg/autostart/ombrix.desktop": 0o644,
}


def build_package(out, version):
    env = dict(os.environ, OMBRIX_PACKAGE_VERSION=version)
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", out], check=True, env=env, stdout=subprocess.DEVNULL, timeout=300)
    return os.path.join(out, f"ombrix-agent_{version}_amd64.deb")


def debian_root(target):
    """A minimal Debian 12 in target, from the cached tarball or from debootstrap."""
    if not os.path.exists(ROOT_TARBALL):
        fresh = tempfile.mkdtemp(prefix="root-", dir=harness.scratch("debootstrap"))
        subprocess.run(["debootstrap", "--variant=minbase", "bookworm", fresh, MIRROR], check=True,
                       stdout=subprocess.DEVNULL, timeout=900)
        partial = ROOT_TARBALL + ".part"
        subprocess.run(["tar", "-C", fresh, "-cf", partial, "."], check=True, timeout=300)
        os.replace(partial, ROOT_TARBALL)
        shutil.rmtree(fresh)
    subprocess.run(["tar", "-C", target, "-xf", ROOT_TARBALL], check=True, timeout=300)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = harness.scratch("debian")
        debian_root(cls.root)
        for what in ("proc", "dev"):
            subprocess.run(["mount", "--rbind", f"/{what}", f"{cls.root}/{what}"], check=True)
        shutil.copy("/etc/resolv.conf", f"{cls.root}/etc/resolv.conf")
        # Services of the dependencies are not started inside the root.
        cls.write(cls, "/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", 0o755)
        cls.debs = harness.scratch("debs")
        cls.first = build_package(cls.debs, "2.0.7")
        cls.second = build_package(cls.debs, "2.0.8")
        for deb in (cls.first, cls.second):
            shutil.copy(deb, f"{cls.root}/tmp/")

    def write(self, path, text, mode=0o644):
        full = self.root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    def read(self, path):
        with open(self.root + path) as f:
            return f.read()

    def exists(self, path):
        return os.path.lexists(self.root + path)

    def chroot(self, *cmd, check=True, timeout=600):
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}
        r = subprocess.run(["chroot", self.root, *cmd], env=env, capture_output=True, text=True,
                           timeout=timeout)
        if check:
            self.assertEqual(r.returncode, 0, f"{cmd}: {r.stdout}\n{r.stderr}")
        return r

    def init_calls(self):
        path = self.root + "/var/log/init-calls"
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        os.remove(path)
        return lines

    def standins(self, systemd):
        for name in ("systemctl", "service"):
            self.write(f"/usr/local/sbin/{name}", STANDIN, 0o755)
        os.makedirs(self.root + "/var/lib", exist_ok=True)
        if systemd:
            os.makedirs(self.root + "/run/systemd/system", exist_ok=True)
        else:
            shutil.rmtree(self.root + "/run/systemd", ignore_errors=True)

    def test_install_upgrade_remove_purge(self):
        # The dependencies come from the mirror; without conf.json the service is not set up.
        r = self.chroot("apt-get", "install", "-y", "-q", "--no-install-recommends",
                        "/tmp/" + os.path.basename(self.first))
        self.assertIn("conf.json is missing", r.stdout + r.stderr)
        self.assertFalse(self.exists("/etc/systemd/system/ombrix-agent.service"))
        self.assertFalse(self.exists("/etc/init.d/ombrix-agent"))

        for path, mode in EXPECTED_MODES.items():
            st = os.lstat(self.root + path)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (mode, 0, 0), path)
        self.assertEqual(os.readlink(self.root + "/usr/bin/ombrix-tray"),
                         "/opt/ombrix/bin/tray/ombrix-tray")
        listed = self.chroot("dpkg", "-L", "ombrix-agent").stdout.split()
        for path in listed:
            st = os.lstat(self.root + path)
            if not stat.S_ISLNK(st.st_mode) and not stat.S_ISDIR(st.st_mode):
                self.assertFalse(st.st_mode & stat.S_IWOTH, f"{path} is world-writable")
        self.assertNotIn("/opt/ombrix/etc/conf.json", listed)
        self.assertFalse(self.exists("/opt/ombrix/bin/confirm"))
        self.assertIn("Versão: 2.0.7", self.run_version_with_conf())

        # The operator's conf.json arrives; reconfiguring installs and starts the service.
        self.standins(systemd=True)
        self.write("/opt/ombrix/etc/conf.json", CONF)
        self.chroot("dpkg-reconfigure", "ombrix-agent")
        unit = self.read("/etc/systemd/system/ombrix-agent.service")
        self.assertIn("ExecStart=/opt/ombrix/bin/ombrix-agent", unit)
        calls = self.init_calls()
        for call in ("systemctl daemon-reload", "systemctl enable ombrix-agent.service",
                     "systemctl start ombrix-agent.service"):
            self.assertIn(call, calls)

        # The settings are root's alone (the service lets the user at the screen read them), and
        # so is the agent's log, which the adm group may read as the system's own logs.
        st = os.stat(self.root + "/opt/ombrix/etc/conf.json")
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o600, 0, 0))
        adm = int(self.chroot("getent", "group", "adm").stdout.split(":")[2])
        agent_logs = [n for n in os.listdir(self.root + "/opt/ombrix/logs") if n.startswith("ombrix-agent-")]
        self.assertTrue(agent_logs)
        for name in agent_logs:
            st = os.stat(f"{self.root}/opt/ombrix/logs/{name}")
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, adm), name)

        # What the running agent keeps must survive an upgrade.
        self.write("/opt/ombrix/data/ombrix.db", "database bytes")
        os.chmod(self.root + "/opt/ombrix/data/scripts", 0o755)
        logs = sorted(os.listdir(self.root + "/opt/ombrix/logs"))
        self.assertTrue(logs, "the agent's commands wrote no log")
        self.chroot("dpkg", "-i", "/tmp/" + os.path.basename(self.second))
        self.assertIn("Version: 2.0.8", self.chroot("dpkg", "-s", "ombrix-agent").stdout)
        self.assertEqual(self.read("/opt/ombrix/etc/conf.json"), CONF)
        self.assertEqual(self.read("/opt/ombrix/data/ombrix.db"), "database bytes")
        # Written readable by all, as an earlier version left it: the upgrade makes it root's
        # alone, like the script folder an earlier version made for everyone to enter.
        st = os.lstat(self.root + "/opt/ombrix/data/ombrix.db")
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        st = os.lstat(self.root + "/opt/ombrix/data/scripts")
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o700, 0))
        for name in logs:
            self.assertTrue(self.exists("/opt/ombrix/logs/" + name), name)
        calls = self.init_calls()
        self.assertIn("systemctl stop ombrix-agent.service", calls)
        self.assertEqual(calls[-1], "systemctl start ombrix-agent.service")
        self.assertNotIn("systemctl daemon-reload", calls, "the definition was written again")
        self.assertTrue(self.exists("/etc/systemd/system/ombrix-agent.service"))

        # A unit as an earlier version wrote it, without readiness and watchdog: the upgrade
        # writes this version's in its place and has systemd read it.
        self.write("/etc/systemd/system/ombrix-agent.service", OLD_UNIT)
        self.chroot("dpkg", "-i", "/tmp/" + os.path.basename(self.second))
        unit = self.read("/etc/systemd/system/ombrix-agent.service")
        self.assertIn("\nType=notify\n", unit)
        self.assertIn("\nWatchdogSec=180\n", unit)
        self.assertIn("ExecStart=/opt/ombrix/bin/ombrix-agent", unit)
        calls = self.init_calls()
        for call in ("systemctl disable ombrix-agent.service", "systemctl daemon-reload",
                     "systemctl enable ombrix-agent.service"):
            self.assertIn(call, calls)
        self.assertEqual(calls[-1], "systemctl start ombrix-agent.service")

        # Remove: service stopped and its definition gone; the settings stay.
        self.chroot("dpkg", "-r", "ombrix-agent")
        calls = self.init_calls()
        self.assertIn("systemctl stop ombrix-agent.service", calls)
        self.assertIn("systemctl disable ombrix-agent.service", calls)
        self.assertFalse(self.exists("/etc/systemd/system/ombrix-agent.service"))
        self.assertFalse(self.exists("/opt/ombrix/bin/ombrix-agent"))
        self.assertEqual(self.read("/opt/ombrix/etc/conf.json"), CONF)
        # The autostart entry is a setting and stays until purge; with the tray gone, desktops
        # skip it instead of starting a program that is not there.
        self.assertIn("TryExec=/usr/bin/ombrix-tray\n",
                      self.read("/etc/xdg/autostart/ombrix.desktop"))
        self.assertFalse(self.exists("/usr/bin/ombrix-tray"))

        # Purge: nothing left of it.
        self.chroot("dpkg", "-P", "ombrix-agent")
        self.assertFalse(self.exists("/opt/ombrix"))
        self.assertFalse(self.exists("/etc/xdg/autostart/ombrix.desktop"))
        self.assertFalse(self.exists("/usr/bin/ombrix-tray"))

        # Without systemd the same package sets up an init script, with the conf.json given
        # before the installation.
        self.standins(systemd=False)
        self.write("/opt/ombrix/etc/conf.json", CONF)
        self.chroot("dpkg", "-i", "/tmp/" + os.path.basename(self.first))
        self.assertIn('exec_path="/opt/ombrix/bin/ombrix-agent"', self.read("/etc/init.d/ombrix-agent"))
        self.assertEqual(os.readlink(self.root + "/etc/rc2.d/S87ombrix-agent"),
                         "/etc/init.d/ombrix-agent")
        self.assertIn("service ombrix-agent start", self.init_calls())
        self.chroot("dpkg", "-P", "ombrix-agent")
        self.assertFalse(self.exists("/etc/init.d/ombrix-agent"))
        self.assertFalse(self.exists("/etc/rc2.d/S87ombrix-agent"))
        self.assertFalse(self.exists("/opt/ombrix"))

    def test_libraries_opened_at_run_time_are_dependencies(self):
        """libcurl, libarchive and libsqlite3 are opened only while used, so no link names them:
        without them in Depends, a clean machine would lack them at the first use."""
        depends = subprocess.run(["dpkg-deb", "-f", self.first, "Depends"], capture_output=True,
                                 text=True, check=True, timeout=60).stdout
        names = {d.strip().split()[0] for d in depends.split(",")}
        self.assertLessEqual({"libcurl4", "libarchive13", "libsqlite3-0"}, names, depends)

    def test_lintian_finds_nothing(self):
        r = subprocess.run(["lintian", "--fail-on", "error,warning", self.first],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EW]: ")

    def run_version_with_conf(self):
        """The installed agent runs in the root (its libraries came with the dependencies)."""
        self.write("/opt/ombrix/etc/conf.json", CONF)
        try:
            return self.chroot("/opt/ombrix/bin/ombrix-agent", "version").stdout
        finally:
            os.remove(self.root + "/opt/ombrix/etc/conf.json")


if __name__ == "__main__":
    harness.enter_sandbox(tmpfs=(), overlays=())
    unittest.main()
