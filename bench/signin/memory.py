#!/usr/bin/env python3
"""Resident memory of the real server around many successful sign-ins, for each binary given.

Each binary serves a fresh instance with one user. Printed per binary: VmRSS after the first sign-in,
right after SIGNINS more from CLIENTS parallel clients (each its own keep-alive HTTP/1.1 connection),
and after IDLE seconds without requests. Every sign-in derives two Argon2id keys on the I/O thread
that serves it, so this shows whether the derivations' working memory goes back to the system.

Usage: memory.py BINARY [BINARY...]   e.g. BASELINE=old/quillmere memory.py build/bench/quillmere
Talks to 127.0.0.1 only. Environment: BASELINE (another binary, measured after those given),
SIGNINS (default 400), CLIENTS (default 8), IDLE (seconds, default 5), SERVER_CPUS (a CPU list the
servers are pinned to, e.g. 4-7; run this script on the other CPUs).
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kv"))
from rotation import Server, in_parallel, memory_kib, set_up  # noqa: E402

BODY = "username=bench&password=bench-password-1"


def sign_ins(server, count, clients):
    """`count` sign-ins from `clients` threads at once; the number that did not answer 303."""
    def sign_in(conn, _):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        return server.call("POST", "/gui/login", BODY, headers, conn)[0] == 303

    return in_parallel(server, 0, count, clients, sign_in)


def main():
    binaries = [os.path.abspath(b) for b in sys.argv[1:]]
    if os.environ.get("BASELINE"):
        binaries.append(os.path.abspath(os.environ["BASELINE"]))
    signins = int(os.environ.get("SIGNINS", "400"))
    clients = int(os.environ.get("CLIENTS", "8"))
    idle = float(os.environ.get("IDLE", "5"))
    print("%-7s %12s %18s %14s  %s" % ("binary", "after first", "after %d x %d" % (signins, clients),
                                        "after %gs idle" % idle, "path"))
    for b, binary in enumerate(binaries):
        work = tempfile.mkdtemp()
        try:
            server = Server(binary, work)
            set_up(server)  # signs the bench user in once
            first = memory_kib(server.proc.pid, "VmRSS")
            failed = sign_ins(server, signins, clients)
            after = memory_kib(server.proc.pid, "VmRSS")
            time.sleep(idle)
            idled = memory_kib(server.proc.pid, "VmRSS")
            server.stop()
            if failed:
                raise RuntimeError("%d sign-ins did not answer 303" % failed)
            print("%-7d %9.1f MiB %15.1f MiB %11.1f MiB  %s" % (b + 1, first / 1024, after / 1024, idled / 1024,
                                                               binary), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
