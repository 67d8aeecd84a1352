"""Bounded load and soak client for the server on 127.0.0.1:8080.

  soak_client.py mixed CONNECTIONS SECONDS SERVER_PID CONTENT_DIR
      CONNECTIONS keep-alive connections, each looping over mixed requests (pages and
      assets, PROPFIND, PUT then GET of small and 1 MiB files, RPC) for SECONDS.
      Every answer is checked (status, and the bytes of every file read back); the
      server's resident memory is sampled every 10 s. At the end each connection's
      files on disk are compared with what it last wrote. Prints one JSON summary.
  soak_client.py idle CONNECTIONS SECONDS SERVER_PID
      Opens CONNECTIONS idle connections, then for SECONDS keeps sending new
      requests on fresh connections while they are held. Prints one JSON summary.
Only 127.0.0.1 is contacted; every loop is bounded in time.
"""
import asyncio
import base64
import hashlib
import json
import os
import random
import resource
import sys
import time

HOST, PORT = "127.0.0.1", 8080
AUTH = "Basic " + base64.b64encode(b"admin:vorbu").decode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Conn:
    def __init__(self):
        self.r = self.w = None

    async def open(self):
        self.r, self.w = await asyncio.open_connection(HOST, PORT, limit=1 << 22)

    async def request(self, method, target, body=b"", headers=()):
        if self.w is None:
            await self.open()
        lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1:8080", f"Authorization: {AUTH}"]
        lines += list(headers)
        if body or method in ("PUT", "POST"):
            lines.append(f"Content-Length: {len(body)}")
        self.w.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        await self.w.drain()
        head = await self.r.readuntil(b"\r\n\r\n")
        status_line, *fields = head.decode("latin-1").split("\r\n")
        status = int(status_line.split()[1])
        length, chunked, close = None, False, False
        for f in fields:
            if not f:
                continue
            k, _, v = f.partition(":")
            k, v = k.strip().lower(), v.strip()
            if k == "content-length":
                length = int(v)
            elif k == "transfer-encoding" and "chunked" in v.lower():
                chunked = True
            elif k == "connection" and v.lower() == "close":
                close = True
        data = b""
        if method == "HEAD" or status in (204, 304):
            pass
        elif chunked:
            parts = []
            while True:
                size = int((await self.r.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    await self.r.readuntil(b"\r\n")
                    break
                parts.append(await self.r.readexactly(size))
                await self.r.readexactly(2)
            data = b"".join(parts)
        elif length is not None:
            data = await self.r.readexactly(length)
        if close:
            self.w.close()
            self.r = self.w = None
        return status, data


class Stats:
    def __init__(self):
        self.requests = 0
        self.errors = 0
        self.error_samples = []
        self.kinds = {}

    def ok(self, kind):
        self.requests += 1
        self.kinds[kind] = self.kinds.get(kind, 0) + 1

    def bad(self, kind, what):
        self.requests += 1
        self.errors += 1
        if len(self.error_samples) < 10:
            self.error_samples.append(f"{kind}: {what}")


async def mixed_worker(i, deadline, stats, expected, large):
    c = Conn()
    rnd = random.Random(i)
    d = f"/dav/soak/c{i}"
    st, _ = await c.request("MKCOL", d + "/")
    if st not in (201, 405):
        stats.bad("mkcol", st)
    step = 0
    while time.time() < deadline:
        step += 1
        kind = ("page", "asset", "propfind", "put_small", "put_large", "rpc")[
            rnd.choices(range(6), weights=(3, 2, 3, 4, 1, 2))[0]]
        try:
            if kind == "page":
                st, body = await c.request("GET", rnd.choice(["/", "/editor", "/edit"]))
                (stats.ok if st == 200 and b"<html" in body.lower() else lambda k: stats.bad(k, st))(kind)
            elif kind == "asset":
                st, body = await c.request("GET", "/favicon.svg")
                (stats.ok if st == 200 and b"<svg" in body else lambda k: stats.bad(k, st))(kind)
            elif kind == "propfind":
                st, body = await c.request("PROPFIND", d + "/", headers=("Depth: 1",))
                (stats.ok if st == 207 and b"multistatus" in body else lambda k: stats.bad(k, st))(kind)
            elif kind in ("put_small", "put_large"):
                name = f"{d}/{kind}-{step % 4}.bin"
                data = large if kind == "put_large" else os.urandom(rnd.randint(1, 4096))
                if kind == "put_large":
                    data = data[: len(data) - rnd.randint(0, 1000)]
                st, _ = await c.request("PUT", name, data)
                if st not in (201, 204):
                    stats.bad(kind, f"PUT {st}")
                    continue
                expected[name] = hashlib.sha256(data).hexdigest()
                st, body = await c.request("GET", name)
                if st == 200 and body == data:
                    stats.ok(kind)
                else:
                    stats.bad(kind, f"GET {st} {len(body)} bytes")
            elif kind == "rpc":
                st, body = await c.request("POST", "/rpc", b'{"jsonrpc":"2.0","id":1,"method":"x"}')
                (stats.ok if st == 200 and len(body) == 99 else lambda k: stats.bad(k, st))(kind)
        except (OSError, asyncio.IncompleteReadError, ValueError) as e:
            stats.bad(kind, repr(e))
            c = Conn()


async def mixed(n, seconds, pid, content_dir):
    stats = Stats()
    expected = {}
    large = os.urandom(1 << 20)
    start = time.time()
    deadline = start + seconds
    samples = []

    async def sampler():
        while time.time() < deadline:
            samples.append((round(time.time() - start), rss_kib(pid)))
            await asyncio.sleep(10)

    st, _ = await Conn().request("MKCOL", "/dav/soak/")
    tasks = [asyncio.create_task(mixed_worker(i, deadline, stats, expected, large)) for i in range(n)]
    s = asyncio.create_task(sampler())
    await asyncio.gather(*tasks)
    await s
    samples.append((round(time.time() - start), rss_kib(pid)))
    # Every file on disk holds what its connection last wrote.
    mismatched = 0
    for name, digest in expected.items():
        path = os.path.join(content_dir, name[len("/dav/"):])
        with open(path, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                mismatched += 1
    return {
        "connections": n, "seconds": seconds, "requests": stats.requests, "errors": stats.errors,
        "error_samples": stats.error_samples, "by_kind": stats.kinds,
        "requests_per_second": round(stats.requests / seconds),
        "files_verified": len(expected), "files_mismatched": mismatched, "rss_kib": samples,
    }


async def idle(n, seconds, pid):
    held = []
    for _ in range(n):
        try:
            held.append(await asyncio.wait_for(asyncio.open_connection(HOST, PORT), 5))
        except (OSError, asyncio.TimeoutError):
            break
    rss_held = rss_kib(pid)
    # Half of them have sent part of a request line.
    for r, w in held[::2]:
        w.write(b"GET / HT")
    await asyncio.sleep(0.5)
    served = failed = 0
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            st, body = await asyncio.wait_for(Conn().request("GET", "/favicon.svg", headers=("Connection: close",)), 5)
            if st == 200 and b"<svg" in body:
                served += 1
            else:
                failed += 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            failed += 1
    still_open = 0
    for r, w in held:
        if not w.is_closing() and not r.at_eof():
            still_open += 1
        w.close()
    return {"idle_requested": n, "idle_held": len(held), "idle_still_open": still_open,
            "new_requests_served": served, "new_requests_failed": failed, "rss_kib_while_held": rss_held}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode = sys.argv[1]
    if mode == "mixed":
        out = asyncio.run(mixed(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]))
    elif mode == "idle":
        out = asyncio.run(idle(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])))
    else:
        sys.exit("unknown mode " + mode)
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
