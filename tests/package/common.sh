# shellcheck shell=bash disable=SC2034
# Sourced by the Debian package's system tests (root, under set -e): the installed locations,
# failure counting, dpkg with its lock retried, and the removal of an installed helper.

helper_folder=/usr/local/libexec/com.Norvane.UpdaterHelper
socket=/run/com.Norvane.UpdaterHelper
log=/var/log/com.Norvane.UpdaterHelper.log
tools=/usr/libexec/norvane-updater
# The helper's units: the package's, and those that the helper's installation writes (with the
# link that enables its socket).
package_units=(/lib/systemd/system/com.Norvane.UpdaterHelper.socket
    /lib/systemd/system/com.Norvane.UpdaterHelper.service)
local_units=(/etc/systemd/system/com.Norvane.UpdaterHelper.socket
    /etc/systemd/system/com.Norvane.UpdaterHelper.service)
socket_link=/etc/systemd/system/sockets.target.wants/com.Norvane.UpdaterHelper.socket
product=/opt/norvane-demo/demoproduct

skip() {
    echo "SKIPPED: $*"
    exit 77
}

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

# dpkg with its arguments, retried for up to a minute while another dpkg holds its lock.
run_dpkg() {
    local output status
    for _ in $(seq 60); do
        status=0
        output=$(dpkg "$@" 2>&1) || status=$?
        if [[ $status -eq 0 ]] || ! grep -q "lock" <<<"$output"; then
            echo "$output"
            return "$status"
        fi
        sleep 1
    done
    echo "$output"
    return 1
}

installed_version() {
    dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null |
        sed -n 's/^install ok installed //p'
}

# Process ids of programs running the given executable (also after its file was replaced).
pids_of() {
    local proc exe
    for proc in /proc/[0-9]*; do
        exe=$(readlink "$proc/exe" 2>/dev/null) || continue
        if [[ $exe == "$1" || $exe == "$1 (deleted)" ]]; then
            echo "${proc#/proc/}"
        fi
    done
}

# Stops a running helper (waiting up to 5 seconds for it to end) and removes its installation
# folder, socket, staging folder, log and units: what a purge of the package removes.
remove_helper() {
    local pid
    for pid in $(pids_of "$helper_folder/UpdaterHelper"); do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for _ in $(seq 50); do
        [[ -z $(pids_of "$helper_folder/UpdaterHelper") ]] && break
        sleep 0.1
    done
    if [[ -S $socket ]]; then
        rm -f "$socket"
    fi
    rm -rf "$helper_folder" /var/lib/com.Norvane.UpdaterHelper "$log"
    rmdir /usr/local/libexec 2>/dev/null || true
    rm -f "${local_units[@]}"
    # The link that enabled the installation's socket, while the package does not own it.
    if ! dpkg-query -W -f='${Status}' norvane-updater 2>/dev/null | grep -q "ok installed"; then
        rm -f "$socket_link"
    fi
}
