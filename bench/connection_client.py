#!/usr/bin/env python3
"""The waits and the memory of bench/connection_bench.sh, against an agent already serving.

usage: connection_client.py PORT CA_FILE AGENT_PID [ROUNDS]

Waits: a fresh client (TCP connect, TLS handshake, GET /VESK, answer) timed ROUNDS times
while 64 kept-alive connections sit idle, and while 16 clients send their request head one byte
every 200 ms. Memory: the agent's resident size (VmRSS) before, at the highest point during,
and after each large or endless request. Prints Markdown tables.
"""
import socket
import ssl
import statistics
import sys
import threading
import time

port, ca, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 20
context = ssl.create_default_context(cafile=ca)


def connect():
    return context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")


def answer(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def fresh_wait():
    start = time.perf_counter()
    conn = connect()
    conn.sendall(b"GET /VESK HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    reply = answer(conn)
    conn.close()
    assert reply.startswith(b"HTTP/1.1 200 "), reply
    return time.perf_counter() - start


def waits(label, hold):
    held = hold()
    results = [fresh_wait() for _ in range(rounds)]
    print(f"| {label} | {rounds} | {statistics.median(results) * 1000:.1f} ms | {max(results) * 1000:.1f} ms |")
    for conn in held:
        conn.close()


def idle(n):
    def hold():
        held = []
        for _ in range(n):
            conn = connect()
            conn.sendall(b"GET /VESK HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer(conn)
            held.append(conn)
        return held
    return hold


class Dribblers:
    def __init__(self, n):
        self.conns = [connect() for _ in range(n)]
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop:
            for conn in self.conns:
                try:
                    conn.send(b"G")
                except OSError:
                    pass
            time.sleep(0.2)

    def close(self):
        self.stop = True
        self.thread.join()
        for conn in self.conns:
            conn.close()


def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def memory(label, send):
    before = rss()
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss())
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    outcome = send()
    time.sleep(1.0)  # the connection has ended; the agent gives the memory back as it ends
    done.set()
    sampler.join()
    print(f"| {label} | {outcome} | {before:.1f} MB | {peak[0]:.1f} MB | {rss():.1f} MB |")


def post(body, declared=None):
    def send():
        conn = connect()
        length = len(body) if declared is None else declared
        try:
            conn.sendall(b"POST /VESK HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                         + b"Content-Length: %d\r\n\r\n" % length + body)
            reply = answer(conn)
        except OSError as error:
            return f"cut off ({type(error).__name__})"
        finally:
            conn.close()
        return reply.split(b"\r\n")[0].decode()
    return send


def endless(head, piece, total):
    def send():
        conn = connect()
        sent = 0
        try:
            conn.sendall(head)
            while sent < total:
                conn.sendall(piece)
                sent += len(piece)
        except OSError:
            return f"cut off after {sent / 2**20:.1f} MB sent"
        finally:
            conn.close()
        return f"all {total / 2**20:.0f} MB read"
    return send


print("| fresh client while | rounds | median wait | longest wait |")
print("|---|---|---|---|")
waits("nothing else", lambda: [])
waits("64 idle kept-alive connections", idle(64))
dribblers = Dribblers(16)
waits("16 clients dribbling headers", lambda: [])
dribblers.close()
print()
print("| request | outcome | agent before | highest | after |")
print("|---|---|---|---|---|")
pairs = b"".join(b"&a%d=" % i for i in range(1500000))[: 10 * 2**20]
memory("10 MB body of distinct `&a=` pairs", post(pairs))
memory("60 MB text/plain body", post(b"DLLToken=1&Param1=" + b"x" * (60 * 2**20)))
memory("100 MB text/plain body, length declared", post(b"", declared=100 * 2**20))
memory("200 MB chunked body", endless(b"POST /VESK HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
                                      b"10000\r\n" + b"x" * 65536 + b"\r\n", 200 * 2**20))
memory("request line without an end", endless(b"GET /VESK?", b"a" * 65536, 200 * 2**20))
