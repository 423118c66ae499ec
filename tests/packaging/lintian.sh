#!/usr/bin/env bash
# Builds the Debian package from this build folder and has lintian judge it:
# no errors and no warnings. Packages are made from the optimised build, so
# other build types are skipped, and so is a machine without lintian.
# Usage: lintian.sh BUILD_DIR BUILD_TYPE
set -euo pipefail
build=$1
build_type=$2
if [ "$build_type" != Release ]; then
    echo "SKIP: packages are made from the Release build, this one is '$build_type'"
    exit 77
fi
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed (sudo apt install lintian)"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || { echo "SKIP: dpkg-shlibdeps is not installed"; exit 77; }
source "$(dirname "$0")/lib.sh"

"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1 || { cat "$TMP/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
debs=("$TMP"/out/drisk-server_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || { ls -l "$TMP/out" >&2; fail "expected one drisk-server_*.deb"; }

# Everything down to pedantic is shown; errors and warnings fail the test.
status=0
lintian --display-level '>=pedantic' --fail-on error,warning "${debs[0]}" >"$TMP/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$TMP/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
echo "lintian: ok"
