#!/bin/bash
# The table of shaped links: the driver against curl, wget and aria2c over links with delay, loss,
# a rate, cuts and a per-connection cap. Each tool has its own copy of the link: a network
# namespace joined by a veth pair to the server's namespace, where nginx serves. link_shaper
# delays, drops and rate-limits what enters each namespace; cutting_proxy cuts connections.
#   bench/shaped_links.sh BUILD_DIR REPORT        appends the table to REPORT
# ROUNDS (each link's own count), LINKS (clean lossy far cut capped), MIB (each link's own size) and
# LIMIT (seconds a run may take) change the run; TRACES=DIR keeps nginx's log there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
report=$2
. bench/common.sh

LINKS=${LINKS:-clean lossy far cut capped}
LIMIT=${LIMIT:-400}
tools=${TOOLS:-klipsa klipsa1 curl wget aria2c}

# name, round trip ms, bit/s, loss each way, cut after s, per-connection cap, MiB, tools at once, rounds
link_table() {
    cat <<'LINKS'
clean 50 100000000 0 0 no 64 no 5
lossy 100 100000000 0.01 0 no 16 yes 3
far 200 20000000 0.02 0 no 6 yes 3
cut 50 40000000 0 5 no 32 no 3
capped 20 100000000 0 0 yes 32 yes 3
LINKS
}
link_label() {
    case $1 in
        clean) echo "50 ms RTT, 100 Mbit/s, no loss" ;;
        lossy) echo "100 ms RTT, 100 Mbit/s, 1 % loss" ;;
        far) echo "200 ms RTT, 20 Mbit/s, 2 % loss" ;;
        cut) echo "50 ms RTT, 40 Mbit/s, every connection cut after 5 s" ;;
        capped) echo "20 ms RTT, 100 Mbit/s, 1 MiB/s per connection" ;;
    esac
}
tool_label() {
    case $1 in
        klipsa) echo "klipsa ($asks)" ;;
        klipsa1) echo "klipsa, 1 connection" ;;
        curl) echo "curl -C - (run again until done)" ;;
        wget) echo "wget -c --tries=100 --waitretry=0" ;;
        aria2c) echo "aria2c -x4 -s4 -k1M --async-dns=false" ;;
    esac
}

skip() {
    printf '## Shaped links\n\nSkipped: %s.\n\n' "$1" >> "$report"
    echo "shaped links skipped: $1" >&2
    exit 0
}
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
need_packages iproute2 iptables libnetfilter-queue-dev iputils-ping nginx curl wget aria2 bc ||
    skip "the packages it needs could not be installed"
# Configured again, since the shaper is built only where the queue library is found.
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target klipsa_bench link_shaper cutting_proxy >/dev/null
driver=$build/bin/klipsa_bench
shaper=$build/bin/link_shaper
proxy=$build/bin/cutting_proxy

work=$(mktemp -d "$(pwd)/bench-work-XXXXXX")
srv=klb$$s
cli() { echo "klb$$c$1"; }
address() { echo "10.201.$1.$2"; }
pids=""
allowed_before=""
cleanup() {
    local ns p
    [ -n "$allowed_before" ] && sysctl -q -w net.ipv4.tcp_allowed_congestion_control="$allowed_before" || true
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    [ -n "${TRACES:-}" ] && mkdir -p "$TRACES" && cp "$work/access.log" "$TRACES/shaped_links.log" 2>/dev/null || true
    for ns in $srv $(for k in 1 2 3 4 5; do cli $k; done); do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# CUBIC on both ends: a namespace may only take an algorithm that the host allows.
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
    for k in 1 2 3 4 5; do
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
    use_cubic "$srv" $(for k in 1 2 3 4 5; do cli $k; done)
}
make_namespaces 2>"$work/netns.err" || skip "network namespaces cannot be made here ($(head -n 1 "$work/netns.err"))"

mkdir -p "$work/www" "$work/tmp"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
    log_format lanes '\$server_addr \$connection \$status \$bytes_sent "\$http_range" \$msec \$request_time';
    access_log $work/access.log lanes;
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
        listen 8080;
        root $work/www;
        location /capped/ { alias $work/www/; limit_rate 1m; }
    }
}
CONF
ip netns exec "$srv" nginx -c "$work/nginx.conf"

shaper_pids=""
# One shaper for each direction of each tool's link.
start_shapers() {
    local delay=$1 rate=$2 loss=$3 queue=$4 k p
    shaper_pids=""
    for k in 1 2 3 4 5; do
        rm -f "$work/srv$k.stats" "$work/cli$k.stats"
        ip netns exec "$srv" nice -n -10 "$shaper" "$k" "$delay" "$rate" "$loss" "$queue" "$work/srv$k.stats" 2>>"$work/shaper.log" &
        shaper_pids="$shaper_pids $!"
        ip netns exec "$(cli $k)" nice -n -10 "$shaper" 0 "$delay" "$rate" "$loss" "$queue" "$work/cli$k.stats" 2>>"$work/shaper.log" &
        shaper_pids="$shaper_pids $!"
    done
    pids="$pids $shaper_pids"
    for k in 1 2 3 4 5; do
        for p in $(seq 100); do [ -f "$work/srv$k.stats" ] && [ -f "$work/cli$k.stats" ] && break; sleep 0.05; done
    done
}
stop_shapers() {
    local p
    for p in $shaper_pids; do kill "$p" 2>/dev/null || true; done
    for p in $shaper_pids; do wait "$p" 2>/dev/null || true; done
    shaper_pids=""
}
# "connections bytes" that tool lane K has opened and received so far, as its server's shaper saw them.
lane_counts() {
    local k=$1 file=$work/srv$1.stats before i pid
    before=$(cut -d' ' -f1 "$file")
    pid=$(echo $shaper_pids | cut -d' ' -f$((2 * k - 1)))
    kill -USR1 "$pid"
    for i in $(seq 200); do [ "$(cut -d' ' -f1 "$file" 2>/dev/null)" != "$before" ] && break; sleep 0.01; done
    awk '{ print $5, $6 }' "$file"
}
lane_requests() { awk -v a="$(address "$1" 1)" '$1 == a' "$work/access.log" | wc -l; }

proxy_pids=""
start_proxies() {
    local k
    for k in 1 2 3 4 5; do
        ip netns exec "$srv" "$proxy" "$(address $k 1)" 8081 "$(address $k 1)" 8080 "$1" 2>>"$work/proxy.log" &
        proxy_pids="$proxy_pids $!"
    done
    pids="$pids $proxy_pids"
    sleep 0.3
}
stop_proxies() {
    local p
    for p in $proxy_pids; do kill "$p" 2>/dev/null || true; done
    proxy_pids=""
}

tool_command() {
    local tool=$1 url=$2 dir=$3
    case $tool in
        klipsa) echo "'$driver' download '$url' '$dir/x.bin'" ;;
        klipsa1) echo "'$driver' download '$url' '$dir/x.bin' 1" ;;
        # curl's own --retry writes the file again from the start; -C - goes on from where it stopped.
        curl) echo "for i in \$(seq 100); do curl -s -C - -o '$dir/x.bin' '$url' && break; done" ;;
        wget) echo "wget -q -c --tries=100 --waitretry=0 -O '$dir/x.bin' '$url'" ;;
        aria2c) echo "aria2c -q -x4 -s4 -k1M --async-dns=false --max-tries=100 --retry-wait=0 --allow-overwrite=true --file-allocation=none -d '$dir' -o x.bin '$url'" ;;
    esac
}
lane_of() { case $1 in klipsa) echo 1 ;; klipsa1) echo 2 ;; curl) echo 3 ;; wget) echo 4 ;; aria2c) echo 5 ;; esac; }

# The link as it came out: connect time and loss on the whole link, the rate with delay and loss off.
check_link() {
    local rtt=$1 rate=$2 loss=$3 queue=$4 cut=$5 capped=$6 c a got i t
    c=$(cli 1)
    a=$(address 1 1)
    start_shapers 0 "$rate" 0 "$queue"
    [ -n "$asks" ] || asks=$(ip netns exec "$c" "$driver" download "http://$a:8080/small.bin" "$work/asks.bin" |
        awk '{ printf "connections %s, retries %s", $4, $5 }')
    # With no delay one flow fills the link at once; 4 s of it, starting included.
    got=$(ip netns exec "$c" curl -s -o /dev/null -r "0-$((rate / 2 - 1))" -w '%{speed_download}' "http://$a:8080/check.bin")
    got=$(echo "$got * 8 / 1000000" | bc -l)
    stop_shapers
    start_shapers "$(echo "$rtt / 2" | bc -l)" "$rate" "$loss" "$queue"
    connect=$(for i in 1 2 3 4 5; do
        ip netns exec "$c" curl -s -o /dev/null -w '%{time_connect}\n' "http://$a:8080/small.bin"; done | median)
    lost=$(ip netns exec "$c" ping -U -q -c 2000 -i 0.001 "$a" | awk -F', ' '/packet loss/ { sub("%.*", "", $3); print $3 }')
    printf '| %s | %.1f ms | %.1f Mbit/s | %.2f %% |' "$(link_label "$name")" "$(echo "$connect * 1000" | bc -l)" \
        "$got" "$(echo "(1 - sqrt(1 - $lost / 100)) * 100" | bc -l)" >> "$work/checks.md"
    if [ "$cut" != 0 ]; then
        t=$(ip netns exec "$c" curl -s -o /dev/null -w '%{time_total}' "http://$a:8081/check.bin" || true)
        printf ' cut after %.1f s |\n' "$t" >> "$work/checks.md"
    elif [ "$capped" = yes ]; then
        t=$(ip netns exec "$c" curl -s -o /dev/null -r 0-4194303 -w '%{speed_download}' "http://$a:8080/capped/check.bin")
        printf ' one connection %.2f MiB/s |\n' "$(echo "$t / 1048576" | bc -l)" >> "$work/checks.md"
    else
        printf ' |\n' >> "$work/checks.md"
    fi
}

asks=""
declare -A seconds cpu fetched connections requests failed took
# One round of one link; TOGETHER runs the tools at once, each on its own copy of the link.
run_round() {
    local name=$1 file=$2 port=$3 prefix=$4 together=$5 round=$6 tool k dir url running=""
    declare -A c0 r0
    for tool in $tools; do
        k=$(lane_of $tool)
        c0[$tool]=$(lane_counts $k)
        r0[$tool]=$(lane_requests $k)
        dir=$work/out/$k
        rm -rf "$dir"; mkdir -p "$dir"
        url="http://$(address $k 1):$port$prefix/$file"
        if [ "$together" = yes ]; then
            timed_into "$dir/time" timeout "$LIMIT" ip netns exec "$(cli $k)" bash -c "$(tool_command $tool "$url" "$dir")" &
            running="$running $!"
        else
            timed_into "$dir/time" timeout "$LIMIT" ip netns exec "$(cli $k)" bash -c "$(tool_command $tool "$url" "$dir")"
        fi
    done
    if [ -n "$running" ]; then wait $running || true; fi
    sleep 0.5
    for tool in $tools; do
        k=$(lane_of $tool)
        dir=$work/out/$k
        if ! cmp -s "$dir/x.bin" "$work/www/$file"; then
            failed[$name,$tool]=$(( ${failed[$name,$tool]:-0} + 1 ))
            took[$name,$tool,$round]=failed
        else
            seconds[$name,$tool]="${seconds[$name,$tool]:-} $(cut -d' ' -f1 "$dir/time")"
            took[$name,$tool,$round]=$(cut -d' ' -f1 "$dir/time")
        fi
        cpu[$name,$tool]="${cpu[$name,$tool]:-} $(cut -d' ' -f2 "$dir/time")"
        set -- ${c0[$tool]} $(lane_counts $k)
        connections[$name,$tool]="${connections[$name,$tool]:-} $(( $3 - $1 ))"
        fetched[$name,$tool]="${fetched[$name,$tool]:-} $(echo "($4 - $2) / $(stat -c %s "$work/www/$file")" | bc -l)"
        requests[$name,$tool]="${requests[$name,$tool]:-} $(( $(lane_requests $k) - ${r0[$tool]} ))"
        echo "    $tool: $(cut -d' ' -f1 "$dir/time") s, $(( $(lane_requests $k) - ${r0[$tool]} )) requests" >&2
    done
}

echo "Shaped links..." >&2
load=$(load_note)
head -c 1024 /dev/urandom > "$work/www/small.bin"
head -c $((64 << 20)) /dev/urandom > "$work/www/check.bin"
printf '| link | connect | rate, loss off | loss each way | cut or cap |\n|---|---|---|---|---|\n' > "$work/checks.md"
measured=""
while read -r name rtt rate loss cut capped mib together rounds; do
    case " $LINKS " in *" $name "*) ;; *) continue ;; esac
    mib=${MIB:-$mib}
    rounds=${ROUNDS:-$rounds}
    file=f$mib.bin
    [ -f "$work/www/$file" ] || head -c $((mib << 20)) /dev/urandom > "$work/www/$file"
    # A tail-drop queue of one bandwidth-delay product, and never less than a few packets.
    queue=$(( rate / 8 * rtt / 1000 ))
    [ "$queue" -lt 15000 ] && queue=15000
    [ "$cut" != 0 ] && start_proxies "$cut"
    echo "  $name: checking the link" >&2
    check_link "$rtt" "$rate" "$loss" "$queue" "$cut" "$capped"
    port=8080
    prefix=""
    [ "$cut" != 0 ] && port=8081
    [ "$capped" = yes ] && prefix=/capped
    for round in $(seq "$rounds"); do
        echo "  $name: round $round of $rounds" >&2
        run_round "$name" "$file" "$port" "$prefix" "$together" "$round"
    done
    stop_shapers
    stop_proxies
    measured="$measured $name:$mib:$together:$rounds"
done < <(link_table)

# A tool left out by TOOLS has no figures: no median, and no error.
middle() { echo "$1" | tr ' ' '\n' | { grep . || true; } | median; }
{
    echo "## Shaped links (median of each link's rounds, each tool on its own copy of the link)"
    echo
    echo "Load average of the machine at the start: $load."
    echo
    echo "The links as measured first: connect time (median of 5), the rate with delay and loss turned off"
    echo "(TCP payload of one flow for 4 s; headers take 3.5 % of the packets), and the loss each way from"
    echo "2000 pings."
    echo
    cat "$work/checks.md"
    echo
    echo "| link | tool | seconds | spread | every round | time ratio to best peer | bytes fetched per byte of file | connections | requests | CPU s |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
} >> "$report"
goals=""
rounds_table=""
for entry in $measured; do
    IFS=: read -r name mib together rounds <<< "$entry"
    best=""
    for tool in curl wget aria2c; do
        m=$(middle "${seconds[$name,$tool]:-}")
        [ -n "$m" ] && { [ -z "$best" ] || (( $(echo "$m < $best" | bc -l) )); } && best=$m && best_tool=$tool
    done
    for tool in $tools; do
        m=$(middle "${seconds[$name,$tool]:-}")
        label="$(link_label "$name"), $mib MiB"
        [ "$together" = yes ] && label="$label, at once"
        every=$(for round in $(seq "$rounds"); do
            t=${took[$name,$tool,$round]:-failed}
            [ "$t" = failed ] && printf '%s ' "$t" || printf '%.2f ' "$t"; done)
        if [ -z "$m" ]; then
            printf '| %s | %s | not finished in %s s | | %s | | | | | |\n' "$label" "$(tool_label $tool)" "$LIMIT" \
                "${every% }" >> "$report"
            continue
        fi
        ratio=""
        [ -n "$best" ] && ratio=$(printf '%.2f' "$(echo "$m / $best" | bc -l)")
        printf '| %s | %s | %.1f | %s | %s | %s | %.3f | %s | %s | %.2f |' "$label" "$(tool_label $tool)" "$m" \
            "$(echo "${seconds[$name,$tool]}" | tr ' ' '\n' | grep . | spread)" "${every% }" "$ratio" \
            "$(middle "${fetched[$name,$tool]}")" "$(middle "${connections[$name,$tool]}")" \
            "$(middle "${requests[$name,$tool]}")" "$(middle "${cpu[$name,$tool]}")" >> "$report"
        [ -n "${failed[$name,$tool]:-}" ] && printf ' failed in %s of %s rounds' "${failed[$name,$tool]}" "$rounds" >> "$report"
        echo >> "$report"
    done
    ours=$(middle "${seconds[$name,klipsa]:-}")
    aria=$(middle "${seconds[$name,aria2c]:-}")
    if [ -n "$ours" ] && [ -n "$best" ]; then
        goals="$goals$(printf -- '- %s: klipsa took %.2f of the best peer'"'"'s time (%s)' "$(link_label "$name")" \
            "$(echo "$ours / $best" | bc -l)" "$best_tool")"
        case $name in lossy|far) [ -n "$aria" ] &&
            goals="$goals$(printf ', and was %.2f times as fast as aria2c' "$(echo "$aria / $ours" | bc -l)")" ;; esac
        goals="$goals."$'\n'
    fi
    # Round by round, against the best peer with one connection in that same round.
    worst=""
    ratios=""
    for round in $(seq "$rounds"); do
        ours=${took[$name,klipsa,$round]:-failed}
        single=""
        for tool in curl wget; do
            t=${took[$name,$tool,$round]:-failed}
            [ "$t" != failed ] && { [ -z "$single" ] || (( $(echo "$t < $single" | bc -l) )); } && single=$t
        done
        if [ "$ours" = failed ] || [ -z "$single" ]; then
            ratios="$ratios –"
            continue
        fi
        r=$(printf '%.3f' "$(echo "$ours / $single" | bc -l)")
        ratios="$ratios $r"
        { [ -z "$worst" ] || (( $(echo "$r > $worst" | bc -l) )); } && worst=$r
    done
    [ -n "$worst" ] && rounds_table="$rounds_table$(printf '| %s, %s MiB | %s | %s |' "$(link_label "$name")" "$mib" \
        "${ratios# }" "$worst")"$'\n'
done
{
    echo
    printf '%s' "$goals"
    echo
    echo "Goal: on every link klipsa at most 1.00 of the best peer's time, and on the lossy links at least"
    echo "1.15 times as fast as aria2c."
    echo
    echo "Round by round, klipsa's time over that of the faster of curl and wget (one connection each) in the"
    echo "same round:"
    echo
    echo "| link | each round | worst |"
    echo "|---|---|---|"
    printf '%s' "$rounds_table"
    echo
    echo "Goal: on the clean link every round within 1.05."
    echo
    cat <<'NOTES'
How the links are made:
- Each tool has a network namespace of its own, joined by a veth pair to the server's namespace,
  where one nginx serves them all. In both namespaces a packet-filter rule hands every packet that
  comes in from the veth to bench/link_shaper on a netfilter queue, so both directions are shaped
  alike: loss, then a rate with a tail-drop queue of one bandwidth-delay product, then half the
  round trip. The kernel cuts segmentation-offloaded packets to the MTU before they are queued.
  The lossy link has no rate of its own; it gets 100 Mbit/s, which its flows never fill.
- Both ends use CUBIC. The cut link goes through bench/cutting_proxy in the server's namespace,
  which resets each connection 5 s after accepting it; the cap is nginx's limit_rate 1m.
- Where loss or the cap sets the pace, all tools run at once, each over its own copy of the link,
  so that a round takes as long as its slowest tool; on the others they run one after another.
- Seconds are wall time of the finished runs, spread is the fastest to the slowest, CPU is user and
  system time of the tool's process tree. Bytes fetched are the stream bytes the client
  acknowledged, from the server side's shaper, over the file's size: heads count, data sent again
  by TCP does not. Connections are the client's SYNs, requests the lines of nginx's log.
  klipsa's CPU includes the bench driver's look at the worker's state every millisecond.
- curl runs again with -C - after a cut, up to 100 times, since its own --retry starts the file
  again; wget and aria2c get 100 tries with no wait. The files are smaller on the slowest links
  so that the table takes under 20 minutes. The clean link's 64 MiB is long enough for a trial of a
  second connection, which a 32 MiB file does not get on that link; it runs five rounds.
- Each tool's time includes its start. For a 1 KiB file on loopback a run of klipsa takes about
  34 ms, curl 29 ms and wget 18 ms on this machine: loading libcurl and the 30-odd libraries it
  links costs about 12 ms, and its global set-up 3 ms more (wget links 16). The rest of klipsa's
  is its worker's start and the syncs before the name claims the file. On the clean link, where
  all three make the same one request, that is most of what klipsa and curl trail wget by.

### Only this table

`ONLY=links make bench` (or `ONLY=links bash bench/run.sh`) runs just this table and prints it;
bench/README.md is then left alone. For a short trial: `ROUNDS=1 LINKS="clean cut" MIB=4`.

NOTES
} >> "$report"
