#!/bin/sh
# Fails when the product code is not as clang-format leaves it. Versions of
# clang-format lay out a few constructs differently, so the check holds for the
# version the tree was formatted with and says so for any other.
set -e
cd "$(dirname "$0")/.."
fitted=14
version=$(clang-format --version | sed -n 's/.*version \([0-9][0-9]*\).*/\1/p')
if [ "$version" != "$fitted" ]; then
    echo "check-format: clang-format $version is not $fitted, whose layout the tree keeps; not checked"
    exit 0
fi
git ls-files 'main/*.cpp' 'main/*.h' 'cli/*.cpp' 'cli/*.h' 'gui/*.cpp' 'gui/*.h' | xargs clang-format --dry-run --Werror
