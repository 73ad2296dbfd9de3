#!/usr/bin/env python3
"""Load figures of korvane-hub: push throughput and pull latency for N items, against one
hub or several serving one PostgreSQL database. Pushes are sent as the engine sends them
(one item per request, one connection per client thread, round-robin over the hubs); the
catch-up pull reads everything in pages as a second machine does.

  bench/hub/hub_load.py --hub URL [--hub URL2] --email E --code C [--items 10000]
"""
import argparse, base64, http.client, json, os, threading, time, urllib.parse


def post(conn, path, body, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request("POST", path, json.dumps(body), headers)
    r = conn.getresponse()
    return r.status, json.loads(r.read() or b"{}")


def connect(url):
    u = urllib.parse.urlparse(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hub", action="append", required=True)
    ap.add_argument("--email", required=True)
    ap.add_argument("--code", required=True)
    ap.add_argument("--items", type=int, default=10000)
    ap.add_argument("--threads", type=int, default=8)
    a = ap.parse_args()
    status, answer = post(connect(a.hub[0]), "/auth/login", {"email": a.email, "code": a.code})
    assert status == 200, answer
    token = answer["data"]["access_token"]
    project = os.urandom(8).hex()
    content = base64.b64encode(os.urandom(600)).decode()  # a sealed memory's size

    def pusher(index):
        conn = connect(a.hub[index % len(a.hub)])
        for i in range(index, a.items, a.threads):
            item = {"data_type": "episodic", "item_id": "m-%06d" % i,
                    "encrypted_content": content, "metadata": {"topic_tags": ["bench"]},
                    "version": int(time.time() * 1000)}
            s, _ = post(conn, "/sync/push", {"project_hash": project, "items": [item]}, token)
            assert s == 200, s

    start = time.perf_counter()
    threads = [threading.Thread(target=pusher, args=(i,)) for i in range(a.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    push_s = time.perf_counter() - start

    conn = connect(a.hub[-1])
    cursor, got, pages = "", 0, []
    start = time.perf_counter()
    while True:
        t0 = time.perf_counter()
        s, page = post(conn, "/sync/pull", {"project_hash": project, "cursor": cursor,
                                            "limit": 500}, token)
        pages.append(time.perf_counter() - t0)
        assert s == 200, page
        got += len(page["data"]["items"])
        cursor = page["data"]["cursor"]
        if not page["data"]["more"]:
            break
    pull_s = time.perf_counter() - start
    pages.sort()
    print(json.dumps({"hubs": len(a.hub), "items": a.items, "push_seconds": round(push_s, 2),
                      "pushes_per_second": round(a.items / push_s),
                      "pull_items": got, "pull_seconds": round(pull_s, 2),
                      "pull_page_median_ms": round(pages[len(pages) // 2] * 1000, 1),
                      "pull_page_max_ms": round(pages[-1] * 1000, 1)}))


if __name__ == "__main__":
    main()
