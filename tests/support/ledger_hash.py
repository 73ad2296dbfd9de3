#!/usr/bin/env python3
"""Computes ledger hashes independently of the engine's code.

Reads one JSON object per line on stdin with the fields prev (text or null), created_at, id,
memories_accessed, memories_created, receipt_type and user_id, and prints the receipt's
hash input digest per line: sha256("<prev or GENESIS>:" + json.dumps(fields, sort_keys=True)).
"""
import hashlib
import json
import sys

for line in sys.stdin:
    if not line.strip():
        continue
    r = json.loads(line)
    body = {k: r[k] for k in ("created_at", "id", "memories_accessed", "memories_created",
                              "receipt_type", "user_id")}
    prev = r.get("prev") or "GENESIS"
    text = prev + ":" + json.dumps(body, sort_keys=True)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
