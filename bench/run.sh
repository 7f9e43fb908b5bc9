#!/bin/bash
# Benchmarks of the core against the usual download tools, all against one
# nginx on 127.0.0.1 that this script configures in a temporary folder.
# Writes the tables to standard output and to bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

need="nginx curl wget aria2 coreutils"
missing=""
for p in $need; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"; done
if [ -n "$missing" ]; then
    [ "$(id -u)" = 0 ] || { echo "bench needs:$missing" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
fi

build=$top/build-bench
cmake -S . -B "$build" -DKLIPSA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
driver=$build/bin/klipsa_bench

RUNS=${RUNS:-5}
# ONLY="1 4" runs just those tables; the results file is then left alone.
ONLY=${ONLY:-1 2 3 4 5}
wanted() { case " $ONLY " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
work=$(mktemp -d "${top}/bench-work-XXXXXX")
www=$work/www
out=$work/out
mkdir -p "$www" "$out"
port=$((20000 + RANDOM % 20000))
cleanup() {
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    types { }
    default_type application/octet-stream;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen 127.0.0.1:$port;
        root $www;
        location /slow/ { alias $www/; limit_rate 2m; }
        location = /watch { try_files /page_\$arg_v.html =404; }
        location = /get_video {
            if (\$arg_video_id = gui) { return 302 http://127.0.0.1:$port/slow/gui.bin; }
            return 200 "";
        }
    }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf"
base=http://127.0.0.1:$port

echo "Making the test files..." >&2
wanted 1 || wanted 2 || wanted 3 && head -c $((1 << 30)) /dev/urandom > "$www/big.bin"
head -c $((16 << 20)) /dev/urandom > "$www/mid.bin"
head -c 1024 /dev/urandom > "$www/small.bin"
[ -f "$www/big.bin" ] && cat "$www/big.bin" > /dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
timed() { local s e; s=$(now); "$@" >/dev/null 2>&1; e=$(now); echo "$e - $s" | bc -l; }
command -v bc >/dev/null || { DEBIAN_FRONTEND=noninteractive apt-get install -y -q bc >/dev/null; }

report=$work/report.md
{
    echo "# Benchmark results"
    echo
    echo "Made by \`make bench\` on $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m)."
    echo
} > "$report"

# 1. Throughput: alternate the tools within each round so drift hits all alike.
if wanted 1; then
echo "Download throughput..." >&2
size=$((1 << 30))
declare -A times
tools="klipsa curl wget aria2c dd"
for round in $(seq "$RUNS"); do
    for tool in $tools; do
        rm -f "$out"/*; sync
        case $tool in
            klipsa) t=$(timed "$driver" download "$base/big.bin" "$out/k.bin") ;;
            curl) t=$(timed curl -s -o "$out/c.bin" "$base/big.bin") ;;
            wget) t=$(timed wget -q -O "$out/w.bin" "$base/big.bin") ;;
            aria2c) t=$(timed aria2c -q --allow-overwrite=true --file-allocation=none -d "$out" -o a.bin "$base/big.bin") ;;
            dd) t=$(timed dd if="$www/big.bin" of="$out/d.bin" bs=1M) ;;
        esac
        times[$tool]="${times[$tool]:-} $t"
    done
done
rm -f "$out"/*
{
    echo "## Download throughput (1 GiB, median of $RUNS, MB/s)"
    echo
    echo "| tool | MB/s | ratio to best peer |"
    echo "|---|---|---|"
} >> "$report"
declare -A rate
best_peer=0
for tool in $tools; do
    m=$(echo "${times[$tool]}" | tr ' ' '\n' | grep . | median)
    rate[$tool]=$(echo "$size / $m / 1000000" | bc -l)
    if [ "$tool" != klipsa ] && [ "$tool" != dd ] && (( $(echo "${rate[$tool]} > $best_peer" | bc -l) )); then
        best_peer=${rate[$tool]}
    fi
done
for tool in $tools; do
    printf '| %s | %.0f | %.2f |\n' "$tool" "${rate[$tool]}" "$(echo "${rate[$tool]} / $best_peer" | bc -l)" >> "$report"
done
printf '\nklipsa reaches %.2f of dd. Goal: ahead of the fastest peer, and at least 0.9 of dd.\n\n' "$(echo "${rate[klipsa]} / ${rate[dd]}" | bc -l)" >> "$report"
fi

# 2. Memory: peak RSS of the driver.
if wanted 2; then
echo "Memory..." >&2
rss_mid=$("$driver" download "$base/mid.bin" "$out/m.bin" | awk '{print $3}')
rm -f "$out"/*
rss_big=$("$driver" download "$base/big.bin" "$out/b.bin" | awk '{print $3}')
rm -f "$out"/*
{
    echo "## Memory (peak RSS of the driver, KiB)"
    echo
    echo "| download | peak RSS |"
    echo "|---|---|"
    echo "| 16 MiB | $rss_mid |"
    echo "| 1 GiB | $rss_big |"
    echo
    echo "Difference: $((rss_big - rss_mid)) KiB. Goal: the same within 2 MiB, and under 16 MiB in all."
    echo
} >> "$report"
fi

# 3. Final check cost: the same whatever the size behind the link.
if wanted 3; then
echo "Final check..." >&2
{
    echo "## Final check (median of 21)"
    echo
    echo "| file behind the link | ms | bytes read |"
    echo "|---|---|---|"
} >> "$report"
for f in small big; do
    lines=$(for i in $(seq 21); do "$driver" check "$base/$f.bin"; done)
    ms=$(echo "$lines" | awk '{print $1 * 1000}' | median)
    bytes=$(echo "$lines" | awk '{print $2}' | median)
    label=$([ $f = small ] && echo "1 KiB" || echo "1 GiB")
    printf '| %s | %.3f | %s |\n' "$label" "$ms" "$bytes" >> "$report"
done
printf '\nGoal: the same time within noise, and no more bytes read for the larger file.\n\n' >> "$report"
fi

# 4. Resolver scaling: data line last on pages of growing size.
if wanted 4; then
echo "Resolver scaling..." >&2
{
    echo "## Resolver (YouTube-like page, data line last, median of $RUNS)"
    echo
    echo "| page | ms | MB/s |"
    echo "|---|---|---|"
} >> "$report"
for kib in 100 1024 10240; do
    page=$www/page_p$kib.html
    {
        echo "<html><head><title>YouTube - Bench</title></head><body>"
        yes '<div class="filler">lorem ipsum dolor sit amet, consectetur adipiscing elit</div>' | head -c $((kib * 1024)) || true
        echo
        echo 'var swfArgs = {"video_id": "p", "t": "c0de", "k": 1};'
    } > "$page"
    bytes=$(stat -c %s "$page")
    ms=$(for i in $(seq "$RUNS"); do "$driver" resolve "http://127.0.0.1:$port/watch?v=p$kib" "127.0.0.1:$port"; done \
         | awk '{print $1 * 1000}' | median)
    label=$([ $kib -ge 1024 ] && echo "$((kib / 1024)) MiB" || echo "$kib KiB")
    printf '| %s | %.2f | %.0f |\n' "$label" "$ms" "$(echo "$bytes / ($ms / 1000) / 1000000" | bc -l)" >> "$report"
done
printf '\nGoal: linear time, and 10 MiB in under 100 ms.\n\n' >> "$report"
fi

# 5. Interface cost: the real single flow under a virtual display.
if wanted 5; then
echo "Interface cost..." >&2
head -c $((40 << 20)) /dev/urandom > "$www/gui.bin"
printf '<title>YouTube - Bench</title>\nvar swfArgs = {"t": "c0de", "k": 1};\n' > "$www/page_gui.html"
mkdir -p "$work/home/downloads"
Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for i in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
{
    echo "## Interface cost (40 MiB at 2 MB/s through the real single download)"
    echo
    DISPLAY=:$(cat "$work/display") "$build/bin/xklipsa_bench" "$top/xklipsa.glade" "127.0.0.1:$port" \
        "http://127.0.0.1:$port/watch?v=gui" "$work/home" 2>/dev/null | grep '^|'
    echo
    echo "Goal: under 3 % of one core, and at least 20 progress updates a second."
} >> "$report"
kill $xvfb 2>/dev/null || true
fi

cat >> "$report" <<'NOTES'
## What the figures rest on

- The download worker asks libcurl for pieces of up to 256 KiB (CURLOPT_BUFFERSIZE) and writes them
  through a 1 MiB stdio buffer. A plain libcurl writer with the defaults (16 KiB pieces, glibc's
  4 KiB buffer, which splits each piece in two writes) was measured before at less than half the
  rate of the tuned one (372 against 832 MB/s). Every tool is timed from the outside, as a whole
  process.
- The final check stops at the blank line after the headers, so what it reads is what the first
  receive brought, whatever the size behind the link.
- The resolver searches the whole page once for each wanted line, and takes the page into one
  allocation sized by its Content-Length; growing the buffer piece by piece cost half the time.
NOTES

cat "$report"
[ "$ONLY" = "1 2 3 4 5" ] && cp "$report" bench/README.md
