#!/usr/bin/env bash
# Builds the Debian package from this build folder and checks what it holds:
# the files and where they go, the control fields, the split between Depends
# (what the programs link) and Recommends (the window module's Qt), the user
# unit and the desktop launcher.
# Usage: debian_package.sh BUILD_DIR HAVE_WINDOW(0|1) VERSION MAINTAINER
set -euo pipefail
build=$1
have_window=$2
version=$3
maintainer=$4
for tool in dpkg-deb dpkg-shlibdeps objdump; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
source "$(dirname "$0")/lib.sh"

# Packs what is built (with Ninja, cpack builds nothing first).
"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1 || { cat "$TMP/cpack.log" >&2; fail "cpack failed"; }
shopt -s nullglob
debs=("$TMP"/out/drisk-server_"$version"_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || { ls -l "$TMP/out" >&2; fail "expected one drisk-server_${version}_*.deb"; }
deb=${debs[0]}

dpkg-deb -f "$deb" >"$TMP/control"
field() { sed -n "s/^$1: //p" "$TMP/control"; }
[ "$(field Package)" = drisk-server ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), project version $version"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Description)" ] || fail "no Description"
[ -z "$(field Homepage)" ] || fail "unexpected Homepage: $(field Homepage)"

depends=$(field Depends)
recommends=$(field Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
# names PKG FIELD_TEXT: 0 if the package name PKG is one of the field's names.
names() { tr ',|' '\n\n' <<<"$2" | sed 's/(.*//; s/:.*//; s/ //g' | grep -qx "$1"; }
grep -qi 'qt' <<<"$depends" && fail "Qt in Depends: $depends"
for needed in libc6 'libssl.*' 'libicu.*'; do
    tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -qx "$needed" || fail "Depends lacks $needed: $depends"
done

root=$TMP/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -c "$deb" >"$TMP/contents"

# Every library a packaged ELF file needs comes from a package named in the
# field that goes with it: Depends for the programs, Depends or Recommends for
# the window module.
needs() {  # needs FILE: "soname path" for each library FILE needs
    local file=$1 soname path
    ldd "$file" >"$TMP/ldd"
    while read -r soname; do
        # "soname => path (address)", or "path (address)" for the loader
        path=$(awk -v s="$soname" '$1 == s { print $3; exit }
            substr($1, length($1) - length(s)) == "/" s { print $1; exit }' "$TMP/ldd")
        [ -n "$path" ] || fail "${file#"$root"} needs $soname, which ldd cannot find"
        echo "$soname $(readlink -f "$path")"
    done < <(objdump -p "$file" | awk '$1 == "NEEDED" { print $2 }')
}
checks=()  # "file|allowed field text"
for f in "$root"/usr/bin/*; do
    objdump -p "$f" | grep -q 'NEEDED.*Qt' && fail "${f#"$root"} links Qt"
    checks+=("$f|$depends")
done
[ ${#checks[@]} -ge 1 ] || fail "no programs in usr/bin"
if [ "$have_window" = 1 ]; then
    [ -f "$root/usr/lib/drisk-server/drisk-window.so" ] || fail "no window module at usr/lib/drisk-server/drisk-window.so"
    checks+=("$root/usr/lib/drisk-server/drisk-window.so|$depends, $recommends")
fi
for i in "${!checks[@]}"; do needs "${checks[$i]%%|*}" >"$TMP/needs.$i"; done
# One look-up in the package database for all of them (it is slow to open);
# with merged /usr a library may be registered under /lib or /usr/lib.
declare -A owner
while read -r _ path; do
    echo "$path"
    case $path in /usr/*) echo "${path#/usr}" ;; *) echo "/usr$path" ;; esac
done < <(cat "$TMP"/needs.*) | sort -u >"$TMP/paths"
while IFS= read -r line; do
    owner["${line##*: }"]=$(sed 's/[:,].*//' <<<"$line")
done < <(xargs -r -d '\n' dpkg -S <"$TMP/paths" 2>/dev/null || true)
for i in "${!checks[@]}"; do
    file=${checks[$i]%%|*}
    allowed=${checks[$i]#*|}
    while read -r soname path; do
        case $path in /usr/*) alt=${path#/usr} ;; *) alt=/usr$path ;; esac
        pkg=${owner[$path]:-${owner[$alt]:-}}
        [ -n "$pkg" ] || fail "no installed package holds $path (needed by ${file#"$root"})"
        names "$pkg" "$allowed" || fail "${file#"$root"} needs $soname from $pkg, which is not in: $allowed"
    done <"$TMP/needs.$i"
done

# Files, their places and their modes.
expect() {  # expect MODE PATH
    grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$TMP/contents" ||
        { grep -F "$2" "$TMP/contents" >&2 || true; fail "missing or wrong mode/owner: $1 $2"; }
}
expect '-rwxr-xr-x' usr/bin/drisk-server
expect '-rw-r--r--' usr/lib/systemd/user/drisk-server.service
expect '-rw-r--r--' usr/share/man/man1/drisk-server.1.gz
# Nothing outside the program's own places (no headers, static libraries,
# /usr/local or build-tree paths).
if awk '$1 !~ /^d/ { print $6 }' "$TMP/contents" |
    grep -vE '^\./usr/(bin/[^/]+|lib/drisk-server/[^/]+|lib/systemd/user/drisk-server\.service|share/applications/drisk-server\.desktop|share/icons/hicolor/[^/]+/apps/drisk-server\.(svg|png)|share/man/man1/drisk-server\.1\.gz|share/doc/drisk-server/[^/]+)$' >"$TMP/stray"; then
    cat "$TMP/stray" >&2
    fail "unexpected files in the package"
fi

# The user unit runs the console mode and restarts it after a failure.
unit=$root/usr/lib/systemd/user/drisk-server.service
grep -qx 'ExecStart=/usr/bin/drisk-server --headless' "$unit" || fail "unit ExecStart"
grep -qx 'Restart=on-failure' "$unit" || fail "unit Restart"
grep -qx 'WantedBy=default.target' "$unit" || fail "unit WantedBy"
grep -qx 'UMask=0077' "$unit" || fail "unit lets other users read what the server creates (no UMask=0077)"

# The manual page carries the options from the help text and the journal view.
man_text=$(gzip -dc "$root/usr/share/man/man1/drisk-server.1.gz")
grep -q '^\.TH DRISK-SERVER "1"' <<<"$man_text" || fail "manual page has no .TH DRISK-SERVER 1 header"
for word in 'headless' 'new\\-code' 'journalctl' 'config.json'; do
    grep -q -- "$word" <<<"$man_text" || fail "manual page does not mention $word"
done

if [ "$have_window" = 1 ]; then
    expect '-rw-r--r--' usr/lib/drisk-server/drisk-window.so
    expect '-rw-r--r--' usr/share/applications/drisk-server.desktop
    expect '-rw-r--r--' usr/share/icons/hicolor/scalable/apps/drisk-server.svg
    for pkg in libqt6widgets6 qt6-qpa-plugins; do
        names "$pkg" "$recommends" || fail "Recommends lacks $pkg: $recommends"
    done

    # The launcher opens the window (no --headless) with the packaged icon.
    launcher=$root/usr/share/applications/drisk-server.desktop
    grep -qx 'Type=Application' "$launcher" || fail "launcher Type"
    grep -qE '^Exec=drisk-server( |$)' "$launcher" || fail "launcher does not run drisk-server"
    grep -q '^Exec=.*--headless' "$launcher" && fail "launcher starts the console mode"
    icon=$(sed -n 's/^Icon=//p' "$launcher")
    [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "launcher icon '$icon' is not in the package"
    grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" || fail "icon is not SVG"
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$launcher" || fail "desktop-file-validate rejects the launcher"
    else
        echo "desktop-file-validate not installed; launcher not validated"
    fi
else
    grep -qi 'qt' <<<"$recommends" && fail "Qt recommended without a window module: $recommends"
fi

echo "debian package: ok"
