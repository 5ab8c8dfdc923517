#!/usr/bin/env python3
"""Listing times through the real server: a prefix listing beside N other versions, or (history mode)
the GUI vault page and the root listing of a vault of many live paths with 1 or more versions each.

Prefix mode: one instance is filled through the API (rotation.py's fill: versions of about 1 kB over
100 paths) to each size given, and a copy of its file is kept per size. Two vaults hold the same
three paths under the prefix "listed": the fresh one holds one other secret, the full one the N
versions too. Each turn lists the prefix over one keep-alive HTTP/1.1 connection.
Printed per row: the median and the 90th percentile of one listing, and the keys it answered
(which must be the same for every binary).

History mode: one instance is filled with PATHS live paths (default 1000), each rewritten in turns
to every number of versions given (versions of about 1 kB), a copy of its file kept per number.
Each turn asks the vault's GUI page (a signed-in editor) and its root listing (GET
/v1/secret/metadata?list=true, which also commits its audit row), each over one keep-alive HTTP/1.1
connection. Printed per row: the median and the 90th percentile, and a digest of the answer (which
must be the same for every binary); then, per binary, each median over the one at the fewest
versions.

History mode with dead paths ("history dead"): one instance is filled with PATHS live paths (about
1 kB each), a copy of its file kept, and then with DEAD paths that have no live version left,
interleaved with the live ones in path order, half of them each way: written once (about 200 bytes)
and DELETEd (a DELETE takes the latest version); written with max_reads 1 and read once through the
API (the version is used up). Every one is checked to answer 404 at the end.
A copy of that file is kept too. The vault page and the root listing are timed on both files as in
history mode (the answers are the same on both: the live paths are); then, per binary, each median
on the file with the dead paths over the one on the live paths alone.

In both modes every binary given (and BASELINE, when set) serves a copy of each file in turn, ROUNDS
times with the order reversed every other round, so that load from outside the run falls on all alike.

Usage: listing.py SIZES BINARY [BINARY...]           e.g. BASELINE=old/quillmere listing.py 10000,100000 new/quillmere
       listing.py history VERSIONS BINARY [BINARY...]  e.g. BASELINE=old/quillmere listing.py history 1,100 new/quillmere
       listing.py history dead BINARY [BINARY...]      e.g. BASELINE=old/quillmere listing.py history dead new/quillmere
Talks to 127.0.0.1 only. Environment: BASELINE (another binary, measured beside the others),
REQUESTS (requests per turn, default 50), ROUNDS (default 4), PATHS (history modes, default 1000),
DEAD (dead paths of "history dead", default 20000),
SERVER_CPUS (a CPU list the servers are pinned to, e.g. 4-7; this script then pins itself to the others).
"""
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from rotation import Server, fill, in_parallel, pin_load, server_cpus, session_of, set_up

PREFIX = "listed"
WHATS = ("page", "listing")  # history mode's two requests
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


def binaries_of(args):
    binaries = [os.path.abspath(b) for b in args]
    if os.environ.get("BASELINE"):
        binaries.append(os.path.abspath(os.environ["BASELINE"]))
    for b, binary in enumerate(binaries):
        print("binary %d: %s" % (b + 1, binary))
    return binaries


def snapshot(home, work, name):
    """SQLite's online backup of the instance's file: a consistent copy while the server keeps running."""
    snap = os.path.join(work, "snap-%s.db" % name)
    subprocess.run(["sqlite3", os.path.join(home, "quillmere.db"), ".backup '%s'" % snap], check=True)
    return snap


def time_gets(server, path, headers, requests):
    """GETs `path` `requests` times over one connection; the seconds of each and a digest of the last
    answer: of its body, or for an API answer of its data (the envelope holds a request id)."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    seconds, body = [], b""
    for _ in range(requests):
        t0 = time.monotonic()
        status, _, body = server.call("GET", path, None, headers, conn)
        seconds.append(time.monotonic() - t0)
        if status != 200:
            raise RuntimeError("%s answered %d" % (path, status))
    conn.close()
    if path.startswith("/v1/"):
        body = json.dumps(json.loads(body)["data"], sort_keys=True).encode()
    return seconds, hashlib.sha256(body).hexdigest()[:16]


def history(versions, binaries, requests, rounds):
    paths = int(os.environ.get("PATHS", "1000"))
    work = tempfile.mkdtemp()
    try:
        home = os.path.join(work, "fill")
        os.makedirs(home)
        # The last binary (BASELINE, the older build, when given) fills the file: a newer build
        # brings an older file's schema forward, an older one refuses a newer file.
        server = Server(binaries[-1], home)
        setup = set_up(server)  # vaults[0] holds the paths; the bench user is its editor
        snapshots, written = [], 0
        for v in versions:
            fill(server, setup["tokens"][0], written, paths * v, paths=paths)
            written = paths * v
            snapshots.append((str(v), snapshot(home, work, "v%d" % v)))
        server.stop()
        print("%d live paths" % paths)
        compare_files("versions/path", snapshots, setup, binaries, requests, rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def dead_path(n):
    """The n-th path of dead mode: the live ones and the dead ones interleave in path order."""
    return "hist/p%06d" % n


def kill_paths(server, token, numbers, clients=32):
    """Makes each path of `numbers` one with no live version, in two ways in turn: written once and
    DELETEd (the DELETE takes its latest version); written with max_reads 1 and read once through the
    API (the version is used up). Each must answer 404 afterwards."""
    numbers = list(numbers)
    json_headers = {"Content-Type": "application/json", "X-Vault-Token": token}

    def kill(conn, i):
        n = numbers[i]
        path = "/v1/secret/data/" + dead_path(n)
        body = '{"data":{"value":"%s","n":%d}}' % ("d" * 200, n)
        if n % 2:
            burned = '{"data":{"value":"%s","n":%d},"options":{"max_reads":1}}' % ("d" * 200, n)
            return (server.call("POST", path, burned, json_headers, conn)[0] == 200 and
                    server.call("GET", path, None, json_headers, conn)[0] == 200 and
                    server.call("GET", path, None, json_headers, conn)[0] == 404)
        return (server.call("POST", path, body, json_headers, conn)[0] == 200 and
                server.call("DELETE", path, None, json_headers, conn)[0] == 204 and
                server.call("GET", path, None, json_headers, conn)[0] == 404)

    failed = in_parallel(server, 0, len(numbers), clients, kill)
    if failed:
        raise RuntimeError("%d dead paths were not made as they should" % failed)


def dead(binaries, requests, rounds):
    """History mode with dead paths: PATHS live paths alone, then beside DEAD paths with no live version."""
    paths = int(os.environ.get("PATHS", "1000"))
    dead_paths = int(os.environ.get("DEAD", "20000"))
    every = (paths + dead_paths) // paths  # one live path in every `every`, in path order
    live = [n * every for n in range(paths)]
    work = tempfile.mkdtemp()
    try:
        home = os.path.join(work, "fill")
        os.makedirs(home)
        # The last binary (BASELINE, the older build, when given) fills the file: a newer build
        # brings an older file's schema forward, an older one refuses a newer file.
        server = Server(binaries[-1], home)
        setup = set_up(server)
        token = setup["tokens"][0]
        body_head = '{"data":{"value":"%s","n":' % ("v" * 1000)
        failed = in_parallel(server, 0, paths, 32, lambda conn, i: server.call(
            "POST", "/v1/secret/data/" + dead_path(live[i]), body_head + "%d}}" % i,
            {"Content-Type": "application/json", "X-Vault-Token": token}, conn)[0] == 200)
        if failed:
            raise RuntimeError("%d writes of the live paths failed" % failed)
        snapshots = [("live", snapshot(home, work, "live"))]
        t0 = time.monotonic()
        taken = set(live)
        kill_paths(server, token, [n for n in range(paths + dead_paths + every) if n not in taken][:dead_paths])
        print("%d live paths; the dead ones made in %.0f s" % (paths, time.monotonic() - t0))
        snapshots.append(("live+dead", snapshot(home, work, "dead")))
        server.stop()
        compare_files("file", snapshots, setup, binaries, requests, rounds, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compare_files(label, snapshots, setup, binaries, requests, rounds, work):
    """Times the vault page and the root listing on copies of each file of `snapshots` ((name, file),
    the first the reference) for every binary; prints the table and each median over the first file's."""
    medians = {}  # (what, binary, file name) -> seconds
    print("%-13s %-8s %-7s %10s %10s  %s" % (label, "what", "binary", "median", "p90", "answer"))
    for name, snap in snapshots:
        times, answers = {}, {}
        for r in range(rounds):
            order = list(enumerate(binaries))
            for b, binary in (order if r % 2 == 0 else order[::-1]):
                server = serve_copy(binary, snap, os.path.join(work, "run"), setup["share"])
                # Sessions do not outlive their process: the editor signs in to each server.
                user = session_of(server.form("/gui/login", "username=bench&password=bench-password-1"))
                asks = (("page", "/gui/vaults/%s" % setup["vaults"][0], {"Cookie": "qm_session=" + user}),
                        ("listing", "/v1/secret/metadata?list=true", {"X-Vault-Token": setup["tokens"][0]}))
                for what, path, headers in asks:
                    time_gets(server, path, headers, 3)  # warm the page cache and the pool
                    seconds, digest = time_gets(server, path, headers, requests)
                    times.setdefault((what, b), []).extend(seconds)
                    answers[(what, b)] = digest
                server.stop()
        for what in WHATS:
            for b in range(len(binaries)):
                s = sorted(times[(what, b)])
                medians[(what, b, name)] = statistics.median(s)
                print("%-13s %-8s %-7s %7.2f ms %7.2f ms  %s" %
                      (name, what, str(b + 1), medians[(what, b, name)] * 1e3, s[int(len(s) * 0.9)] * 1e3,
                       answers[(what, b)]), flush=True)
            if len(set(answers[(what, b)] for b in range(len(binaries)))) != 1:
                raise RuntimeError("the binaries answered different %ss on %s" % (what, name))
    first = snapshots[0][0]
    for what in WHATS:
        for b in range(len(binaries)):
            ratios = ", ".join("%s: %.2fx" % (name, medians[(what, b, name)] / medians[(what, b, first)])
                               for name, _ in snapshots[1:])
            print("binary %d %-8s median over %s: %s" % (b + 1, what, first, ratios))


def main():
    if server_cpus():
        pin_load(server_cpus())
    requests = int(os.environ.get("REQUESTS", "50"))
    rounds = int(os.environ.get("ROUNDS", "4"))
    if sys.argv[1:3] == ["history", "dead"]:
        dead(binaries_of(sys.argv[3:]), requests, rounds)
        return
    if sys.argv[1] == "history":
        history(sorted(int(s) for s in sys.argv[2].split(",")), binaries_of(sys.argv[3:]), requests, rounds)
        return
    sizes = sorted(int(s) for s in sys.argv[1].split(","))
    binaries = binaries_of(sys.argv[2:])
    work = tempfile.mkdtemp()
    try:
        home = os.path.join(work, "fill")
        os.makedirs(home)
        # The last binary (BASELINE, the older build, when given) fills the file: a newer build
        # brings an older file's schema forward, an older one refuses a newer file.
        server = Server(binaries[-1], home)
        setup = set_up(server)  # vaults[0] is filled, vaults[1] stays fresh
        for token in setup["tokens"]:
            write_listed(server, token)
        snapshots = []
        for n, size in enumerate(sizes):
            fill(server, setup["tokens"][0], sizes[n - 1] if n else 0, size)
            snapshots.append((size, snapshot(home, work, str(size))))
        server.stop()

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
