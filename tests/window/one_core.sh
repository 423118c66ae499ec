#!/usr/bin/env bash
# The window module carries no copy of the app and service code: every
# function that the program defines for all to bind to is the program's alone
# in the module too, so the window's stores, trackers and registries are the
# program's. A copy would show as a function defined in both files.
# Usage: one_core.sh PROGRAM MODULE
set -euo pipefail
program=$1
module=$2
command -v nm >/dev/null || { echo "nm is not installed"; exit 77; }

exported=$(nm --defined-only --extern-only "$program" | awk '$2 == "T" { print $3 }' | sort -u)
[ -n "$exported" ] || { echo "FAIL: $program exports no functions for the module" >&2; exit 1; }
copied=$(comm -12 <(echo "$exported") \
    <(nm --defined-only "$module" | awk '$2 == "T" || $2 == "t" { print $3 }' | sort -u))
if [ -n "$copied" ]; then
    echo "FAIL: the module holds its own copy of $(wc -l <<<"$copied") functions of the program, e.g.:" >&2
    head -5 <<<"$copied" | c++filt >&2
    exit 1
fi
echo "one core: ok"
