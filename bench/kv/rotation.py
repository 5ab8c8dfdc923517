#!/usr/bin/env python3
"""Vault-key rotation of a large vault through the real server, and what it costs the readers.

For each vault size (versions of about 1 kB, written through the API into one vault) and each
journal (the file as the server creates it, SQLite's rollback journal, and the same file switched to
WAL with the server stopped), every binary given rotates a copy of the same file while readers
(keep-alive, HTTP/1.1) run without pause: API readers of another vault (key/value reads and
lookup-self, which also write: their audit row or the token's last use pass the write gate after
the rotation), and page readers (the dashboard of a signed-in user, reads only). Printed per row:
the rotation's answer and time, the answers during it, the worst wait of one API read and of one
page read, the answers that were not 200, the server's resident memory when the rotation starts and
its peak during the rotation above that (VmHWM reset through /proc/<pid>/clear_refs just before the
rotation, read just after; where the reset is refused, the peak of a 5 ms sampling of VmRSS).

Usage: rotation.py SIZES BINARY [BINARY...]   e.g. rotation.py 10000,100000 new/quillmere old/quillmere
Talks to 127.0.0.1 only. Environment: READERS (reader threads of each kind, default 3), BASELINE
(another binary, measured after those given, e.g. the landed build), SERVER_CPUS (a CPU list such
as 4-7 that every server started here is pinned to, so that the load can run on the others).
"""
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def server_cpus():
    """The CPUs of SERVER_CPUS ("4-7", "0,2-3"), or None when it is not set."""
    spec, cpus = os.environ.get("SERVER_CPUS", ""), set()
    for part in filter(None, spec.split(",")):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus or None


def other_cpus(taken):
    """The CPUs of this machine outside `taken` (a set, or None for none), at least one."""
    cpus = set(range(os.cpu_count() or 1)) - (taken or set())
    return cpus or set(range(os.cpu_count() or 1))


def pin_load(taken):
    """Pins this process (and what it starts from now on) to the CPUs outside `taken`; the taskset
    prefix that pins a load tool there."""
    cpus = other_cpus(taken)
    os.sched_setaffinity(0, cpus)
    return ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))]


class Endpoint:
    """Requests to a server listening on 127.0.0.1:`port` (TLS without verification when `tls`)."""

    def __init__(self, port, tls=False):
        self.port, self.tls = port, tls

    def connection(self, timeout=120):
        """A new keep-alive connection to the server (TLS without verification when it serves TLS)."""
        if self.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=ssl._create_unverified_context())
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def call(self, method, path, body=None, headers=None, conn=None):
        c = conn or self.connection()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), data

    def api(self, path, obj, token=None):
        h = {"Content-Type": "application/json"}
        if token:
            h["X-Vault-Token"] = token
        return self.call("POST", path, json.dumps(obj), h)

    def form(self, path, body, session=None):
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        if session:
            h["Cookie"] = "qm_session=" + session
        return self.call("POST", path, body, h)


class Server(Endpoint):
    """`binary` listening on a free loopback port with `home` as its data directory; TLS with the
    certificate it makes itself when `tls` is set; pinned to `cpus` (default: SERVER_CPUS)."""

    def __init__(self, binary, home, tls=False, cpus=None):
        Endpoint.__init__(self, free_port(), tls)
        self.binary, self.home = binary, home
        with open(os.path.join(home, "config.toml"), "w") as f:
            f.write('[server]\naddress = "127.0.0.1"\nport = %d\ntls = %s\n' % (self.port, "true" if tls else "false"))
        env = dict(os.environ, QUILLMERE_HOME=home, QUILLMERE_CONFIG=os.path.join(home, "config.toml"),
                   QUILLMERE_LOG="warn", NO_COLOR="1")
        self.log = open(os.path.join(home, "out.log"), "ab")
        cpus = cpus or server_cpus()
        self.proc = subprocess.Popen([binary], cwd=home, env=env, stdout=self.log, stderr=self.log,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        raise RuntimeError("the server did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.log.close()


def session_of(answer):
    cookie = answer[1].get("set-cookie", "")
    return cookie.split("qm_session=", 1)[1].split(";", 1)[0]


def token_of(answer):
    page = answer[2].decode()
    return "qm." + page.split('font-size:15px">qm.', 1)[1].split("<", 1)[0]


def set_up(server):
    """Initialises the instance: the share, the master session, the vaults and tokens."""
    share = json.loads(server.api("/v1/sys/init", {"secret_shares": 1, "secret_threshold": 1})[2])["keys"][0]
    server.api("/v1/sys/unseal", {"key": share})
    master = session_of(server.form("/gui/setup", "username=admin&password=bench-password-1"))
    server.form("/gui/users", "username=bench&password=bench-password-1", master)
    vaults = []
    for name in ("rotated", "other"):
        loc = server.form("/gui/vaults", "name=%s&description=" % name, master)[1]["location"]
        vault = loc.rsplit("/", 1)[1]
        server.form("/gui/vaults/%s/assign" % vault, "username=bench&role=editor", master)
        vaults.append(vault)
    user = session_of(server.form("/gui/login", "username=bench&password=bench-password-1"))
    fields = "display_name=bench&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw"
    tokens = [token_of(server.form("/gui/vaults/%s/tokens" % v, fields, user)) for v in vaults]
    server.api("/v1/secret/data/read/me", {"data": {"value": "x" * 64}}, tokens[1])
    return {"share": share, "master": master, "user": user, "vaults": vaults, "tokens": tokens}


def in_parallel(server, start, end, clients, request):
    """Runs request(conn, n) for every n in start..end-1 from `clients` threads, each over its own
    keep-alive connection; the number of calls that returned False."""
    lock = threading.Lock()
    state = {"next": start, "failed": 0}

    def work():
        conn = server.connection()
        while True:
            with lock:
                n = state["next"]
                if n >= end:
                    break
                state["next"] += 1
            if not request(conn, n):
                with lock:
                    state["failed"] += 1
        conn.close()

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return state["failed"]


def fill(server, token, start, end, clients=32, paths=100):
    """Writes versions start..end-1 of about 1 kB, spread over `paths` paths (fill/k0, fill/k1, ...)."""
    body_head = '{"data":{"value":"%s","n":' % ("v" * 1000)

    def write(conn, n):
        status, _, _ = server.call("POST", "/v1/secret/data/fill/k%d" % (n % paths), body_head + "%d}}" % n,
                                   {"Content-Type": "application/json", "X-Vault-Token": token}, conn)
        return status == 200

    failed = in_parallel(server, start, end, clients, write)
    if failed:
        raise RuntimeError("%d writes of the fill failed" % failed)


def memory_kib(pid, field):
    """A field of /proc/<pid>/status (VmRSS, VmHWM) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for process %d" % (field, pid))


class PeakMemory:
    """The server's peak resident memory from start() to stop(), in KiB."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop_event, self.thread = pid, 0, threading.Event(), None

    def start(self):
        try:
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")  # the high-water mark restarts from the current size
        except OSError:
            self.thread = threading.Thread(target=self.sample)
            self.thread.start()
        self.base = memory_kib(self.pid, "VmRSS")
        return self.base

    def sample(self):
        while not self.stop_event.is_set():
            self.peak = max(self.peak, memory_kib(self.pid, "VmRSS"))
            time.sleep(0.005)

    def stop(self):
        if self.thread is None:
            return memory_kib(self.pid, "VmHWM")
        self.stop_event.set()
        self.thread.join()
        return self.peak


def measure(server, setup, readers):
    """Rotates the vault while the readers run; the figures of one row."""
    stop = threading.Event()
    results = []  # (kind, start, seconds, status)
    lock = threading.Lock()
    token = setup["tokens"][1]
    kinds = [("api", "/v1/secret/data/read/me", {"X-Vault-Token": token}),
             ("api", "/v1/auth/token/lookup-self", {"X-Vault-Token": token}),
             ("page", "/gui", {"Cookie": "qm_session=" + setup["user"]})]

    def read(kind, path, headers):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                status = server.call("GET", path, None, headers, conn)[0]
            except (OSError, http.client.HTTPException):
                status = 0
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
            with lock:
                results.append((kind, t0, time.monotonic() - t0, status))

    threads = [threading.Thread(target=read, args=kinds[k % len(kinds)]) for k in range(readers * len(kinds))]
    for t in threads:
        t.start()
    time.sleep(0.5)
    memory = PeakMemory(server.proc.pid)
    rss = memory.start()
    t0 = time.monotonic()
    status = server.form("/gui/vaults/%s/rotate" % setup["vaults"][0], "", setup["master"])[0]  # 200: the vault page
    t1 = time.monotonic()
    peak = memory.stop()
    time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    during = [r for r in results if r[1] + r[2] >= t0 and r[1] <= t1]
    worst = dict((kind, max((r[2] for r in during if r[0] == kind), default=0.0)) for kind in ("api", "page"))
    failed = sum(1 for r in during if r[3] != 200)
    return status, t1 - t0, len(during), worst["api"], worst["page"], failed, rss / 1024, max(peak - rss, 0) / 1024


def main():
    sizes = [int(s) for s in sys.argv[1].split(",")]
    binaries = [os.path.abspath(b) for b in sys.argv[2:] + [os.environ.get("BASELINE", "")] if b]
    readers = int(os.environ.get("READERS", "3"))
    work = tempfile.mkdtemp()
    try:
        home = os.path.join(work, "fill")
        os.makedirs(home)
        # The last binary (BASELINE, the older build, when given) fills the file: a newer build
        # brings an older file's schema forward, an older one refuses a newer file.
        server = Server(binaries[-1], home)
        setup = set_up(server)
        written = 0
        snapshots = []
        for size in sorted(sizes):
            fill(server, setup["tokens"][0], written, size)
            written = size
            server.stop()
            versions = subprocess.run(["sqlite3", os.path.join(home, "quillmere.db"),
                                       "SELECT count(*) FROM secrets"], capture_output=True, text=True).stdout
            if int(versions or 0) < size:
                raise RuntimeError("the vault holds %s versions, not %d" % (versions.strip(), size))
            snap = os.path.join(work, "snap-%d.db" % size)
            shutil.copy(os.path.join(home, "quillmere.db"), snap)
            snapshots.append((size, snap))
            server = Server(binaries[-1], home)
            server.api("/v1/sys/unseal", {"key": setup["share"]})
        server.stop()

        for b, binary in enumerate(binaries):
            print("binary %d: %s" % (b + 1, binary))
        print("%-9s %-8s %-10s %6s %11s %7s %12s %12s %7s %11s %12s" %
              ("versions", "journal", "binary", "rotate", "time", "reads", "worst api", "worst page", "not 200",
               "rss before", "peak above"))
        for size, snap in snapshots:
            for journal in ("delete", "wal"):
                for b, binary in enumerate(binaries):
                    run_home = os.path.join(work, "run")
                    shutil.rmtree(run_home, ignore_errors=True)
                    os.makedirs(run_home)
                    shutil.copy(snap, os.path.join(run_home, "quillmere.db"))
                    if journal == "wal":
                        subprocess.run(["sqlite3", os.path.join(run_home, "quillmere.db"), "PRAGMA journal_mode=WAL"],
                                       check=True, stdout=subprocess.DEVNULL)
                    server = Server(binary, run_home)
                    server.api("/v1/sys/unseal", {"key": setup["share"]})
                    # GUI sessions live in the process: sign in again.
                    setup["master"] = session_of(server.form("/gui/login", "username=admin&password=bench-password-1"))
                    setup["user"] = session_of(server.form("/gui/login", "username=bench&password=bench-password-1"))
                    status, seconds, reads, worst_api, worst_page, failed, rss, peak = measure(server, setup, readers)
                    server.stop()
                    print("%-9d %-8s %-10s %6d %9.2f s %7d %10.3f s %10.3f s %7d %7.1f MiB %8.1f MiB" %
                          (size, journal, str(b + 1),
                           status, seconds, reads, worst_api, worst_page, failed, rss, peak), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
