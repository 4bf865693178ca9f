#!/usr/bin/env bash
# The installed updater as a desktop user runs it: a user who is not root, on a system set up
# as a desktop is (a system message bus and polkitd, /dev/fuse usable by every user, the user's
# runtime folder /run/user/UID, /etc/fuse.conf as Debian ships it), with polkit deciding whether
# that user may install the privileged helper. Two updates of "Demo Product" 1.0.0 against the
# demo resources server, each starting with no helper installed:
#   - polkit refuses the helper's installation: the updater reports pkexec's refusal and its
#     window waits ("Install failed." with "Launch Installer" and "Quit"); "Quit" ends it
#     without relaunching; 1.0.0 stays and no helper is installed;
#   - polkit grants it: pkexec installs the helper for the user, the user mounts the image with
#     squashfuse (readable by the user alone), the helper installs 2.0.0 from the package that
#     the updater sent it as an open descriptor, and the product is relaunched as the user in
#     the updater's process with its arguments;
#   - after a reboot (no helper runs, /run's state is gone, only the socket that the helper's
#     installation enabled is started, as the service manager would): with polkit refusing, the
#     updater installs 2.0.0 again, through the helper that the socket starts, without pkexec;
#   - the package's own socket, no helper installed: polkit lets the user update (as it does a
#     user of the active session) and refuses the helper's installation; the package's helper
#     serves the installed updater with no record, and 2.0.0 is installed without pkexec.
# Everything it sets up is undone however the test ends: the user and its files, the polkit
# rule, /dev/fuse's mode, a bus or polkitd that it started, the packages.
#
#   desktop_user.sh SOURCE_DIR VERSION
#
# Needs root and an X display ($DISPLAY); exits 77 (skipped) without them.
set -euo pipefail

src=$1
version=$2
# The private key of one of the maker's keys that the package trusts: the demo's packages are
# signed with it.
sign_key=$3
deb="$src/build-package/norvane-updater_${version}_$(dpkg --print-architecture).deb"
# shellcheck source=tests/package/common.sh
source "$(dirname "$0")/common.sh"
action=com.Norvane.UpdaterHelper.install
# What the package's helper asks polkit about the updater that sends it an update.
update_action=com.Norvane.UpdaterHelper.update
polkitd=/usr/lib/polkit-1/polkitd

[[ $(id -u) -eq 0 ]] || skip "needs root: dpkg, a test user and the system's polkit setup"
[[ -n "${DISPLAY:-}" ]] || skip "needs an X display for the updater's window"

if dpkg-query -W -f='${Status}' norvane-updater 2>/dev/null | grep -q installed; then
    echo "norvane-updater is installed on this machine already; the test would remove it" >&2
    exit 1
fi
[[ -f $deb ]] || { echo "no package $deb (scripts/package makes it)" >&2; exit 1; }
# A user may not mount with allow_other or allow_root unless fuse.conf allows it: the updater
# must work without.
if grep -Eq '^[[:space:]]*user_allow_other' /etc/fuse.conf 2>/dev/null; then
    echo "/etc/fuse.conf enables user_allow_other; this test needs it as Debian ships it" >&2
    exit 1
fi
[[ -c /dev/fuse ]] || { echo "no /dev/fuse on this machine" >&2; exit 1; }

# What the test set up, for its cleanup.
work=$(mktemp -d /tmp/desktop-user-test.XXXXXX)
server="$work/server"
user="nvdesk$$"
uid=""
runtime_dir=""
made_run_user=0
rule=""
fuse_mode=""
dbus_pid=""
made_run_dbus=0
polkitd_pid=""
anchor_pid=""
updater_pid=""
watcher_pid=""
# The loop that stands in for the service manager's socket, and the file with its current child.
manager_pid=""
manager_child=""

# Process ids of the processes of a user.
pids_of_user() {
    local proc
    for proc in /proc/[0-9]*; do
        if [[ $(awk '/^Uid:/ { print $2 }' "$proc/status" 2>/dev/null) == "$1" ]]; then
            echo "${proc#/proc/}"
        fi
    done
}

# Mount points of the squashfuse mounts that a user made.
fuse_mounts_of() {
    awk -v id="user_id=$1" \
        '$0 ~ / - fuse\.squashfuse / && ("," $NF ",") ~ ("," id ",") { print $5 }' \
        /proc/self/mountinfo
}

# Waits up to SECONDS for a process that this shell started to end; kills it at the deadline.
# Returns its exit status (124 when it had to be killed).
wait_for_exit() {
    local pid=$1 seconds=$2 status=0
    for _ in $(seq $((seconds * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 124
    fi
    wait "$pid" || status=$?
    return "$status"
}

# Waits up to SECONDS for a process that this shell did not start to end.
wait_until_gone() {
    for _ in $(seq $(($2 * 10))); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

cleanup() {
    set +e
    local pid mount_point
    if [[ -n $watcher_pid ]]; then
        kill "$watcher_pid" 2>/dev/null
        wait "$watcher_pid" 2>/dev/null
    fi
    # Whatever of the user still runs (an updater past its deadline, the pkcheck subject) ends
    # first: it may hold the image's mount.
    if [[ -n $uid ]]; then
        for pid in $(pids_of_user "$uid"); do
            kill -KILL "$pid" 2>/dev/null
        done
        for pid in $(pids_of_user "$uid"); do
            wait_until_gone "$pid" 5
        done
        for mount_point in $(fuse_mounts_of "$uid"); do
            timeout 10 umount -l "$mount_point"
        done
    fi
    [[ -n $updater_pid ]] && wait "$updater_pid" 2>/dev/null
    stop_socket_manager
    "$src/scripts/demo-server" stop --dir "$server" >/dev/null 2>&1
    run_dpkg --purge norvane-updater demoproduct >/dev/null
    remove_helper
    [[ -n $rule ]] && rm -f "$rule" "$rule.new"
    [[ -n $fuse_mode ]] && chmod "$fuse_mode" /dev/fuse
    [[ -n $runtime_dir ]] && rm -rf "$runtime_dir"
    [[ $made_run_user -eq 1 ]] && rmdir /run/user
    if [[ -n $uid ]]; then
        userdel --remove "$user" >/dev/null 2>&1 || echo "could not remove the user $user" >&2
    fi
    if [[ -n $polkitd_pid ]]; then
        kill -TERM "$polkitd_pid"
        wait_until_gone "$polkitd_pid" 5 || kill -KILL "$polkitd_pid"
        wait "$polkitd_pid" 2>/dev/null
    fi
    if [[ -n $dbus_pid ]]; then
        kill -TERM "$dbus_pid"
        wait_until_gone "$dbus_pid" 5 || kill -KILL "$dbus_pid"
        # The bus leaves its pid file and socket behind when it is stopped.
        wait_until_gone "$dbus_pid" 5 && rm -f /run/dbus/pid /run/dbus/system_bus_socket
        [[ $made_run_dbus -eq 1 ]] && rmdir /run/dbus
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

bus_call() {
    timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus / "$@" 2>/dev/null
}

echo "== [${SECONDS} s] a system message bus and polkitd"
if ! bus_call org.freedesktop.DBus.GetId >/dev/null; then
    if [[ ! -d /run/dbus ]]; then
        mkdir -m 0755 /run/dbus
        made_run_dbus=1
    fi
    # A bus that ended without removing its pid file would keep a new one from starting.
    if [[ -f /run/dbus/pid ]] &&
        [[ $(readlink "/proc/$(cat /run/dbus/pid)/exe" 2>/dev/null) != */dbus-daemon ]]; then
        rm -f /run/dbus/pid
    fi
    dbus_pid=$(timeout 10 dbus-daemon --system --fork --print-pid) ||
        { echo "the system bus did not start" >&2; exit 1; }
    echo "started the system bus (pid $dbus_pid)"
fi
if [[ -z $(pids_of "$polkitd") ]]; then
    "$polkitd" --no-debug </dev/null >"$work/polkitd.log" 2>&1 &
    polkitd_pid=$!
    echo "started polkitd (pid $polkitd_pid)"
fi
polkit_on_bus() {
    local answer
    answer=$(bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1)
    [[ $answer == *"boolean true"* ]]
}
for _ in $(seq 100); do
    polkit_on_bus && break
    sleep 0.2
done
polkit_on_bus || { echo "no polkit authority on the system bus" >&2; exit 1; }

echo "== [${SECONDS} s] the user $user"
useradd --create-home --user-group --shell /bin/sh "$user"
uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
install -d -o "$uid" -g "$gid" -m 0755 "$home/Downloads"
# The runtime folder that the desktop's login makes for the user.
if [[ ! -d /run/user ]]; then
    mkdir -m 0755 /run/user
    made_run_user=1
fi
[[ ! -e /run/user/$uid ]] || { echo "/run/user/$uid exists already" >&2; exit 1; }
runtime_dir=/run/user/$uid
install -d -o "$uid" -g "$gid" -m 0700 "$runtime_dir"
# A desktop system lets every user open /dev/fuse (Debian's udev rule makes it 0666).
fuse_mode=$(stat -c %a /dev/fuse)
chmod 0666 /dev/fuse
# The user's programs run with the user's ids and groups and a desktop session's environment.
as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups --
    env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/sh PATH=/usr/local/bin:/usr/bin:/bin
    DISPLAY="$DISPLAY" XDG_RUNTIME_DIR="$runtime_dir")
# The display: an X server without authorization (as scripts/test starts Xvfb) lets every
# local user in; one that asks for its cookie gets it from the user's ~/.Xauthority, as from a
# desktop session's (it goes with the user's home).
if ! timeout 10 "${as_user[@]}" xdotool getdisplaygeometry >/dev/null 2>&1; then
    timeout 10 xauth extract - "$DISPLAY" >"$work/cookie" 2>/dev/null || true
    install -o "$uid" -g "$gid" -m 0600 /dev/null "$home/.Xauthority"
    timeout 10 "${as_user[@]}" xauth -q merge - <"$work/cookie"
    timeout 10 "${as_user[@]}" xdotool getdisplaygeometry >/dev/null 2>&1 ||
        { echo "the user cannot open the display $DISPLAY" >&2; exit 1; }
fi
# A process of the user, as the subject of polkit's decisions while the rule changes.
"${as_user[@]}" sleep 600 </dev/null >/dev/null 2>&1 &
anchor_pid=$!
# (Its end, by the cleanup's kill, is no news.)
disown "$anchor_pid"

echo "== [${SECONDS} s] demo server, Demo Product 1.0.0 and $deb"
port=$(timeout 120 "$src/scripts/demo-server" start --dir "$server" --size 1M \
    --sign-key "$sign_key" 2>"$work/server.log" |
    tail -n 1) || { cat "$work/server.log" >&2; exit 1; }
run_dpkg -i "$deb"
[[ $(installed_version norvane-updater) == "$version" ]] ||
    { echo "norvane-updater not installed" >&2; exit 1; }

# Writes the polkit rule that answers RESULT (YES or NO) to the user's asking for the helper's
# installation, and UPDATE_RESULT (NO unless given) to the package's helper asking whether the
# user may update, and waits until polkit gives those answers (pkcheck exits 0 for yes, 1 for
# no).
set_polkit_answer() {
    local result=$1 update_result=${2:-NO} expected status id answer
    rule=/etc/polkit-1/rules.d/10-$user.rules
    cat >"$rule.new" <<EOF
polkit.addRule(function(action, subject) {
    if (action.id == "$action" && subject.user == "$user") {
        return polkit.Result.$result;
    }
    if (action.id == "$update_action" && subject.user == "$user") {
        return polkit.Result.$update_result;
    }
});
EOF
    chmod 0644 "$rule.new"
    mv "$rule.new" "$rule"
    for id in "$action:$result" "$update_action:$update_result"; do
        answer=${id##*:}
        id=${id%:*}
        [[ $answer == YES ]] && expected=0 || expected=1
        for _ in $(seq 100); do
            status=0
            timeout 5 pkcheck --action-id "$id" --process "$anchor_pid" >/dev/null 2>&1 || status=$?
            [[ $status -eq $expected ]] && break
            sleep 0.2
        done
        [[ $status -eq $expected ]] ||
            { echo "polkit does not answer $answer to $user for $id (pkcheck: $status)" >&2; exit 1; }
    done
}

# Each update starts from Demo Product 1.0.0 and no installed helper.
start_from_first_version() {
    remove_helper
    if [[ $(installed_version demoproduct) != 1.0.0 ]]; then
        run_dpkg -i "$server/packages/demoproduct_1.0.0.deb" >/dev/null
    fi
    [[ $(installed_version demoproduct) == 1.0.0 ]] ||
        { echo "Demo Product 1.0.0 not installed" >&2; exit 1; }
}

# Appends to FILE (every 50 ms, for at most SECONDS) each squashfuse mount that appears
# ("mount <mountinfo line>") and each change of the user ids of the process PID while it runs
# /usr/bin/updater ("uids <real> <effective> <saved> <filesystem>"; before that it is still
# root's setpriv).
watch_updater() {
    local pid=$1 file=$2 seconds=$3 mounts seen="" ids previous_ids="" line
    local end=$((SECONDS + seconds))
    while ((SECONDS < end)); do
        mounts=$(grep -F ' - fuse.squashfuse ' /proc/self/mountinfo || true)
        while IFS= read -r line; do
            if [[ -n $line && $seen != *"|$line|"* ]]; then
                echo "mount $line" >>"$file"
                seen+="|$line|"
            fi
        done <<<"$mounts"
        ids=""
        if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == /usr/bin/updater ]]; then
            ids=$(awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$pid/status" 2>/dev/null || true)
        fi
        if [[ -n $ids && $ids != "$previous_ids" ]]; then
            echo "uids $ids" >>"$file"
            previous_ids=$ids
        fi
        sleep 0.05
    done
}

# Starts the installed updater as the user on the demo product with the given options before
# "--"; sets updater_pid and watcher_pid. The product's command line has an argument with a
# blank in it.
start_updater() {
    local name=$1
    shift
    "${as_user[@]}" /usr/bin/updater --product-sku demoproduct --server "127.0.0.1:$port" "$@" \
        -- "$product" --hello "two words" </dev/null >"$work/$name.out" 2>&1 &
    updater_pid=$!
    watch_updater "$updater_pid" "$work/$name.watch" 300 &
    watcher_pid=$!
}

stop_watcher() {
    kill "$watcher_pid" 2>/dev/null || true
    wait "$watcher_pid" 2>/dev/null || true
    watcher_pid=""
}

show_output() {
    echo "--- updater output ($1)" >&2
    cat "$work/$1.out" >&2
    echo "--- mounts and user ids seen" >&2
    cat "$work/$1.watch" >&2 2>/dev/null || true
    echo "--- helper log" >&2
    cat "$log" >&2 2>/dev/null || true
}

# Presses "Quit" in the window "Auto Update": the panel is 300 x 100 at the bottom of the
# window, inside its border; the button is centred at three quarters of its width, its bottom
# at three quarters of its height.
press_quit() {
    local window geometry width height border
    window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Auto Update$' | head -n 1)
    [[ -n $window ]] || return 1
    geometry=$(timeout 10 xdotool getwindowgeometry --shell "$window") || return 1
    width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
    height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
    [[ $width -ge 300 && $height -ge 100 ]] || return 1
    border=$(((width - 300) / 2))
    timeout 10 xdotool mousemove --window "$window" $((border + 225)) \
        $((height - border - 100 + 63)) click 1
}

# Stands in for the service manager at boot: listens on the socket of the socket unit SOCKET
# (ListenStream, with its SocketMode 0666) and, at the first connection, runs the ExecStart of
# the service unit SERVICE with the socket handed over (systemd-socket-activate); when the helper
# ends on idle, listens again.
start_socket_manager() {
    local listen
    local -a exec_start
    listen=$(sed -n 's/^ListenStream=//p' "$1")
    mapfile -t exec_start < <(sed -n 's/^ExecStart=//p' "$2" | xargs -n 1 printf '%s\n')
    manager_child="$work/socket-manager.pid"
    (
        while true; do
            rm -f "$listen"
            systemd-socket-activate -l "$listen" "${exec_start[@]}" </dev/null \
                >>"$work/socket-manager.log" 2>&1 &
            echo $! >"$manager_child"
            for _ in $(seq 100); do
                [[ -S $listen ]] && break
                sleep 0.05
            done
            chmod 0666 "$listen" || true
            wait $! || true
        done
    ) &
    manager_pid=$!
    for _ in $(seq 100); do
        [[ -S $listen && $(stat -c %a "$listen") == 666 ]] && return 0
        sleep 0.05
    done
    return 1
}

stop_socket_manager() {
    [[ -n $manager_pid ]] || return 0
    kill "$manager_pid" 2>/dev/null || true
    wait "$manager_pid" 2>/dev/null || true
    if [[ -s $manager_child ]]; then
        kill -TERM "$(cat "$manager_child")" 2>/dev/null || true
    fi
    manager_pid=""
    return 0
}

echo "== [${SECONDS} s] polkit refuses: the installation fails and the window waits"
start_from_first_version
set_polkit_answer NO
start_updater denied --log-level error
# The attempt: pkexec was refused, and the image is unmounted again.
for _ in $(seq 1200); do
    grep -q "pkexec did not install the helper" "$work/denied.out" && break
    kill -0 "$updater_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "pkexec did not install the helper" "$work/denied.out" ||
    fail "the updater did not report pkexec's refusal"
for _ in $(seq 300); do
    [[ -z $(fuse_mounts_of "$uid") ]] && break
    sleep 0.1
done
[[ -z $(fuse_mounts_of "$uid") ]] || fail "the image is still mounted after the failure"
# "Install failed." with "Launch Installer" and "Quit": the updater waits for the user.
sleep 2
if kill -0 "$updater_pid" 2>/dev/null; then
    press_quit || fail "cannot press Quit in the window"
else
    fail "the updater ended without the user"
fi
status=0
wait_for_exit "$updater_pid" 30 || status=$?
updater_pid=""
stop_watcher
[[ $status -eq 0 ]] || fail "the updater ended with status $status after Quit"
! grep -q "^demoproduct " "$work/denied.out" || fail "the product was relaunched"
[[ $(installed_version demoproduct) == 1.0.0 ]] || fail "Demo Product 1.0.0 did not stay installed"
[[ ! -e $helper_folder ]] || fail "a helper was installed although polkit refused"
[[ -z $(pids_of "$helper_folder/UpdaterHelper") ]] || fail "a helper runs although polkit refused"
[[ $failures -eq 0 ]] || show_output denied

echo "== [${SECONDS} s] polkit grants: the helper is installed and 2.0.0 with it"
failures_before=$failures
start_from_first_version
set_polkit_answer YES
start_updater granted
pid=$updater_pid
status=0
wait_for_exit "$updater_pid" 180 || status=$?
updater_pid=""
stop_watcher
[[ $status -eq 0 ]] || fail "the updater ended with status $status"
# The product replaced the updater's process, which ran with the user's ids (real, effective,
# saved, file system): same process id, and the product is no set-user-id program.
expected_output=$(printf 'demoproduct 2.0.0\npid %s\nargument --hello\nargument two words' "$pid")
[[ $(grep -E '^(demoproduct|pid|argument) ' "$work/granted.out") == "$expected_output" ]] ||
    fail "the product was not relaunched as 2.0.0 in the updater's process with its arguments"
uids=$(sed -n 's/^uids //p' "$work/granted.watch" | sort -u)
[[ $uids == "$uid $uid $uid $uid" ]] ||
    fail "the updater's process did not run as $uid alone: ${uids:-no ids seen}"
[[ $(installed_version demoproduct) == 2.0.0 ]] || fail "Demo Product 2.0.0 is not installed"
# pkexec installed the helper for this user and the installed updater.
grep -qx "uid $uid" "$helper_folder/clients" 2>/dev/null ||
    fail "the helper's record names no uid $uid"
grep -qx "exe /usr/bin/updater" "$helper_folder/clients" 2>/dev/null ||
    fail "the helper's record names no /usr/bin/updater"
[[ -n $(pids_of "$helper_folder/UpdaterHelper") ]] || fail "no helper serves after the update"
# The user mounted the image in the user's runtime folder, read-only, without letting anyone
# else (root included: allow_root shows as allow_other) read it.
user_mounts=$(sed -n 's/^mount //p' "$work/granted.watch" |
    awk -v id="user_id=$uid" '("," $NF ",") ~ ("," id ",")')
[[ -n $user_mounts ]] || fail "no squashfuse mount of the user was seen"
while IFS= read -r line; do
    [[ -n $line ]] || continue
    read -r _ _ _ _ target options _ <<<"$line"
    [[ $target == "$runtime_dir"/* ]] || fail "the image was mounted outside $runtime_dir: $line"
    [[ ,$options, == ,ro,* && ,$options, == *,nosuid,* && ,$options, == *,nodev,* ]] ||
        fail "the image was not mounted ro,nosuid,nodev: $line"
    [[ ,${line##* }, != *,allow_other,* ]] || fail "the image was mounted with allow_other: $line"
done <<<"$user_mounts"
[[ -z $(fuse_mounts_of "$uid") ]] || fail "the image is still mounted after the update"
# The helper read the package from the descriptor that the updater's process sent it.
grep -qE "sent by pid $pid\b" "$log" 2>/dev/null ||
    fail "the helper's log has no package sent by pid $pid"
[[ $failures -eq $failures_before ]] || show_output granted

echo "== [${SECONDS} s] after a reboot: the socket starts the helper, and nobody is asked"
failures_before=$failures
# The installation wrote units of its own and enabled their socket for the next boot.
for unit in "${local_units[@]}"; do
    [[ -f $unit ]] || fail "the installation wrote no $unit"
done
[[ -L $socket_link ]] || fail "the helper's socket is not enabled"
# The reboot: no helper runs, and /run holds nothing of it.
for helper_pid in $(pids_of "$helper_folder/UpdaterHelper"); do
    kill -TERM "$helper_pid" 2>/dev/null || true
    wait_until_gone "$helper_pid" 5
done
[[ -z $(pids_of "$helper_folder/UpdaterHelper") ]] || fail "a helper still runs before the reboot"
rm -f "$socket"
run_dpkg -i "$server/packages/demoproduct_1.0.0.deb" >/dev/null
start_socket_manager "${local_units[@]}" || fail "the socket does not listen"
# Any pkexec would be refused now.
set_polkit_answer NO
start_updater rebooted
status=0
wait_for_exit "$updater_pid" 180 || status=$?
updater_pid=""
stop_watcher
[[ $status -eq 0 ]] || fail "the updater ended with status $status after the reboot"
[[ $(installed_version demoproduct) == 2.0.0 ]] || fail "Demo Product 2.0.0 is not installed after the reboot"
! grep -q "pkexec" "$work/rebooted.out" || fail "the updater ran pkexec after the reboot"
grep -q "(handed over by the service manager)" "$work/socket-manager.log" ||
    fail "the helper did not serve the socket handed over"
stop_socket_manager
if [[ $failures -ne $failures_before ]]; then
    show_output rebooted
    echo "--- socket manager and helper" >&2
    cat "$work/socket-manager.log" >&2
fi

echo "== [${SECONDS} s] the package's socket: polkit lets the user update, nobody installs a helper"
failures_before=$failures
start_from_first_version
[[ ! -e $helper_folder && ! -e ${local_units[0]} ]] || fail "a helper is still installed"
: >"$work/socket-manager.log"
start_socket_manager "${package_units[@]}" || fail "the package's socket does not listen"
# pkexec would be refused; the package's helper asks polkit whether the user may update.
set_polkit_answer NO YES
start_updater packaged --log-level error
status=0
wait_for_exit "$updater_pid" 180 || status=$?
updater_pid=""
stop_watcher
[[ $status -eq 0 ]] || fail "the updater ended with status $status with the package's helper"
[[ $(installed_version demoproduct) == 2.0.0 ]] ||
    fail "Demo Product 2.0.0 is not installed by the package's helper"
! grep -q "pkexec" "$work/packaged.out" || fail "the updater ran pkexec with the package's helper"
[[ ! -e $helper_folder ]] || fail "a helper was installed although the package's serves"
grep -q "(handed over by the service manager) for the clients of $tools/clients and /usr/bin/updater of the users whom polkit authorises for $update_action" \
    "$work/socket-manager.log" || fail "the package's helper did not serve the installed updater"
grep -q "Request from \"updater\" (pid [0-9]*, uid $uid)" "$work/socket-manager.log" ||
    fail "the package's helper served no request of uid $uid"
stop_socket_manager
if [[ $failures -ne $failures_before ]]; then
    show_output packaged
    echo "--- socket manager and the package's helper" >&2
    cat "$work/socket-manager.log" >&2
fi

if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "[${SECONDS} s] a desktop user's update, refused, granted, after a reboot and with the package's helper: all checks passed"
