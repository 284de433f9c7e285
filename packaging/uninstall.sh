#!/bin/sh
# Removes what `make install` wrote: the service's capture rules, the files
# the install manifest lists (the browser manifests outside the installation
# included), the plug-in's link and the installation folder with its
# configuration and logs. Users' own folders (~/.local/share/velmar,
# ~/.velmar) are theirs and stay.
#   uninstall.sh [INSTALL_MANIFEST] [ROOT]
set -eu
MANIFEST=${1:-build/run/install_manifest.txt}
ROOT=${2:-/opt/velmar}

pidfile="$ROOT/etc/TvnAuthService.pid"
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile" 2>/dev/null)" 2>/dev/null; then
    echo "uninstall: the service still runs (pid $(cat "$pidfile")); stop it first" >&2
    exit 1
fi
if [ -x "$ROOT/bin/QuillGateService" ]; then
    "$ROOT/bin/QuillGateService" -c || echo "uninstall: the capture rules could not be removed" >&2
fi
if [ -f "$MANIFEST" ]; then
    while IFS= read -r file; do
        case "$file" in
            "$ROOT"/*) ;;  # the whole folder goes below
            *) rm -f "$file" ;;
        esac
    done < "$MANIFEST"
fi
link=/usr/lib/mozilla/plugins/libnpvelmarPlugin.so
if [ -L "$link" ] && [ "$(readlink "$link")" = "$ROOT/lib/libnpvelmarPlugin.so" ]; then
    rm -f "$link"
fi
rm -rf "$ROOT"
echo "uninstall: $ROOT removed"
