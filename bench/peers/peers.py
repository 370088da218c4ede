#!/usr/bin/env python3
"""Lumarkin's TLS gateway beside the interception proxies Debian ships
(squid-openssl with ssl-bump, e2guardian with its MITM, mitmproxy with a
masking addon), on the same work, in alternating rounds:

  TTFB              a new connection, TLS, GET of a 1 KB page, until the
                    first byte of the answer (curl's time_starttransfer):
                    median and p99
  text, binary      one connection's body (text/plain with a listed phrase
                    in each MiB; application/octet-stream), TLS both ways:
                    MiB/s, and the proxy's CPU seconds (all its processes)
                    per GiB
  masked            how many of the text's phrases the client got masked
                    (a proxy that scans nothing masks none)
  RSS               the proxy's resident memory (all its processes) with
                    1,000 connections that sit idle after one request each
  page set bytes    bytes the web server sent for a set of pages (the Python
                    documentation's HTML, CSS, JS and pictures), as nginx
                    with gzip serves them and as a server that prefers
                    Brotli and zstd does; the client asks for what a browser
                    asks for ("gzip, deflate, br, zstd")

Run as root from the top of a built tree (the "ci" preset's build by
default); nothing runs outside a network namespace of its own, and no trust
store is touched: each client names its authority (curl --cacert).

    bench/peers/peers.py [--build build/ci] [--rounds 3] [--size-mib 1024]
                         [--ttfb 50] [--idle 1000] [--only NAME,...]
                         [--no-install]

It installs what it needs from Debian first (nginx, squid-openssl,
e2guardian, mitmproxy, brotli, zstd, python3-doc), without starting their
services. Not run by CI.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
WEB = "192.0.2.10"        # nginx (gzip)
CODED_WEB = "192.0.2.11"  # coded_server.py (br, zstd, gzip)
NAME = "good.lumarkin.test"         # nginx's name
CODED_NAME = "coded.lumarkin.test"  # coded_server.py's
GATEWAY_UID = 4242  # the supervised account whose HTTPS nftables sends to the gateway
CLIENT_UID = 4243   # everyone else
BROWSER_CODINGS = "gzip, deflate, br, zstd"
PACKAGES = ["nginx", "squid-openssl", "e2guardian", "mitmproxy", "brotli", "zstd", "python3-doc",
            "openssl", "curl", "nftables", "util-linux"]
PHRASE = "fuck you"  # one of the list, once in every MiB of the text
# The text for a proxy that scans so slowly that a GiB would take many
# minutes (mitmproxy): its figures are per GiB all the same.
SMALL_TEXT_MIB = 64


def run(*argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def out(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


# ---- Phrases -------------------------------------------------------------------------

def lumarkin_phrases():
    """The 63 entries of the phrase tests' full list, as the filter reads them."""
    text = open(os.path.join(TOP, "tests/phrase/sample_phrases.h"), encoding="utf-8").read()
    text = re.sub(r'"\s*\n\s*"', "", text)  # literals split over lines
    entries = re.findall(r'"(\[[^"]*\])"', text)
    return [bytes(e, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
            for e in entries]


def plain_phrases(entries):
    """Each entry's alternatives spelled out, words joined by a blank: what the
    peers, which know no groups, are given."""
    phrases = []
    for entry in entries:
        groups = [g.split(",") for g in re.findall(r"\[([^\]]*)\]", entry)]
        combos = [""]
        for group in groups:
            combos = [(c + " " + a).strip() if a else c for c in combos for a in group]
        phrases.extend(c for c in combos if c)
    return sorted(set(phrases))


# ---- Processes -----------------------------------------------------------------------

def descendants(pid):
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            text = open(stat).read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            text = open("/proc/%d/stat" % pid).read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_port(host, port, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


# ---- Certificates --------------------------------------------------------------------

def make_ca(folder, name):
    key, cert = folder + "/" + name + ".key", folder + "/" + name + ".pem"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=" + name,
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", stderr=subprocess.DEVNULL)
    return cert, key


def make_leaf(folder, ca_cert, ca_key):
    key, csr, cert = folder + "/web.key", folder + "/web.csr", folder + "/web.pem"
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + NAME, stderr=subprocess.DEVNULL)
    ext = folder + "/web.ext"
    open(ext, "w").write("subjectAltName=DNS:%s,DNS:%s\n" % (NAME, CODED_NAME))
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
        "-CAcreateserial", "-out", cert, "-days", "30", "-extfile", ext,
        stderr=subprocess.DEVNULL)
    return cert, key


# ---- Content -------------------------------------------------------------------------

def make_content(www, size_mib):
    os.makedirs(www + "/pages", exist_ok=True)
    page = "<!DOCTYPE html><html><body>"
    while len(page) < 1000:
        page += "<p>An ordinary paragraph.</p>\n"
    open(www + "/small.html", "w").write(page + "</body></html>\n")
    line = b"a line of ordinary text to fill the file up, nothing to see here.\n"
    mib = (line * (1048576 // len(line) + 1))[:1048576]
    mib = mib[:1000] + PHRASE.encode() + mib[1000 + len(PHRASE):]
    with open(www + "/text.txt", "wb") as f:
        for _ in range(size_mib):
            f.write(mib)
    with open(www + "/text-small.txt", "wb") as f:
        for _ in range(min(size_mib, SMALL_TEXT_MIB)):
            f.write(mib)
    block = os.urandom(16 << 20)
    with open(www + "/binary.dat", "wb") as f:
        for _ in range(size_mib // 16):
            f.write(block)
    # The page set: what a reader of a few dozen pages of the documentation
    # loads.
    docs = "/usr/share/doc/python3-doc/html"
    if not os.path.isdir(docs):
        docs = sorted(glob.glob("/usr/share/doc/python3.*/html"))[-1]
    docs = os.path.realpath(docs)
    chosen = sorted(glob.glob(docs + "/library/*.html"))[:150]
    chosen += sorted(glob.glob(docs + "/_static/*.css")) + sorted(glob.glob(docs + "/_static/*.js"))
    chosen += sorted(glob.glob(docs + "/_images/*.png"))[:20]
    urls, coded = [], []
    for path in chosen:
        relative = os.path.relpath(path, docs)
        target = www + "/pages/" + relative
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)
        urls.append("/pages/" + relative)
        if not path.endswith(".png"):
            coded.append(target)
    # Precompressed as a site would keep them: gzip -6, Brotli 11, zstd 19.
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        for argv in (["gzip", "-k", "-6"], ["brotli", "-k", "-q", "11"], ["zstd", "-q", "-19", "-k"]):
            list(pool.map(lambda target, argv=argv: run(*argv, target), coded))
    return urls


# ---- Servers -------------------------------------------------------------------------

NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 65536;
error_log {d}/nginx.error.log warn;
pid {d}/nginx.pid;
events {{ worker_connections 16384; }}
http {{
  types {{ text/html html; text/plain txt; text/css css; application/javascript js;
          image/png png; application/octet-stream dat; }}
  log_format bytes '$request_uri $bytes_sent';
  access_log {d}/nginx.bytes.log bytes;
  client_body_temp_path {d}/nginx-temp/body;
  proxy_temp_path {d}/nginx-temp/proxy;
  fastcgi_temp_path {d}/nginx-temp/fastcgi;
  uwsgi_temp_path {d}/nginx-temp/uwsgi;
  scgi_temp_path {d}/nginx-temp/scgi;
  keepalive_timeout 600s;
  keepalive_requests 1000000;
  server {{
    listen {web}:443 ssl;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {d}/web.pem;
    ssl_certificate_key {d}/web.key;
    root {d}/www;
    location /pages/ {{
      gzip on;
      gzip_types text/css application/javascript;
      gzip_vary on;
    }}
  }}
}}
"""

SQUID_CONF = """http_port 127.0.0.1:3128 ssl-bump generate-host-certificates=on dynamic_cert_mem_cache_size=16MB tls-cert={d}/squid-ca.pem tls-key={d}/squid-ca.key
sslcrtd_program /usr/lib/squid/security_file_certgen -s {d}/squid-certs -M 16MB
sslcrtd_children 5
ssl_bump bump all
tls_outgoing_options cafile={d}/web-ca.pem
http_access allow localhost
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_log {d}/squid.log
pid_filename {d}/squid.pid
coredump_dir {d}
cache_effective_user proxy
max_filedescriptors 65536
shutdown_lifetime 1 seconds
"""

MITM_ADDON = r'''
import re
from mitmproxy import http

WORDS = [line.rstrip("\n").lower() for line in open(%r, encoding="utf-8") if line.strip()]


def trie_pattern(words):
    """One regular expression of the words as a trie, which Python's re
    runs far faster than an alternation of whole words."""
    trie = {}
    for word in words:
        node = trie
        for char in word:
            node = node.setdefault(char, {})
        node[""] = {}

    def pattern(node):
        ends = "" in node
        branches = [re.escape(char) + pattern(child) for char, child in sorted(node.items()) if char]
        if not branches:
            return ""
        body = branches[0] if len(branches) == 1 else "(?:" + "|".join(branches) + ")"
        if ends:
            body = "(?:" + body + ")?"
        return body

    return pattern(trie)


# On the bytes: a third faster than on decoded text (\w and case are
# ASCII's then).
PATTERN = re.compile((r"(?<!\w)" + trie_pattern(WORDS) + r"(?!\w)").encode(), re.I)
BINARY = ("image/", "audio/", "video/", "application/octet-stream")


def responseheaders(flow: http.HTTPFlow):
    # What is not scanned streams through instead of being held whole.
    if flow.response.headers.get("content-type", "").startswith(BINARY):
        flow.response.stream = True


def response(flow: http.HTTPFlow):
    if flow.response.stream or flow.response.content is None:
        return
    flow.response.content = PATTERN.sub(lambda m: b"*" * len(m.group(0)), flow.response.content)
'''


class Contestant:
    """A way from the client to the web server: how curl is pointed, and which
    processes to measure."""

    def __init__(self, name, curl, uid, scans):
        self.name, self.curl, self.uid, self.scans = name, curl, uid, scans
        self.process = None
        self.proxy = None  # (host, port) of an explicit proxy
        self.cacert = None
        self.text = "/text.txt"
        self.text_mib = None  # --size-mib

    def pids(self):
        return descendants(self.process.pid) if self.process else []

    def stop(self):
        if self.process and self.process.poll() is None:
            for pid in reversed(self.pids()):
                try:
                    os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                for pid in self.pids():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


def as_uid(uid, argv):
    return ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups"] + argv


def curl(contestant, urls, extra=(), fmt=None, output="/dev/null", name=NAME):
    argv = ["curl", "-sS", "--http1.1", "--max-time", "600", "--cacert", contestant.cacert]
    if contestant.proxy:
        argv += ["--proxy", "http://%s:%d" % contestant.proxy]
    argv += list(extra)
    if fmt:
        argv += ["-w", fmt]
    for url in urls:
        argv += ["-o", output, "https://%s%s" % (name, url)]
    return out(*as_uid(contestant.uid, argv))


def log_bytes(path, start):
    total = 0
    with open(path) as f:
        f.seek(start)
        for line in f:
            parts = line.split()
            if parts:
                total += int(parts[-1])
    return total


# ---- The idle connections' client ----------------------------------------------------

def idle_client(count, cacert, proxy):
    """Opens `count` TLS connections to the web server (through `proxy` with
    CONNECT when given), one GET each, and holds them until stdin closes."""
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    context = ssl.create_default_context(cafile=cacert)
    held = []
    for _ in range(count):
        if proxy:
            host, port = proxy.split(":")
            raw = socket.create_connection((host, int(port)))
            raw.sendall(b"CONNECT %s:443 HTTP/1.1\r\nHost: %s:443\r\n\r\n" % (NAME.encode(), NAME.encode()))
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += raw.recv(4096)
        else:
            raw = socket.create_connection((WEB, 443))
        conn = context.wrap_socket(raw, server_hostname=NAME)
        conn.sendall(b"GET /small.html HTTP/1.1\r\nHost: %s\r\n\r\n" % NAME.encode())
        got = b""
        while b"</html>" not in got:
            more = conn.recv(65536)
            if not more:
                raise SystemExit("connection closed")
            got += more
        held.append(conn)
    print("ready", flush=True)
    sys.stdin.read()


# ---- The benchmark -------------------------------------------------------------------

def start_contestants(contestants, d, build, gateway, names, phrases_file, plain_file):
    direct = Contestant("direct", None, CLIENT_UID, None)
    direct.cacert = d + "/web-ca.pem"
    contestants.append(direct)

    if "lumarkin" in names:
        c = Contestant("Lumarkin gateway", None, GATEWAY_UID, True)
        os.makedirs(d + "/runtime", mode=0o700)
        c.publisher = subprocess.Popen([build + "/bench/bin/peer_bench_publish", d + "/runtime",
                                        phrases_file], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        c.publisher.stdout.readline()
        c.process = subprocess.Popen(
            [gateway, "--runtime", d + "/runtime", "--ca-dir", d + "/gw-ca",
             "--listen", "127.0.0.1:0", "--redirect-listen", "127.0.0.1:8443",
             "--redirect-allow-uid", str(GATEWAY_UID), "--idle-timeout-ms", "600000",
             "--max-per-account", "100000"],
            env=dict(os.environ, SSL_CERT_FILE=d + "/web-ca.pem"),
            stdout=subprocess.PIPE, stderr=open(d + "/gateway.log", "w"), text=True)
        c.process.stdout.readline()
        run("nft", "-f", "-", input=("table ip peers {\n chain out {\n"
                                     "  type nat hook output priority -100;\n"
                                     "  meta skuid %d tcp dport 443 redirect to :8443\n }\n}\n"
                                     % GATEWAY_UID).encode())
        c.cacert = d + "/gw-ca/gateway-ca.pem"
        contestants.append(c)

    if "squid" in names:
        c = Contestant("squid 5 ssl-bump", None, CLIENT_UID, False)
        make_ca(d, "squid-ca")
        run("/usr/lib/squid/security_file_certgen", "-c", "-s", d + "/squid-certs", "-M", "16MB",
            stdout=subprocess.DEVNULL)
        run("chown", "-R", "proxy:proxy", d + "/squid-certs")
        open(d + "/squid.conf", "w").write(SQUID_CONF.format(d=d))
        c.process = subprocess.Popen(["squid", "-N", "-f", d + "/squid.conf"],
                                     stdout=subprocess.DEVNULL, stderr=open(d + "/squid.err", "w"))
        c.proxy, c.cacert = ("127.0.0.1", 3128), d + "/squid-ca.pem"
        contestants.append(c)

    if "e2guardian" in names:
        c = start_e2guardian(d, plain_file)
        if c:
            contestants.append(c)

    if "mitmproxy" in names:
        c = Contestant("mitmproxy 8 + masking addon", None, CLIENT_UID, True)
        os.makedirs(d + "/mitm")
        open(d + "/mitm/mask.py", "w").write(MITM_ADDON % plain_file)
        c.process = subprocess.Popen(
            ["mitmdump", "--listen-host", "127.0.0.1", "-p", "8082", "--set",
             "confdir=" + d + "/mitm", "--set", "ssl_verify_upstream_trusted_ca=" + d + "/web-ca.pem",
             "-s", d + "/mitm/mask.py"],
            stdout=open(d + "/mitm.log", "w"), stderr=subprocess.STDOUT)
        c.proxy, c.cacert = ("127.0.0.1", 8082), d + "/mitm/mitmproxy-ca-cert.pem"
        c.text = "/text-small.txt"
        c.text_mib = SMALL_TEXT_MIB
        contestants.append(c)

    for c in contestants:
        if c.proxy and not wait_port(*c.proxy):
            print("%s did not start" % c.name, file=sys.stderr)
    # Each client's authority where the clients' accounts can read it.
    for c in contestants:
        if c.cacert:
            for _ in range(100):
                if os.path.exists(c.cacert):
                    break
                time.sleep(0.1)
            trust = "%s/trust-%d.pem" % (d, contestants.index(c))
            shutil.copyfile(c.cacert, trust)
            os.chmod(trust, 0o644)
            c.cacert = trust


def start_e2guardian(d, plain_file):
    """e2guardian 5 as an explicit proxy that goes to the web itself, its MITM
    on, the phrases as a banned phrase list."""
    conf = d + "/e2g"
    shutil.copytree("/etc/e2guardian", conf)
    for name in glob.glob(conf + "/**/*.dpkg-new", recursive=True):
        os.replace(name, name[:-len(".dpkg-new")])
    ca_cert, ca_key = make_ca(d, "e2g-ca")
    run("openssl", "genrsa", "-out", conf + "/leaf.key", "2048", stderr=subprocess.DEVNULL)
    os.makedirs(d + "/e2g-certs", exist_ok=True)
    os.makedirs(d + "/e2g-log", exist_ok=True)
    run("chown", "-R", "e2guardian:e2guardian", d + "/e2g-certs", d + "/e2g-log", conf)
    with open(conf + "/lists/bannedphraselist", "w") as f:
        for phrase in open(plain_file, encoding="utf-8"):
            if phrase.strip():
                f.write("<%s>\n" % phrase.strip())
    main = open(conf + "/e2guardian.conf").read()
    settings = {
        "filterip": "127.0.0.1", "filterports": "8081", "proxyip": "", "enablessl": "on",
        "cacertificatepath": "'%s'" % ca_cert, "caprivatekeypath": "'%s'" % ca_key,
        "certprivatekeypath": "'%s/leaf.key'" % conf, "generatedcertpath": "'%s/e2g-certs/'" % d,
        "loglocation": "'%s/e2g-log/access.log'" % d, "logsyslog": "off", "nodaemon": "on",
        "pidfilename": "'%s/e2g.pid'" % d, "loglevel": "0", "maxchildren": "4096",
        "httpworkers": "2000", "sslverifyproxycert": "off",
        # Its leaves' validity starts in 2014 and lasts ten years unless
        # told otherwise.
        "generatedcertstart": str(int(time.time()) - 86400),
        "generatedcertend": str(int(time.time()) + 86400 * 365),
    }
    main = re.sub(r"/etc/e2guardian", conf, main)
    # Each setting once, at the end; no transparent or ICAP listener.
    for key in list(settings) + ["transparenthttpsport", "icapport", "checkip"]:
        main = re.sub(r"(?m)^\s*%s\s*=.*$" % key, "", main)
    main += "".join("\n%s = %s" % item for item in settings.items()) + "\n"
    open(conf + "/e2guardian.conf", "w").write(main)
    f1 = open(conf + "/e2guardianf1.conf").read().replace("/etc/e2guardian", conf)
    f1 = re.sub(r"(?m)^\s*sslmitm\s*=.*$", "", f1) + "\nsslmitm = on\n"
    open(conf + "/e2guardianf1.conf", "w").write(f1)
    for story in glob.glob(conf + "/*.story"):
        text = open(story).read().replace("/etc/e2guardian", conf)
        open(story, "w").write(text)
    c = Contestant("e2guardian 5 MITM", None, CLIENT_UID, True)
    c.process = subprocess.Popen(["e2guardian", "-c", conf + "/e2guardian.conf", "-N"],
                                 env=dict(os.environ, SSL_CERT_FILE=d + "/web-ca.pem"),
                                 stdout=open(d + "/e2g.out", "w"), stderr=subprocess.STDOUT)
    c.proxy, c.cacert = ("127.0.0.1", 8081), ca_cert
    return c


def measure(args):
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    d = tempfile.mkdtemp(prefix="lumarkin-peers-")
    os.chmod(d, 0o755)
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", WEB + "/32", "dev", "lo")
    run("ip", "addr", "add", CODED_WEB + "/32", "dev", "lo")
    # The web servers' names, for the clients and the proxies alike: in this
    # mount namespace only.
    hosts = d + "/hosts"
    open(hosts, "w").write("127.0.0.1 localhost\n%s %s\n%s %s\n"
                           % (WEB, NAME, CODED_WEB, CODED_NAME))
    os.chmod(hosts, 0o644)
    run("mount", "--bind", hosts, "/etc/hosts")
    web_ca, web_ca_key = make_ca(d, "web-ca")
    make_leaf(d, web_ca, web_ca_key)
    print("making the content (%d MiB bodies)..." % args.size_mib, file=sys.stderr)
    if args.content_cache and os.path.exists(args.content_cache + "/urls.txt"):
        os.symlink(args.content_cache, d + "/www")
        urls = open(args.content_cache + "/urls.txt").read().split()
    else:
        urls = make_content(d + "/www", args.size_mib)
        open(d + "/www/urls.txt", "w").write("\n".join(urls) + "\n")
        if args.content_cache:
            shutil.copytree(d + "/www", args.content_cache)
    os.makedirs(d + "/nginx-temp")
    os.makedirs(d + "/got")
    os.chmod(d + "/got", 0o1777)
    open(d + "/nginx.conf", "w").write(NGINX_CONF.format(d=d, web=WEB))
    entries = lumarkin_phrases()
    phrases_file, plain_file = d + "/phrases.txt", d + "/plain.txt"
    open(phrases_file, "w", encoding="utf-8").write("\n".join(entries) + "\n")
    open(plain_file, "w", encoding="utf-8").write("\n".join(plain_phrases(entries)) + "\n")
    for path in (phrases_file, plain_file):
        os.chmod(path, 0o644)
    open(d + "/coded.bytes.log", "w").close()
    servers, contestants = [], []
    try:
        servers.append(subprocess.Popen(["nginx", "-p", d, "-c", d + "/nginx.conf"],
                                        stderr=open(d + "/nginx.err", "w")))
        servers.append(subprocess.Popen(
            [sys.executable, HERE + "/coded_server.py", d + "/www", CODED_WEB, d + "/web.pem",
             d + "/web.key", d + "/coded.bytes.log"], stdout=subprocess.DEVNULL))
        wait_port(WEB, 443)
        wait_port(CODED_WEB, 443)
        start_contestants(contestants, d, args.build, args.gateway, args.only, phrases_file,
                          plain_file)
        time.sleep(2)
        results = {c.name: {"ttfb": [], "text": [], "binary": [], "text_cpu": [], "binary_cpu": []}
                   for c in contestants}
        # Warm up: each proxy's leaf for the name made and cached.
        for c in contestants:
            curl(c, ["/small.html"], extra=["-f"])
        for round_ in range(args.rounds):
            order = contestants[round_ % len(contestants):] + contestants[:round_ % len(contestants)]
            for c in order:
                print("round %d: %s" % (round_ + 1, c.name), file=sys.stderr)
                r = results[c.name]
                for _ in range(args.ttfb):
                    r["ttfb"].append(float(curl(c, ["/small.html"], fmt="%{time_starttransfer}")) * 1000)
                text_mib = min(c.text_mib or args.size_mib, args.size_mib)
                for kind, url, mib in (("text", c.text, text_mib),
                                       ("binary", "/binary.dat", args.size_mib)):
                    before = cpu_seconds(c.pids())
                    got = curl(c, [url], fmt="%{size_download} %{time_total}").split()
                    cpu = cpu_seconds(c.pids()) - before
                    size, seconds = int(got[0]), float(got[1])
                    if size < mib << 20:
                        print("%s: %s cut short (%d bytes)" % (c.name, url, size), file=sys.stderr)
                    r[kind].append(size / 1048576 / seconds)
                    r[kind + "_cpu"].append(cpu / (size / 2**30) if c.process else 0)
        for c in contestants:
            r = results[c.name]
            print("%s: masked phrases, page set, idle connections" % c.name, file=sys.stderr)
            # Masked phrases: the text, piped into a count of what is left.
            got = d + "/got/text.txt"
            curl(c, [c.text], output=got)
            text = open(got, "rb").read()
            r["of"] = min(c.text_mib or args.size_mib, args.size_mib)
            r["left"], r["text_ok"] = text.count(PHRASE.encode()), len(text) == r["of"] << 20
            os.remove(got)
            # The page set, as a browser asks for it.
            for label, name, log in (("gzip", NAME, d + "/nginx.bytes.log"),
                                     ("br", CODED_NAME, d + "/coded.bytes.log")):
                start = os.path.getsize(log)
                curl(c, urls, extra=["-H", "Accept-Encoding: " + BROWSER_CODINGS], name=name)
                time.sleep(0.3)
                r["pages_" + label] = log_bytes(log, start)
            # Idle connections.
            if c.process and args.idle:
                before = rss_kib(c.pids())
                argv = [sys.executable, os.path.abspath(__file__), "--idle-client", str(args.idle),
                        "--cacert", c.cacert]
                if c.proxy:
                    argv += ["--proxy", "%s:%d" % c.proxy]
                client = subprocess.Popen(as_uid(c.uid, argv), stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
                ready = client.stdout.readline().strip() == "ready"
                time.sleep(1)
                r["rss"] = rss_kib(c.pids()) if ready else None
                r["rss_before"] = before
                client.stdin.close()
                client.wait()
    finally:
        for c in contestants:
            c.stop()
            if getattr(c, "publisher", None):
                c.publisher.stdin.close()
                c.publisher.wait()
        for s in servers:
            s.terminate()
            s.wait()
    report(args, results, contestants, len(urls))
    if not args.keep:
        shutil.rmtree(d, ignore_errors=True)
    else:
        print("kept " + d, file=sys.stderr)


def report(args, results, contestants, pages):
    def pct(values, share):
        values = sorted(values)
        return values[min(len(values) - 1, int(share * (len(values) - 1) + 0.5))] if values else 0

    direct = results["direct"]
    lines = ["| | " + " | ".join(c.name for c in contestants) + " |",
             "|---" * (len(contestants) + 1) + "|"]

    def row(label, fn):
        lines.append("| %s | %s |" % (label, " | ".join(fn(c, results[c.name]) for c in contestants)))

    row("TTFB, 1 KB page, new TLS connection: median (p99)",
        lambda c, r: "%.2f ms (%.2f)" % (statistics.median(r["ttfb"]), pct(r["ttfb"], 0.99)))
    def rate(value):
        return "%.0f" % value if value >= 10 else "%.1f" % value

    row("text, one connection: MiB/s (× direct)",
        lambda c, r: "%s (%.2f×)" % (rate(statistics.median(r["text"])),
                                      statistics.median(r["text"]) / statistics.median(direct["text"])))
    row("phrases masked in the text",
        lambda c, r: "—" if not c.process else "%d of %d%s" % (
            r["of"] - r["left"], r["of"], "" if r["text_ok"] else " (cut short)"))
    row("binary, one connection: MiB/s (× direct)",
        lambda c, r: "%s (%.2f×)" % (rate(statistics.median(r["binary"])),
                                      statistics.median(r["binary"]) / statistics.median(direct["binary"])))
    row("proxy CPU-s per GiB: text / binary",
        lambda c, r: "—" if not c.process else "%.2f / %.2f" % (
            statistics.median(r["text_cpu"]), statistics.median(r["binary_cpu"])))
    row("proxy RSS with %d idle connections (per connection)" % args.idle,
        # The growth per connection is left out when the proxy gave back
        # more than the connections took (memory an earlier body held).
        lambda c, r: "—" if not c.process or r.get("rss") is None else "%.0f MiB (%s)" % (
            r["rss"] / 1024, "%.0f KiB" % ((r["rss"] - r["rss_before"]) / args.idle)
            if r["rss"] > r["rss_before"] else "—"))
    for label, name in (("gzip", "nginx, gzip"), ("br", "server preferring br, zstd")):
        row("bytes from the server, %d files (%s): KB (× direct)" % (pages, name),
            lambda c, r, k="pages_" + label: "%.0f (%.2f×)" % (r[k] / 1000, r[k] / direct[k]))
    print("\n%d rounds, bodies of %d MiB, %d TTFB samples a round per contestant\n"
          % (args.rounds, args.size_mib, args.ttfb))
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build/ci"))
    parser.add_argument("--gateway", help="the gateway.exe to run (default: the build's)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--ttfb", type=int, default=50)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--only", default="lumarkin,squid,e2guardian,mitmproxy")
    parser.add_argument("--no-install", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--content-cache", help="a folder to keep the content in between runs "
                        "(made on the first, for the same --size-mib)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--idle-client", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--cacert", help=argparse.SUPPRESS)
    parser.add_argument("--proxy", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.idle_client:
        return idle_client(args.idle_client, args.cacert, args.proxy)
    args.only = set(args.only.split(","))
    args.build = os.path.abspath(args.build)
    args.gateway = os.path.abspath(args.gateway or args.build + "/bin/gateway.exe")
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark makes a network namespace and nftables rules")
    if not args.inside:
        if not args.no_install:
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            missing = [p for p in PACKAGES
                       if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
            if missing:
                # Installed, not started: a policy that refuses every
                # service start is put in place for the install if none is.
                policy = "/usr/sbin/policy-rc.d"
                ours = not os.path.exists(policy)
                if ours:
                    open(policy, "w").write("#!/bin/sh\nexit 101\n")
                    os.chmod(policy, 0o755)
                try:
                    run("apt-get", "install", "-y", "--no-install-recommends", *missing, env=env)
                finally:
                    if ours:
                        os.remove(policy)
        if not os.path.exists(args.gateway) or not os.path.exists(
                args.build + "/bench/bin/peer_bench_publish"):
            sys.exit("build gateway and peer_bench_publish first: cmake --build --preset ci "
                     "--target gateway peer_bench_publish")
        # A network namespace of its own (and a mount namespace, so that
        # nothing the peers do to mounts is seen outside).
        os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    measure(args)


if __name__ == "__main__":
    main()
