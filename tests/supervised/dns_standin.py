"""A name server for the supervised accounts' test, over UDP: it answers an A
query for a name of its table with that name's address, any other A query
with 192.0.2.1, and any other type with no records. It prints "ready" once
it listens, then "asked NAME" for each query it reads.

  dns_standin.py ADDRESS PORT NAME=ADDRESS...
"""

import socket
import struct
import sys


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    table = dict(entry.split("=", 1) for entry in sys.argv[3:])
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, port))
    print("ready", flush=True)
    while True:
        query, client = server.recvfrom(4096)
        if len(query) < 12:
            continue
        at, labels = 12, []
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        end = at + 5
        if end > len(query):
            continue
        qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
        name = ".".join(labels).lower()
        print("asked", name, flush=True)
        answers = b""
        if qtype == 1:
            answers = (b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4)
                       + socket.inet_aton(table.get(name, "192.0.2.1")))
        header = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
        server.sendto(header + query[12:end] + answers, client)


main()
