#!/usr/bin/env python3
"""Bytes from the server for pages that Chromium loads, direct and through
the TLS gateway (as a supervised account's connections reach it: nftables
sends uid 4242's HTTPS there), in a network namespace of its own: nginx with
gzip, and a server that prefers Brotli and zstd (coded_server.py), each
serving PAGES pages of the Python documentation with their style sheets,
scripts and pictures. Each load is a fresh headless Chromium (an empty
cache) that prints the page's DOM, which must hold the page's text.

Run as root from the top of a built tree, after peers.py has installed its
packages:

    bench/peers/browser_bytes.py [--build build/ci] [--pages 20]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import peers


def load(uid, url, profile):
    os.makedirs(profile, exist_ok=True)
    os.chown(profile, uid, uid)
    argv = peers.as_uid(uid, ["env", "HOME=" + profile, "chromium", "--headless=new", "--no-sandbox",
                              "--disable-gpu", "--no-first-run", "--ignore-certificate-errors",
                              "--user-data-dir=" + profile, "--virtual-time-budget=5000",
                              "--dump-dom", url])
    dom = subprocess.run(argv, capture_output=True, text=True, timeout=120).stdout
    shutil.rmtree(profile, ignore_errors=True)
    return dom


def measure(args):
    d = tempfile.mkdtemp(prefix="lumarkin-browser-")
    os.chmod(d, 0o755)
    peers.run("ip", "link", "set", "lo", "up")
    peers.run("ip", "addr", "add", peers.WEB + "/32", "dev", "lo")
    peers.run("ip", "addr", "add", peers.CODED_WEB + "/32", "dev", "lo")
    open(d + "/hosts", "w").write("127.0.0.1 localhost\n%s %s\n%s %s\n" % (
        peers.WEB, peers.NAME, peers.CODED_WEB, peers.CODED_NAME))
    os.chmod(d + "/hosts", 0o644)
    peers.run("mount", "--bind", d + "/hosts", "/etc/hosts")
    ca, ca_key = peers.make_ca(d, "web-ca")
    peers.make_leaf(d, ca, ca_key)
    urls = peers.make_content(d + "/www", 1)
    pages = [u for u in urls if u.endswith(".html")][:args.pages]
    os.makedirs(d + "/nginx-temp")
    open(d + "/nginx.conf", "w").write(peers.NGINX_CONF.format(d=d, web=peers.WEB))
    open(d + "/coded.bytes.log", "w").close()
    processes, publisher = [], None
    try:
        processes.append(subprocess.Popen(["nginx", "-p", d, "-c", d + "/nginx.conf"]))
        processes.append(subprocess.Popen(
            [sys.executable, peers.HERE + "/coded_server.py", d + "/www", peers.CODED_WEB,
             d + "/web.pem", d + "/web.key", d + "/coded.bytes.log"], stdout=subprocess.DEVNULL))
        os.makedirs(d + "/runtime", mode=0o700)
        open(d + "/phrases.txt", "w", encoding="utf-8").write("\n".join(peers.lumarkin_phrases()))
        publisher = subprocess.Popen([args.build + "/bench/bin/peer_bench_publish", d + "/runtime",
                                      d + "/phrases.txt"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        publisher.stdout.readline()
        processes.append(publisher)
        gateway = subprocess.Popen(
            [args.gateway, "--runtime", d + "/runtime", "--ca-dir", d + "/gw-ca", "--listen",
             "127.0.0.1:0", "--redirect-listen", "127.0.0.1:8443", "--redirect-allow-uid",
             str(peers.GATEWAY_UID)],
            env=dict(os.environ, SSL_CERT_FILE=ca), stdout=subprocess.PIPE,
            stderr=open(d + "/gateway.log", "w"), text=True)
        gateway.stdout.readline()
        processes.append(gateway)
        peers.run("nft", "-f", "-", input=("table ip browser {\n chain out {\n"
                                           "  type nat hook output priority -100;\n"
                                           "  meta skuid %d tcp dport 443 redirect to :8443\n }\n}\n"
                                           % peers.GATEWAY_UID).encode())
        peers.wait_port(peers.WEB, 443)
        peers.wait_port(peers.CODED_WEB, 443)
        rows = []
        for label, name, log in (("nginx, gzip", peers.NAME, d + "/nginx.bytes.log"),
                                 ("server preferring br, zstd", peers.CODED_NAME,
                                  d + "/coded.bytes.log")):
            totals = {}
            for who, uid in (("direct", peers.CLIENT_UID), ("gateway", peers.GATEWAY_UID)):
                start = os.path.getsize(log)
                whole = 0
                for page in pages:
                    dom = load(uid, "https://%s%s" % (name, page), d + "/profile")
                    whole += "</body>" in dom and "Python" in dom
                time.sleep(0.5)
                totals[who] = peers.log_bytes(log, start)
                print("%s, %s: %d of %d pages whole, %d bytes from the server"
                      % (label, who, whole, len(pages), totals[who]), file=sys.stderr)
            rows.append("| %s | %.0f KB | %.0f KB | %.2f× |" % (
                label, totals["direct"] / 1000, totals["gateway"] / 1000,
                totals["gateway"] / totals["direct"]))
        print("\nChromium, %d pages with what they load, an empty cache each:\n" % len(pages))
        print("| server | direct | through the gateway | ratio |\n|---|---|---|---|")
        print("\n".join(rows))
    finally:
        for p in reversed(processes):
            if p is publisher:
                p.stdin.close()
            else:
                p.terminate()
            p.wait()
        shutil.rmtree(d, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(peers.TOP, "build/ci"))
    parser.add_argument("--gateway")
    parser.add_argument("--pages", type=int, default=20)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.gateway = os.path.abspath(args.gateway or args.build + "/bin/gateway.exe")
    if not args.inside:
        os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__), "--inside"] + sys.argv[1:])
    measure(args)


if __name__ == "__main__":
    main()
