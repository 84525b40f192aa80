"""A desktop for the system tests of the graphical programs: Xvfb on a display of its own, a
light window manager (openbox), a private session bus with the accessibility bus on it, and
helpers that find widgets by their names in the accessibility tree and click them with xdotool
as a person would. Every process is ended by its pid and every wait is bounded."""
import json
import os
import re
import signal
import subprocess
import sys

import harness

ATSPI_HELPER = os.path.join(os.path.dirname(__file__), "atspi_query.py")
# The GL stack a toolkit may load: the dispatch libraries, Mesa's GBM, a DRI driver and the LLVM
# that Mesa's software driver pulls in.
GL_LIBRARIES = re.compile(r"/(libGL[^/]*|libEGL[^/]*|libGLX[^/]*|libgbm[^/]*|[^/]*_dri\.so[^/]*|"
                          r"libLLVM[^/]*)$")


def gl_libraries(pid):
    """The GL libraries the process pid maps now, by file name."""
    with open(f"/proc/{pid}/maps") as f:
        names = {os.path.basename(m.group(0)) for m in map(GL_LIBRARIES.search, f.read().split())
                 if m}
    return sorted(names)


class Desktop:
    def __init__(self, width=1024, height=768):
        self.folder = harness.scratch("desktop")
        self.procs = []
        try:
            self._start(width, height)
        except Exception:
            self.stop()
            raise

    def _start(self, width, height):
        read_fd, write_fd = os.pipe()
        with self._log("xvfb") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                     f"{width}x{height}x24", "-nolisten", "tcp", "-ac"],
                                    pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT)
        self.procs.append(xvfb)
        os.close(write_fd)
        number = harness.wait_for(lambda: _read_line(read_fd), timeout=20, what="Xvfb display")
        os.close(read_fd)
        self.display = f":{number}"
        bus_file = os.path.join(self.folder, "session-bus")
        with open(bus_file, "wb") as out, self._log("dbus") as log:
            self.procs.append(subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=log))
        address = harness.wait_for(lambda: _read_text(bus_file), timeout=20, what="session bus")
        self.env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=address.strip(),
                        NO_AT_BRIDGE="0", GTK_A11Y="atspi", XDG_RUNTIME_DIR=self.folder)
        self.procs.append(self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "a11y"))
        wm = [self.spawn(["openbox", "--sm-disable"], "openbox")]
        self.procs.append(wm[0])

        def wm_ready():
            # On a loaded machine the window manager has been seen to end before it took the
            # screen; start it again rather than wait for a manager that is gone.
            if wm[0].poll() is not None:
                wm[0] = self.spawn(["openbox", "--sm-disable"], "openbox")
                self.procs.append(wm[0])
                return False
            return self._wm_running()

        harness.wait_for(wm_ready, timeout=60, what="openbox managing the screen")

    def _log(self, name):
        return open(os.path.join(self.folder, f"{name}.log"), "ab")

    def spawn(self, argv, name, env=None):
        with self._log(name) as log:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                    env=env or self.env)

    def _wm_running(self):
        # A window manager that follows the desktop conventions names itself on the root window.
        r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True,
                           env=self.env, timeout=20)
        return "window id" in r.stdout

    def xdotool(self, *args, check=True):
        r = subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env, timeout=20)
        if check and r.returncode != 0:
            raise AssertionError(f"xdotool {args}: {r.stderr}")
        return r

    def windows(self, name):
        r = self.xdotool("search", "--onlyvisible", "--name", f"^{name}$", check=False)
        return [int(w) for w in r.stdout.split()]

    def wait_window(self, name, timeout=20):
        return harness.wait_for(lambda: (self.windows(name) or [None])[0], timeout=timeout,
                                what=f"window {name!r}")

    def geometry(self, window):
        """(x, y, width, height) of a window as the X server has it."""
        out = self.xdotool("getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def widgets(self, app):
        """The accessible objects of a running application: role, name, extents on screen."""
        r = subprocess.run([sys.executable, ATSPI_HELPER, app], capture_output=True, text=True,
                           env=self.env, timeout=30)
        if r.returncode != 0:
            return []
        return json.loads(r.stdout)

    def find(self, app, role, name, timeout=20):
        def match():
            for w in self.widgets(app):
                if w["role"] == role and w["name"] == name and w["showing"]:
                    return w
            return None

        return harness.wait_for(match, timeout=timeout, interval=0.2, what=f"{role} {name!r} of {app}")

    def click(self, widget):
        x, y, w, h = widget["extents"]
        # No --sync: it waits for a motion that never comes when the pointer is already there.
        self.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], check=True, env=self.env, timeout=30,
                       capture_output=True)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    harness.stop_process(proc)


def _read_line(fd):
    import select
    ready, _, _ = select.select([fd], [], [], 0)
    if not ready:
        return None
    text = os.read(fd, 64).decode().strip()
    return text or None


def _read_text(path):
    try:
        with open(path) as f:
            text = f.read()
        return text if text.endswith("\n") else None
    except FileNotFoundError:
        return None
