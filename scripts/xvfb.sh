# Sourced by scripts/test and scripts/screenshots: a private Xvfb on a display number that the
# server picks itself (-displayfd), so that parallel runs never collide.
#   xvfb_start   starts it, exports DISPLAY; fails when it does not come up within 10 seconds
#   xvfb_stop    stops it and removes its files (safe to call more than once)

xvfb_pid=""
xvfb_dir=""

xvfb_start() {
    xvfb_dir=$(mktemp -d)
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$xvfb_dir/display" \
        </dev/null >"$xvfb_dir/log" 2>&1 &
    xvfb_pid=$!
    local _
    for _ in $(seq 100); do
        [[ -s "$xvfb_dir/display" ]] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [[ ! -s "$xvfb_dir/display" ]]; then
        echo "Xvfb did not start:" >&2
        cat "$xvfb_dir/log" >&2
        return 1
    fi
    DISPLAY=":$(head -n1 "$xvfb_dir/display")"
    export DISPLAY
    echo "Xvfb on $DISPLAY"
}

xvfb_stop() {
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=""
    fi
    if [[ -n "$xvfb_dir" ]]; then
        rm -rf "$xvfb_dir"
        xvfb_dir=""
    fi
}
