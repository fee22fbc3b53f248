#!/usr/bin/env python3
"""The requests of bench/initdll_bench.sh, against an agent and a bare server already serving.

usage: initdll_client.py AGENT_PORT BARE_PORT CA_FILE [ROUNDS]

InitDLL of each kind (TPM, PKCS11, CAPI) from 1 and from 8 clients, each client on its own
kept-alive TLS connection, against the anchor of the same run: an empty request (GET /VESK)
to the agent. Then bursts of new connections (8 and 64 clients connecting at once, each
sending one GET /VESK), to the agent and to the bare server, keeping the worst wait of each
burst. Prints Markdown tables.
"""
import socket
import ssl
import statistics
import sys
import threading
import time

agent_port, bare_port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 40
context = ssl.create_default_context(cafile=ca)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return context.wrap_socket(sock, server_hostname="localhost")


def request(conn, query):
    conn.sendall(("GET /VESK%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % query).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += conn.recv(65536)
    return body.decode("utf-8", "replace")


def run_clients(clients, query, count):
    """Each client sends `count` requests on its own connection (a new one when the server closes
    it). The latencies of all, and the requests per second of the whole."""
    latencies, failures = [], []
    lock = threading.Lock()
    start = threading.Barrier(clients + 1)

    def client():
        conn = connect(agent_port)
        start.wait()
        mine = []
        for _ in range(count):
            began = time.perf_counter()
            try:
                answer = request(conn, query)
            except (ConnectionError, ssl.SSLError, OSError):
                conn.close()
                conn = connect(agent_port)
                began = time.perf_counter()
                answer = request(conn, query)
            mine.append(time.perf_counter() - began)
            if query and not answer.startswith("||0||"):
                failures.append(answer)
        conn.close()
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    if failures:
        sys.exit("initdll_client.py: %s answered %s" % (query, failures[0]))
    return latencies, clients * count / elapsed


def burst(port, clients):
    """`clients` new connections at once, each with one request: the worst wait."""
    waits = []
    lock = threading.Lock()
    start = threading.Barrier(clients)

    def client():
        start.wait()
        began = time.perf_counter()
        conn = connect(port)
        request(conn, "")
        conn.close()
        with lock:
            waits.append(time.perf_counter() - began)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return max(waits)


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


run_clients(2, "", 10)  # warm up: the first handshakes, the agent's first allocations
print("| request | clients | p50 | p90 | per second | p50 / empty p50 |")
print("|---|---|---|---|---|---|")
for clients in (1, 8):
    empty, empty_rate = run_clients(clients, "", rounds)
    empty_p50 = statistics.median(empty)
    print("| empty (anchor) | %d | %s | %s | %.0f | 1.00 |" % (
        clients, ms(empty_p50), ms(statistics.quantiles(empty, n=10)[8]), empty_rate))
    for kind in ("TPM", "PKCS11", "CAPI"):
        lat, rate = run_clients(clients, "?InitDLL=" + kind, rounds)
        p50 = statistics.median(lat)
        print("| InitDLL=%s | %d | %s | %s | %.0f | %.2f |" % (
            kind, clients, ms(p50), ms(statistics.quantiles(lat, n=10)[8]), rate, p50 / empty_p50))

print()
print("| new connections at once | agent worst (median of 5 bursts) | bare server worst (median of 5 bursts) |")
print("|---|---|---|")
for clients in (8, 64):
    agent = statistics.median(burst(agent_port, clients) for _ in range(5))
    bare = statistics.median(burst(bare_port, clients) for _ in range(5))
    print("| %d | %s | %s |" % (clients, ms(agent), ms(bare)))
