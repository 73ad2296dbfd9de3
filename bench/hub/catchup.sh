#!/usr/bin/env bash
# A second machine catching up through korvane-hub: N memories (default 10,000) imported on
# machine A through its daemon (each pushed to the hub as it is stored), then `korvane sync
# pull` on machine B until it imports nothing more. A private PostgreSQL cluster and a hub
# are started in a temporary directory and stopped at the end. Run as root (PostgreSQL runs
# as the postgres user): N=10000 bench/hub/catchup.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
B=$(pwd)/${1:-build}/src/app
PG=/usr/lib/postgresql/15/bin
N=${N:-10000}
root=$(mktemp -d /tmp/catchup-XXXXXX); chown postgres "$root"
runuser -u postgres -- $PG/initdb -D $root/data -A trust -U postgres --no-sync >/dev/null
runuser -u postgres -- $PG/pg_ctl -D $root/data -l $root/pglog -o "-k $root -c listen_addresses=''" -w start >/dev/null
url="postgresql:///postgres?host=$root&user=postgres"
cleanup() { kill $hubpid $dpid 2>/dev/null || true; runuser -u postgres -- $PG/pg_ctl -D $root/data -m immediate -w stop >/dev/null 2>&1 || true; }
trap cleanup EXIT
$B/korvane-hub --database-url "$url" --listen 127.0.0.1:0 --port-file $root/hubport --rate-limit 1000000 > $root/hublog 2>&1 & hubpid=$!
for i in $(seq 100); do [ -s $root/hubport ] && break; sleep 0.1; done
hub="http://127.0.0.1:$(cat $root/hubport)"
c1=$($B/korvane-hub --database-url "$url" user add dev@example.com | tr -d '[:space:]')
c2=$($B/korvane-hub --database-url "$url" user add dev@example.com | tr -d '[:space:]')
mkdir -p $root/a/ws $root/b/ws
export KORVANE_SYNC_PASSPHRASE=correct-horse KORVANE_TELEMETRY_ENABLED=false
HOME=$root/a $B/korvane --project $root/a/ws login --hub $hub --email dev@example.com --code $c1 >/dev/null
HOME=$root/b $B/korvane --project $root/b/ws login --hub $hub --email dev@example.com --code $c2 >/dev/null
(cd $root/a/ws && HOME=$root/a KORVANE_PROJECT_CWD=$root/a/ws $B/korvane-daemon --no-tray --port 0 > $root/dlog 2>&1) & dpid=$!
for i in $(seq 200); do [ -s $root/a/.korvane/daemon_port ] && break; sleep 0.1; done
sleep 1
python3 - "$root/a/notes.jsonl" "$N" <<'PY'
import json, sys, random
random.seed(7)
techs=["postgres","redis","kafka","nginx","docker","react","grpc","terraform","s3","lambda"]
svcs=["billing","auth","search","checkout","ledger","gateway","mailer","reports"]
with open(sys.argv[1],"w") as f:
    for i in range(int(sys.argv[2])):
        t=random.choice(techs); s=random.choice(svcs)
        f.write(json.dumps({"content":f"Decision {i}: the {s} service uses {t} for its queue of job {i*7919%100003}, reviewed in sprint {i%97}.","topics":[t,s],"importance":0.6})+"\n")
PY
t0=$(date +%s.%N)
(cd $root/a/ws && HOME=$root/a $B/korvane import $root/a/notes.jsonl > $root/import.out 2>&1) || true
t1=$(date +%s.%N)
tail -2 $root/import.out
# wait for the pushes to reach the hub
hash=$(cd $root/a/ws && HOME=$root/a $B/korvane status --json | python3 -c "import json,sys; d=json.load(sys.stdin); print(d.get('project',{}).get('hash') or d.get('project_hash') or '')")
echo "project $hash; import on A took $(echo "$t1-$t0" | bc) s"
prev=-1
for i in $(seq 300); do
  n=$(runuser -u postgres -- psql -h $root -U postgres -tAc "select count(*) from sync_items" 2>/dev/null || echo 0)
  [ "${n:-0}" -ge "$N" ] && [ "$n" = "$prev" ] && break; prev=$n; sleep 2
done
t_push=$(date +%s.%N)
echo "hub holds $n items, pushes drained $(echo "$t_push-$t1" | bc) s after the import ended"
t2=$(date +%s.%N); total=0; runs=0
while [ $total -lt $N ] && [ $runs -lt 120 ]; do
  (cd $root/b/ws && HOME=$root/b $B/korvane sync pull --from "$hash" > $root/pull.out 2>&1) || true
  tr -d "\n " < $root/pull.out | head -c 300; echo
  got=$(python3 -c "import json,sys; print(json.load(open('$root/pull.out')).get('imported',0))" 2>/dev/null || echo 0)
  total=$((total+got)); runs=$((runs+1))
  # Rows are handed out only below the oldest open hub transaction: while machine A still
  # writes (later versions of what it pushed), a pull can end early; pull again.
  [ "$got" = 0 ] && sleep 1
done
t3=$(date +%s.%N)
tail -c 300 $root/pull.out; echo
echo "catch-up on B: $total memories imported in $runs pulls, $(echo "$t3-$t2" | bc) s"
q() { runuser -u postgres -- psql -h $root -U postgres -tAc "$1"; }
q "select pg_snapshot_xmin(pg_current_snapshot())"
q "select count(*), min(txid::text), max(txid::text) from sync_items"
q "select count(*) from sync_items where txid >= pg_snapshot_xmin(pg_current_snapshot())"
q "select state, backend_xid, backend_xmin, left(query,80) from pg_stat_activity where datname='postgres'"
q "select project_hash, data_type, count(*) from sync_items group by 1,2"
