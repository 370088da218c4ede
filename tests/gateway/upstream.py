#!/usr/bin/env python3
"""A stand-in web server for the gateway's tests, over TLS and in clear.

    upstream.py FOLDER [TLS-PORT]

FOLDER holds the certificates (by server name, see CERTIFICATES) and the
responses: a request for /NAME is answered with the bytes of FOLDER/www/NAME
exactly as they are (head and body, as the test wrote them); a byte
sequence "<<PAUSE>>" in them is not sent but waited out (0.2 s; "<<LONG>>"
1.5 s; "<<WAIT N>>" N milliseconds), so that what follows arrives in a
later read. /ws is a WebSocket echo: each text
frame comes back as "echo: " + its text. Every request head is appended to
FOLDER/requests.log. The server prints "PORTS <tls> <plain>" when it
listens, and serves until killed.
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
        opcode = data[0] & 0x0F
        data = data[need:]
        if opcode == 8:
            conn.sendall(b"\x88\x00")
            return
        if opcode == 1:
            reply = b"echo: " + payload
            header = bytes([0x81, len(reply)]) if len(reply) < 126 else bytes([0x81, 126]) + struct.pack(">H", len(reply))
            conn.sendall(header + reply)


def serve(conn):
    buffered = b""
    try:
        while True:
            head, buffered = read_head(conn, buffered)
            if head is None:
                return
            with LOG_LOCK, open(os.path.join(FOLDER, "requests.log"), "ab") as log:
                log.write(head)
            lines = head.split(b"\r\n")
            method, target = lines[0].split(b" ")[:2]
            length = 0
            for line in lines[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            while len(buffered) < length:
                more = conn.recv(65536)
                if not more:
                    return
                buffered += more
            buffered = buffered[length:]
            name = target.decode().lstrip("/").split("?")[0]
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
                context = CONTEXTS["good"]
                context.sni_callback = pick_certificate
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    return
            serve(conn)
        threading.Thread(target=run, daemon=True).start()


def main():
    listeners = []
    for tls in (True, False):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(sys.argv[2]) if tls and len(sys.argv) > 2 else 0))
        listener.listen(128)
        listeners.append(listener)
        threading.Thread(target=accept_loop, args=(listener, tls), daemon=True).start()
    print("PORTS %d %d" % (listeners[0].getsockname()[1], listeners[1].getsockname()[1]), flush=True)
    while True:
        time.sleep(3600)


main()
