"""Servers for the filter's end-to-end tests, on 127.0.0.1 (or the address
given), each on a port of its own choosing, printed as the first line of
standard output. They run until they are ended.

  servers.py http FOLDER [ADDRESS]            files of FOLDER over HTTP/1.1
  servers.py https FOLDER CERT KEY [ADDRESS]  the same inside TLS
  servers.py nntp LOG                         a news server that knows a few
                                              groups and writes every line a
                                              client sends to LOG
  servers.py websocket                        a WebSocket echo server (below)
  servers.py irc                              a chat server (below)
  servers.py banner                           a server that speaks first: an
                                              SSH banner, then an echo of what
                                              it gets

Every request line an HTTP server receives is appended to FOLDER/../requests.log,
so a test can tell whether a request reached it. GET /stream answers with a
line every 50 ms for as long as the client reads them. GET /chunked/NAME
answers with the file NAME of FOLDER in chunks of uneven sizes (its type as
the name tells); GET /attachment/NAME with the file as text/plain and
Content-Disposition: attachment. GET /pause?a=TEXT&ms=N&b=TEXT answers
with the text a, then after N milliseconds the text b, and closes (a body
that ends with the connection); with &chunked=1 each text goes as a chunk
of its own; with &silence=N it stays silent N seconds before b (or before
closing, without b). GET /keep?a=TEXT&ms=N&b=TEXT does the same within one
response whose length is told (Content-Length, or chunked with &chunked=1,
the last chunk written with b) and keeps the connection for the next
request. GET /events?data=TEXT answers as server-sent events: the event
"data: TEXT" and its blank line, then silence for 30 s with the response
still open (chunked, or ended by the close with &chunked=0).

The WebSocket server echoes each message in a frame of the same kind,
except the text "pause", to which it answers with one text frame holding
"say crimson nargle now", its bytes written in two parts 300 ms apart.
The chat server waits for a client's NICK and USER lines, sends
":srv PRIVMSG NICK :the crimson" and echoes each "PRIVMSG srv :TEXT" line
as ":srv PRIVMSG NICK :TEXT"; it never closes first.
"""

import base64
import hashlib
import http.server
import os
import socketserver
import ssl
import sys
import time
import urllib.parse


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/pause?"):
            return self.send_paused()
        if self.path.startswith("/keep?"):
            return self.send_kept()
        if self.path.startswith("/events?"):
            return self.send_events()
        if self.path.startswith(("/chunked/", "/attachment/")):
            return self.send_variant()
        if self.path != "/stream":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Connection", "close")
        self.end_headers()
        tick = 0
        try:
            while True:
                tick += 1
                self.wfile.write(b"tick %d\n" % tick)
                self.wfile.flush()
                time.sleep(0.05)
        except OSError:
            self.close_connection = True

    def send_paused(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        first = query.get("a", [""])[0].encode()
        second = query.get("b", [""])[0].encode()
        pause = int(query.get("ms", ["0"])[0]) / 1000 + int(query.get("silence", ["0"])[0])
        chunked = query.get("chunked", ["0"])[0] == "1"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

        def put(text):
            if text:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(text), text) if chunked else text)
            self.wfile.flush()

        try:
            put(first)
            time.sleep(pause)
            put(second)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
        except OSError:
            pass

    def send_kept(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        first = query.get("a", [""])[0].encode()
        second = query.get("b", [""])[0].encode()
        chunked = query.get("chunked", ["0"])[0] == "1"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            first = b"%x\r\n%s\r\n" % (len(first), first) if first else b""
            second = (b"%x\r\n%s\r\n" % (len(second), second) if second else b"") + b"0\r\n\r\n"
        else:
            self.send_header("Content-Length", str(len(first) + len(second)))
        self.end_headers()
        self.wfile.write(first)
        self.wfile.flush()
        time.sleep(int(query.get("ms", ["0"])[0]) / 1000)
        self.wfile.write(second)
        self.wfile.flush()

    def send_events(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        event = b"data: %s\n\n" % query.get("data", [""])[0].encode()
        chunked = query.get("chunked", ["1"])[0] == "1"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            event = b"%x\r\n%s\r\n" % (len(event), event)
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(event)
            self.wfile.flush()
            time.sleep(30)
        except OSError:
            pass

    def send_variant(self):
        how, _, name = self.path[1:].partition("/")
        path = os.path.join(self.directory, name)
        with open(path, "rb") as file:
            body = file.read()
        self.send_response(200)
        if how == "attachment":
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % name)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        # Sizes that grow unevenly (3, 16, 55, ...), so that the framing lines
        # fall anywhere in the client's reads.
        at, size = 0, 3
        while at < len(body):
            piece = body[at:at + size]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            at += len(piece)
            size = min(size * 3 + 7, 40000)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def log_message(self, format, *args):
        with open(self.server.request_log, "a") as log:
            log.write(self.requestline + " | Accept-Encoding: "
                      + str(self.headers.get("Accept-Encoding")) + "\n")


def serve_files(folder, address, context=None):
    handler = lambda *args, **kwargs: QuietHandler(*args, directory=folder, **kwargs)
    server = http.server.ThreadingHTTPServer((address, 0), handler)
    server.request_log = os.path.join(os.path.dirname(os.path.abspath(folder)), "requests.log")
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


KNOWN_GROUPS = {"alt.test", "alt.sex", "rec.arts.erotica", "comp.lang.c"}


class NewsHandler(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())

    def note(self, line):
        with open(self.server.command_log, "a") as log:
            log.write(line + "\n")

    def handle(self):
        self.reply("200 stub news server ready")
        posting = False
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.note(line)
            if posting:
                if line == ".":
                    posting = False
                    self.reply("240 article posted")
                continue
            words = line.split()
            command = words[0].upper() if words else ""
            if command in ("GROUP", "LISTGROUP"):
                group = words[1] if len(words) > 1 else ""
                if group.lower() in KNOWN_GROUPS:
                    self.reply("211 3 1 3 " + group)
                else:
                    self.reply("411 no such group")
            elif command == "POST":
                posting = True
                self.reply("340 send article")
            elif command == "QUIT":
                self.reply("205 bye")
                return
            else:
                self.reply("500 unknown command")


def serve_news(command_log):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), NewsHandler)
    server.daemon_threads = True
    server.command_log = command_log
    print(server.server_address[1], flush=True)
    server.serve_forever()


class WebSocketHandler(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = self.rfile.readline()
            if not line:
                return
            head += line
        key = b""
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(
            hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.wfile.flush()
        while True:
            frame = self.read_frame()
            if frame is None:
                return
            opcode, payload = frame
            if opcode == 8:
                self.send_frame(8, payload[:2])
                return
            if opcode == 9:
                self.send_frame(10, payload)
            elif opcode == 1 and payload == b"pause":
                whole = b"say crimson nargle now"
                self.wfile.write(bytes([0x81, len(whole)]) + whole[:12])
                self.wfile.flush()
                time.sleep(0.3)
                self.wfile.write(whole[12:])
                self.wfile.flush()
            elif opcode in (1, 2):
                self.send_frame(opcode, payload)

    def read_frame(self):
        start = self.rfile.read(2)
        if len(start) < 2:
            return None
        length = start[1] & 0x7F
        if length == 126:
            length = int.from_bytes(self.rfile.read(2), "big")
        elif length == 127:
            length = int.from_bytes(self.rfile.read(8), "big")
        mask = self.rfile.read(4) if start[1] & 0x80 else b"\0\0\0\0"
        payload = self.rfile.read(length)
        return start[0] & 0x0F, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send_frame(self, opcode, payload):
        if len(payload) < 126:
            head = bytes([0x80 | opcode, len(payload)])
        else:
            head = bytes([0x80 | opcode, 126]) + len(payload).to_bytes(2, "big")
        self.wfile.write(head + payload)
        self.wfile.flush()


class ChatHandler(socketserver.StreamRequestHandler):
    def handle(self):
        nick, user = None, False
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            words = raw.decode("utf-8", "replace").rstrip("\r\n").split(" ", 2)
            if words[0] == "NICK" and len(words) > 1:
                nick = words[1]
            elif words[0] == "USER":
                user = True
            elif words[0] == "PRIVMSG" and len(words) > 2 and nick:
                self.say(nick, words[2][1:])
                continue
            else:
                continue
            if nick and user:
                self.say(nick, "the crimson")
                user = False

    def say(self, nick, text):
        self.wfile.write((":srv PRIVMSG %s :%s\r\n" % (nick, text)).encode())
        self.wfile.flush()


class BannerHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"SSH-2.0-test\r\n")
        while True:
            data = self.request.recv(4096)
            if not data:
                return
            self.request.sendall(data)


def serve_stream(handler):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main(arguments):
    mode = arguments[0]
    if mode == "http":
        serve_files(arguments[1], arguments[2] if len(arguments) > 2 else "127.0.0.1")
    elif mode == "https":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments[2], arguments[3])
        serve_files(arguments[1], arguments[4] if len(arguments) > 4 else "127.0.0.1", context)
    elif mode == "nntp":
        serve_news(arguments[1])
    elif mode == "websocket":
        serve_stream(WebSocketHandler)
    elif mode == "irc":
        serve_stream(ChatHandler)
    elif mode == "banner":
        serve_stream(BannerHandler)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv[1:])
