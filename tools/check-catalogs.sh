#!/bin/sh
# The catalogs parse, and every message of the template has its German text.
# Branches merged with the union driver can leave an entry without its msgstr.
set -e
cd "$(dirname "$0")/.."
msgfmt --check-format --check-domain -o /dev/null po/xklipsa.pot 2>&1 | grep -v 'initial default value' >&2 && exit 1
msgfmt --check -o /dev/null po/de.po
msgcmp po/de.po po/xklipsa.pot
echo "catalogs: checked"
