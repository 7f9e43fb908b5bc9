#!/bin/bash
# The table of real servers: the driver with its default connections and with one, against the
# usual web servers from Debian, each on its own loopback port in a private network namespace
# (so that the counting rules touch no firewall but its own), serving from a tmpfs folder.
#   bench/real_servers.sh BUILD_DIR REPORT        appends the table to REPORT
# ROUNDS (5), SERVERS (all) and MIB (512) change the run; TRACES=DIR keeps the servers' logs there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
report=$2
. bench/common.sh

ROUNDS=${ROUNDS:-5}
MIB=${MIB:-512}
SERVERS=${SERVERS:-apache lighttpd busybox webfs mini_httpd python nginx nginx_no_etag}

version() { dpkg-query -W -f='${Version}' "$1" | sed 's/^[0-9]*://; s/[-+~].*//'; }
server_label() {
    case $1 in
        apache) echo "Apache $(version apache2)" ;;
        lighttpd) echo "lighttpd $(version lighttpd)" ;;
        busybox) echo "busybox httpd $(version busybox)" ;;
        webfs) echo "webfsd $(version webfs)" ;;
        mini_httpd) echo "mini_httpd $(version mini-httpd)" ;;
        python) echo "python3 -m http.server $(python3 -c 'import platform; print(platform.python_version())')" ;;
        nginx) echo "nginx $(version nginx)" ;;
        nginx_no_etag) echo "nginx $(version nginx), etag off" ;;
    esac
}

skip() {
    printf '## Real servers\n\nSkipped: %s.\n\n' "$1" >> "$report"
    echo "real servers skipped: $1" >&2
    exit 0
}
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
need_packages iproute2 iptables curl bc apache2 lighttpd busybox webfs mini-httpd python3 nginx ||
    skip "the packages it needs could not be installed"
driver=$build/bin/klipsa_bench

# On a tmpfs, so that the disk of a shared machine does not set the pace; readable by the
# users that servers started as root switch to.
work=$(mktemp -d /dev/shm/klipsa-servers-XXXXXX)
chmod 755 "$work"
ns=klb$$r
started=""
cleanup() {
    local p
    for p in $started; do kill "$p" 2>/dev/null || true; done
    for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    [ -n "${TRACES:-}" ] && mkdir -p "$TRACES" && cp "$work"/*.log "$TRACES/" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns" 2>"$work/netns.err" || skip "network namespaces cannot be made here ($(head -n 1 "$work/netns.err"))"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }

start_apache() {
    cat > "$work/apache.conf" <<CONF
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
ServerName 127.0.0.1
Listen 127.0.0.1:$1
PidFile $work/apache.pid
DefaultRuntimeDir $work
Mutex file:$work default
ErrorLog $work/apache.err
LogFormat "%{remote}p \"%r\" %>s %O %k \"%{Range}i\" %{msec}t %D" counts
CustomLog $work/apache.log counts
DocumentRoot $work/www
<Directory $work/www>
    Require all granted
</Directory>
User www-data
Group www-data
CONF
    in_ns apache2 -f "$work/apache.conf" -k start
}
start_lighttpd() {
    cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $1
server.errorlog = "$work/lighttpd.err"
server.username = "www-data"
server.groupname = "www-data"
server.modules = ( "mod_accesslog" )
accesslog.filename = "$work/lighttpd.log"
CONF
    # It opens its logs after it has given up root.
    touch "$work/lighttpd.err" "$work/lighttpd.log"
    chown www-data:www-data "$work/lighttpd.err" "$work/lighttpd.log"
    in_ns lighttpd -D -f "$work/lighttpd.conf" &
    started="$started $!"
}
start_busybox() {
    in_ns busybox httpd -f -vv -p "127.0.0.1:$1" -h "$work/www" 2>"$work/busybox.log" &
    started="$started $!"
}
start_webfs() {
    in_ns webfsd -F -4 -p "$1" -i 127.0.0.1 -r "$work/www" -L "$work/webfs.log" 2>"$work/webfs.err" &
    started="$started $!"
}
start_mini_httpd() {
    in_ns mini_httpd -D -h 127.0.0.1 -p "$1" -d "$work/www" -l "$work/mini_httpd.log" -u nobody 2>"$work/mini_httpd.err" &
    started="$started $!"
}
start_python() {
    in_ns python3 -m http.server "$1" --bind 127.0.0.1 --directory "$work/www" 2>"$work/python.log" &
    started="$started $!"
}
start_nginx() {
    local etag=on
    [ "$2" = no_etag ] && etag=off
    mkdir -p "$work/tmp-$1"
    cat > "$work/nginx-$1.conf" <<CONF
user root;
worker_processes 1;
daemon on;
pid $work/nginx-$1.pid;
error_log $work/nginx-$1.err;
events { worker_connections 256; }
http {
    log_format counts '\$connection \$connection_requests \$status \$bytes_sent "\$http_range" \$msec \$request_time';
    access_log $work/nginx-$1.log counts;
    sendfile on;
    tcp_nopush on;
    etag $etag;
    types { }
    default_type application/octet-stream;
    client_body_temp_path $work/tmp-$1;
    proxy_temp_path $work/tmp-$1;
    fastcgi_temp_path $work/tmp-$1;
    uwsgi_temp_path $work/tmp-$1;
    scgi_temp_path $work/tmp-$1;
    server { listen 127.0.0.1:$1; root $work/www; }
}
CONF
    in_ns nginx -c "$work/nginx-$1.conf"
}
start_server() {
    case $1 in
        nginx_no_etag) start_nginx "$2" no_etag ;;
        nginx) start_nginx "$2" etag ;;
        *) "start_$1" "$2" ;;
    esac
}

# What the server sent, the connections opened to it and its requests, counted by rules on its port.
count_on() {
    in_ns iptables -A OUTPUT -o lo -p tcp --sport "$1" -m comment --comment "sent $1"
    in_ns iptables -A INPUT -i lo -p tcp --dport "$1" --syn -m comment --comment "opened $1"
    in_ns iptables -A INPUT -i lo -p tcp --dport "$1" -m string --algo bm --string "GET /" --to 128 \
        -m comment --comment "asked $1"
}
# Prints "packets bytes" of one rule.
counted() { in_ns iptables -nvxL | awk -v c="/* $1 $2 */" 'index($0, c) { print $1, $2 }'; }

ready() {
    local i
    for i in $(seq 100); do
        [ "$(in_ns curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/small.bin")" = 200 ] && return 0
        sleep 0.1
    done
    return 1
}

# How the server answers a range, and the validators it gives.
behaviour() {
    local head status etag dated
    head=$(in_ns curl -s -o /dev/null -D - -r 0-0 "http://127.0.0.1:$1/file.bin" | tr -d '\r')
    status=$(echo "$head" | awk 'NR == 1 { print $2 }')
    etag=$(echo "$head" | awk -F': ' 'tolower($1) == "etag" { print $2 }')
    case $etag in "") etag="no ETag" ;; W/*) etag="weak ETag" ;; *) etag="strong ETag" ;; esac
    dated=$(echo "$head" | awk -F': ' 'tolower($1) == "last-modified" { n++ } END { print n ? "a date" : "no date" }')
    echo "$status to a range, $etag, $dated"
}

declare -A took fetched opened asked same behaves
# One run of one tool against the server on PORT; the counters are zeroed first.
measure() {
    local name=$1 port=$2 tool=$3 sent packets bytes
    rm -f "$work/out/x.bin"
    in_ns iptables -Z
    case $tool in
        klipsa) timed_into "$work/out/time" in_ns "$driver" download "http://127.0.0.1:$port/file.bin" "$work/out/x.bin" ;;
        klipsa1) timed_into "$work/out/time" in_ns "$driver" download "http://127.0.0.1:$port/file.bin" "$work/out/x.bin" 1 ;;
        curl) timed_into "$work/out/time" in_ns curl -s -o "$work/out/x.bin" "http://127.0.0.1:$port/file.bin" ;;
    esac
    sleep 0.2
    read -r packets bytes <<< "$(counted sent "$port")"
    sent=$(( bytes - packets * header ))
    fetched[$name,$tool]="${fetched[$name,$tool]:-} $(echo "$sent / $size" | bc -l)"
    opened[$name,$tool]="${opened[$name,$tool]:-} $(counted opened "$port" | cut -d' ' -f1)"
    asked[$name,$tool]="${asked[$name,$tool]:-} $(counted asked "$port" | cut -d' ' -f1)"
    if cmp -s "$work/out/x.bin" "$work/www/file.bin"; then
        took[$name,$tool]="${took[$name,$tool]:-} $(cut -d' ' -f1 "$work/out/time")"
        echo "    $tool: $(cut -d' ' -f1 "$work/out/time") s" >&2
    else
        same[$name,$tool]=$(( ${same[$name,$tool]:-0} + 1 ))
    fi
}

echo "Real servers..." >&2
load=$(load_note)
mkdir -p "$work/www" "$work/out"
size=$((MIB << 20))
head -c "$size" /dev/urandom > "$work/www/file.bin"
head -c 1024 /dev/urandom > "$work/www/small.bin"
# A file that has been there a while, as served files are: Apache marks its ETag weak for a second.
touch -d '1 hour ago' "$work/www/file.bin" "$work/www/small.bin"
chmod 644 "$work/www"/*
chmod 755 "$work/www" "$work/out"
# Each packet on loopback carries 20 bytes of IP header and 32 of TCP header with timestamps.
header=40
[ "$(in_ns sysctl -n net.ipv4.tcp_timestamps)" = 0 ] || header=52
port=8100
measured=""
for name in $SERVERS; do
    port=$((port + 1))
    start_server "$name" "$port" >"$work/$name.start" 2>&1 || true
    if ! ready "$port"; then
        echo "  $name did not start: $(head -c 300 "$work/$name.start")" >&2
        measured="$measured $name:none"
        continue
    fi
    count_on "$port"
    behaves[$name]=$(behaviour "$port")
    [ -n "${asks:-}" ] || asks=$(in_ns "$driver" download "http://127.0.0.1:$port/small.bin" "$work/out/asks.bin" |
        awk '{ printf "connections %s, retries %s", $4, $5 }')
    echo "  $name: ${behaves[$name]}" >&2
    # A run of a third of a second varies by a third between runs of the same request: five rounds, and the
    # default and one connection take turns at going first.
    for round in $(seq "$ROUNDS"); do
        order="klipsa klipsa1 curl"
        [ $((round % 2)) = 0 ] && order="klipsa1 klipsa curl"
        for tool in $order; do measure "$name" "$port" "$tool"; done
    done
    measured="$measured $name:$port"
done

middle() { echo "$1" | tr ' ' '\n' | grep . | median; }
{
    echo "## Real servers ($MIB MiB on loopback from a tmpfs, median of $ROUNDS)"
    echo
    echo "Load average of the machine at the start: $load. klipsa is the driver with $asks."
    echo
    echo "| server | answers | klipsa s | klipsa, 1 connection s | time ratio default to one | curl s | requests | connections | bytes fetched per byte of file | file identical |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
} >> "$report"
slower=""
for entry in $measured; do
    name=${entry%%:*}
    if [ "${entry#*:}" = none ]; then
        printf '| %s | did not start | | | | | | | | |\n' "$(server_label "$name")" >> "$report"
        continue
    fi
    d=$(middle "${took[$name,klipsa]:-}")
    o=$(middle "${took[$name,klipsa1]:-}")
    c=$(middle "${took[$name,curl]:-}")
    two() { [ -n "$1" ] && printf '%.2f' "$1" || echo failed; }
    ratio=""
    if [ -n "$d" ] && [ -n "$o" ]; then
        ratio=$(printf '%.2f' "$(echo "$d / $o" | bc -l)")
        (( $(echo "$ratio > 1.10" | bc -l) )) && slower="$slower, $(server_label "$name") $ratio"
    fi
    identical=yes
    for tool in klipsa klipsa1 curl; do
        [ -n "${same[$name,$tool]:-}" ] && identical="no: $tool in ${same[$name,$tool]} of $ROUNDS"
    done
    printf '| %s | %s | %s | %s | %s | %s | %s / %s | %s / %s | %.3f / %.3f | %s |\n' "$(server_label "$name")" \
        "${behaves[$name]}" "$(two "$d")" "$(two "$o")" "$ratio" "$(two "$c")" \
        "$(middle "${asked[$name,klipsa]}")" "$(middle "${asked[$name,klipsa1]}")" \
        "$(middle "${opened[$name,klipsa]}")" "$(middle "${opened[$name,klipsa1]}")" \
        "$(middle "${fetched[$name,klipsa]}")" "$(middle "${fetched[$name,klipsa1]}")" "$identical" >> "$report"
done
{
    echo
    echo "Requests, connections and bytes are for the default / one connection, counted on the server's"
    echo "port by packet-filter rules in the namespace: requests are packets that start a GET, bytes are"
    echo "what the server sent (heads and bodies). The file is compared byte for byte after every run."
    echo
    if [ -n "$slower" ]; then echo "Slower by more than 10 % than one connection: ${slower#, }."; else
        echo "The default was within 1.10 of one connection against every server."; fi
    echo "Goal: against every server the default at most 1.10 of one connection's time."
    echo
    cat <<'NOTES'
How the servers run: each from Debian's package, started by the benchmark as root in a private
network namespace on its own loopback port, with a configuration of its own in a temporary folder
on a tmpfs, serving a file last changed an hour before (Apache marks an ETag weak while the file
is younger than a second). Apache runs the event MPM as www-data, lighttpd as www-data, mini_httpd
as nobody, the others as root; nginx with sendfile. "answers" tells what the server says to
`Range: bytes=0-0`: a 200 means it sends the whole file whatever the range.

### Only this table

`ONLY=servers make bench` (or `ONLY=servers bash bench/run.sh`) runs just this table and prints
it; bench/README.md is then left alone. For a short trial: `ROUNDS=1 MIB=32 SERVERS="nginx apache"`.

NOTES
} >> "$report"
