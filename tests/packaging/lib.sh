# Shared by the packaging tests: a temporary folder removed on every way out,
# failure reporting, and the program started in console mode and stopped with
# SIGINT, each wait bounded.

TMP=$(mktemp -d "${TMPDIR:-/tmp}/drisk-packaging.XXXXXX")
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# wait_for_exit PID TENTHS: 0 once PID has ended, 1 if it still runs after
# TENTHS tenths of a second.
wait_for_exit() {
    local pid=$1 tenths=$2 i
    for ((i = 0; i < tenths; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && return 1
    return 0
}

# run_console LOG PROGRAM [ARGS...]: starts PROGRAM on a free port with its own
# settings and backup folders and without a display, waits until it says it is
# ready, stops it with SIGINT and fails unless it ends with status 0. The
# program's output is left in LOG.
run_console() {
    local log=$1 attempt port pid i status
    shift
    for ((attempt = 0; attempt < 5; attempt++)); do
        port=$((20000 + RANDOM % 40000))
        env -u DISPLAY -u WAYLAND_DISPLAY -u DRISK_WINDOW_MODULE \
            HOME="$TMP/home" XDG_CONFIG_HOME="$TMP/config" XDG_RUNTIME_DIR="$TMP/run" \
            "$@" --port "$port" --dir "$TMP/backups" >"$log" 2>&1 &
        pid=$!
        PIDS+=("$pid")
        for ((i = 0; i < 100; i++)); do
            grep -q '^Press Ctrl+C to stop\.$' "$log" && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if grep -q '^Press Ctrl+C to stop\.$' "$log"; then
            kill -INT "$pid" 2>/dev/null || true
            wait_for_exit "$pid" 100 || fail "$1 did not stop within 10 s of SIGINT"
            status=0
            wait "$pid" || status=$?
            [ "$status" -eq 0 ] || { cat "$log" >&2; fail "$1 ended with status $status after SIGINT"; }
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" || true
            # Another program took the port between our choice and the bind.
            grep -qi 'in use' "$log" && continue
            cat "$log" >&2
            fail "$1 ended before it was ready"
        fi
        cat "$log" >&2
        fail "$1 was not ready within 10 s"
    done
    fail "no free port found in 5 attempts"
}
