#!/bin/sh
# Starts or ends the Wine session that the process tests of the Windows build
# run in: `start SERVER LOADER` makes the prefix if it is new and keeps one
# Wine server running, so each start of the tool takes about 50 ms instead of
# seconds; `end SERVER LOADER` stops that server and every Wine process of the
# prefix. WINEPREFIX must name a scratch prefix (the windows-tests test preset
# sets it, with WINEDEBUG=-all).
set -eu
action=$1 server=$2 loader=$3

if [ -z "${WINEPREFIX:-}" ]; then
    echo "wine_session.sh: set WINEPREFIX to a scratch folder" >&2
    exit 1
fi

case $action in
start)
    mkdir -p "$WINEPREFIX"
    # A server left over from an interrupted run of this prefix goes first.
    "$server" -k 2>/dev/null || true
    "$server" -w
    # The server and Wine's services outlive this script: they must not hold
    # the test runner's output pipe open, so they write to a log instead.
    log=$WINEPREFIX/session.log
    # Persistent, but gone by itself a minute after its last client, should
    # the end step never run.
    "$server" -p60 </dev/null >"$log" 2>&1
    # The first program started makes a new prefix (about 20 s) and starts
    # Wine's own services, so that no test pays for them.
    if ! "$loader" cmd.exe /c exit </dev/null >>"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
    ;;
end)
    "$server" -k || true
    "$server" -w
    ;;
*)
    echo "wine_session.sh: start or end" >&2
    exit 1
    ;;
esac
