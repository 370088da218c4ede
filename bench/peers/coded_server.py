#!/usr/bin/env python3
"""The peer benchmark's second web server: HTTPS on ADDRESS:443, serving the
files of ROOT as they are, or a precompressed variant beside them
(NAME.br, NAME.zst, NAME.gz) in the coding the request's Accept-Encoding
lets it use, Brotli first, then zstd, then gzip. It appends the bytes it
sent for each response (head and body) to LOG.

    coded_server.py ROOT ADDRESS CERT KEY LOG
"""
import http.server
import os
import ssl
import sys

ROOT, ADDRESS, CERT, KEY, LOG = sys.argv[1:6]
VARIANTS = (("br", ".br"), ("zstd", ".zst"), ("gzip", ".gz"))
TYPES = {".html": "text/html", ".css": "text/css", ".js": "application/javascript",
         ".png": "image/png", ".txt": "text/plain", ".svg": "image/svg+xml"}


def taken(accept):
    codings = set()
    for item in accept.split(","):
        name, _, params = item.strip().partition(";")
        if params.replace(" ", "").lower() in ("q=0", "q=0.0", "q=0.00", "q=0.000"):
            continue
        codings.add(name.strip().lower())
    return codings


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = os.path.normpath(os.path.join(ROOT, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(ROOT) or not os.path.isfile(path):
            self.send_error(404)
            return
        extension = os.path.splitext(path)[1]
        coding, served = None, path
        accepted = taken(self.headers.get("Accept-Encoding", ""))
        if extension != ".png":
            for name, suffix in VARIANTS:
                if name in accepted and os.path.isfile(path + suffix):
                    coding, served = name, path + suffix
                    break
        with open(served, "rb") as f:
            body = f.read()
        head = ["HTTP/1.1 200 OK", "Content-Type: " + TYPES.get(extension, "application/octet-stream"),
                "Content-Length: %d" % len(body), "Vary: Accept-Encoding"]
        if coding:
            head.append("Content-Encoding: " + coding)
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        self.wfile.write(raw)
        with open(LOG, "a") as log:
            log.write("%s %d\n" % (self.path, len(raw)))


server = http.server.ThreadingHTTPServer((ADDRESS, 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
