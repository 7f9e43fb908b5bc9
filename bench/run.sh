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
# Testing stays on for the test services program (the host that cuts answers);
# only the wanted programs are built, no test program.
cmake -S . -B "$build" -DKLIPSA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
targets="klipsa_bench page_bench fake_services"
grep -q '^KLIPSA_BUILD_GUI:BOOL=ON' "$build/CMakeCache.txt" && targets="$targets xklipsa_bench"
cmake --build "$build" -j "$(nproc)" --target $targets >/dev/null
driver=$build/bin/klipsa_bench
services=$build/tests/fake_services

RUNS=${RUNS:-5}
# ONLY="1 4" runs just those tables; the results file is then left alone.
all_tables="1 2 3 4 5 6 7 8 page links servers streams"
ONLY=${ONLY:-$all_tables}
wanted() { case " $ONLY " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
work=$(mktemp -d "${top}/bench-work-XXXXXX")
www=$work/www
out=$work/out
mkdir -p "$www" "$out"
port=$((20000 + RANDOM % 20000))
services_pid=""
cleanup() {
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    [ -n "$services_pid" ] && kill "$services_pid" 2>/dev/null || true
    [ -n "${ram:-}" ] && rm -rf "$ram"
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
    log_format connection \$connection;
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
        location /pages/ { default_type text/html; }
        location /capped/ { alias $www/; limit_rate 1m; }
        # The memory table counts the connections each download opened.
        location /mem/ { alias $www/; access_log $work/mem.log connection; }
        location /mem-capped/ { alias $www/; limit_rate 1m; access_log $work/mem.log connection; }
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

. "$top/bench/common.sh"
now() { date +%s.%N; }
timed() { local s e; s=$(now); "$@" >/dev/null 2>&1; e=$(now); echo "$e - $s" | bc -l; }
# What the driver asks of the worker for these options (a worker without them gets one connection, no retries).
klipsa_asks() {
    "$driver" download "$base/small.bin" "$out/asks.bin" "$@" | awk '{ printf "connections %s, retries %s", $4, $5 }'
    rm -f "$out/asks.bin"
}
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

# The same into a tmpfs, where no disk sets the pace: what is left is each tool's own cost per byte.
ram=$(mktemp -d /dev/shm/klipsa-bench-XXXXXX 2>/dev/null || true)
if [ -n "$ram" ] && [ "$(stat -f -c %T "$ram")" = tmpfs ]; then
    declare -A ram_wall ram_cpu
    for round in $(seq "$RUNS"); do
        for tool in klipsa curl; do
            rm -f "$ram"/*
            case $tool in
                klipsa) timed_into "$work/ram.time" "$driver" download "$base/big.bin" "$ram/k.bin" ;;
                curl) timed_into "$work/ram.time" curl -s -o "$ram/c.bin" "$base/big.bin" ;;
            esac
            read -r w c < "$work/ram.time"
            ram_wall[$tool]="${ram_wall[$tool]:-} $w"
            ram_cpu[$tool]="${ram_cpu[$tool]:-} $c"
        done
    done
    {
        echo "## Download throughput into a tmpfs (1 GiB, median of $RUNS)"
        echo
        echo "| tool | MB/s | CPU s per GiB | least CPU s per GiB |"
        echo "|---|---|---|---|"
    } >> "$report"
    declare -A ram_rate
    for tool in klipsa curl; do
        m=$(echo "${ram_wall[$tool]}" | tr ' ' '\n' | grep . | median)
        ram_rate[$tool]=$(echo "$size / $m / 1000000" | bc -l)
        printf '| %s | %.0f | %.2f | %.2f |\n' "$tool" "${ram_rate[$tool]}" \
            "$(echo "${ram_cpu[$tool]}" | tr ' ' '\n' | grep . | median)" \
            "$(echo "${ram_cpu[$tool]}" | tr ' ' '\n' | grep . | sort -g | head -n 1)" >> "$report"
    done
    printf '\nklipsa was %.2f times as fast as curl. Goal: at least 1.5 times, with at most 0.5 CPU s per GiB.\n\n' \
        "$(echo "${ram_rate[klipsa]} / ${ram_rate[curl]}" | bc -l)" >> "$report"
else
    printf '## Download throughput into a tmpfs\n\nNot measured: /dev/shm is no tmpfs here.\n\n' >> "$report"
fi
if [ -n "$ram" ]; then rm -rf "$ram"; fi
fi

# 2. Memory: peak RSS of the driver, with one connection, four and sixteen asked. On loopback the ramp keeps
# one, so they are also asked to run all at once; and the host that caps each connection makes the ramp open
# them. The server's log counts the connections each download opened.
if wanted 2; then
echo "Memory..." >&2
{
    echo "## Memory (peak RSS of the driver, KiB)"
    echo
    echo "| download | connections asked | how | connections opened | peak RSS |"
    echo "|---|---|---|---|---|"
} >> "$report"
differences=""
most_rss=0
memory_row() {  # label, how, connections, then the driver's words after the output file
    local label=$1 how=$2 c=$3 line opened way=default
    shift 3
    [ -n "$how" ] && way="all at once"
    : > "$work/mem.log"
    line=$("$driver" download "$@" "$out/m.bin" "$c" 5 ${how:+at-once})
    rm -f "$out"/*
    opened=$(sort -u "$work/mem.log" | grep -c .)
    rss=$(echo "$line" | awk '{print $3}')
    [ "$rss" -gt "$most_rss" ] && most_rss=$rss
    printf '| %s | %s | %s | %s | %s |\n' "$label" "$c" "$way" "$opened" "$rss" >> "$report"
}
for c in 1 4 16; do
    for how in "" at-once; do
        [ "$c" = 1 ] && [ -n "$how" ] && continue
        memory_row "16 MiB" "$how" "$c" "$base/mem/mid.bin"
        mid=$rss
        memory_row "1 GiB" "$how" "$c" "$base/mem/big.bin"
        differences="$differences $((rss - mid)) KiB with $c asked$([ -n "$how" ] && echo ", all at once" || true),"
    done
done
memory_row "16 MiB, each connection capped at 1 MiB/s" "" 16 "$base/mem-capped/mid.bin"
{
    echo
    echo "Difference between 1 GiB and 16 MiB:${differences%,}. At most $most_rss KiB."
    echo "Goal: the same within 2 MiB, and under 16 MiB in all."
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

# The page's own media: saved pages of 1 MiB (made by page_bench, the same bytes every run), each read
# from its bytes to its links and title in one process, and fetched from nginx through the whole step.
# The usual video downloader's generic extractor reads the same pages from the same server.
if wanted page; then
echo "Page media..." >&2
pages=$build/bin/page_bench
mkdir -p "$www/pages" "$www/media"
printf '\0\0\0\030ftypisom\0\0\0\001isomavc1' > "$www/media/bench_clip.mp4"
head -c $((1 << 20)) /dev/zero >> "$www/media/bench_clip.mp4"
# yt-dlp is installed here only as a peer; the pages are served as text/html, as a site serves them.
command -v yt-dlp >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends yt-dlp >/dev/null 2>&1 || true
{
    echo "## The page's own media (saved pages of 1 MiB, CPU ms, median of $RUNS)"
    echo
    echo "| page | read from its bytes (first in a process) | read again in the same process | step, page from loopback | step, whole process | yt-dlp generic, whole process |"
    echo "|---|---|---|---|---|---|"
} >> "$report"
for kind in news latin1 json_ld; do
    "$pages" make "$kind" "$www/pages/$kind.html"
    url="$base/pages/$kind.html"
    # Each read in a fresh process, as the program reads one page.
    reads=$(for i in $(seq "$RUNS"); do "$pages" read "$www/pages/$kind.html" "$url" "$RUNS"; done)
    first=$(echo "$reads" | awk '{print $2}' | median)
    again=$(echo "$reads" | awk '{print $1}' | median)
    steps=$(for i in $(seq "$RUNS"); do
        TIMEFORMAT='%U %S'
        { time "$driver" page "$url" > "$out/step"; } 2> "$out/step.time"
        echo "$(awk '{print $1 * 1000}' "$out/step") $(awk '{print ($1 + $2) * 1000}' "$out/step.time")"
    done)
    step=$(echo "$steps" | awk '{print $1}' | median)
    process=$(echo "$steps" | awk '{print $2}' | median)
    peer="cannot run here"
    if command -v yt-dlp >/dev/null; then
        found=$(yt-dlp -g --force-generic-extractor --no-cache-dir "$url" 2>/dev/null | head -n 1 || true)
        if [ -n "$found" ]; then
            peer=$(for i in $(seq "$RUNS"); do
                TIMEFORMAT='%U %S'
                { time yt-dlp -g --force-generic-extractor --no-cache-dir "$url" >/dev/null 2>&1; } 2>&1 | awk '{print ($1 + $2) * 1000}'
            done | median)
            peer="$peer (found ${found#"$base"})"
        else
            peer="found nothing"
        fi
    fi
    printf '| %s, %d KiB | %.1f | %.1f | %.1f | %.0f | %s |\n' "$kind" "$(($(stat -c %s "$www/pages/$kind.html") / 1024))" \
        "$first" "$again" "$step" "$process" "$peer" >> "$report"
done
printf '\nGoal: under 20 ms of CPU for a saved 1 MiB page. The step fetches the page, reads it and checks its link with one GET.\n\n' >> "$report"
fi

# 5. Interface cost: the real single flow under a virtual display.
if wanted 5; then
echo "Interface cost..." >&2
head -c $((40 << 20)) /dev/urandom > "$www/gui.bin"
printf '<title>YouTube - Bench</title>\nvar swfArgs = {"t": "c0de", "k": 1};\n' > "$www/page_gui.html"
mkdir -p "$work/home/downloads"
# One connection, so the file really comes at 2 MB/s and the share is of that rate.
printf '[general]\nsave_videos_in = %s\nconvert = no\nconvertcmd = ffmpeg -i %%i -acodec mp3 -ab 128 %%o\nconvert_filename_extension = .mp3\ndelete_source_file_after_converting = no\n\n[download]\nconnections = 1\nretries = 5\n\n' \
    "$work/home/downloads" > "$work/home/.xklipsarc"
Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for i in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
{
    echo "## Interface cost (40 MiB at 2 MB/s over one connection, through the real single download)"
    echo
    DISPLAY=:$(cat "$work/display") "$build/bin/xklipsa_bench" "$top/xklipsa.glade" "127.0.0.1:$port" \
        "http://127.0.0.1:$port/watch?v=gui" "$work/home" 2>/dev/null | grep '^|'
    echo
    echo "Goal: under 3 % of one core, and at least 20 progress updates a second."
} >> "$report"
kill $xvfb 2>/dev/null || true
fi

# 6. A host that caps each connection at 1 MiB/s: only parallel connections help.
if wanted 6; then
echo "Capped connections..." >&2
head -c $((32 << 20)) /dev/urandom > "$www/capped.bin"
url=$base/capped/capped.bin
declare -A capped failed
tools="klipsa curl wget aria2c"
for round in $(seq "$RUNS"); do
    for tool in $tools; do
        rm -f "$out"/*
        case $tool in
            klipsa) t=$(timed "$driver" download "$url" "$out/x.bin" 4 5) ;;
            curl) t=$(timed curl -s -o "$out/x.bin" "$url") ;;
            wget) t=$(timed wget -q -O "$out/x.bin" "$url") ;;
            aria2c) t=$(timed aria2c -q -x4 -s4 -k1M --allow-overwrite=true --file-allocation=none \
                              -d "$out" -o x.bin "$url") ;;
        esac
        if cmp -s "$out/x.bin" "$www/capped.bin"; then
            capped[$tool]="${capped[$tool]:-} $t"
        else
            failed[$tool]=$(( ${failed[$tool]:-0} + 1 ))
        fi
    done
done
rm -f "$out"/* "$www/capped.bin"
{
    echo "## A host that caps each connection (32 MiB at 1 MiB/s a connection, median of $RUNS)"
    echo
    echo "| tool | seconds | spread | time ratio to curl |"
    echo "|---|---|---|---|"
} >> "$report"
declare -A took took_spread
for tool in $tools; do
    took[$tool]=$(echo "${capped[$tool]:-}" | tr ' ' '\n' | grep . | median || true)
    took_spread[$tool]=$(echo "${capped[$tool]:-}" | tr ' ' '\n' | grep . | spread || true)
done
for tool in $tools; do
    label=$tool
    [ "$tool" = klipsa ] && label="klipsa ($(klipsa_asks 4 5))"
    [ "$tool" = aria2c ] && label="aria2c -x4 -s4 -k1M"
    if [ -z "${took[$tool]}" ] || [ -z "${took[curl]}" ]; then
        printf '| %s | failed in all runs | | |\n' "$label" >> "$report"
        continue
    fi
    printf '| %s | %.1f | %s | %.2f |' "$label" "${took[$tool]}" "${took_spread[$tool]}" \
        "$(echo "${took[$tool]} / ${took[curl]}" | bc -l)" >> "$report"
    [ -n "${failed[$tool]:-}" ] && printf ' failed in %s of %s runs' "${failed[$tool]}" "$RUNS" >> "$report"
    echo >> "$report"
done
if [ -n "${took[klipsa]}" ] && [ -n "${took[aria2c]}" ] && [ -n "${took[curl]}" ]; then
    printf '\nklipsa took %.2f of aria2c'"'"'s time and was %.2f times as fast as curl.' \
        "$(echo "${took[klipsa]} / ${took[aria2c]}" | bc -l)" "$(echo "${took[curl]} / ${took[klipsa]}" | bc -l)" >> "$report"
fi
printf ' Goal: within 1.1 times aria2c -x4'"'"'s time, and at least 3.5 times as fast as curl.\n' >> "$report"
printf 'nginx'"'"'s limit_rate sends each connection a second'"'"'s worth at once, once a second, so a download ends on\none of those beats: its time moves in steps of about a second.\n\n' >> "$report"
fi

# 7. A host that cuts every answer after 1 MiB: what each tool fetched to finish.
if wanted 7; then
echo "Cut answers..." >&2
for attempt in 1 2 3 4 5; do
    sport=$((20000 + RANDOM % 20000))
    "$services" "$sport" > "$work/services.log" 2>&1 &
    services_pid=$!
    for i in $(seq 50); do grep -q serving "$work/services.log" && break; kill -0 "$services_pid" 2>/dev/null || break; sleep 0.1; done
    grep -q serving "$work/services.log" && break
    services_pid=""
done
[ -n "$services_pid" ] || { echo "the test services did not start" >&2; exit 1; }
size=$((16 << 20))
cut=$((1 << 20))
tries=100
sbase=http://127.0.0.1:$sport
ranged() { echo "$sbase/ranged/$1?size=$size&cut=$cut"; }
curl -s -o "$work/ranged.ref" "$sbase/ranged/reference?size=$size"
{
    echo "## A host that cuts every answer after 1 MiB (16 MiB file, $tries tries allowed)"
    echo
    echo "| tool | finished | bytes fetched per byte of file | requests |"
    echo "|---|---|---|---|"
} >> "$report"
for tool in klipsa curl wget aria2c; do
    rm -f "$out"/*
    label=$tool
    case $tool in
        klipsa) "$driver" download "$(ranged klipsa)" "$out/x.bin" 4 "$tries" >/dev/null 2>&1 || true
                label="klipsa ($(klipsa_asks 4 "$tries"))" ;;
        # curl's own --retry starts the file again; each run of "curl -C -" goes on from where the last stopped.
        curl) for i in $(seq "$tries"); do curl -s -C - -o "$out/x.bin" "$(ranged curl)" && break; done || true
              label="curl -C - (run up to $tries times)" ;;
        wget) wget -q -c --tries="$tries" --waitretry=0 -O "$out/x.bin" "$(ranged wget)" || true
              label="wget -c --tries=$tries --waitretry=0" ;;
        aria2c) aria2c -q -x4 -s4 -k1M --max-tries="$tries" --retry-wait=0 --allow-overwrite=true \
                       --file-allocation=none -d "$out" -o x.bin "$(ranged aria2c)" || true
                label="aria2c -x4 -s4 -k1M --max-tries=$tries" ;;
    esac
    finished=no
    cmp -s "$out/x.bin" "$work/ranged.ref" && finished=yes
    sent=$(curl -s "$sbase/stats/bytes?path=/ranged/$tool")
    requests=$(curl -s "$sbase/stats/requests?path=/ranged/$tool")
    printf '| %s | %s | %.3f | %s |\n' "$label" "$finished" "$(echo "$sent / $size" | bc -l)" "$requests" >> "$report"
done
rm -f "$out"/*
kill "$services_pid" 2>/dev/null || true
services_pid=""
printf '\nBytes are counted by the server: heads and bodies of all its answers. Goal: klipsa finishes, fetching at most 1.1 times the file.\n\n' >> "$report"
fi

# 8. A download made durable, against curl and a sync.
wanted 8 && . "$top/bench/durable.sh"
if wanted links; then bash bench/shaped_links.sh "$build" "$report"; fi
if wanted servers; then bash bench/real_servers.sh "$build" "$report"; fi
if wanted streams; then bash bench/streams.sh "$build" "$report"; fi

cat >> "$report" <<'NOTES'
## What the figures rest on

- libcurl hands the body to its write callback 16 KiB at a time, whatever its receive buffer
  (CURLOPT_BUFFERSIZE); the download worker gathers those pieces into larger writes. A download's
  first request, which runs alone until more connections are found to bring more, receives 512 KiB
  at a time and writes 512 KiB at a time; every other request gets 1 MiB shared by the connections
  asked for (256 KiB each for four, 64 KiB for sixteen), so sixteen at once hold about 2 MiB of
  buffers. Into a tmpfs the CPU goes mostly to the kernel: the pages of the file and the two copies
  (socket to buffer, buffer to file); what is left to the worker is the count of receives, polls and
  writes. A plain libcurl writer with the defaults (16 KiB pieces, glibc's
  4 KiB buffer, which splits each piece in two writes) was measured before at less than half the
  rate of a tuned one (372 against 832 MB/s). Every tool is timed from the outside, as a whole
  process.
- A download uses one connection until a trial shows that a second brings clearly more, or until the
  first shows few bytes in flight over a long round trip, as on a lossy link: on a clean link or
  against a local server the default therefore makes one request, like curl and wget.
- Where loss holds each connection back, each request of up to 512 KiB goes on a new connection, whose
  window grows until its first losses: in traces of the 1 % link most such requests came at 300 to
  900 KB/s, and the requests of connections that had run for seconds at 110 to 330 KB/s. It goes on
  only while the new connections' requests, their opening counted in, bring 1.25 times the first
  connection's rate, which a steady cap per connection does not allow; nginx's limit_rate, a cap per
  request, does. That is why klipsa
  opens more connections than aria2c on the lossy and capped links, one after another and never more
  than four at once.
- The final check stops at the blank line after the headers, so what it reads is what the first
  receive brought, whatever the size behind the link.
- The resolver searches the whole page once for each wanted line, and takes the page into one
  allocation sized by its Content-Length; growing the buffer piece by piece cost half the time.
- aria2c splits a file only into pieces of at least its -k (20 MiB by default), which would leave a
  32 MiB file to two connections; it runs with -k1M, its smallest, so -x4 -s4 really makes four.
- The host that cuts answers is the test services program (tests/support/fake_services_main.cpp):
  every answer ends after 1 MiB of body, and the program counts what it sent for each path. curl's
  own --retry writes the file again from the start, so curl is run anew with -C - instead; wget
  runs with -c and no wait between tries.
NOTES

cat "$report"
if [ "$ONLY" = "$all_tables" ]; then cp "$report" bench/README.md; fi
