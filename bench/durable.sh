# Sourced by bench/run.sh: a durable download onto a real disk, against curl
# followed by a sync of its file, and the same without the sync on a tmpfs.
# Uses run.sh's driver, nginx ($base, $www), $out (a folder under the tree,
# so on the disk that holds it), timed, median, RUNS and report.
echo "Durable download..." >&2
size=$((2 << 30))
head -c "$size" /dev/urandom > "$www/durable.bin"
shm=""
[ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && shm=$(mktemp -d /dev/shm/klipsa-bench-XXXXXX)
declare -A durable
for round in $(seq "$RUNS"); do
    for case in klipsa-disk curl-disk klipsa-tmpfs curl-tmpfs; do
        folder=$out
        case $case in *-tmpfs) [ -n "$shm" ] || continue; folder=$shm ;; esac
        rm -f "$out"/* "${shm:-$out}"/*
        sync
        case $case in
            klipsa-*) t=$(timed "$driver" download "$base/durable.bin" "$folder/x.bin") ;;
            curl-disk) t=$(timed sh -c "curl -s -o '$folder/x.bin' '$base/durable.bin' && sync '$folder/x.bin'") ;;
            curl-tmpfs) t=$(timed curl -s -o "$folder/x.bin" "$base/durable.bin") ;;
        esac
        cmp -s "$folder/x.bin" "$www/durable.bin" || t=failed
        durable[$case]="${durable[$case]:-} $t"
    done
done
rm -f "$out"/* "$www/durable.bin"
[ -n "$shm" ] && rm -rf "$shm"
{
    echo "## Durable download (2 GiB, median of $RUNS, seconds)"
    echo
    echo "| where | klipsa (on disk when it reports finished) | curl -o | ratio |"
    echo "|---|---|---|---|"
} >> "$report"
for where in disk tmpfs; do
    k=$(echo "${durable[klipsa-$where]:-}" | tr ' ' '\n' | grep -v failed | grep . | median || true)
    c=$(echo "${durable[curl-$where]:-}" | tr ' ' '\n' | grep -v failed | grep . | median || true)
    label=$([ $where = disk ] && echo "real disk (curl -o, then sync of the file)" || echo "tmpfs (no sync for either)")
    if [ -z "$k" ] || [ -z "$c" ]; then
        echo "| $label | ${k:-failed} | ${c:-failed} | |" >> "$report"
        continue
    fi
    printf '| %s | %.2f | %.2f | %.2f |\n' "$label" "$k" "$c" "$(echo "$k / $c" | bc -l)" >> "$report"
done
printf '\nGoal: on the disk at most 1.0 times curl'"'"'s time with its sync; on a tmpfs no slower than before the sync was added.\n' >> "$report"
printf 'klipsa syncs the body before the rename and starts write-back every 8 MiB as it writes, so the last sync waits for little; curl leaves all of it to the sync.\n\n' >> "$report"
