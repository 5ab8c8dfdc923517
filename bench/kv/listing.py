#!/usr/bin/env python3
"""The time of a prefix listing through the real server, on a fresh vault and beside N other versions.

One instance is filled through the API (rotation.py's fill: versions of about 1 kB over 100 paths)
to each size given, and a copy of its file is kept per size. Two vaults hold the same three paths
under the prefix "listed": the fresh one holds one other secret, the full one the N versions too.
Every binary given (and BASELINE, when set) then serves a copy of each file in turn, ROUNDS times
with the order reversed every other round, so that load from outside the run falls on all alike;
each turn lists the prefix over one keep-alive HTTP/1.1 connection.
Printed per row: the median and the 90th percentile of one listing, and the keys it answered
(which must be the same for every binary).

Usage: listing.py SIZES BINARY [BINARY...]   e.g. BASELINE=old/quillmere listing.py 10000,100000 new/quillmere
Talks to 127.0.0.1 only. Environment: BASELINE (another binary, measured beside the others),
REQUESTS (listings per turn, default 50), ROUNDS (default 4).
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from rotation import Server, fill, set_up

PREFIX = "listed"
LISTED = ("listed", "listed/a", "listed/b/c")


def write_listed(server, token):
    for path in LISTED:
        status = server.api("/v1/secret/data/" + path, {"data": {"value": path}}, token)[0]
        if status != 200:
            raise RuntimeError("could not write %s: %d" % (path, status))


def serve_copy(binary, snap, home, share):
    """`binary` serving a fresh copy of the file `snap` in `home`, unsealed."""
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    shutil.copy(snap, os.path.join(home, "quillmere.db"))
    server = Server(binary, home)
    server.api("/v1/sys/unseal", {"key": share})
    return server


def time_listings(server, token, requests):
    """Lists the prefix `requests` times; the seconds of each listing and the keys of the last."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    seconds, keys = [], None
    for _ in range(requests):
        t0 = time.monotonic()
        status, _, body = server.call("GET", "/v1/secret/metadata/%s?list=true" % PREFIX, None,
                                      {"X-Vault-Token": token}, conn)
        seconds.append(time.monotonic() - t0)
        if status != 200:
            raise RuntimeError("listing answered %d" % status)
        keys = json.loads(body)["data"]["keys"]
    conn.close()
    return seconds, keys


def main():
    sizes = sorted(int(s) for s in sys.argv[1].split(","))
    binaries = [os.path.abspath(b) for b in sys.argv[2:]]
    if os.environ.get("BASELINE"):
        binaries.append(os.path.abspath(os.environ["BASELINE"]))
    requests = int(os.environ.get("REQUESTS", "50"))
    rounds = int(os.environ.get("ROUNDS", "4"))
    work = tempfile.mkdtemp()
    try:
        home = os.path.join(work, "fill")
        os.makedirs(home)
        server = Server(binaries[0], home)
        setup = set_up(server)  # vaults[0] is filled, vaults[1] stays fresh
        for token in setup["tokens"]:
            write_listed(server, token)
        snapshots = []
        for n, size in enumerate(sizes):
            fill(server, setup["tokens"][0], sizes[n - 1] if n else 0, size)
            # SQLite's online backup: a consistent copy while the server keeps running.
            snap = os.path.join(work, "snap-%d.db" % size)
            subprocess.run(["sqlite3", os.path.join(home, "quillmere.db"), ".backup '%s'" % snap], check=True)
            snapshots.append((size, snap))
        server.stop()

        for b, binary in enumerate(binaries):
            print("binary %d: %s" % (b + 1, binary))
        print("%-9s %-7s %-7s %10s %10s  %s" % ("versions", "vault", "binary", "median", "p90", "keys"))
        for size, snap in snapshots:
            times = {}  # (vault, binary) -> seconds
            answers = {}
            for r in range(rounds):
                order = list(enumerate(binaries))
                for b, binary in (order if r % 2 == 0 else order[::-1]):
                    server = serve_copy(binary, snap, os.path.join(work, "run"), setup["share"])
                    for vault, token in (("full", setup["tokens"][0]), ("fresh", setup["tokens"][1])):
                        time_listings(server, token, 3)  # warm the page cache and the pool
                        seconds, keys = time_listings(server, token, requests)
                        times.setdefault((vault, b), []).extend(seconds)
                        answers[(vault, b)] = keys
                    server.stop()
            for vault in ("fresh", "full"):
                for b in range(len(binaries)):
                    s = sorted(times[(vault, b)])
                    print("%-9d %-7s %-7s %7.2f ms %7.2f ms  %s" %
                          (size, vault, str(b + 1), statistics.median(s) * 1e3, s[int(len(s) * 0.9)] * 1e3,
                           ",".join(answers[(vault, b)])), flush=True)
            if len(set(json.dumps(v) for v in answers.values())) != 1:
                raise RuntimeError("the binaries answered different keys: %s" % answers)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
