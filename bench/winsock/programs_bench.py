#!/usr/bin/env python3
"""Real programs with the sockets module preloaded and without, side by side.

A filter is set up in a temporary Windows directory as a fresh install has
it (the default phrase list, plus one entry of the benchmark's own that it
checks is masked), the launcher is started and the engine publishes its
image. Then servers are started on 127.0.0.1, never with the module, and
each workload's client program is run with LD_PRELOAD=winsock.dll and
without, in alternating order (without-with, then with-without), a few
times each; the table shows the median of the repeats.

  pgbench            PostgreSQL's TPC-B, 1 client, on a private cluster
                     (transactions/s)
  ssh echo           one keystroke at a time of GPL-3 through
                     "ssh -tt host 'stty raw -echo; cat'": the time until
                     each comes back (p50, p99)
  rsync over ssh     a 20 MB file of random bytes (seconds)
  asyncio TLS echo   GPL-3 lines, one round trip each (p50, p99)
  HTTP length,       http.client GETs on one kept-alive connection of
  HTTP chunked       complete responses, each a GPL-3 line (requests/s)
  WebSocket echo     GPL-3 lines, one message each (p50, p99)
  SSE chat           a line POSTed, then its event on the stream (p50, p99)
  line echo          GPL-3 lines, IRC-like (p50, p99)

The goal is printed beside the table: every row within 1.05x of without,
and at most 5 ms added at p99. A client whose time is up stops where it is,
so a module that holds bytes back shows in fewer round trips, not in a run
that never ends; a reply that has not come in 5 s ends the run (it counts
with the time waited, and the notes under the table say so); every program
also has a hard time limit. pgbench ends at the end of the transaction in
progress when its time is up.

Run as root from the top of the tree, once winsock, zanderyl, timbrelo and
varnosk are built:

    python3 bench/winsock/programs_bench.py --bin build/default/bin
        [--repeats 3] [--seconds 3] [--only pgbench,ssh,...] [--keep]

PostgreSQL runs as the postgres account; sshd is this machine's, with a
configuration, host key and authorized key of its own in the temporary
folder. Nothing of the machine's configuration is changed; /run/sshd, the
folder sshd insists on, is made when it is missing (as the openssh-server
package's tmpfiles entry makes it) and left in place.
"""
import argparse
import ctypes
import json
import math
import os
import pwd
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(HERE, "program_peers.py")
TEXT = "/usr/share/common-licenses/GPL-3"
# The Debian interpreter: python3-websockets is installed for it, not for
# another python3 that may come first on PATH.
PYTHON = "/usr/bin/python3"
PG_BIN = "/usr/lib/postgresql/15/bin"
# The entry added to the default phrase list, and a line that holds it: the
# benchmark checks that a program with the module gets the line masked, or
# the "with" column would measure a module that filters nothing.
PROBE_ENTRY = "[lumarkin][bench probe]"
PROBE_LINE = "a lumarkin bench probe line"
# Round trips of a connection's first messages (a TLS session's tickets,
# the interpreter warming up) are left out, unless they are nearly all a run
# timed (one that held or stalled).
WARM_UP = 5
# program_peers.STALL_SECONDS
STALL_SECONDS = 5
GOAL_RATIO = 1.05
GOAL_ADDED_MS = 5.0
# rsync with the module is quick or slow by chance (whether a read of ssh's
# replies ends in bytes that begin a phrase): more runs make its median
# less of a lottery, and they are short.
LEAST_REPEATS = {"rsync": 5}
WORKLOADS = ["pgbench", "ssh", "rsync", "tls", "http-length", "http-chunked", "ws", "sse",
             "line"]


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


# ---- The filter ----------------------------------------------------------------------

class Filter:
    """The launcher, the engine and the options library in a temporary
    Windows directory, as filter_rig.cpp installs them for the tests."""

    def __init__(self, root, bin_dir):
        self.bin = bin_dir
        self.windows = os.path.join(root, "windows")
        os.mkdir(self.windows)
        for name in ("varnosk.dll", "zanderyl.dll", "timbrelo.exe"):
            shutil.copy(os.path.join(bin_dir, name), self.windows)
        self.processes = []
        self.output = open(os.path.join(root, "filter.out"), "ab")

    def environment(self, filtered):
        """The environment of a program under test: WINDIR set, proxies
        unset, the module preloaded when `filtered`."""
        dropped = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY", "LD_PRELOAD", "WINDIR"}
        env = {k: v for k, v in os.environ.items() if k not in dropped}
        env["WINDIR"] = self.windows
        if filtered:
            env["LD_PRELOAD"] = os.path.join(self.bin, "winsock.dll")
        return env

    def write_options(self):
        """The stored options of a fresh install (the library's defaults), with
        PROBE_ENTRY added to the phrase list, saved through the options
        library itself."""
        os.environ["WINDIR"] = self.windows
        library = ctypes.CDLL(os.path.join(self.windows, "varnosk.dll"))
        library.VARNOSK_Alloc.restype = ctypes.c_void_p
        library.VARNOSK_Load.argtypes = [ctypes.c_void_p]
        library.VARNOSK_Save.argtypes = [ctypes.c_void_p]
        library.VARNOSK_Free.argtypes = [ctypes.c_void_p]
        library.VARNOSK_ResolveFarPointer.argtypes = [ctypes.c_uint32]
        library.VARNOSK_ResolveFarPointer.restype = ctypes.c_void_p
        library.VARNOSK_AddScanElement.argtypes = [ctypes.c_void_p] * 3
        record = library.VARNOSK_Alloc()
        if not record:
            sys.exit("VARNOSK_Alloc failed")
        try:
            library.VARNOSK_Load(record)
            phrase_list_offset = 488  # OptionsRecord.PhraseList (options/varnosk.h)
            phrases = library.VARNOSK_ResolveFarPointer(
                ctypes.c_uint32.from_address(record + phrase_list_offset).value)
            element = ctypes.create_string_buffer(130)  # ScanElement: Level, Text[128]
            ctypes.c_uint16.from_buffer(element).value = 1
            element[2:2 + len(PROBE_ENTRY)] = PROBE_ENTRY.encode()
            if not library.VARNOSK_AddScanElement(record, phrases, element):
                sys.exit("the phrase list had no room for the benchmark's entry")
            if not library.VARNOSK_Save(record):
                sys.exit("VARNOSK_Save failed")
        finally:
            library.VARNOSK_Free(record)

    def runtime_folder(self):
        """Where the engine puts its control block for this Windows directory
        (platform/runtimepath.cpp): <base>/<FNV-1a of its real path>."""
        digest = 0xcbf29ce484222325
        for byte in os.path.realpath(self.windows).encode():
            digest = ((digest ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        user_runtime = "/run/user/%d" % os.geteuid()
        if os.path.isdir(user_runtime) and not os.path.islink(user_runtime):
            base = os.path.join(user_runtime, "lumarkin")
        else:
            base = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".cache", "lumarkin")
        return os.path.join(base, "%016x" % digest)

    def published(self):
        """True once the control block says an image is in force (format/image.h:
        magic, generation, state)."""
        try:
            with open(os.path.join(self.runtime_folder(), "filter.control"), "rb") as control:
                head = control.read(20)
        except OSError:
            return False
        if len(head) < 20 or head[:8] != b"LMKCTRL1":
            return False
        generation = int.from_bytes(head[8:16], "little")
        state = int.from_bytes(head[16:20], "little")
        return generation > 0 and state == 1

    def start(self):
        self.write_options()
        self.processes.append(subprocess.Popen(
            [os.path.join(self.windows, "timbrelo.exe")], env=self.environment(False),
            stdout=self.output, stderr=self.output, stdin=subprocess.DEVNULL,
            start_new_session=True))
        # The launcher starts the engine once some program has the module
        # loaded: one that opens a socket and waits.
        self.processes.append(subprocess.Popen(
            [PYTHON, "-c", "import signal, socket; s = socket.socket(); signal.pause()"],
            env=self.environment(True), stdout=self.output, stderr=self.output,
            stdin=subprocess.DEVNULL, start_new_session=True))
        deadline = time.monotonic() + 20
        while not self.published():
            if time.monotonic() > deadline:
                sys.exit("the engine published no image in 20 s (see filter.out)")
            time.sleep(0.1)

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.output.close()
        shutil.rmtree(self.runtime_folder(), ignore_errors=True)


# ---- Servers ---------------------------------------------------------------------------

class Servers:
    """Every server process the benchmark started, ended with it."""

    def __init__(self, root, environment):
        self.root = root
        self.environment = environment
        self.processes = []
        self.errors = open(os.path.join(root, "servers.err"), "ab")

    def start(self, argv, **kw):
        process = subprocess.Popen(argv, env=self.environment, stderr=self.errors,
                                   stdin=subprocess.DEVNULL, start_new_session=True, **kw)
        self.processes.append(process)
        return process

    def start_peer(self, *arguments):
        """A server of program_peers.py; its port."""
        process = self.start([PYTHON, PEERS, "server", *arguments], stdout=subprocess.PIPE)
        ready, _, _ = select.select([process.stdout], [], [], 15)
        line = process.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            sys.exit("the %s server gave no port (see servers.err)" % arguments[0])
        return int(line)

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        self.errors.close()


def certificate(root):
    cert, key = os.path.join(root, "server.crt"), os.path.join(root, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    return cert, key


class Postgres:
    """A private cluster owned by the postgres account: trust on 127.0.0.1,
    no disk flushes (the client's side is what is measured, not the disk
    that four developers share), pgbench's tables at scale 1."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="lumarkin-bench-pg-")
        account = pwd.getpwnam("postgres")
        os.chown(self.folder, account.pw_uid, account.pw_gid)
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()
        self.started = False

    def as_postgres(self, *argv):
        return subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True,
                              capture_output=True, text=True, timeout=120, cwd=self.folder)

    def start(self):
        self.as_postgres(PG_BIN + "/initdb", "-D", self.data, "-A", "trust", "-U", "postgres",
                         "--no-sync")
        options = ("-p %d -c listen_addresses=127.0.0.1 -c unix_socket_directories=%s "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
                   % (self.port, self.folder))
        self.as_postgres(PG_BIN + "/pg_ctl", "-D", self.data, "-l",
                         os.path.join(self.folder, "server.log"), "-o", options, "-w", "start")
        self.started = True
        subprocess.run([PG_BIN + "/pgbench", "-i", "-q", "-s", "1", *self.connection()],
                       check=True, capture_output=True, timeout=120)

    def connection(self):
        return ["-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres", "postgres"]

    def stop(self):
        if self.started:
            self.as_postgres(PG_BIN + "/pg_ctl", "-D", self.data, "-m", "immediate", "stop")
        shutil.rmtree(self.folder, ignore_errors=True)


class Sshd:
    """This machine's sshd with a configuration of its own: root by key only,
    no PAM, on 127.0.0.1."""

    def __init__(self, root):
        self.folder = os.path.join(root, "ssh")
        os.mkdir(self.folder, 0o700)
        self.port = free_port()

    def path(self, name):
        return os.path.join(self.folder, name)

    def start(self, servers):
        for name in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                            "lumarkin-bench", "-f", self.path(name)], check=True)
        shutil.copy(self.path("client.pub"), self.path("authorized_keys"))
        host_key = open(self.path("host.pub")).read().split()
        with open(self.path("known_hosts"), "w") as known:
            known.write("[127.0.0.1]:%d %s %s\n" % (self.port, host_key[0], host_key[1]))
        with open(self.path("sshd_config"), "w") as config:
            config.write("\n".join([
                "ListenAddress 127.0.0.1:%d" % self.port,
                "HostKey " + self.path("host"),
                "AuthorizedKeysFile " + self.path("authorized_keys"),
                "PidFile none",
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",
                "PrintMotd no",
                "PrintLastLog no",
                "AcceptEnv no",
                "LogLevel ERROR",
                ""]))
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", 0o755, exist_ok=True)
        servers.start(["/usr/sbin/sshd", "-D", "-e", "-f", self.path("sshd_config")])
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("sshd did not listen (see servers.err)")
                time.sleep(0.1)

    def client(self):
        """The ssh command, up to the host."""
        return ["ssh", "-F", "/dev/null", "-i", self.path("client"), "-o", "IdentitiesOnly=yes",
                "-o", "UserKnownHostsFile=" + self.path("known_hosts"), "-o",
                "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-e", "none", "-p",
                str(self.port), "root@127.0.0.1"]


# ---- Workloads --------------------------------------------------------------------------
# Each takes (filtered) and returns {metric: value}; a metric is a key of
# METRICS.

METRICS = {
    # key: (row label, unit, higher is better, is a p99 latency)
    "pgbench": ("pgbench TPC-B, 1 client", "tps", True, False),
    "ssh_p50": ("ssh echo per keystroke p50", "ms", False, False),
    "ssh_p99": ("ssh echo per keystroke p99", "ms", False, True),
    "rsync": ("rsync over ssh, 20 MB", "s", False, False),
    "tls_p50": ("asyncio TLS echo p50", "ms", False, False),
    "tls_p99": ("asyncio TLS echo p99", "ms", False, True),
    "http-length": ("http.client, Content-Length", "req/s", True, False),
    "http-chunked": ("http.client, chunked", "req/s", True, False),
    "ws_p50": ("WebSocket echo p50", "ms", False, False),
    "ws_p99": ("WebSocket echo p99", "ms", False, True),
    "sse_p50": ("SSE chat p50", "ms", False, False),
    "sse_p99": ("SSE chat p99", "ms", False, True),
    "line_p50": ("line echo p50", "ms", False, False),
    "line_p99": ("line echo p99", "ms", False, True),
}


class Bench:
    def __init__(self, args, root, filter_, servers):
        self.args = args
        self.root = root
        self.filter = filter_
        self.servers = servers
        self.ports = {}
        self.counts = {}  # metric prefix -> messages timed per run, for the notes
        self.stalls = {}  # (client, filtered) -> runs that ended on a reply that never came

    def timed(self, name, samples):
        if len(samples) > 4 * WARM_UP:
            samples = samples[WARM_UP:]
        if not samples:
            return {}
        self.counts.setdefault(name, []).append(len(samples))
        return {name + "_p50": statistics.median(samples),
                name + "_p99": percentile(samples, 0.99)}

    def peer_client(self, kind, port, filtered, cert=None):
        argv = [PYTHON, PEERS, "client", kind, str(port), TEXT, str(self.args.seconds)]
        if cert:
            argv.append(cert)
        finished = subprocess.run(argv, env=self.filter.environment(filtered),
                                  capture_output=True, text=True,
                                  timeout=self.args.seconds + 30)
        if finished.returncode != 0:
            raise RuntimeError("%s client failed: %s" % (kind, finished.stderr.strip()[-500:]))
        measured = json.loads(finished.stdout)
        if measured["stalled"]:
            self.stalls[(kind, filtered)] = self.stalls.get((kind, filtered), 0) + 1
        return measured

    # pgbench: its own count of transactions per second; -T ends it at the
    # first transaction's end after the time is up.
    def pgbench(self, filtered):
        finished = subprocess.run(
            [PG_BIN + "/pgbench", "-n", "-c", "1", "-T", str(math.ceil(self.args.seconds)),
             *self.postgres.connection()],
            env=self.filter.environment(filtered), capture_output=True, text=True,
            timeout=self.args.seconds + 60)
        found = re.search(r"tps = ([0-9.]+)", finished.stdout)
        if finished.returncode != 0 or not found:
            raise RuntimeError("pgbench failed: " + finished.stderr.strip()[-500:])
        return {"pgbench": float(found.group(1))}

    def ssh(self, filtered):
        keys = [c for c in open(TEXT).read(4000) if c.isprintable()][:self.args.keystrokes]
        process = subprocess.Popen(
            self.sshd.client() + ["-tt", "stty raw -echo; echo READY; exec cat"],
            env=self.filter.environment(filtered), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        out = process.stdout.fileno()

        def read_until(wanted, deadline):
            got = b""
            while wanted not in got:
                left = deadline - time.monotonic()
                ready, _, _ = select.select([out], [], [], max(0, left))
                if not ready:
                    raise RuntimeError("ssh echo: nothing came back in time")
                more = os.read(out, 4096)
                if not more:
                    raise RuntimeError("ssh ended: " + process.stderr.read().decode()[-300:])
                got += more
            return got

        samples = []
        try:
            read_until(b"READY", time.monotonic() + 20)
            stop = time.monotonic() + self.args.seconds
            for key in keys:
                if time.monotonic() > stop:
                    break
                start = time.perf_counter()
                os.write(process.stdin.fileno(), key.encode())
                read_until(key.encode(), time.monotonic() + 10)
                samples.append((time.perf_counter() - start) * 1000)
        finally:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait()
        return self.timed("ssh", samples)

    def rsync(self, filtered):
        target = os.path.join(self.root, "rsync-target")
        shutil.rmtree(target, ignore_errors=True)
        os.mkdir(target)
        start = time.perf_counter()
        subprocess.run(["rsync", "-e", " ".join(self.sshd.client()[:-1]),
                        self.rsync_source, "root@127.0.0.1:" + target + "/"],
                       env=self.filter.environment(filtered), check=True, capture_output=True,
                       timeout=120)
        elapsed = time.perf_counter() - start
        if os.path.getsize(os.path.join(target, "random.bin")) != self.args.rsync_mb << 20:
            raise RuntimeError("rsync copied a file of the wrong size")
        return {"rsync": elapsed}

    def tls(self, filtered):
        return self.timed("tls", self.peer_client("tls-echo", self.ports["tls"], filtered,
                                                  cert=self.cert)["ms"])

    def http_length(self, filtered):
        return {"http-length": self.peer_client("http-length", self.ports["http"],
                                                filtered)["per_second"]}

    def http_chunked(self, filtered):
        return {"http-chunked": self.peer_client("http-chunked", self.ports["http"],
                                                 filtered)["per_second"]}

    def ws(self, filtered):
        return self.timed("ws", self.peer_client("ws-echo", self.ports["ws"], filtered)["ms"])

    def sse(self, filtered):
        return self.timed("sse", self.peer_client("sse", self.ports["sse"], filtered)["ms"])

    def line(self, filtered):
        return self.timed("line", self.peer_client("line-echo", self.ports["line"],
                                                   filtered)["ms"])

    def set_up(self, only):
        log("setting up the servers")
        if "tls" in only:
            self.cert, key = certificate(self.root)
            self.ports["tls"] = self.servers.start_peer("tls-echo", self.cert, key)
        # Always: the filter check reads a page of it.
        self.ports["http"] = self.servers.start_peer("http", TEXT)
        if "ws" in only:
            self.ports["ws"] = self.servers.start_peer("ws-echo")
        if "sse" in only:
            self.ports["sse"] = self.servers.start_peer("sse")
        if "line" in only:
            self.ports["line"] = self.servers.start_peer("line-echo")
        if only & {"ssh", "rsync"}:
            self.sshd = Sshd(self.root)
            self.sshd.start(self.servers)
        if "rsync" in only:
            self.rsync_source = os.path.join(self.root, "random.bin")
            with open(self.rsync_source, "wb") as source:
                source.write(os.urandom(self.args.rsync_mb << 20))
        if "pgbench" in only:
            self.postgres = Postgres()
            self.postgres.start()

    def check_filtering(self):
        """A page with the probe in it comes to a program with the module
        masked, and unchanged without it. Over HTTP: a module that reads
        only the protocols it knows reads that one."""
        url = "http://127.0.0.1:%d/say/%s" % (self.ports["http"],
                                              urllib.parse.quote(PROBE_LINE))
        script = ("import sys, urllib.request; "
                  "sys.stdout.buffer.write(urllib.request.urlopen(%r, timeout=20).read())" % url)
        sent = (PROBE_LINE + "\n").encode()
        for filtered in (False, True):
            got = subprocess.run([PYTHON, "-c", script], env=self.filter.environment(filtered),
                                 capture_output=True, timeout=30).stdout
            if (got != sent) != filtered:
                sys.exit("the filter check failed: %s the module, %r came for %r"
                         % ("with" if filtered else "without", got, sent))


# ---- The table --------------------------------------------------------------------------

def report(results, bench, args, load):
    """results: {metric: {False: [values], True: [values]}}"""
    print()
    print("Real programs without and with the sockets module (median of %d runs each, "
          "rsync %d; %.0f s per run;\nload average %s, %d cores)"
          % (args.repeats, max(args.repeats, LEAST_REPEATS["rsync"]), args.seconds, load,
             os.cpu_count()))
    print("Goal: every row within %.2fx of without; at most %.0f ms added at p99."
          % (GOAL_RATIO, GOAL_ADDED_MS))
    print()
    header = "%-32s %6s %10s %10s %7s %9s  %s" % ("workload", "unit", "without", "with",
                                                  "ratio", "added", "goal")
    print(header)
    print("-" * len(header))
    met = True
    for metric, (label, unit, higher_better, is_p99) in METRICS.items():
        if metric not in results or not all(results[metric].values()):
            continue
        without = statistics.median(results[metric][False])
        with_ = statistics.median(results[metric][True])
        # The ratio is how many times worse the module makes it: above 1 is
        # slower, whichever way the unit counts.
        if higher_better:
            ratio = without / with_ if with_ > 0 else math.inf
        else:
            ratio = with_ / without if without > 0 else math.inf
        added = ""
        ok = ratio <= GOAL_RATIO
        if unit == "ms":
            added = "%+.2f ms" % (with_ - without)
            if is_p99:
                ok = ok and with_ - without <= GOAL_ADDED_MS
        met = met and ok
        print("%-32s %6s %10s %10s %7s %9s  %s" % (label, unit, number(without), number(with_),
                                                   "%.2fx" % ratio, added,
                                                   "met" if ok else "MISSED"))
    print()
    for name, counts in sorted(bench.counts.items()):
        print("%s: %d-%d messages timed per run" % (name, min(counts), max(counts)))
    if "rsync" in results:
        print("rsync runs (s): without %s; with %s" % tuple(
            " ".join(number(v) for v in results["rsync"][side]) for side in (False, True)))
    for (kind, filtered), runs in sorted(bench.stalls.items()):
        print("%s %s the module: %d of %d runs stalled (a reply that had not come in %d s "
              "counts with the time waited, and the run ends there)"
              % (kind, "with" if filtered else "without", runs, args.repeats, STALL_SECONDS))
    print("goal %s" % ("met" if met else "missed"))
    return met


def number(value):
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.3f" % value


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(TOP, "build/default/bin"),
                        help="where winsock.dll, zanderyl.dll, timbrelo.exe and varnosk.dll are")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3,
                        help="each client's time (pgbench: rounded up)")
    parser.add_argument("--keystrokes", type=int, default=300)
    parser.add_argument("--rsync-mb", type=int, default=20)
    parser.add_argument("--only", default=",".join(WORKLOADS),
                        help="a comma-separated choice of " + ", ".join(WORKLOADS))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    only = set(args.only.split(","))
    if only - set(WORKLOADS):
        sys.exit("unknown workloads: " + ", ".join(sorted(only - set(WORKLOADS))))
    args.bin = os.path.abspath(args.bin)
    for name in ("winsock.dll", "zanderyl.dll", "timbrelo.exe", "varnosk.dll"):
        if not os.path.exists(os.path.join(args.bin, name)):
            sys.exit("%s is not in %s: build winsock zanderyl timbrelo varnosk first"
                     % (name, args.bin))
    if os.geteuid() != 0 and only & {"pgbench", "ssh", "rsync"}:
        log("not root: pgbench, ssh and rsync are left out (initdb runs as postgres, sshd as root)")
        only -= {"pgbench", "ssh", "rsync"}
    if "ws" in only and subprocess.run([PYTHON, "-c", "import websockets"],
                                       capture_output=True).returncode != 0:
        sys.exit("python3-websockets is missing: scripts/setup.sh installs it")

    root = tempfile.mkdtemp(prefix="lumarkin-bench-programs-")
    os.chmod(root, 0o755)
    filter_ = Filter(root, args.bin)
    servers = Servers(root, filter_.environment(False))
    bench = Bench(args, root, filter_, servers)
    results = {}
    began = time.monotonic()
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    try:
        log("starting the filter in " + filter_.windows)
        filter_.start()
        bench.set_up(only)
        bench.check_filtering()
        for workload in WORKLOADS:
            if workload not in only:
                continue
            run = getattr(bench, workload.replace("-", "_"))
            for repeat in range(max(args.repeats, LEAST_REPEATS.get(workload, 0))):
                order = (False, True) if repeat % 2 == 0 else (True, False)
                for filtered in order:
                    measured = run(filtered)
                    log("%-13s %-7s %s" % (workload, "with" if filtered else "without",
                                           " ".join("%s=%s" % (k, number(v))
                                                    for k, v in measured.items())))
                    for metric, value in measured.items():
                        results.setdefault(metric, {False: [], True: []})[filtered].append(value)
        load = "%s at the start, %s at the end" % (
            load_before, " ".join(open("/proc/loadavg").read().split()[:3]))
        report(results, bench, args, load)
        log("whole run: %.0f s" % (time.monotonic() - began))
        return 0
    finally:
        servers.stop()
        if getattr(bench, "postgres", None):
            bench.postgres.stop()
        filter_.stop()
        if args.keep:
            log("kept " + root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
