#!/usr/bin/env bash
# The program installed under a prefix (into a DESTDIR): its help, its console
# mode, and its window module found in the private library folder - or, with
# the module gone, the notice about the missing window toolkit.
# Usage: installed_layout.sh BUILD_DIR BUILD_TREE_PROGRAM HAVE_WINDOW(0|1)
set -euo pipefail
build=$1
build_program=$2
have_window=$3
source "$(dirname "$0")/lib.sh"

NO_DISPLAY='No display found; starting in --headless mode.'
NO_TOOLKIT='Starting in --headless mode instead.'

root=$TMP/root
DESTDIR=$root "${CMAKE:-cmake}" --install "$build" --prefix /usr >"$TMP/install.log" 2>&1 ||
    { cat "$TMP/install.log" >&2; fail "cmake --install failed"; }

program=$root/usr/bin/drisk-server
module=$root/usr/lib/drisk-server/drisk-window.so
[ -x "$program" ] || fail "no program at usr/bin/drisk-server"
if [ "$have_window" = 1 ]; then
    [ -f "$module" ] || fail "no window module at usr/lib/drisk-server/drisk-window.so"
fi

# The units are written for the prefix they were installed under; ufw's
# profile goes where ufw reads it, whatever the prefix.
units=(lib/systemd/user/drisk-server.service lib/systemd/system/drisk-server@.service)
DESTDIR=$TMP/local "${CMAKE:-cmake}" --install "$build" --prefix /opt/drisk >"$TMP/install2.log" 2>&1 ||
    { cat "$TMP/install2.log" >&2; fail "cmake --install --prefix /opt/drisk failed"; }
for unit in "${units[@]}"; do
    [ -f "$root/usr/$unit" ] || fail "no unit at usr/$unit"
    grep -qx 'ExecStart=/usr/bin/drisk-server --headless' "$root/usr/$unit" ||
        fail "usr/$unit does not start /usr/bin/drisk-server --headless"
    grep -qx 'ExecStart=/opt/drisk/bin/drisk-server --headless' "$TMP/local/opt/drisk/$unit" ||
        fail "$unit installed under /opt/drisk does not name /opt/drisk/bin/drisk-server"
done
for dest in "$root" "$TMP/local"; do
    [ -f "$dest/etc/ufw/applications.d/drisk-server" ] || fail "no ufw profile at ${dest#"$TMP"}/etc/ufw/applications.d"
done

# --version names the project's version, as the package does.
version_text=$("$program" --version) || fail "--version ended with status $?"
[[ $version_text =~ ^drisk-server\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version_text'"
send_version=$("$root/usr/bin/drisk-send" --version) || fail "drisk-send --version ended with status $?"
[ "$send_version" = "drisk-send ${version_text#drisk-server }" ] || fail "drisk-send --version printed '$send_version'"

# --help answers without touching the settings.
help_status=0
HOME=$TMP/home XDG_CONFIG_HOME=$TMP/config "$program" --help >"$TMP/help.txt" 2>&1 || help_status=$?
[ "$help_status" -eq 0 ] || { cat "$TMP/help.txt" >&2; fail "--help ended with status $help_status"; }
grep -q -- '--headless.*run in the terminal without a window' "$TMP/help.txt" || { cat "$TMP/help.txt" >&2; fail "--help lacks --headless"; }
[ ! -e "$TMP/config" ] || fail "--help wrote settings"

# Console mode from the installed program.
run_console "$TMP/headless.log" "$program" --headless
grep -q '^Access code: ' "$TMP/headless.log" || { cat "$TMP/headless.log" >&2; fail "no access code line"; }
grep -q 'Listening on port ' "$TMP/headless.log" || fail "no listening line"
[ -f "$TMP/config/drisk-server/config.json" ] || fail "settings not written under XDG_CONFIG_HOME"
[ -d "$TMP/backups" ] || fail "backup folder not created"

# Without --headless and without a display: the installed program opens its
# module from ../lib/drisk-server, so it speaks of the display, not the toolkit.
if [ "$have_window" = 1 ]; then
    run_console "$TMP/installed.log" "$program"
    grep -qxF "$NO_DISPLAY" "$TMP/installed.log" || { cat "$TMP/installed.log" >&2; fail "installed program did not find its window module"; }
    grep -qF "$NO_TOOLKIT" "$TMP/installed.log" && fail "installed program printed the missing-toolkit notice"

    # The program in the build folder finds the module beside itself.
    run_console "$TMP/build-tree.log" "$build_program"
    grep -qxF "$NO_DISPLAY" "$TMP/build-tree.log" || { cat "$TMP/build-tree.log" >&2; fail "build-tree program did not find its window module"; }
fi

# With the module gone the program explains how to get the toolkit and runs
# in the console.
rm -f "$module"
run_console "$TMP/no-module.log" "$program"
grep -qxF "$NO_TOOLKIT" "$TMP/no-module.log" || { cat "$TMP/no-module.log" >&2; fail "no missing-toolkit notice without the module"; }
grep -qF "$NO_DISPLAY" "$TMP/no-module.log" && fail "printed the no-display line without the module"
grep -q '^Access code: ' "$TMP/no-module.log" || fail "console mode did not start without the module"

echo "installed layout: ok"
