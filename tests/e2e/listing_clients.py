#!/usr/bin/env python3
"""Clients of a large PROPFIND listing, for the listing memory test and bench.

  listing_clients.py read    PORT PATH N          N clients at once, each reads the whole answer
  listing_clients.py stalled PORT PATH N SECONDS  N clients send the request, never read, hold SECONDS

"read" prints first_byte_ms (the slowest client's first body byte), seconds,
bytes (of one answer) and responses (D:response elements in one answer), and
fails unless every answer is a 207 whose chunked body ends the document.
Loopback only; every socket wait is bounded (60 s).
"""
import socket
import sys
import threading
import time

TIMEOUT = 60


def request(path):
    return (f"PROPFIND {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n").encode()


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.settimeout(TIMEOUT)
    return s


def read_answer(port, path, out):
    """Reads one answer; stores (first_byte_seconds, body bytes) or an error text."""
    try:
        s = connect(port)
        t0 = time.monotonic()
        s.sendall(request(path))
        data = bytearray()
        first = None
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("closed before the head")
            data += chunk
        head, _, rest = bytes(data).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 207"):
            raise RuntimeError("status line " + head.split(b"\r\n")[0].decode(errors="replace"))
        if b"transfer-encoding: chunked" not in head.lower():
            raise RuntimeError("not chunked")
        if rest:
            first = time.monotonic() - t0
        buf = bytearray(rest)
        body = bytearray()
        pos = 0
        while True:
            # One chunk: its size line, its bytes, CRLF; the zero chunk ends it.
            while b"\r\n" not in buf[pos:]:
                chunk = s.recv(1 << 20)
                if not chunk:
                    raise RuntimeError("closed inside the body")
                if first is None:
                    first = time.monotonic() - t0
                buf += chunk
            eol = buf.index(b"\r\n", pos)
            size = int(bytes(buf[pos:eol]).split(b";")[0], 16)
            pos = eol + 2
            while len(buf) < pos + size + 2:
                chunk = s.recv(1 << 20)
                if not chunk:
                    raise RuntimeError("closed inside a chunk")
                buf += chunk
            if size == 0:
                break
            body += buf[pos:pos + size]
            pos += size + 2
            if pos > (1 << 20):
                del buf[:pos]
                pos = 0
        s.close()
        if not body.rstrip().endswith(b"</D:multistatus>"):
            raise RuntimeError("the document does not end")
        out.append((first, len(body), body.count(b"<D:response>")))
    except Exception as e:  # reported by the caller
        out.append(str(e))


def cmd_read(port, path, n):
    results = []
    t0 = time.monotonic()
    threads = [threading.Thread(target=read_answer, args=(port, path, results)) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - t0
    errors = [r for r in results if isinstance(r, str)]
    if errors:
        print("error", errors[0])
        return 1
    print(f"first_byte_ms {max(r[0] for r in results) * 1000:.1f}")
    print(f"seconds {seconds:.3f}")
    print(f"bytes {results[0][1]}")
    print(f"responses {results[0][2]}")
    return 0


def cmd_stalled(port, path, n, seconds):
    socks = []
    for _ in range(n):
        s = connect(port)
        # A small receive buffer, as a client that has stopped reading would leave.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request(path))
        socks.append(s)
    time.sleep(seconds)
    for s in socks:
        s.close()
    print(f"stalled {n}")
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "read":
        return cmd_read(int(argv[2]), argv[3], int(argv[4]))
    if len(argv) == 6 and argv[1] == "stalled":
        return cmd_stalled(int(argv[2]), argv[3], int(argv[4]), float(argv[5]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
