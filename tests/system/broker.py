"""A real mosquitto for the system tests: a loopback port of its own, a password file made with
mosquitto_passwd that admits only the given accounts, no anonymous clients (or, for a fleet of
agents whose accounts are handed out as they register, any client), optionally a TLS listener,
and small helpers around mosquitto_pub and mosquitto_sub. Every process is ended by its pid and
every wait is bounded.
"""
import os
import signal
import subprocess

import harness

OBSERVER = ("observer", "observador-secreto")


class Mosquitto:
    def __init__(self, users, tls=None, extra=(), log_types=("all",)):
        """users: {name: password}, or None to admit any client. tls: (ca_file, cert_file,
        key_file) for a TLS listener. extra: further lines of the broker's configuration.
        log_types: what the log holds ("all" logs every packet, too much for a fleet)."""
        self.folder = harness.scratch("mosquitto")
        self.port = harness.free_port()
        self.tls = tls
        self.proc = None
        if users is None:
            access = ["allow_anonymous true"]
        else:
            passwd = os.path.join(self.folder, "passwd")
            accounts = dict(users)
            accounts[OBSERVER[0]] = OBSERVER[1]
            for i, (name, password) in enumerate(accounts.items()):
                subprocess.run(["mosquitto_passwd", *(["-c"] if i == 0 else []), "-b", passwd,
                                name, password], check=True, capture_output=True, timeout=20)
            access = ["allow_anonymous false", f"password_file {passwd}"]
        self.log_path = os.path.join(self.folder, "mosquitto.log")
        lines = [f"listener {self.port} 127.0.0.1",
                 *access,
                 # Small packets leave at once on both ends of the connection.
                 "set_tcp_nodelay true",
                 "persistence false",
                 # As root it would switch to its own account, which cannot read these files.
                 "user root",
                 f"log_dest file {self.log_path}",
                 *(f"log_type {t}" for t in log_types), *extra]
        if tls:
            ca, cert, key = tls
            lines += [f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"]
        self.conf = os.path.join(self.folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_for(self._listening, timeout=20, what="mosquitto listening")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                harness.stop_process(self.proc)

    def _listening(self):
        import socket
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def _client_args(self):
        args = ["-h", "localhost" if self.tls else "127.0.0.1", "-p", str(self.port),
                "-u", OBSERVER[0], "-P", OBSERVER[1]]
        if self.tls:
            args += ["--cafile", self.tls[0]]
        return args

    def retained(self, topic, timeout=3):
        """The retained payload of a topic as bytes, or None when there is none."""
        r = subprocess.run(["mosquitto_sub", *self._client_args(), "-t", topic, "--retained-only",
                            "-C", "1", "-W", str(timeout), "-F", "%x"],
                           capture_output=True, timeout=timeout + 10)
        text = r.stdout.decode().strip()
        return bytes.fromhex(text) if r.returncode == 0 and text else None

    def wait_retained(self, topic, payload, timeout=20):
        """Waits until the retained payload of topic is payload."""
        return harness.wait_for(lambda: self.retained(topic, timeout=1) == payload,
                                timeout=timeout, interval=0.1, what=f"retained {payload!r} on {topic}")

    def publish(self, topic, payload, qos=1, retain=False):
        subprocess.run(["mosquitto_pub", *self._client_args(), "-t", topic, "-m", payload,
                        "-q", str(qos), *(["-r"] if retain else [])],
                       check=True, capture_output=True, timeout=20)


def make_authority(folder, name):
    """A certificate authority: (certificate, key)."""
    cert, key = os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}"],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def issue(folder, authority, name, hosts):
    """A server certificate for hosts (DNS names or IP addresses) signed by authority:
    (certificate, key)."""
    ca_cert, ca_key = authority
    cert, key = os.path.join(folder, f"{name}.crt"), os.path.join(folder, f"{name}.key")
    csr, ext = os.path.join(folder, f"{name}.csr"), os.path.join(folder, f"{name}.ext")
    alt = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts)
    with open(ext, "w") as f:
        f.write(f"subjectAltName={alt}\n")
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", f"/CN={hosts[0]}"],
                   check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def trust(authority):
    """Adds the authority to the system's trusted roots (inside the sandbox's overlay of /etc)."""
    with open(authority[0]) as src, open("/etc/ssl/certs/ca-certificates.crt", "a") as bundle:
        bundle.write("\n" + src.read())


# The presence report of the registered equipment of the tests (id 17, uuid abc).
ONLINE = b'{\n"id": "17",\n"online": true,\n"uuid_id": "abc"\n}'


def wait_online(mosquitto):
    """Waits for the agent's presence report; it goes out after the command subscription on the
    same connection, so from then on the agent hears its commands."""
    mosquitto.wait_retained("equipment/17/status", ONLINE)


def install_registered(test):
    """Installs a registered agent (id 17, uuid abc) whose web server and broker are up, so its
    start-up sequence returns at once; both servers end with the test. Returns (dev, mosquitto)."""
    dev = harness.DevService()
    test.addCleanup(dev.stop)
    mosquitto = Mosquitto({"17": "abc"})
    test.addCleanup(mosquitto.stop)
    harness.install(conf=harness.registered_conf(dev.port, mosquitto.port))
    return dev, mosquitto
