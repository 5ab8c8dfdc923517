#!/usr/bin/env python3
"""A soak of the real server: a mixed load for DURATION seconds, and how its rate and latencies hold
up as the file's history grows.

Each binary given (and BASELINE, when set) gets a fresh instance of its own, pinned to CPUS_PER_SERVER
CPUs of its own (the first server on CPUs 0-1, the next on 2-3, ...), all run side by side so that
the same minute hits every one; the clients run on the CPUs left. Each instance is set up alike:
VAULTS vaults with SEED live paths each (about 1 kB), an editor (the bench user), a viewer member
of vault 1, a read-write token and an AppRole (token TTL 1 h, so its tokens are renewable) per vault.
Then CLIENTS clients per instance (default 28; GUI_CLIENTS of them load pages, the rest call the
API), spread over PROCS client processes, each client on its own keep-alive connection, back to back:
- API clients, each on its own prefix of one vault, in a weighted mix: key/value reads (of its own
  paths, checking the value and version it wrote, and of the seed paths), writes (new paths and new
  versions), DELETEs (of the latest version; a path whose last version goes is read once more and
  must answer 404), writes with max_reads 1 read once (200) and again (404), prefix listings of its
  prefix (the keys must be its live paths), AppRole logins, lookup-self and renew-self of the
  tokens those give, and their retirement (revoke-self, then lookup-self must answer 403; or a
  renew-self by 5 s, after which the token expires);
- GUI clients, signed in: the vault page, the token page (as the editor) and the audit page (as the
  master user) in turn;
- and every ROTATE_EVERY seconds (90) a vault-key rotation of vault 1 (POST /gui/vaults/{id}/rotate),
  and half-way between two, a revoke of the member (POST /gui/vaults/{id}/revoke) and its
  assignment again (POST /gui/vaults/{id}/assign), both as the master user.
So history grows as on a long-lived instance: paths written then deleted or used up, tokens made
and revoked or expired, audit rows. Every answer is checked against what the client knows it must
be; an answer that is not is counted as wrong (with the first few shown), a request that got no
answer (socket error, timeout) as lost.

By default each API client's own live paths only grow (most writes of a new path outlive the
deletes), so its listings and the vault page answer more and more paths. With LIVE_PATHS set, a
client that holds that many live paths writes new versions of them instead of new paths: its live
paths stay about that many while the history (older versions, deleted and used-up paths, tokens,
audit rows) grows as before.

The machine's own pace (its disk's and its CPUs') can change by half within minutes, and it
changes an instance's rate as much as the file's history does. FRESH_AT=T starts one more
instance of the first binary, set up like the others but loaded only from T seconds on, on CPUs of
its own: in every interval from then on, the first instance (its history T seconds long) and a
fresh one run at the same moment, so their rates compare without the machine's pace. Make T the
start of the last interval (DURATION less INTERVAL) to compare the last interval with a first.

Printed per INTERVAL (60 s) and instance: requests/s, the file's size (with its journal), wrong and
lost answers; the disk's pace (the median time of a 4 kB write and fsync, made 5 times a second in
the instances' folder: every commit of a rollback-journal file waits for several of them, so a
slower disk slows every instance alike); and the client processes' CPU use (their share of the
client CPUs, and the busiest one's share of one CPU: both must stay well below 100 % for the
clients not to be the limit). At the end, per instance: the last interval's rate over the
first's, and per operation the median latency and the count of the first interval against the
last's; then the wrong and lost answers.

Usage: soak.py BINARY [BINARY...]   e.g. BASELINE=old/quillmere soak.py new/quillmere
                                     DURATION=120 soak.py new/quillmere   (a short smoke run)
Talks to 127.0.0.1 only. Environment: BASELINE (another binary, run beside the others), DURATION
(seconds, default 600), INTERVAL (seconds per printed row, default 60), TLS (1: the servers serve TLS
with their own certificate), CLIENTS (per instance, default 28), GUI_CLIENTS (of those, default 4; a
comma-separated list gives each instance its own, in the order above, the last for the rest),
PROCS (client processes, default: the client CPUs), CPUS_PER_SERVER (default 2), VAULTS (default 4),
SEED (live paths per vault at the start, default 1000), ROTATE_EVERY (seconds, default 90),
LIVE_PATHS (live paths per API client at most, default 0: no bound), FRESH_AT (seconds; default 0:
no fresh instance), PAGE_RATE (pages a second per GUI client at most, default 0: back to back; with
it, a faster or slower page no longer changes how many pages the server is asked for).
"""
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kv"))
from rotation import Endpoint, Server, in_parallel, other_cpus, session_of, token_of  # noqa: E402

PASSWORD = "bench-password-1"
TIMEOUT = 60  # seconds a client waits for one answer before it counts it lost
MAX_TOKENS = 3  # AppRole tokens a client holds before it retires the oldest
MAX_EXAMPLES = 5  # wrong answers kept per instance to be shown
LIVE_PATHS = int(os.environ.get("LIVE_PATHS", 0))  # an API client's live paths at most (0: no bound)
PAGE_RATE = float(os.environ.get("PAGE_RATE", 0))  # a GUI client's pages a second at most (0: no bound)
DISK_PROBE_EVERY = 0.2  # seconds between two fsyncs of the disk probe
# The API clients' mix: operation and weight.
MIX = (("read", 26), ("read seed", 8), ("write", 18), ("delete", 8), ("burn", 3), ("list", 8),
       ("login", 5), ("lookup", 14), ("renew", 6), ("retire", 4))


def env_int(name, default):
    return int(os.environ.get(name, default))


def set_up(server, vaults, seed):
    """Initialises the instance; what the clients need to know of it."""
    share = json.loads(server.api("/v1/sys/init", {"secret_shares": 1, "secret_threshold": 1})[2])["keys"][0]
    server.api("/v1/sys/unseal", {"key": share})
    master = session_of(server.form("/gui/setup", "username=admin&password=" + PASSWORD))
    for name in ("bench", "member"):
        server.form("/gui/users", "username=%s&password=%s" % (name, PASSWORD), master)
    user = session_of(server.form("/gui/login", "username=bench&password=" + PASSWORD))
    setup = {"vaults": [], "tokens": [], "roles": [], "seed": seed}
    for v in range(vaults):
        loc = server.form("/gui/vaults", "name=soak%d&description=" % v, master)[1]["location"]
        vault = loc.rsplit("/", 1)[1]
        server.form("/gui/vaults/%s/assign" % vault, "username=bench&role=editor", master)
        token = token_of(server.form("/gui/vaults/%s/tokens" % vault,
                                     "display_name=soak&allowed_paths=*&allowed_ips=&ttl_hours=&access=rw", user))
        server.form("/gui/vaults/%s/approles" % vault,
                    "name=soak%d&allowed_paths=*&allowed_ips=&ttl_hours=1&access=rw" % v, user)
        page = server.call("GET", "/gui/vaults/%s/approles" % vault, None, {"Cookie": "qm_session=" + user})[2]
        rid = re.search(r"/approles/([0-9a-f-]+)/secret-id", page.decode()).group(1)
        issued = server.form("/gui/vaults/%s/approles/%s/secret-id" % (vault, rid), "", user)[2].decode()
        role = re.search(r'"role_id":"([^"]+)","secret_id":"([^"]+)"', issued.replace("&quot;", '"')).groups()
        setup["vaults"].append(vault)
        setup["tokens"].append(token)
        setup["roles"].append(role)
        body = '{"data":{"value":"%s","n":' % ("s" * 1000)
        failed = in_parallel(server, 0, seed, 16, lambda conn, n: server.call(
            "POST", "/v1/secret/data/seed/k%d" % n, body + "%d}}" % n,
            {"Content-Type": "application/json", "X-Vault-Token": token}, conn)[0] == 200)
        if failed:
            raise RuntimeError("%d seed writes failed" % failed)
    if server.form("/gui/vaults/%s/assign" % setup["vaults"][0], "username=member&role=viewer", master)[0] != 303:
        raise RuntimeError("could not assign the member")
    page = server.call("GET", "/gui/vaults/%s/settings" % setup["vaults"][0], None,
                       {"Cookie": "qm_session=" + master})[2].decode()
    setup["member"] = re.search(r'<td>member</td>.*?name="user_id" value="([^"]+)"', page).group(1)
    return setup


class Recorder:
    """One client process's figures: per instance, interval and operation the latencies; the wrong
    and lost answers; and the running count of answers the main process reads each interval."""

    def __init__(self, start, interval, counters, slot):
        self.start, self.interval, self.counters, self.slot = start, interval, counters, slot
        self.lock = threading.Lock()
        self.latencies = {}  # (instance, interval, op) -> [seconds]
        self.wrong, self.lost, self.examples = {}, {}, {}  # instance -> {op: count} / [text]

    def add(self, instance, op, t0, t1, ok, lost=False, what=""):
        k = int((t0 - self.start) // self.interval)
        with self.lock:
            self.latencies.setdefault((instance, k, op), []).append(t1 - t0)
            self.counters[self.slot + 2 * instance] += 1
            if lost:
                self.lost.setdefault(instance, {}).setdefault(op, 0)
                self.lost[instance][op] += 1
            elif not ok:
                self.wrong.setdefault(instance, {}).setdefault(op, 0)
                self.wrong[instance][op] += 1
                examples = self.examples.setdefault(instance, [])
                if len(examples) < MAX_EXAMPLES:
                    examples.append("%s: %s" % (op, what[:300]))
            if lost or not ok:
                self.counters[self.slot + 2 * instance + 1] += 1


class Client:
    """One client on one keep-alive connection; `ask` makes one request, times and checks it."""

    def __init__(self, instance, endpoint, recorder, end):
        self.instance, self.endpoint, self.recorder, self.end = instance, endpoint, recorder, end
        self.conn = endpoint.connection(TIMEOUT)

    def ask(self, op, method, path, body=None, headers=None, check=None):
        """The answer (status, body), or None when none came; `check(status, body)` judges it."""
        t0 = time.time()
        try:
            status, _, data = self.endpoint.call(method, path, body, headers, self.conn)
        except (OSError, ValueError):  # http.client's errors are OSErrors or ValueErrors
            self.recorder.add(self.instance, op, t0, time.time(), False, True)
            self.conn.close()
            self.conn = self.endpoint.connection(TIMEOUT)
            return None
        t1 = time.time()
        try:
            ok = check(status, data) if check else status == 200
        except (ValueError, KeyError, TypeError):
            ok = False
        if t0 < self.end:
            self.recorder.add(self.instance, op, t0, t1, ok, what="%s %s -> %d %s" % (method, path, status, data[:200]))
        return status, data


def data_of(body):
    return json.loads(body)["data"]


def api_client(instance, endpoint, setup, number, recorder, end, stop):
    """An API client: the weighted mix on its own prefix of vault `number % vaults`."""
    c = Client(instance, endpoint, recorder, end)
    rng = random.Random(number * 7919 + instance)
    v = number % len(setup["vaults"])
    token = setup["tokens"][v]
    role_id, secret_id = setup["roles"][v]
    h = {"X-Vault-Token": token}
    hj = {"X-Vault-Token": token, "Content-Type": "application/json"}
    prefix = "c%d" % number
    live = {}  # path -> [(version, value)] of its live versions, oldest first
    names, tokens, counter = [], [], 0
    ops, weights = zip(*MIX)
    while not stop.is_set() and time.time() < end:
        op = rng.choices(ops, weights)[0]
        counter += 1
        if op == "write" or (op in ("read", "delete") and not live):
            if not live or (rng.random() < 0.6 and not 0 < LIVE_PATHS <= len(live)):
                path = "%s/p%d" % (prefix, counter)
            else:
                path = rng.choice(names)
            value = {"v": "%x" % rng.getrandbits(800), "n": counter}
            got = c.ask("write", "POST", "/v1/secret/data/" + path, json.dumps({"data": value}), hj,
                        lambda s, b: s == 200 and isinstance(data_of(b)["version"], int))
            if got and got[0] == 200:
                if path not in live:
                    names.append(path)
                live.setdefault(path, []).append((data_of(got[1])["version"], value))
        elif op == "read":
            path = rng.choice(names)
            version, value = live[path][-1]
            c.ask("read", "GET", "/v1/secret/data/" + path, None, h,
                  lambda s, b: s == 200 and data_of(b)["data"] == value and data_of(b)["metadata"]["version"] == version)
        elif op == "read seed":
            n = rng.randrange(setup["seed"]) if setup["seed"] else 0
            c.ask("read seed", "GET", "/v1/secret/data/seed/k%d" % n, None, h,
                  lambda s, b: (s == 200 and data_of(b)["data"]["n"] == n) if setup["seed"] else s == 404)
        elif op == "delete":
            path = rng.choice(names)
            got = c.ask("delete", "DELETE", "/v1/secret/data/" + path, None, h, lambda s, b: s == 204)
            if got and got[0] == 204:
                live[path].pop()
                if not live[path]:
                    del live[path]
                    names.remove(path)
                    c.ask("read", "GET", "/v1/secret/data/" + path, None, h, lambda s, b: s == 404)
        elif op == "burn":
            path = "%s/b%d" % (prefix, counter)
            value = {"once": counter}
            got = c.ask("write", "POST", "/v1/secret/data/" + path,
                        json.dumps({"data": value, "options": {"max_reads": 1}}), hj)
            if got and got[0] == 200:
                c.ask("read", "GET", "/v1/secret/data/" + path, None, h,
                      lambda s, b: s == 200 and data_of(b)["data"] == value)
                c.ask("read", "GET", "/v1/secret/data/" + path, None, h, lambda s, b: s == 404)
        elif op == "list":
            want = sorted(live)
            c.ask("list", "GET", "/v1/secret/metadata/%s?list=true" % prefix, None, h,
                  lambda s, b: (s == 200 and sorted(data_of(b)["keys"]) == want and len(set(want)) == len(want))
                  if want else s in (200, 404))
        elif op == "login" or not tokens:
            got = c.ask("login", "POST", "/v1/auth/approle/login",
                        json.dumps({"role_id": role_id, "secret_id": secret_id}), {"Content-Type": "application/json"},
                        lambda s, b: s == 200 and json.loads(b)["auth"]["renewable"] is True)
            if got and got[0] == 200:
                tokens.append(json.loads(got[1])["auth"]["client_token"])
            if len(tokens) > MAX_TOKENS:
                op = "retire"
        if op == "lookup" and tokens:
            c.ask("lookup", "GET", "/v1/auth/token/lookup-self", None, {"X-Vault-Token": rng.choice(tokens)},
                  lambda s, b: s == 200 and data_of(b)["renewable"] is True)
        elif op == "renew" and tokens:
            c.ask("renew", "POST", "/v1/auth/token/renew-self", '{"increment":3600}',
                  {"X-Vault-Token": rng.choice(tokens), "Content-Type": "application/json"},
                  lambda s, b: s == 200 and 3500 <= data_of(b)["ttl"] <= 3600)
        elif op == "retire" and tokens:
            old = tokens.pop(0)
            if rng.random() < 0.5:
                got = c.ask("revoke", "POST", "/v1/auth/token/revoke-self", None, {"X-Vault-Token": old},
                            lambda s, b: s == 204)
                if got and got[0] == 204:
                    c.ask("lookup", "GET", "/v1/auth/token/lookup-self", None, {"X-Vault-Token": old},
                          lambda s, b: s == 403)
            else:  # left to expire
                c.ask("renew", "POST", "/v1/auth/token/renew-self", '{"increment":5}',
                      {"X-Vault-Token": old, "Content-Type": "application/json"},
                      lambda s, b: s == 200 and data_of(b)["ttl"] <= 5)
    c.conn.close()


def gui_client(instance, endpoint, setup, number, recorder, end, stop):
    """A GUI client: the vault page, the token page and the audit page in turn."""
    c = Client(instance, endpoint, recorder, end)
    editor = session_of(endpoint.form("/gui/login", "username=bench&password=" + PASSWORD))
    master = session_of(endpoint.form("/gui/login", "username=admin&password=" + PASSWORD))
    vault = setup["vaults"][number % len(setup["vaults"])]
    pages = (("vault page", "/gui/vaults/" + vault, editor), ("token page", "/gui/vaults/%s/tokens" % vault, editor),
             ("audit page", "/gui/audit", master))
    turn, due = number, time.time()
    while not stop.is_set() and time.time() < end:
        op, path, session = pages[turn % len(pages)]
        turn += 1
        c.ask(op, "GET", path, None, {"Cookie": "qm_session=" + session})
        if PAGE_RATE > 0:  # the next page is due 1/PAGE_RATE after this one was, or at once when late
            due = max(due + 1 / PAGE_RATE, time.time())
            if stop.wait(max(0.0, due - time.time())):
                break
    c.conn.close()


def client_process(jobs, start, end, interval, counters, slot, stop, results):
    """Runs its clients' threads (jobs: (instance, port, tls, setup, kind, number, begin)), each from
    its `begin` to `end`; intervals count from `start`."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the main process stops the run
    recorder = Recorder(start, interval, counters, slot)

    def run(instance, port, tls, setup, kind, number, begin):
        if begin > time.time() and stop.wait(begin - time.time()):
            return
        (api_client if kind == "api" else gui_client)(instance, Endpoint(port, tls), setup, number, recorder,
                                                      end, stop)

    time.sleep(max(0.0, start - time.time()))
    threads = [threading.Thread(target=run, daemon=True, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, end - time.time()) + TIMEOUT + 5)
    with recorder.lock:
        results.put((dict(recorder.latencies), recorder.wrong, recorder.lost, recorder.examples))


def admin(instance, server, setup, start, end, every, recorder, stop):
    """Every `every` seconds a rotation of vault 1, and half-way between, a revoke of the member and
    its assignment again; each answer checked."""
    master = session_of(server.form("/gui/login", "username=admin&password=" + PASSWORD))
    vault, k = setup["vaults"][0], 1
    while not stop.is_set():
        at = start + k * every / 2
        if at >= end or stop.wait(max(0.0, at - time.time())):
            break
        t0 = time.time()
        try:
            if k % 2 == 0:
                status = server.form("/gui/vaults/%s/rotate" % vault, "", master)[0]
                recorder.add(instance, "rotate", t0, time.time(), status == 200, what="rotate -> %d" % status)
            else:
                status = server.form("/gui/vaults/%s/revoke" % vault, "user_id=" + setup["member"], master)[0]
                recorder.add(instance, "member revoke", t0, time.time(), status == 303, what="revoke -> %d" % status)
                t0 = time.time()
                status = server.form("/gui/vaults/%s/assign" % vault, "username=member&role=viewer", master)[0]
                recorder.add(instance, "member assign", t0, time.time(), status == 303, what="assign -> %d" % status)
        except (OSError, ValueError):
            recorder.add(instance, "rotate" if k % 2 == 0 else "member revoke", t0, time.time(), False, True)
        k += 1


def journal_mode(home):
    """The file's journal mode, read before the load starts."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(home, "quillmere.db"), uri=True)
    try:
        return db.execute("PRAGMA journal_mode").fetchone()[0]
    finally:
        db.close()


def file_mb(home):
    return sum(os.path.getsize(os.path.join(home, "quillmere.db" + s))
               for s in ("", "-journal", "-wal") if os.path.exists(os.path.join(home, "quillmere.db" + s))) / 1e6


class DiskProbe:
    """Times a 4 kB write and fsync of a file in `folder` every DISK_PROBE_EVERY seconds, in a thread
    of its own, until stopped; take() gives the median of the times since the last take, in ms."""

    def __init__(self, folder, stop):
        self.path, self.stop, self.lock, self.times = os.path.join(folder, "disk-probe"), stop, threading.Lock(), []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o600)
        block = os.urandom(4096)
        try:
            while not self.stop.wait(DISK_PROBE_EVERY):
                t0 = time.perf_counter()
                os.pwrite(fd, block, 0)
                os.fsync(fd)
                with self.lock:
                    self.times.append(time.perf_counter() - t0)
        finally:
            os.close(fd)

    def take(self):
        with self.lock:
            times, self.times = self.times, []
        return statistics.median(times) * 1e3 if times else float("nan")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:  # the process has ended
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def merge(results):
    latencies, wrong, lost, examples = {}, {}, {}, {}
    for lat, w, l, e in results:
        for key, values in lat.items():
            latencies.setdefault(key, []).extend(values)
        for into, part in ((wrong, w), (lost, l)):
            for instance, ops in part.items():
                for op, n in ops.items():
                    into.setdefault(instance, {}).setdefault(op, 0)
                    into[instance][op] += n
        for instance, texts in e.items():
            examples.setdefault(instance, []).extend(texts)
    return latencies, wrong, lost, examples


def main():
    binaries = [os.path.abspath(b) for b in sys.argv[1:] + [os.environ.get("BASELINE", "")] if b]
    if not binaries:
        sys.exit(__doc__)
    duration, interval = env_int("DURATION", 600), env_int("INTERVAL", 60)
    fresh_at = env_int("FRESH_AT", 0)
    if fresh_at:
        if fresh_at % interval or not 0 < fresh_at < duration:
            sys.exit("FRESH_AT must be a multiple of INTERVAL within DURATION")
        binaries.append(binaries[0])
    offsets = [0] * (len(binaries) - 1) + [fresh_at] if fresh_at else [0] * len(binaries)
    tls = os.environ.get("TLS", "0") not in ("", "0")
    clients = env_int("CLIENTS", 28)
    gui_given = [int(n) for n in os.environ.get("GUI_CLIENTS", "4").split(",")]
    gui_clients = [gui_given[min(i, len(gui_given) - 1)] for i in range(len(binaries))]
    per_server, vaults, seed = env_int("CPUS_PER_SERVER", 2), env_int("VAULTS", 4), env_int("SEED", 1000)
    every = env_int("ROTATE_EVERY", 90)
    server_cpu_sets = [set(range(i * per_server, (i + 1) * per_server)) for i in range(len(binaries))]
    taken = set().union(*server_cpu_sets)
    if len(taken) >= (os.cpu_count() or 1):
        sys.exit("not enough CPUs for %d servers of %d CPUs and the clients" % (len(binaries), per_server))
    client_cpus = other_cpus(taken)
    os.sched_setaffinity(0, client_cpus)
    procs = env_int("PROCS", len(client_cpus))

    work = tempfile.mkdtemp()
    servers, children, stop = [], [], multiprocessing.Event()
    try:
        setups = []
        for i, binary in enumerate(binaries):
            home = os.path.join(work, "s%d" % i)
            os.makedirs(home)
            servers.append(Server(binary, home, tls, server_cpu_sets[i]))
            t0 = time.monotonic()
            setups.append(set_up(servers[-1], vaults, seed))
            print("binary %d: %s%s, CPUs %s, set up in %.0f s, %.1f MB, journal mode %s" %
                  (i + 1, binary, ", loaded from %d s on" % offsets[i] if offsets[i] else "",
                   ",".join(map(str, sorted(server_cpu_sets[i]))), time.monotonic() - t0, file_mb(home),
                   journal_mode(home)), flush=True)
        print("%d clients per instance (%s GUI), %d client processes on CPUs %s, %s, %d s%s" %
              (clients, ", ".join(map(str, gui_clients)), procs, ",".join(map(str, sorted(client_cpus))), "TLS" if tls else "plain HTTP",
               duration, ", at most %d live paths per API client" % LIVE_PATHS if LIVE_PATHS else ""), flush=True)

        start = time.time() + 2
        end = start + duration
        counters = multiprocessing.Array("q", (procs + 1) * 2 * len(binaries), lock=False)
        results = multiprocessing.Queue()
        jobs = [[] for _ in range(procs)]
        n = 0
        for i, server in enumerate(servers):
            for number in range(clients):
                kind = "gui" if number < gui_clients[i] else "api"
                jobs[n % procs].append((i, server.port, tls, setups[i], kind, number, start + offsets[i]))
                n += 1
        for p in range(procs):
            child = multiprocessing.Process(target=client_process, daemon=True,
                                            args=(jobs[p], start, end, interval, counters, p * 2 * len(binaries),
                                                  stop, results))
            child.start()
            children.append(child)
        main_recorder = Recorder(start, interval, counters, procs * 2 * len(binaries))
        admins = [threading.Thread(target=admin, daemon=True,
                                   args=(i, s, setups[i], start + offsets[i], end, every, main_recorder, stop))
                  for i, s in enumerate(servers)]
        for t in admins:
            t.start()

        def totals():
            done = [0, 0] * len(binaries)
            for k in range(len(counters)):
                done[k % (2 * len(binaries))] += counters[k]
            return done

        header = "%-7s" % "minute" if interval == 60 else "%-7s" % ("x%ds" % interval)
        for i in range(len(binaries)):
            header += " | %6s %9s %8s %10s" % ("binary", "req/s", "file MB", "wrong+lost")
        print(header + " | disk ms | client CPU, busiest process")
        rates = [[] for _ in binaries]
        disk = DiskProbe(work, stop)
        last, last_cpu = totals(), [cpu_seconds(c.pid) for c in children]
        for k in range((duration + interval - 1) // interval):
            at = min(start + (k + 1) * interval, end)
            time.sleep(max(0.0, at - time.time()))
            now, cpu = totals(), [cpu_seconds(c.pid) for c in children]
            line = "%-7d" % (k + 1)
            seconds = at - max(start + k * interval, start)
            for i in range(len(binaries)):
                rate = (now[2 * i] - last[2 * i]) / seconds
                rates[i].append(rate)
                line += " | %6d %9.0f %8.1f %10d" % (i + 1, rate, file_mb(servers[i].home),
                                                    now[2 * i + 1] - last[2 * i + 1])
            used = [(a - b) / seconds for a, b in zip(cpu, last_cpu)]
            print(line + " | %7.2f | %5.0f %% %5.0f %%" % (disk.take(), 100 * sum(used) / len(client_cpus), 100 * max(used)),
                  flush=True)
            last, last_cpu = now, cpu

        collected = []
        deadline = time.time() + TIMEOUT + 30
        while len(collected) < len(children) and time.time() < deadline:
            try:
                collected.append(results.get(timeout=max(0.1, deadline - time.time())))
            except Exception:
                break
        stop.set()
        for t in admins:
            t.join(5)
        with main_recorder.lock:
            collected.append((main_recorder.latencies, main_recorder.wrong, main_recorder.lost,
                              main_recorder.examples))
        if len(collected) < len(children) + 1:
            print("%d client process(es) did not report" % (len(children) + 1 - len(collected)))
        latencies, wrong, lost, examples = merge(collected)

        last_k = len(rates[0]) - 1
        for i in range(len(binaries)):
            first_k = offsets[i] // interval  # the instance's first interval under load
            ratio = rates[i][-1] / rates[i][first_k] if rates[i][first_k] else 0.0
            print("\nbinary %d: %.0f req/s in the first interval, %.0f in the last: ratio %.3f; file %.1f MB" %
                  (i + 1, rates[i][first_k], rates[i][-1], ratio, file_mb(servers[i].home)))
            print("  %-14s %12s %8s %12s %8s" % ("operation", "first ms", "count", "last ms", "count"))
            ops = sorted(set(op for (inst, _, op) in latencies if inst == i))
            for op in ops:
                first, final = latencies.get((i, first_k, op), []), latencies.get((i, last_k, op), [])
                print("  %-14s %12s %8d %12s %8d" % (
                    op, "%.1f" % (statistics.median(first) * 1e3) if first else "-", len(first),
                    "%.1f" % (statistics.median(final) * 1e3) if final else "-", len(final)))
            print("  wrong answers: %s" % (", ".join("%s %d" % kv for kv in sorted(wrong.get(i, {}).items())) or "none"))
            print("  lost (no answer): %s" % (", ".join("%s %d" % kv for kv in sorted(lost.get(i, {}).items())) or "none"))
            for text in examples.get(i, []):
                print("    " + text)
        if fresh_at:
            k, fresh = fresh_at // interval, len(binaries) - 1
            print("\nfrom %d s on, binary 1 (history of %d s) against the fresh instance, the same intervals:" %
                  (fresh_at, fresh_at))
            for j in range(k, len(rates[0])):
                print("  interval %d: %.0f against %.0f req/s: %.3f" % (
                    j + 1, rates[0][j], rates[fresh][j], rates[0][j] / rates[fresh][j] if rates[fresh][j] else 0.0))
    finally:
        stop.set()
        for child in children:
            child.join(2)
            if child.is_alive():
                child.terminate()
                child.join()
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
