#!/usr/bin/env bash
# Builds the Debian package from this build folder and checks what it holds:
# the files and where they go, the control fields, the split between Depends
# (what the programs link) and Recommends (the window module's Qt), the units,
# the firewall profile, the documents, the manual pages, the hardening of an
# optimised build and the desktop launcher.
# Usage: debian_package.sh BUILD_DIR HAVE_WINDOW(0|1) VERSION MAINTAINER SOURCE_DIR BUILD_TYPE
set -euo pipefail
build=$1
have_window=$2
version=$3
maintainer=$4
source_dir=$5
build_type=$6
for tool in dpkg-deb dpkg-shlibdeps objdump readelf; do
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
for needed in libc6 'libssl.*' 'libicu.*' 'libsqlite3.*'; do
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
expect '-rwxr-xr-x' usr/bin/drisk-send
expect '-rw-r--r--' usr/lib/systemd/user/drisk-server.service
expect '-rw-r--r--' usr/lib/systemd/system/drisk-server@.service
expect '-rw-r--r--' etc/ufw/applications.d/drisk-server
expect '-rw-r--r--' usr/share/man/man1/drisk-server.1.gz
expect '-rw-r--r--' usr/share/man/man1/drisk-send.1.gz
expect '-rw-r--r--' usr/share/doc/drisk-server/README.md
expect '-rw-r--r--' usr/share/doc/drisk-server/copyright
expect '-rw-r--r--' usr/share/doc/drisk-server/changelog.gz
# Nothing outside the program's own places (no headers, static libraries,
# /usr/local or build-tree paths).
if awk '$1 !~ /^d/ { print $6 }' "$TMP/contents" |
    grep -vE '^\./(usr/(bin/[^/]+|lib/drisk-server/[^/]+|lib/systemd/(user/drisk-server|system/drisk-server@)\.service|share/applications/drisk-server\.desktop|share/metainfo/[^/]+\.metainfo\.xml|share/icons/hicolor/[^/]+/apps/drisk-server\.(svg|png)|share/man/man1/drisk-(server|send)\.1\.gz|share/doc/drisk-server/[^/]+)|etc/ufw/applications\.d/drisk-server)$' >"$TMP/stray"; then
    cat "$TMP/stray" >&2
    fail "unexpected files in the package"
fi

# What lies in /etc is the administrator's: dpkg must know it as a conffile.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$TMP/conffiles" 2>/dev/null || : >"$TMP/conffiles"
while read -r file; do
    grep -qx "/${file#./}" "$TMP/conffiles" || fail "/${file#./} is not listed in conffiles"
done < <(awk '$1 !~ /^d/ && $6 ~ /^\.\/etc\// { print $6 }' "$TMP/contents")

# Both units run the console mode, restart it after a failure and keep what
# the server creates from other users; the template runs it as the user named
# after the "@", from boot.
for unit in user/drisk-server.service system/drisk-server@.service; do
    file=$root/usr/lib/systemd/$unit
    grep -qx 'ExecStart=/usr/bin/drisk-server --headless' "$file" || fail "$unit: ExecStart"
    grep -qx 'Restart=on-failure' "$file" || fail "$unit: Restart"
    grep -qx 'UMask=0077' "$file" || fail "$unit lets other users read what the server creates (no UMask=0077)"
    grep -qx 'Documentation=man:drisk-server(1)' "$file" || fail "$unit: Documentation"
done
grep -qx 'WantedBy=default.target' "$root/usr/lib/systemd/user/drisk-server.service" || fail "user unit WantedBy"
template=$root/usr/lib/systemd/system/drisk-server@.service
grep -qx 'User=%i' "$template" || fail "system unit does not run as the user after the @"
grep -qx 'WantedBy=multi-user.target' "$template" || fail "system unit WantedBy"

# The firewall profile opens the default port for both protocols.
profile=$root/etc/ufw/applications.d/drisk-server
[ "$(head -n 1 "$profile")" = '[Drisk Server]' ] || fail "ufw profile section: $(head -n 1 "$profile")"
for key in title description; do
    grep -qE "^$key=.+" "$profile" || fail "ufw profile has no $key"
done
grep -qx 'ports=48620/tcp|48620/udp' "$profile" || fail "ufw profile ports: $(grep '^ports=' "$profile")"

# The copyright file is machine-readable and carries LICENSE's text; the
# changelog's latest entry is this version.
copyright=$root/usr/share/doc/drisk-server/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "copyright file names no Expat (MIT) licence"
sed -n '/^License: /,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$TMP/license-text"
sed '1,/^Copyright (c) /d' "$source_dir/LICENSE" | sed '1{/^$/d}' >"$TMP/license-source"
diff -u "$TMP/license-source" "$TMP/license-text" >&2 || fail "copyright file's licence text differs from LICENSE"
grep -qF "Copyright: $(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")" "$copyright" ||
    fail "copyright file's holder differs from LICENSE"
latest=$(gzip -dc "$root/usr/share/doc/drisk-server/changelog.gz" | head -n 1)
[[ $latest == "drisk-server ($version) "* ]] || fail "changelog's latest entry is not $version: $latest"

# The manual pages carry the options from the help texts, the version, and
# their own sections.
man_text=$(gzip -dc "$root/usr/share/man/man1/drisk-server.1.gz")
grep -q "^\\.TH DRISK-SERVER \"1\" \"[^\"]*\" \"drisk-server $version\"" <<<"$man_text" ||
    fail "manual page has no .TH DRISK-SERVER 1 header with version $version"
for word in 'headless' 'new\\-code' '\\-\\-version' 'journalctl' 'config.json' 'drisk\\-server@' 'ufw allow'; do
    grep -q -- "$word" <<<"$man_text" || fail "drisk-server manual page does not mention $word"
done
send_text=$(gzip -dc "$root/usr/share/man/man1/drisk-send.1.gz")
grep -q "^\\.TH DRISK-SEND \"1\" \"[^\"]*\" \"drisk-send $version\"" <<<"$send_text" ||
    fail "drisk-send manual page has no .TH DRISK-SEND 1 header with version $version"
for word in 'code\\-file' 'discover' '\\-\\-version' 'DRISK_CODE' 'Ctrl+C'; do
    grep -q -- "$word" <<<"$send_text" || fail "drisk-send manual page does not mention $word"
done
# One section of exit statuses, every status in it.
[ "$(grep -ci 'exit status' <<<"$send_text")" -eq 1 ] || fail "drisk-send manual page: exit statuses said more than once"
statuses=$(sed -n '/^\.SH "EXIT STATUS"/,/^\.SH /p' <<<"$send_text" | sed -n 's/^\.B \([0-9]*\)$/\1/p' | tr '\n' ' ')
[ "$statuses" = '0 1 2 3 4 130 ' ] || fail "drisk-send manual page lists exit statuses '$statuses'"

# An optimised build is hardened as Debian's packages are: every ELF file
# bound at start with read-only relocations, position-independent programs,
# and the stack protector and fortified libc calls where they apply.
if [ "$build_type" = Release ]; then
    elves=("$root"/usr/bin/*)
    [ "$have_window" = 1 ] && elves+=("$root/usr/lib/drisk-server/drisk-window.so")
    for f in "${elves[@]}"; do
        name=${f#"$root"}
        # Whole outputs first: grep -q ending a pipe early fails it under pipefail.
        segments=$(readelf -lW "$f")
        dynamic=$(readelf -dW "$f")
        symbols=$(readelf -sW --dyn-syms "$f")
        grep -q 'GNU_RELRO' <<<"$segments" || fail "$name: no RELRO segment"
        grep -qE 'BIND_NOW|FLAGS_1.* NOW' <<<"$dynamic" || fail "$name: not bound at start (-z now)"
        grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector"
        grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || fail "$name: no fortified libc calls"
        if [[ $name == /usr/bin/* ]]; then
            grep -qE 'FLAGS_1.* PIE' <<<"$dynamic" || fail "$name: not a position-independent program"
        fi
    done
else
    echo "build type '$build_type': hardening not checked (only optimised builds are hardened)"
fi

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

    # Software centres list the program from its AppStream metainfo, which
    # names the launcher and shows the screenshots.
    metainfo=$(find "$root/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null)
    [ "$(wc -l <<<"$metainfo")" -eq 1 ] && [ -n "$metainfo" ] || fail "not one metainfo file in usr/share/metainfo"
    expect '-rw-r--r--' "usr/share/metainfo/$(basename "$metainfo")"
    grep -q '<launchable type="desktop-id">drisk-server.desktop</launchable>' "$metainfo" ||
        fail "the metainfo does not name the launcher"
    grep -q '<summary>' "$metainfo" || fail "the metainfo has no summary"
    grep -q '<image>https://.*\.png</image>' "$metainfo" || fail "the metainfo shows no screenshot"
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo does not name version $version"
    if command -v appstreamcli >/dev/null; then
        # Offline: the screenshots' addresses are not fetched.
        appstreamcli validate --no-net "$metainfo" >"$TMP/appstream.txt" 2>&1 ||
            { cat "$TMP/appstream.txt" >&2; fail "appstreamcli rejects the metainfo"; }
        if grep -qE '^[EW]:' "$TMP/appstream.txt"; then
            cat "$TMP/appstream.txt" >&2
            fail "appstreamcli warns about the metainfo"
        fi
    else
        echo "appstreamcli not installed (Debian: appstream); metainfo not validated"
    fi
else
    grep -qi 'qt' <<<"$recommends" && fail "Qt recommended without a window module: $recommends"
fi

echo "debian package: ok"
