"""The servers and the clients of programs_bench.py, on 127.0.0.1.

A server prints its port as the first line of standard output and runs until
it is ended; it always runs without the sockets module. A client is the
program under test: the benchmark runs it with the module preloaded and
without, and it prints one line of JSON, its measurement, when its messages
are done or its time is up (whichever comes first).

  program_peers.py server tls-echo CERT KEY  echoes whatever comes, in TLS
  program_peers.py server http TEXT          GET /length/N: line N of TEXT
                                             with a Content-Length;
                                             GET /chunked/N: the same line
                                             in two chunks; GET /say/WORDS:
                                             WORDS (URL-encoded) back
  program_peers.py server ws-echo            WebSocket echo (python3-websockets)
  program_peers.py server sse                a chat over server-sent events:
                                             POST /say/ROOM with a line sends
                                             it as the next event of
                                             GET /events/ROOM
  program_peers.py server line-echo          echoes each line (IRC-like)

  program_peers.py client KIND PORT TEXT SECONDS [CERT]
      KIND tls-echo, ws-echo, sse, line-echo: the lines of TEXT one message
      at a time, each sent once the previous one is back; prints
      {"ms": [round trip of each message], "stalled": false}.
      KIND http-length, http-chunked: GET requests one after another on one
      kept-alive connection; prints {"per_second": requests per second,
      "stalled": false}.
  A reply that has not come STALL_SECONDS after its message ends the
  client: the message counts with the time waited, and "stalled" is true.
"""
import asyncio
import http.client
import http.server
import json
import queue
import socket
import ssl
import sys
import threading
import time
import uuid
import urllib.parse

# Longer than any wait a filter means to impose (the module holds bytes at
# most 2 s), so that only a reply that would never come counts as stalled.
STALL_SECONDS = 5


def text_lines(path):
    """The non-empty lines of a text, without their line ends."""
    with open(path, encoding="utf-8") as text:
        return [line.rstrip("\n") for line in text if line.strip()]


def print_port(port):
    print(port, flush=True)


# ---- Servers ----------------------------------------------------------------------------

async def serve_stream_echo(context, by_line):
    async def echo(reader, writer):
        try:
            while True:
                data = await (reader.readline() if by_line else reader.read(65536))
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, ssl.SSLError):
            pass
        writer.close()

    server = await asyncio.start_server(echo, "127.0.0.1", 0, ssl=context)
    print_port(server.sockets[0].getsockname()[1])
    async with server:
        await server.serve_forever()


async def serve_ws_echo():
    import websockets

    async def echo(connection, *_path):
        async for message in connection:
            await connection.send(message)

    # No compression: the bytes on the wire are the lines themselves, as
    # most chat and notification services send short messages.
    async with websockets.serve(echo, "127.0.0.1", 0, compression=None) as server:
        print_port(next(iter(server.sockets)).getsockname()[1])
        await asyncio.Future()


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class LinesHandler(http.server.BaseHTTPRequestHandler):
    """GET /length/N and GET /chunked/N: line N (modulo their number) of the
    text with its line end, the body of a complete response."""
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes, as many servers send
    # them; without TCP_NODELAY the body would wait for the client's
    # delayed acknowledgement and every request would take 40 ms.
    disable_nagle_algorithm = True
    lines = []

    def log_message(self, *_args):
        pass

    def do_GET(self):
        kind, _, number = self.path.strip("/").partition("/")
        if kind == "say":
            body = (urllib.parse.unquote(number) + "\n").encode()
        elif kind in ("length", "chunked") and number.isdigit():
            body = (self.lines[int(number) % len(self.lines)] + "\n").encode()
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        if kind != "chunked":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        half = len(body) // 2
        for chunk in (body[:half], body[half:]):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")


class ChatHandler(http.server.BaseHTTPRequestHandler):
    """A chat room per name: POST /say/ROOM puts its body on the stream of
    GET /events/ROOM as an event of its own, and is answered 204 once it is
    queued. Each client run takes a room of its own, so that the listener
    of an earlier run, still waiting, never takes its events."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    rooms = {}
    rooms_lock = threading.Lock()

    def log_message(self, *_args):
        pass

    def room(self):
        with self.rooms_lock:
            return self.rooms.setdefault(self.path.rpartition("/")[2], queue.Queue())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.room().put(body.decode())
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        said = self.room()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        # Chunked, as HTTP/1.1 servers send a stream of unknown length.
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        number = 0
        try:
            while True:
                line = said.get()
                number += 1
                event = ("id: %d\ndata: %s\n\n" % (number, line)).encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
        except OSError:
            pass


def serve_http(handler):
    server = QuietServer(("127.0.0.1", 0), handler)
    print_port(server.server_address[1])
    server.serve_forever()


def server(kind, arguments):
    if kind == "tls-echo":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(arguments[0], arguments[1])
        asyncio.run(serve_stream_echo(context, by_line=False))
    elif kind == "line-echo":
        asyncio.run(serve_stream_echo(None, by_line=True))
    elif kind == "ws-echo":
        asyncio.run(serve_ws_echo())
    elif kind == "http":
        LinesHandler.lines = text_lines(arguments[0])
        serve_http(LinesHandler)
    elif kind == "sse":
        serve_http(ChatHandler)
    else:
        sys.exit("unknown server " + kind)


# ---- Clients ----------------------------------------------------------------------------

class Clock:
    """The client's time budget, and the round trips it timed."""

    def __init__(self, seconds):
        self.deadline = time.monotonic() + seconds
        self.ms = []
        self.stalled = False

    def running(self):
        return time.monotonic() < self.deadline


async def time_stream_echo(port, lines, clock, cert):
    context = None
    if cert:
        context = ssl.create_default_context(cafile=cert)
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context,
                                                   server_hostname="127.0.0.1" if cert else None)
    for line in lines:
        if not clock.running():
            break
        message = (line + "\n").encode()
        start = time.perf_counter()
        writer.write(message)
        await writer.drain()
        try:
            if cert:
                got = b""
                while len(got) < len(message):
                    more = await asyncio.wait_for(reader.read(65536), STALL_SECONDS)
                    if not more:
                        raise ConnectionError("the echo server closed")
                    got += more
            else:
                await asyncio.wait_for(reader.readline(), STALL_SECONDS)
        except asyncio.TimeoutError:
            clock.stalled = True
        clock.ms.append((time.perf_counter() - start) * 1000)
        if clock.stalled:
            break
    writer.close()


async def time_ws_echo(port, lines, clock):
    import websockets

    async with websockets.connect("ws://127.0.0.1:%d/" % port, compression=None) as connection:
        for line in lines:
            if not clock.running():
                break
            start = time.perf_counter()
            await connection.send(line)
            try:
                await asyncio.wait_for(connection.recv(), STALL_SECONDS)
            except asyncio.TimeoutError:
                clock.stalled = True
            clock.ms.append((time.perf_counter() - start) * 1000)
            if clock.stalled:
                break


def time_sse(port, lines, clock):
    events = http.client.HTTPConnection("127.0.0.1", port, timeout=STALL_SECONDS)
    room = uuid.uuid4().hex
    events.request("GET", "/events/" + room, headers={"Accept": "text/event-stream"})
    stream = events.getresponse()
    poster = http.client.HTTPConnection("127.0.0.1", port, timeout=STALL_SECONDS)
    for line in lines:
        if not clock.running():
            break
        start = time.perf_counter()
        try:
            poster.request("POST", "/say/" + room, body=line.encode(),
                           headers={"Content-Type": "text/plain; charset=utf-8"})
            poster.getresponse().read()
            # An event: "id: N", "data: LINE", then an empty line.
            while stream.readline() not in (b"\n", b""):
                pass
        except TimeoutError:
            clock.stalled = True
        clock.ms.append((time.perf_counter() - start) * 1000)
        if clock.stalled:
            break
    poster.close()
    events.close()


def time_http(port, lines, clock, kind):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=STALL_SECONDS)
    done = 0
    start = time.perf_counter()
    while clock.running():
        try:
            connection.request("GET", "/%s/%d" % (kind, done))
            connection.getresponse().read()
        except TimeoutError:
            clock.stalled = True
            break
        done += 1
    return done / (time.perf_counter() - start)


def client(kind, port, text, seconds, cert=None):
    lines = text_lines(text)
    clock = Clock(seconds)
    if kind in ("tls-echo", "line-echo"):
        asyncio.run(time_stream_echo(port, lines, clock, cert if kind == "tls-echo" else None))
    elif kind == "ws-echo":
        asyncio.run(time_ws_echo(port, lines, clock))
    elif kind == "sse":
        time_sse(port, lines, clock)
    elif kind in ("http-length", "http-chunked"):
        per_second = time_http(port, lines, clock, kind[5:])
        print(json.dumps({"per_second": per_second, "stalled": clock.stalled}))
        return
    else:
        sys.exit("unknown client " + kind)
    print(json.dumps({"ms": clock.ms, "stalled": clock.stalled}))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "server":
        server(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 6 and sys.argv[1] == "client":
        client(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]),
               *sys.argv[6:7])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
