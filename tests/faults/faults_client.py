"""Raw-socket clients for the fault tests against 127.0.0.1:8080.

  faults_client.py cut-put PATH TOTAL SENT      PUT announcing TOTAL bytes, send SENT, close
  faults_client.py cut-download PATH KEEP       GET PATH, read KEEP bytes, reset the connection
  faults_client.py cut-request                  half a request line, then close
  faults_client.py hold COUNT SECONDS           open COUNT connections (as many as connect),
                                                hold them SECONDS, print how many connected
Every command ends within a bounded time and prints what it saw.
"""
import base64
import socket
import struct
import sys
import time

ADDR = ("127.0.0.1", 8080)
AUTH = "Authorization: Basic " + base64.b64encode(b"admin:vorbu").decode()


def connect(timeout=5.0):
    s = socket.create_connection(ADDR, timeout=timeout)
    return s


def reset(s):
    # SO_LINGER 0: close sends a reset instead of a FIN.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def cut_put(path, total, sent):
    s = connect()
    head = f"PUT {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{AUTH}\r\nContent-Length: {total}\r\n\r\n"
    s.sendall(head.encode() + b"x" * sent)
    time.sleep(0.2)
    reset(s)


def cut_download(path, keep):
    s = connect()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{AUTH}\r\n\r\n".encode())
    got = 0
    while got < keep:
        data = s.recv(min(65536, keep - got))
        if not data:
            break
        got += len(data)
    reset(s)
    print(got)


def cut_request():
    s = connect()
    s.sendall(b"GET /dav/ HTTP/1.1\r\nHost: 12")
    reset(s)


def hold(count, seconds):
    socks = []
    deadline = time.time() + 30
    for _ in range(count):
        if time.time() > deadline:
            break
        try:
            s = socket.socket()
            s.settimeout(0.5)
            s.connect(ADDR)
            socks.append(s)
        except OSError:
            break
    print(len(socks), flush=True)
    time.sleep(seconds)
    for s in socks:
        s.close()


def main():
    cmd = sys.argv[1]
    if cmd == "cut-put":
        cut_put(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "cut-download":
        cut_download(sys.argv[2], int(sys.argv[3]))
    elif cmd == "cut-request":
        cut_request()
    elif cmd == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
