#!/usr/bin/env python3
"""Key/value reads per second through the real server, alone and while GUI page loads run beside them.

One instance is filled through the API with PATHS live paths (default 20000, one version of about
1 kB each, concurrent keep-alive writers) and a copy of its file is kept. Each binary given (and
BASELINE, when set) serves a fresh copy of it per round, ROUNDS times with the order reversed every
other round, so that load from outside the run falls on all alike. In each round: wrk (16
connections, 4 threads, HTTP/1.1 keep-alive) reads one secret of the vault (GET
/v1/secret/data/<path> with X-Vault-Token; each read also commits its audit row) for DURATION
seconds alone; then again while PAGERS clients (default 2, one keep-alive connection each, a signed-in
editor's session cookie) load the vault's GUI page back to back (or, with PAGE_RATE, each at most
that many pages a second), a page listing every live path.
Printed per round: reads/s alone, reads/s with the page loads, their ratio, the page loads done per
second and the answers that were not 2xx (wrk's non-2xx and socket errors, and pages not 200);
then per binary the medians over the rounds.

Usage: page_load.py BINARY [BINARY...]   e.g. SERVER_CPUS=0-3 BASELINE=old/quillmere page_load.py new/quillmere
Talks to 127.0.0.1 only. Environment: BASELINE (another binary, measured beside the others), PATHS
(default 20000), DURATION (seconds per figure, default 10), ROUNDS (default 3), PAGERS (default 2),
PAGE_RATE (pages a second per page client, default 0: back to back),
CONNECTIONS (wrk's, default 16), SERVER_CPUS (a CPU list the servers are pinned to, e.g. 0-3; this
script, wrk and the page clients then run on the others).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from listing import binaries_of, serve_copy, snapshot
from rotation import Server, fill, pin_load, server_cpus, session_of, set_up

READ_PATH = "fill/k0"


def wrk(load_pin, server, token, seconds, connections):
    """wrk reading READ_PATH: (requests/s, answers that were not 2xx or were socket errors)."""
    out = subprocess.run(load_pin + ["wrk", "-t4", "-c%d" % connections, "-d%ds" % seconds, "--timeout", "30s",
                                     "-H", "X-Vault-Token: " + token,
                                     "http://127.0.0.1:%d/v1/secret/data/%s" % (server.port, READ_PATH)],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    failed = sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses:\s+(\d+)", out))
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors:
        failed += sum(int(n) for n in errors.groups())
    return rate, failed


class Pagers:
    """`count` clients loading `path` over keep-alive connections until stop(): back to back, or each
    at most `rate` pages a second (when rate > 0)."""

    def __init__(self, server, path, cookie, count, rate=0.0):
        self.server, self.path, self.headers = server, path, {"Cookie": "qm_session=" + cookie}
        self.rate = rate
        self.stop_event, self.lock = threading.Event(), threading.Lock()
        self.done, self.failed = 0, 0
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]

    def run(self):
        conn = self.server.connection()
        deadline = time.monotonic() + 3600  # bounded even if stop() is never called
        due = time.monotonic()  # when the next page may start (no catching up after a slow one)
        while not self.stop_event.is_set() and time.monotonic() < deadline:
            if self.rate > 0:
                if self.stop_event.wait(max(0.0, due - time.monotonic())):
                    break
                due = max(due, time.monotonic()) + 1.0 / self.rate
            try:
                status = self.server.call("GET", self.path, None, self.headers, conn)[0]
            except (OSError, ValueError):
                status = 0
                conn = self.server.connection()
            with self.lock:
                self.done += status == 200
                self.failed += status != 200
        conn.close()

    def start(self):
        for t in self.threads:
            t.start()
        self.t0 = time.monotonic()

    def stop(self):
        self.stop_event.set()
        for t in self.threads:
            t.join()
        return self.done / (time.monotonic() - self.t0), self.failed


def main():
    binaries = binaries_of(sys.argv[1:])
    paths = int(os.environ.get("PATHS", "20000"))
    seconds = int(os.environ.get("DURATION", "10"))
    rounds = int(os.environ.get("ROUNDS", "3"))
    pagers = int(os.environ.get("PAGERS", "2"))
    connections = int(os.environ.get("CONNECTIONS", "16"))
    page_rate_limit = float(os.environ.get("PAGE_RATE", "0"))
    load_pin = pin_load(server_cpus()) if server_cpus() else []
    work = tempfile.mkdtemp()
    server = None
    try:
        home = os.path.join(work, "fill")
        os.makedirs(home)
        # The last binary (BASELINE, the older build, when given) fills the file: a newer build
        # brings an older file's schema forward, an older one refuses a newer file.
        server = Server(binaries[-1], home)
        setup = set_up(server)  # vaults[0] gets the paths; the bench user is its editor
        t0 = time.monotonic()
        fill(server, setup["tokens"][0], 0, paths, paths=paths)
        print("%d live paths, written in %.0f s" % (paths, time.monotonic() - t0))
        snap = snapshot(home, work, "paths")
        server.stop()
        server = None

        rows = {}  # binary -> [(alone, with pages, pages/s)]
        print("%-5s %-7s %10s %12s %7s %9s %8s" % ("round", "binary", "alone/s", "w/ pages/s", "ratio", "pages/s",
                                                    "not 2xx"))
        for r in range(rounds):
            order = list(enumerate(binaries))
            for b, binary in (order if r % 2 == 0 else order[::-1]):
                server = serve_copy(binary, snap, os.path.join(work, "run"), setup["share"])
                user = session_of(server.form("/gui/login", "username=bench&password=bench-password-1"))
                page = "/gui/vaults/%s" % setup["vaults"][0]
                if server.call("GET", page, None, {"Cookie": "qm_session=" + user})[0] != 200:
                    raise RuntimeError("the vault page did not answer 200")
                wrk(load_pin, server, setup["tokens"][0], 2, connections)  # warm the page cache and the pool
                alone, failed = wrk(load_pin, server, setup["tokens"][0], seconds, connections)
                loads = Pagers(server, page, user, pagers, page_rate_limit)
                loads.start()
                try:
                    loaded, failed_w = wrk(load_pin, server, setup["tokens"][0], seconds, connections)
                finally:
                    page_rate, failed_p = loads.stop()
                server.stop()
                server = None
                rows.setdefault(b, []).append((alone, loaded, page_rate))
                print("%-5d %-7d %10.0f %12.0f %7.3f %9.2f %8d" % (r + 1, b + 1, alone, loaded, loaded / alone,
                                                                  page_rate, failed + failed_w + failed_p), flush=True)
        print("medians over %d round(s), %d wrk connections, %d page clients%s, %d live paths:" %
              (rounds, connections, pagers,
               " (each at most %g pages/s)" % page_rate_limit if page_rate_limit > 0 else "", paths))
        for b in range(len(binaries)):
            alone = statistics.median(x[0] for x in rows[b])
            loaded = statistics.median(x[1] for x in rows[b])
            ratio = statistics.median(x[1] / x[0] for x in rows[b])
            page_rate = statistics.median(x[2] for x in rows[b])
            print("binary %d: alone %.0f/s, with page loads %.0f/s, ratio %.3f, page loads %.2f/s" %
                  (b + 1, alone, loaded, ratio, page_rate))
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
