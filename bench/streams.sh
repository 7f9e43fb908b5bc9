#!/bin/bash
# The table of streams: the driver's HLS download against ffmpeg and yt-dlp's own HLS downloader,
# on a host that caps each connection at 1 MiB/s and over the lossy link of the shaped links, and
# the driver's peak memory with sixteen connections.
#   bench/streams.sh BUILD_DIR REPORT        appends the table to REPORT
# ROUNDS (capped host, 5), LOSSY_ROUNDS (3), LIMIT (seconds a run may take, 400) and
# PARTS ("capped lossy memory") change the run. The stream is made once with ffmpeg and kept in
# BUILD_DIR/bench-stream.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
report=$2
. bench/common.sh

ROUNDS=${ROUNDS:-5}
LOSSY_ROUNDS=${LOSSY_ROUNDS:-3}
LIMIT=${LIMIT:-400}
PARTS=${PARTS:-capped lossy memory}
part() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
cap=1048576

skip() {
    printf '## Streams\n\nSkipped: %s.\n\n' "$1" >> "$report"
    echo "streams skipped: $1" >&2
    exit 0
}
need_packages nginx ffmpeg bc || skip "nginx, ffmpeg and bc could not be installed"
peers="ffmpeg ytdlp"
no_ytdlp=""
if ! need_packages yt-dlp || ! command -v yt-dlp >/dev/null; then
    peers="ffmpeg"
    no_ytdlp="yt-dlp could not be installed here, so its rows are left out."
fi
cmake --build "$build" -j "$(nproc)" --target klipsa_bench cutting_proxy >/dev/null
driver=$build/bin/klipsa_bench
proxy=$build/bin/cutting_proxy

# A 720p variant of 30 s: H.264 at 4 Mbit/s and AAC, in MPEG-TS segments of 2 s, as sites serve them.
# Noise on the test picture keeps the encoder at its rate.
stream=$build/bench-stream/720p-30s-v1
if [ ! -f "$stream/index.m3u8" ]; then
    echo "Making the stream (once)..." >&2
    rm -rf "$stream" "$stream.new"
    mkdir -p "$stream.new"
    ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=12:allf=t" \
        -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 30 \
        -c:v libx264 -preset veryfast -b:v 4000k -maxrate 4000k -bufsize 8000k -g 60 -keyint_min 60 -sc_threshold 0 \
        -pix_fmt yuv420p -c:a aac -b:a 128k \
        -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "$stream.new/seg%03d.ts" "$stream.new/index.m3u8"
    mv "$stream.new" "$stream"
fi
stream_bytes=$(cat "$stream"/*.ts | wc -c)
segments=$(ls "$stream"/*.ts | wc -l)

work=$(mktemp -d "$(pwd)/bench-work-XXXXXX")
pids=""
srv=kls$$s
cli() { echo "kls$$c$1"; }
address() { echo "10.202.$1.$2"; }
allowed_before=""
cleanup() {
    local p ns
    [ -n "$allowed_before" ] && sysctl -q -w net.ipv4.tcp_allowed_congestion_control="$allowed_before" || true
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    [ -f "$work/ns-nginx.pid" ] && kill "$(cat "$work/ns-nginx.pid")" 2>/dev/null || true
    for ns in $srv $(cli 1) $(cli 2) $(cli 3); do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# nginx config serving the stream; LISTEN and PID differ between the loopback and the namespace.
nginx_conf() {
    cat <<CONF
user root;
worker_processes 1;
daemon on;
pid $2;
error_log $work/error.log;
events { worker_connections 256; }
http {
    access_log $work/access.log;
    sendfile on;
    tcp_nopush on;
    types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
    default_type application/octet-stream;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen $1;
        root $stream;
    }
}
CONF
}
mkdir -p "$work/tmp" "$work/out"

# The video of a result against the stream's own, packet by packet: every tool here writes MP4 through
# ffmpeg's muxer, so the reference is the stream remuxed by it; a result in another container fails.
ffmpeg -nostdin -v error -i "$stream/index.m3u8" -c copy "$work/reference.mp4"
packets() { ffmpeg -nostdin -v error -i "$1" -map 0:v -c copy -f framemd5 - 2>/dev/null | awk -F, '!/^#/ { print $5, $6 }'; }
packets "$work/reference.mp4" > "$work/frames.ref"
rm -f "$work/reference.mp4"
[ "$(wc -l < "$work/frames.ref")" -gt 0 ] || skip "ffmpeg could not read the stream it made"
same_frames() {
    local file
    file=$(ls "$1"/*.mp4 2>/dev/null | head -n 1)
    [ -n "$file" ] || return 1
    packets "$file" | cmp -s - "$work/frames.ref"
}

# The command of a tool, fetching URL into DIR. The driver prints its peak RSS into DIR/driver.
tool_command() {
    local tool=$1 url=$2 dir=$3
    case $tool in
        klipsa) echo "'$driver' stream '$url' '$dir' 4 5 > '$dir/driver'" ;;
        klipsa16) echo "'$driver' stream '$url' '$dir' 16 5 > '$dir/driver'" ;;
        ffmpeg) echo "ffmpeg -nostdin -v error -y -i '$url' -c copy '$dir/out.mp4'" ;;
        ytdlp) echo "yt-dlp --ignore-config --no-cache-dir -q --no-progress --downloader m3u8:native -N 4 -o '$dir/out.%(ext)s' '$url'" ;;
    esac
}
tool_label() {
    case $1 in
        klipsa) echo "klipsa (connections 4, retries 5)" ;;
        klipsa16) echo "klipsa, 16 connections" ;;
        ffmpeg) echo "ffmpeg -i URL -c copy out.mp4" ;;
        ytdlp) echo "yt-dlp $(yt-dlp --version) --downloader m3u8:native -N 4" ;;
    esac
}

declare -A seconds cpu took rss failed
# One run of TOOL for row ROW, round ROUND, from URL, in namespace NS (empty for none).
run_tool() {
    local row=$1 tool=$2 round=$3 url=$4 ns=$5 dir
    dir=$work/out/$row-$tool
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ -n "$ns" ]; then
        timed_into "$dir.time" timeout "$LIMIT" ip netns exec "$ns" bash -c "$(tool_command "$tool" "$url" "$dir")"
    else
        timed_into "$dir.time" timeout "$LIMIT" bash -c "$(tool_command "$tool" "$url" "$dir")"
    fi
}
# Takes in what run_tool left, once the run has ended.
settle_tool() {
    local row=$1 tool=$2 round=$3 dir
    dir=$work/out/$row-$tool
    if same_frames "$dir"; then
        seconds[$row,$tool]="${seconds[$row,$tool]:-} $(cut -d' ' -f1 "$dir.time")"
        took[$row,$tool,$round]=$(cut -d' ' -f1 "$dir.time")
    else
        failed[$row,$tool]=$(( ${failed[$row,$tool]:-0} + 1 ))
        took[$row,$tool,$round]=failed
    fi
    cpu[$row,$tool]="${cpu[$row,$tool]:-} $(cut -d' ' -f2 "$dir.time")"
    [ -s "$dir/driver" ] && rss[$row,$tool]="${rss[$row,$tool]:-} $(cut -d' ' -f3 "$dir/driver")"
    echo "    $tool: ${took[$row,$tool,$round]} s" >&2
    rm -rf "$dir" "$dir.time"
}

load=$(load_note)
rows=""

# The capped host: nginx on the loopback behind the relay, which paces each connection.
if part capped || part memory; then
    port=$((20000 + RANDOM % 20000))
    nginx_conf "127.0.0.1:$port" "$work/nginx.pid" > "$work/nginx.conf"
    nginx -c "$work/nginx.conf"
    cport=$((port + 1))
    "$proxy" 127.0.0.1 "$cport" 127.0.0.1 "$port" 0 "$cap" 2>>"$work/proxy.log" &
    pids="$pids $!"
    sleep 0.3
fi
if part capped; then
    echo "Streams: the capped host..." >&2
    url=http://127.0.0.1:$cport/index.m3u8
    for round in $(seq "$ROUNDS"); do
        echo "  capped: round $round of $ROUNDS" >&2
        for tool in klipsa klipsa16 $peers; do
            run_tool capped "$tool" "$round" "$url" ""
            settle_tool capped "$tool" "$round"
        done
    done
    rows="$rows capped:$ROUNDS"
fi

# The lossy link: 100 ms round trip, 1 % loss each way, 100 Mbit/s, as in the shaped links; each tool on
# its own copy of the link, all at once, as loss sets the pace.
lossy_tools="klipsa $peers"
lane_of() { case $1 in klipsa) echo 1 ;; ffmpeg) echo 2 ;; ytdlp) echo 3 ;; esac; }
use_cubic() {
    local allowed ns
    allowed=$(sysctl -n net.ipv4.tcp_allowed_congestion_control)
    case " $allowed " in *" cubic "*) ;; *)
        allowed_before=$allowed
        sysctl -q -w net.ipv4.tcp_allowed_congestion_control="$allowed cubic" ;;
    esac
    for ns in "$@"; do ip netns exec "$ns" sysctl -q -w net.ipv4.tcp_congestion_control=cubic; done
    [ -n "$allowed_before" ] && sysctl -q -w net.ipv4.tcp_allowed_congestion_control="$allowed_before"
    allowed_before=""
}
make_namespaces() {
    local k c
    ip netns add "$srv" || return 1
    ip -n "$srv" link set lo up
    for k in 1 2 3; do
        c=$(cli $k)
        ip netns add "$c" || return 1
        ip link add "s$k" netns "$srv" type veth peer name c netns "$c" || return 1
        ip -n "$srv" addr add "$(address $k 1)/24" dev "s$k"
        ip -n "$c" addr add "$(address $k 2)/24" dev c
        ip -n "$srv" link set "s$k" up
        ip -n "$c" link set c up
        ip -n "$c" link set lo up
        ip netns exec "$srv" iptables -A INPUT -i "s$k" -j NFQUEUE --queue-num "$k" || return 1
        ip netns exec "$c" iptables -A INPUT -i c -j NFQUEUE --queue-num 0 || return 1
    done
    use_cubic "$srv" $(cli 1) $(cli 2) $(cli 3)
}
lossy_skipped=""
if part lossy; then
    if [ "$(id -u)" != 0 ]; then
        lossy_skipped="network namespaces need root"
    elif ! need_packages iproute2 iptables libnetfilter-queue-dev; then
        lossy_skipped="the packages it needs could not be installed"
    else
        cmake -S . -B "$build" >/dev/null
        cmake --build "$build" -j "$(nproc)" --target link_shaper >/dev/null
        shaper=$build/bin/link_shaper
        if ! make_namespaces 2>"$work/netns.err"; then
            lossy_skipped="network namespaces cannot be made here ($(head -n 1 "$work/netns.err"))"
        fi
    fi
fi
if part lossy && [ -z "$lossy_skipped" ]; then
    echo "Streams: the lossy link..." >&2
    nginx_conf 8080 "$work/ns-nginx.pid" > "$work/ns-nginx.conf"
    ip netns exec "$srv" nginx -c "$work/ns-nginx.conf"
    # 50 ms each way, 1 % loss each way, a tail-drop queue of one bandwidth-delay product.
    for k in 1 2 3; do
        ip netns exec "$srv" nice -n -10 "$shaper" "$k" 50 100000000 0.01 1250000 "$work/srv$k.stats" 2>>"$work/shaper.log" &
        pids="$pids $!"
        ip netns exec "$(cli $k)" nice -n -10 "$shaper" 0 50 100000000 0.01 1250000 "$work/cli$k.stats" 2>>"$work/shaper.log" &
        pids="$pids $!"
    done
    for k in 1 2 3; do
        for i in $(seq 100); do [ -f "$work/srv$k.stats" ] && [ -f "$work/cli$k.stats" ] && break; sleep 0.05; done
    done
    for round in $(seq "$LOSSY_ROUNDS"); do
        echo "  lossy: round $round of $LOSSY_ROUNDS" >&2
        running=""
        for tool in $lossy_tools; do
            k=$(lane_of "$tool")
            run_tool lossy "$tool" "$round" "http://$(address "$k" 1):8080/index.m3u8" "$(cli "$k")" &
            running="$running $!"
        done
        wait $running || true
        for tool in $lossy_tools; do settle_tool lossy "$tool" "$round"; done
    done
    rows="$rows lossy:$LOSSY_ROUNDS"
fi

# Peak memory with sixteen connections: on the capped host all sixteen segments are under way at once;
# on the loopback without a cap they come as fast as the loopback gives them.
memory_rows=""
if part memory; then
    echo "Streams: memory..." >&2
    for where in capped loopback; do
        url=http://127.0.0.1:$cport/index.m3u8
        [ "$where" = loopback ] && url=http://127.0.0.1:$port/index.m3u8
        values=""
        for round in 1 2 3; do
            dir=$work/out/memory
            rm -rf "$dir"
            mkdir -p "$dir"
            if "$driver" stream "$url" "$dir" 16 5 > "$dir/driver" 2>"$work/memory.err" && same_frames "$dir"; then
                values="$values $(cut -d' ' -f3 "$dir/driver")"
            else
                values="$values failed"
            fi
        done
        memory_rows="$memory_rows$(printf '| %s | 16 | %s |' "$where" "${values# }")"$'\n'
    done
fi

middle() { echo "$1" | tr ' ' '\n' | { grep . || true; } | median; }
label_of() {
    case $1 in
        capped) echo "capped host, 1 MiB/s a connection" ;;
        lossy) echo "100 ms RTT, 100 Mbit/s, 1 % loss, at once" ;;
    esac
}
{
    echo "## Streams (a 720p HLS variant of 30 s: $segments MPEG-TS segments of 2 s, $((stream_bytes / 1024)) KiB)"
    echo
    echo "Load average of the machine at the start: $load."
    [ -n "$no_ytdlp" ] && { echo; echo "$no_ytdlp"; }
    [ -n "$lossy_skipped" ] && { echo; echo "The lossy link was skipped: $lossy_skipped."; }
    echo
    echo "| link | tool | seconds | spread | every round | time ratio to ffmpeg | time ratio to yt-dlp | peak RSS KiB | CPU s |"
    echo "|---|---|---|---|---|---|---|---|---|"
} >> "$report"
goals=""
rounds_table=""
for entry in $rows; do
    IFS=: read -r row rounds <<< "$entry"
    tools="klipsa klipsa16 $peers"
    [ "$row" = lossy ] && tools=$lossy_tools
    ff=$(middle "${seconds[$row,ffmpeg]:-}")
    yt=$(middle "${seconds[$row,ytdlp]:-}")
    for tool in $tools; do
        every=$(for round in $(seq "$rounds"); do
            t=${took[$row,$tool,$round]:-failed}
            [ "$t" = failed ] && printf '%s ' "$t" || printf '%.2f ' "$t"; done)
        m=$(middle "${seconds[$row,$tool]:-}")
        if [ -z "$m" ]; then
            printf '| %s | %s | failed or over %s s in every round | | %s | | | | |\n' "$(label_of "$row")" \
                "$(tool_label "$tool")" "$LIMIT" "${every% }" >> "$report"
            continue
        fi
        to_ff=""
        to_yt=""
        [ -n "$ff" ] && to_ff=$(printf '%.2f' "$(echo "$m / $ff" | bc -l)")
        [ -n "$yt" ] && to_yt=$(printf '%.2f' "$(echo "$m / $yt" | bc -l)")
        memory=$(middle "${rss[$row,$tool]:-}")
        printf '| %s | %s | %.1f | %s | %s | %s | %s | %s | %.2f |' "$(label_of "$row")" "$(tool_label "$tool")" "$m" \
            "$(echo "${seconds[$row,$tool]}" | tr ' ' '\n' | grep . | spread)" "${every% }" "$to_ff" "$to_yt" \
            "$memory" "$(middle "${cpu[$row,$tool]}")" >> "$report"
        [ -n "${failed[$row,$tool]:-}" ] && printf ' failed in %s of %s rounds' "${failed[$row,$tool]}" "$rounds" >> "$report"
        echo >> "$report"
    done
    ours=$(middle "${seconds[$row,klipsa]:-}")
    if [ -n "$ours" ]; then
        line="- $(label_of "$row"): klipsa"
        [ -n "$ff" ] && line="$line was $(printf '%.2f' "$(echo "$ff / $ours" | bc -l)") times as fast as ffmpeg"
        [ -n "$ff" ] && [ -n "$yt" ] && line="$line and"
        [ -n "$yt" ] && line="$line took $(printf '%.2f' "$(echo "$ours / $yt" | bc -l)") of yt-dlp's time"
        goals="$goals$line."$'\n'
    fi
    # Round by round, klipsa against each peer of the same round.
    for peer in $peers; do
        ratios=""
        worst=""
        for round in $(seq "$rounds"); do
            a=${took[$row,klipsa,$round]:-failed}
            b=${took[$row,$peer,$round]:-failed}
            if [ "$a" = failed ] || [ "$b" = failed ]; then
                ratios="$ratios –"
                continue
            fi
            r=$(printf '%.2f' "$(echo "$a / $b" | bc -l)")
            ratios="$ratios $r"
            { [ -z "$worst" ] || (( $(echo "$r > $worst" | bc -l) )); } && worst=$r
        done
        name=$([ "$peer" = ytdlp ] && echo yt-dlp || echo ffmpeg)
        rounds_table="$rounds_table| $(label_of "$row") | $name |${ratios} | ${worst:-–} |"$'\n'
    done
done
{
    echo
    printf '%s' "$goals"
    echo
    echo "Goal: on the capped host at least 2 times as fast as ffmpeg and at most 1.00 of yt-dlp's time;"
    echo "on the lossy link ahead of both."
    echo
    echo "Round by round, klipsa's time (connections 4) over the peer's in the same round:"
    echo
    echo "| link | peer | each round | worst |"
    echo "|---|---|---|---|"
    printf '%s' "$rounds_table"
    echo
    if [ -n "$memory_rows" ]; then
        echo "Peak RSS of the driver (KiB) with 16 connections, three runs each:"
        echo
        echo "| host | connections | peak RSS of each run |"
        echo "|---|---|---|"
        printf '%s' "$memory_rows"
        echo
        echo "Goal: under 32 MiB (32768 KiB)."
        echo
    fi
    cat <<'NOTES'
How the streams are fetched:
- The stream is made once by ffmpeg from its test picture with noise (so that x264 keeps to its
  4 Mbit/s) and a tone, kept in the bench's build folder, and served by nginx as files.
- The capped host is nginx on the loopback behind bench/cutting_proxy, which paces what each
  connection brings to the client at 1 MiB/s in pieces of 16 KiB. nginx's limit_rate is not used
  here: it caps each request, not each connection, and sends a second's worth at once, so a
  segment of about 1 MiB would pass uncapped.
- The lossy link is the one of the shaped links, made the same way (bench/link_shaper on both
  ends of a veth pair, 50 ms each way, 1 % loss each way, CUBIC); each tool has its own copy of
  it and all run at once. On the capped host the tools run one after another.
- Every result's video is compared packet by packet (size and MD5 of each of its 900 frames) with
  the stream's own as ffmpeg remuxes it to MP4; a run whose video differs counts as failed.
- Seconds are wall time of the whole process, its remux to MP4 included: klipsa hands a single
  MPEG-TS track to ffmpeg (-c copy) as its segments are written, yt-dlp hands it the joined segments
  at the end, ffmpeg writes MP4 itself.
  CPU is user and system time of the process tree; the peak RSS is the driver's own (getrusage),
  without the ffmpeg it runs for the remux.
- ffmpeg's HLS reader is not one connection: it asks for the next segment on a second connection
  while it reads the current one (its http_multiple, on by default for HTTP/1.1). With
  -http_multiple 0 it took 16.6 s on the capped host, against 9.7 s with its default.
- On the capped host, traced with strace in one run: the driver's start to its first request 0.1 s,
  the playlist and the record 0.02 s, the 15 segments 4.26 s in four rounds on four connections,
  then ffmpeg's end (it ran beside the download) and the sync and rename of its MP4 0.05 s. Before,
  the remux followed the download and took about 1 s (ffmpeg's own start 0.3 to 0.45 s on the
  loaded machine, its probe and copy the rest). The last round of segments now shares its longest
  segments: an idle connection asks for the second half of one under way by range.
- With sixteen connections all 15 segments are under way at once. Each answer tells its length, so
  each segment's place in the part file is known once the answers before it have come, and its body
  is written there as it comes, 128 KiB at a time: about 3.7 MiB of heap at the peak. The driver's
  libraries are about 13 MiB of resident pages (libcrypto 3.4, libc 1.5, libstdc++ 1.2, gnutls 1.1,
  libcurl 0.65 MiB). Before, each segment was held whole until those before it were written, and
  the whole stream (15.5 MiB) was in memory: a peak of 28 to 32 MiB.
- yt-dlp's native HLS download keeps no connection either: each fragment came on a new one, it
  fetched the playlist three times, and its first fragment started about 1 s in.

### Only this table

`ONLY=streams make bench` (or `ONLY=streams bash bench/run.sh`) runs just this table and prints it;
bench/README.md is then left alone. For a short trial: `ROUNDS=1 LOSSY_ROUNDS=1 PARTS=capped`.

NOTES
} >> "$report"
