# Helpers shared by the tables of shaped links and of real servers; sourced, not run.

# Installs the Debian packages not yet there; services that packages would start stay stopped.
need_packages() {
    local missing="" p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    [ "$(id -u)" = 0 ] || { echo "bench needs:$missing" >&2; return 1; }
    local policy=/usr/sbin/policy-rc.d made_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=yes
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >/dev/null
    local status=$?
    [ -n "$made_policy" ] && rm -f "$policy"
    return $status
}

# Median and spread (smallest to largest) of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
spread() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f–%.1f", v[1], v[NR] }'; }

# Runs a command and appends "wall user+system" seconds of it to a file.
timed_into() {
    local file=$1
    shift
    local TIMEFORMAT='%R %U %S'
    { time "$@" >/dev/null 2>&1; } 2>"$file.time" || true
    tail -n 1 "$file.time" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }' > "$file"
    rm -f "$file.time"
}

# The load average now, and whether others were using the machine.
load_note() {
    local load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    if (( $(echo "${load%% *} > $(nproc)" | bc -l) )); then
        echo "$load (above its $(nproc) cores: the machine was shared)"
    else
        echo "$load"
    fi
}
