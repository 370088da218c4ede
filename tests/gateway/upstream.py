#!/usr/bin/env python3
"""A stand-in web server for the gateway's tests, over TLS and in clear.

    upstream.py FOLDER [TLS-PORT [PLAIN-PORT [ADDRESS]]]

FOLDER holds the certificates (by server name, see CERTIFICATES) and the
responses: a request for /NAME is answered with the bytes of FOLDER/www/NAME
exactly as they are (head and body, as the test wrote them); a byte
sequence "<<PAUSE>>" in them is not sent but waited out (0.2 s; "<<LONG>>"
1.5 s; "<<WAIT N>>" N milliseconds), so that what follows arrives in a
later read. /ws is a WebSocket echo: each text
or binary message (its fragments joined) comes back as "echo: " + its
payload, in one frame of its kind, and each payload is appended to
FOLDER/websocket.log, one a line; a ping is answered with a pong of its
payload and logged as "ping: " + payload. The text message "pieces" is
answered instead with "they said fuck you" in three fragments cut inside
its phrase, a ping ("fuck you") and a pong ("you") between them, each
frame in a write of its own. Every
request head, and its body (by Content-Length or chunked), is appended to
FOLDER/requests.log, and so are the first bytes of a connection to the TLS
port that does not begin with TLS. When a TLS connection ends, a line says
whether it resumed a session ("reused") or not ("new") in
FOLDER/sessions.log. A name server on UDP answers A queries
for names under lumarkin.test with 127.0.0.1 (192.0.2.1 for a name that
begins "elsewhere."), AAAA queries with no records, others with NXDOMAIN.
The server prints "PORTS <tls> <plain> <dns>" when it listens, and serves
until killed.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time

FOLDER = sys.argv[1]
# server name -> (certificate, key); the first is the default.
CERTIFICATES = {
    "good.lumarkin.test": "good",
    "blocked.lumarkin.test": "good",
    "pinned.lumarkin.test": "good",
    "expired.lumarkin.test": "expired",
    "wrongname.lumarkin.test": "wrongname",
    "unknown.lumarkin.test": "unknown",
    "selfsigned.lumarkin.test": "selfsigned",
}
LOG_LOCK = threading.Lock()


def context_for(name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, name + ".pem"), os.path.join(FOLDER, name + ".key"))
    context.set_alpn_protocols(["http/1.1"])
    return context


CONTEXTS = {name: context_for(name) for name in set(CERTIFICATES.values())}


def pick_certificate(sock, server_name, context):
    sock.context = CONTEXTS[CERTIFICATES.get(server_name or "", "good")]


def read_head(conn, buffered):
    while b"\r\n\r\n" not in buffered:
        data = conn.recv(65536)
        if not data:
            return None, b""
        buffered += data
    end = buffered.index(b"\r\n\r\n") + 4
    return buffered[:end], buffered[end:]


def websocket(conn, head, rest):
    key = b""
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    data = rest
    kind, message = 1, b""
    while True:
        while len(data) < 2:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        length = data[1] & 0x7F
        at = 2
        if length == 126:
            length = struct.unpack(">H", data[2:4])[0]
            at = 4
        masked = data[1] & 0x80
        need = at + (4 if masked else 0) + length
        while len(data) < need:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        mask = data[at:at + 4] if masked else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(data[at + (4 if masked else 0):need]))
        fin = data[0] & 0x80
        opcode = data[0] & 0x0F
        data = data[need:]
        if opcode == 8:
            conn.sendall(b"\x88\x00")
            return
        if opcode == 9:
            with LOG_LOCK, open(os.path.join(FOLDER, "websocket.log"), "ab") as log:
                log.write(b"ping: " + payload + b"\n")
            conn.sendall(ws_frame(0x80 | 10, payload))
            continue
        if opcode in (1, 2):
            kind = opcode
            message = b""
        if opcode not in (0, 1, 2):
            continue
        message += payload
        if not fin:
            continue
        with LOG_LOCK, open(os.path.join(FOLDER, "websocket.log"), "ab") as log:
            log.write(message + b"\n")
        if kind == 1 and message == b"pieces":
            for frame in (ws_frame(1, b"they said fu"), ws_frame(0x80 | 9, b"fuck you"),
                          ws_frame(0, b"ck"), ws_frame(0x80 | 10, b"you"), ws_frame(0x80, b" you")):
                conn.sendall(frame)
                time.sleep(0.05)
            continue
        conn.sendall(ws_frame(0x80 | kind, b"echo: " + message))


def ws_frame(first, payload):
    """A server's frame: `first` its first byte, unmasked."""
    if len(payload) < 126:
        return bytes([first, len(payload)]) + payload
    return bytes([first, 126]) + struct.pack(">H", len(payload)) + payload


def serve(conn):
    buffered = b""
    try:
        while True:
            head, buffered = read_head(conn, buffered)
            if head is None:
                return
            lines = head.split(b"\r\n")
            method, target = lines[0].split(b" ")[:2]
            length = 0
            chunked = False
            for line in lines[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
                if line.lower().replace(b" ", b"") == b"transfer-encoding:chunked":
                    chunked = True
            body = b""
            while chunked:
                while b"\r\n" not in buffered:
                    more = conn.recv(65536)
                    if not more:
                        return
                    buffered += more
                size_line, buffered = buffered.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(buffered) < size + 2:
                    more = conn.recv(65536)
                    if not more:
                        return
                    buffered += more
                body += buffered[:size]
                buffered = buffered[size + 2:]
                chunked = size > 0
            while len(buffered) < length:
                more = conn.recv(65536)
                if not more:
                    return
                buffered += more
            body += buffered[:length]
            buffered = buffered[length:]
            with LOG_LOCK, open(os.path.join(FOLDER, "requests.log"), "ab") as log:
                log.write(head + body)
            path = target.decode()
            if "://" in path:  # absolute form
                path = "/" + path.split("://", 1)[1].partition("/")[2]
            name = path.lstrip("/").split("?")[0]
            if name == "ws":
                websocket(conn, head, buffered)
                return
            path = os.path.join(FOLDER, "www", name)
            if not os.path.isfile(path):
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            with open(path, "rb") as file:
                response = file.read()
            if method == b"HEAD":
                response = response[:response.index(b"\r\n\r\n") + 4]
            for i, part in enumerate(response.split(b"<<PAUSE>>")):
                if i > 0:
                    time.sleep(0.2)
                for j, piece in enumerate(part.split(b"<<LONG>>")):
                    if j > 0:
                        time.sleep(1.5)
                    for k, bit in enumerate(piece.split(b"<<WAIT ")):
                        if k > 0:
                            wait, _, bit = bit.partition(b">>")
                            time.sleep(int(wait) / 1000)
                        conn.sendall(bit)
            if (b"connection: close" in response[:response.find(b"\r\n\r\n")].lower()
                    or b"connection: close" in head.lower()):
                return
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, tls):
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        def run(conn=conn):
            if tls:
                # Bytes that are no TLS are noted as a request would be.
                first = conn.recv(64, socket.MSG_PEEK)
                if first and first[0] != 0x16:
                    with LOG_LOCK, open(os.path.join(FOLDER, "requests.log"), "ab") as log:
                        log.write(b"not TLS: " + first + b"\n")
                context = CONTEXTS["good"]
                context.sni_callback = pick_certificate
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    return
            reused = tls and conn.session_reused
            serve(conn)
            if tls:
                with LOG_LOCK, open(os.path.join(FOLDER, "sessions.log"), "a") as log:
                    log.write("reused\n" if reused else "new\n")
        threading.Thread(target=run, daemon=True).start()


def answer(query):
    """The answer to one DNS query (see the head of this file), or None."""
    if len(query) < 12:
        return None
    at = 12
    labels = []
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace").lower())
        at += 1 + query[at]
    question_end = at + 5
    if question_end > len(query):
        return None
    name = ".".join(labels)
    qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
    known = name == "lumarkin.test" or name.endswith(".lumarkin.test")
    records = b""
    count = 0
    if known and qtype == 1:
        address = b"\xc0\x00\x02\x01" if name.startswith("elsewhere.") else b"\x7f\x00\x00\x01"
        records = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 30, 4) + address
        count = 1
    flags = 0x8180 if known else 0x8183
    return (query[:2] + struct.pack(">HHHHH", flags, 1, count, 0, 0) + query[12:question_end]
            + records)


def dns_loop(sock):
    while True:
        query, peer = sock.recvfrom(512)
        reply = answer(query)
        if reply is not None:
            sock.sendto(reply, peer)


def main():
    listeners = []
    for tls in (True, False):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = 0
        if len(sys.argv) > (2 if tls else 3):
            port = int(sys.argv[2 if tls else 3])
        address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
        listener.bind((address, port))
        listener.listen(128)
        listeners.append(listener)
        threading.Thread(target=accept_loop, args=(listener, tls), daemon=True).start()
    names = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    names.bind(("127.0.0.1", 0))
    threading.Thread(target=dns_loop, args=(names,), daemon=True).start()
    print("PORTS %d %d %d" % (listeners[0].getsockname()[1], listeners[1].getsockname()[1],
                              names.getsockname()[1]), flush=True)
    while True:
        time.sleep(3600)


main()
