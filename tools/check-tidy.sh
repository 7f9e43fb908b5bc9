#!/bin/sh
# Fails on any clang-tidy finding (the checks in .clang-tidy) in the product
# code. clang-tidy compiles each file as the build does, from the build
# folder's compile_commands.json; a missing build folder is configured first
# (that makes the generated headers too). The files are checked in parallel,
# JOBS at a time (default: every core).
set -e
cd "$(dirname "$0")/.."
# Another major version brings other checks: the tree is kept clean of this one's, as Debian 12 ships it.
fitted=14
version=$(clang-tidy --version | sed -n 's/.*version \([0-9][0-9]*\).*/\1/p')
if [ "$version" != "$fitted" ]; then
    echo "check-tidy: clang-tidy $version is not $fitted, whose checks the tree passes; not checked"
    exit 0
fi
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
[ -f "$build/compile_commands.json" ] || cmake -S . -B "$build" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
git ls-files 'main/*.cpp' 'cli/*.cpp' 'gui/*.cpp' |
    xargs -P "$jobs" -n 2 clang-tidy --quiet -p "$build" >"$log" 2>&1 || status=$?
# clang counts the findings it hides in system headers on every file; only ours are worth a line.
grep -v 'warnings\{0,1\} generated\.$' "$log" || true
if [ "$status" != 0 ]; then
    echo "check-tidy: clang-tidy $(clang-tidy --version | sed -n 's/.*version \([0-9.]*\).*/\1/p') has findings above" >&2
    exit 1
fi
