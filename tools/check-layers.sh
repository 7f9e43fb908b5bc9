#!/bin/sh
# Fails when a core file includes a header of a floor above its own. The
# floors, from the bottom: each may include its own folder and those below.
set -e
cd "$(dirname "$0")/.."
floors="system rules text failure http files work settings resolve download stream convert"
rank() {
    i=0
    for f in $floors; do
        [ "$f" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo $i  # the pipeline at the top of main/
}
status=0
for file in $(find main -name '*.cpp' -o -name '*.h' -o -name '*.h.in' | sort); do
    dir=${file#main/}
    case $dir in */*) own=${dir%%/*} ;; *) own=top ;; esac
    own_rank=$(rank "$own")
    for inc in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file"); do
        case $inc in
            */*) layer=${inc%%/*} ;;
            *) [ "$own" = top ] && [ -f "main/$inc" ] && continue
               echo "$file: includes \"$inc\" without its folder"; status=1; continue ;;
        esac
        if [ "$(rank "$layer")" -gt "$own_rank" ]; then
            echo "$file: includes \"$inc\", a floor above $own"
            status=1
        fi
    done
done
exit $status
