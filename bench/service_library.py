#!/usr/bin/env python3
"""Helpers for the service benchmark.

  service_library.py make DIR N          writes DIR/library.json with N entries
  service_library.py after-change HOST TOKEN KEY ROUNDS
      times GET /api/state right after a change (a progress post), the same GET with no
      change (what moving the bytes to this client costs), and python's orjson encoding
      the same document, in this run; prints the medians in milliseconds.
"""
import hashlib
import http.client
import json
import statistics
import sys
import time


def make(folder, count):
    entries = {}
    for i in range(count):
        url = f"https://media.example.org/show-{i % 200}/episode-{i}.mp3"
        feed = f"https://feeds.example.org/show-{i % 200}.xml"
        entries[hashlib.sha256(url.encode()).hexdigest()] = {
            "podcast": {"title": f"Programa {i % 200}", "feed": feed,
                        "artwork": f"https://img.example.org/show-{i % 200}.jpg", "author": "Autor & Companhia"},
            "episode": {"id": f"guid-{i}", "title": f"Episódio {i}: conversa sobre <coisas>", "url": url,
                        "date": 1700000000000 + i * 60000, "link": f"https://example.org/ep/{i}",
                        "duration": 1800 + i % 900,
                        "description": "Uma descrição com algum texto para o episódio, como os feeds trazem. " * 3},
            "position": float(i % 1700), "duration": float(1800 + i % 900), "favorite": i % 17 == 0,
            "completed": i % 5 == 0, "downloaded": False, "updated": 1700000000000 + i,
        }
    state = {"schema": 1, "subscriptions": {}, "entries": entries, "last": "", "orders": {}, "seen": {}}
    with open(f"{folder}/library.json", "w", encoding="utf-8") as f:
        json.dump(state, f, ensure_ascii=False, indent=2)


def after_change(host, token, key, rounds):
    import orjson
    address, port = host.split(":")
    conn = http.client.HTTPConnection(address, int(port))
    headers = {"Host": host, "Cookie": f"kelvane_session={token}"}
    post_headers = dict(headers, Origin=f"http://{host}")
    ours = []
    body = b""
    for i in range(rounds):
        change = json.dumps({"key": key, "position": 10 + i, "duration": 3600})
        conn.request("POST", "/api/progress", body=change, headers=post_headers)
        reply = conn.getresponse()
        reply.read()
        assert reply.status == 200, reply.status
        start = time.perf_counter()
        conn.request("GET", "/api/state", headers=headers)
        reply = conn.getresponse()
        body = reply.read()
        ours.append(time.perf_counter() - start)
        assert reply.status == 200
    unchanged = []
    for _ in range(rounds):
        start = time.perf_counter()
        conn.request("GET", "/api/state", headers=headers)
        reply = conn.getresponse()
        reply.read()
        unchanged.append(time.perf_counter() - start)
    document = orjson.loads(body)
    theirs = []
    for _ in range(rounds):
        start = time.perf_counter()
        encoded = orjson.dumps(document)
        theirs.append(time.perf_counter() - start)
    print(f"{statistics.median(ours) * 1000:.2f} {statistics.median(theirs) * 1000:.2f} {len(body)} "
          f"{statistics.median(unchanged) * 1000:.2f}")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "after-change":
        after_change(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
