#!/usr/bin/env python3
"""Helpers for the service benchmark.

  service_library.py make DIR N          writes DIR/library.json with N entries
  service_library.py after-change HOST TOKEN KEY ROUNDS LIBRARY
      interleaved rounds: a progress post beside a plain write + fsync of LIBRARY's bytes,
      GET /api/state right after the change beside orjson encoding the same document, and
      the same GET unchanged; prints medians (min-max) in milliseconds.
"""
import hashlib
import http.client
import json
import os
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


def spread(values):
    values = sorted(values)
    return f"{statistics.median(values) * 1000:.1f} ({values[0] * 1000:.1f}-{values[-1] * 1000:.1f})"


def after_change(host, token, key, rounds, library):
    """Interleaved rounds of: a progress post (beside a plain write + fsync of library.json's
    bytes in the same folder), GET /api/state right after it (beside orjson.dumps of the same
    document) and the same GET unchanged. Prints one line per figure with medians (min-max)."""
    import orjson
    address, port = host.split(":")
    conn = http.client.HTTPConnection(address, int(port))
    headers = {"Host": host, "Cookie": f"kelvane_session={token}"}
    post_headers = dict(headers, Origin=f"http://{host}")
    posts, writes, ours, dumps, unchanged = [], [], [], [], []
    for i in range(rounds):
        data = open(library, "rb").read()
        start = time.perf_counter()
        with open(library + ".plain", "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        writes.append(time.perf_counter() - start)
        change = json.dumps({"key": key, "position": 10 + i, "duration": 3600})
        start = time.perf_counter()
        conn.request("POST", "/api/progress", body=change, headers=post_headers)
        reply = conn.getresponse()
        reply.read()
        posts.append(time.perf_counter() - start)
        assert reply.status == 200, reply.status
        start = time.perf_counter()
        conn.request("GET", "/api/state", headers=headers)
        reply = conn.getresponse()
        body = reply.read()
        ours.append(time.perf_counter() - start)
        assert reply.status == 200
        document = orjson.loads(body)
        start = time.perf_counter()
        orjson.dumps(document)
        dumps.append(time.perf_counter() - start)
        start = time.perf_counter()
        conn.request("GET", "/api/state", headers=headers)
        reply = conn.getresponse()
        reply.read()
        unchanged.append(time.perf_counter() - start)
    os.remove(library + ".plain")
    ratio = lambda a, b: statistics.median(a) / statistics.median(b)
    print(f"  progress POST            {spread(posts):>24}   plain write+fsync {spread(writes):>24}   ratio {ratio(posts, writes):.2f} (target < 2)")
    print(f"  state after a change     {spread(ours):>24}   orjson.dumps      {spread(dumps):>24}   ratio {ratio(ours, dumps):.2f} (target <= 2)")
    print(f"  state unchanged, 1 GET   {spread(unchanged):>24}   ({len(body)} bytes)")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "after-change":
        after_change(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
