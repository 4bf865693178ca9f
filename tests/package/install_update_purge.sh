#!/usr/bin/env bash
# The Debian package on the real system: installs it with dpkg, runs the installed updater
# (/usr/bin/updater) against the demo resources server through a whole update of "Demo
# Product", then purges the package and checks that nothing of it remains: no helper process,
# no socket, no helper installation folder, log or unit, no file of the package, no leftover mount
# point of an installer image (a mounted one included), while a link among them is left alone.
# The demo product is purged as well, however the test ends. The package was built with two
# trusted keys (as while a new key replaces an old one): an update signed with either installs,
# and the installed programs refuse an unsigned package and an older signed one.
#
#   install_update_purge.sh SOURCE_DIR VERSION FIRST_KEY.pem SECOND_KEY.pem
#
# Needs root, an X display, nginx, mksquashfs and loop devices; exits 77 (skipped) without them.
set -euo pipefail

src=$1
version=$2
first_key=$3
second_key=$4
deb="$src/build-package/norvane-updater_${version}_$(dpkg --print-architecture).deb"
# shellcheck source=tests/package/common.sh
source "$(dirname "$0")/common.sh"

[[ $(id -u) -eq 0 ]] || skip "needs root: dpkg, loop mounts and the helper's installation"
[[ -n "${DISPLAY:-}" ]] || skip "needs an X display for the updater's window"
for tool in /usr/sbin/nginx /usr/bin/mksquashfs /dev/loop-control; do
    [[ -e $tool ]] || skip "needs $tool"
done

if dpkg-query -W -f='${Status}' norvane-updater 2>/dev/null | grep -q installed; then
    echo "norvane-updater is installed on this machine already; the test would remove it" >&2
    exit 1
fi
[[ -f $deb ]] || { echo "no package $deb (scripts/package makes it)" >&2; exit 1; }

work=$(mktemp -d /tmp/package-test.XXXXXX)
server="$work/server"
mounted_leftover=/run/updatemanager-97
linked_leftover=/run/updatemanager-98
cleanup() {
    set +e
    "$src/scripts/demo-server" stop --dir "$server" >/dev/null 2>&1
    "$src/scripts/demo-server" stop --dir "$work/second" >/dev/null 2>&1
    # On failure the package may still be installed: its removal stops the helper.
    run_dpkg --purge norvane-updater demoproduct >/dev/null
    # Whatever a faulty removal left of the helper goes too.
    remove_helper
    umount "$mounted_leftover" 2>/dev/null
    rmdir "$mounted_leftover" 2>/dev/null
    rm -f "$linked_leftover"
    rm -rf "$work"
}
trap cleanup EXIT

# A helper that an earlier test installed from a build tree (with its units and the link that
# enables its socket) is not the package's: the package starts on a machine without one.
remove_helper

echo "== demo server and Demo Product 1.0.0"
port=$(timeout 120 "$src/scripts/demo-server" start --dir "$server" --size 4M \
    --sign-key "$first_key" 2>"$work/server.log" | tail -n 1) || { cat "$work/server.log" >&2; exit 1; }
run_dpkg -i "$server/packages/demoproduct_1.0.0.deb" >/dev/null
[[ $(installed_version demoproduct) == 1.0.0 ]] || { echo "Demo Product 1.0.0 not installed" >&2; exit 1; }

echo "== dpkg -i $deb"
run_dpkg -i "$deb"
[[ $(installed_version norvane-updater) == "$version" ]] || fail "norvane-updater not installed"
for program in /usr/bin/updater "$tools/UpdaterHelper" "$tools/updater-diskimage" \
    "$tools/updater-package-installer"; do
    [[ -x $program ]] || fail "$program is not installed"
done
# Root runs the tools: their folder and files belong to root, and only root may write them.
for path in "$tools" "$tools"/*; do
    [[ $(stat -c '%u %g' "$path") == "0 0" ]] || fail "$path is not owned by root"
    [[ $(find "$path" -maxdepth 0 -perm /022) == "" ]] || fail "$path is writable by others"
done
policy=/usr/share/polkit-1/actions/com.Norvane.UpdaterHelper.policy
grep -q "<annotate key=\"org.freedesktop.policykit.exec.path\">$tools/UpdaterHelper</annotate>" \
    "$policy" || fail "$policy does not name $tools/UpdaterHelper"
# The defaults of an action (allow_any, allow_inactive, allow_active), one line.
action_defaults() {
    awk -v id="\"$1\"" '/<action id=/ { on = index($0, id) > 0 }
        on && /<allow_/ { gsub(/^[ \t]+/, ""); printf "%s", $0 }' "$policy"
}
# Installing a helper through pkexec asks an administrator, always; an update that the installed
# helper asks polkit about needs nobody's password in the active session, an administrator's
# elsewhere.
[[ $(action_defaults com.Norvane.UpdaterHelper.install) == \
    "<allow_any>auth_admin</allow_any><allow_inactive>auth_admin</allow_inactive><allow_active>auth_admin</allow_active>" ]] ||
    fail "$policy: the helper's installation does not ask an administrator"
[[ $(action_defaults com.Norvane.UpdaterHelper.update) == \
    "<allow_any>auth_admin</allow_any><allow_inactive>auth_admin</allow_inactive><allow_active>yes</allow_active>" ]] ||
    fail "$policy: an update is not allowed in the active session and asked of an administrator elsewhere"
# The helper's units, valid as installed, with the socket enabled by the maintainer scripts
# although no service manager runs here.
for unit in "${package_units[@]}"; do
    [[ -f $unit ]] || fail "$unit is not installed"
done
timeout 60 systemd-analyze verify "${package_units[@]}" </dev/null ||
    fail "systemd-analyze verify fails on the helper's units"
grep -qx "ListenStream=$socket" "${package_units[0]}" || fail "the socket unit does not listen on $socket"
grep -qx "SocketMode=0666" "${package_units[0]}" || fail "the socket unit is not open to every user"
grep -qx "ExecStart=$tools/UpdaterHelper" "${package_units[1]}" ||
    fail "the service does not run $tools/UpdaterHelper"
[[ $(readlink "$socket_link") == "${package_units[0]}" ]] || fail "the helper's socket is not enabled"
"$tools/UpdaterHelper" --version >"$work/version.out" 2>&1 || fail "UpdaterHelper --version failed"
grep -q "signed by one of 2 trusted key(s)" "$work/version.out" ||
    fail "the installed helper does not trust the two keys: $(cat "$work/version.out")"
if grep -q "DEVELOPER BUILD" "$work/version.out"; then fail "the package's helper installs unsigned packages"; fi
grep -qx "serves /usr/bin/updater of every user whom polkit authorises for com.Norvane.UpdaterHelper.update" \
    "$work/version.out" || fail "the installed helper does not serve the installed updater: $(cat "$work/version.out")"
# The keys that the service reads beside the helper are those built into it.
[[ -f $tools/trusted-keys.pem ]] || fail "no $tools/trusted-keys.pem beside the helper"

echo "== /usr/bin/updater through a whole update"
home="$work/home"
mkdir -p "$home/Downloads"
status=0
HOME=$home timeout --kill-after=5 120 /usr/bin/updater --product-sku demoproduct \
    --server "127.0.0.1:$port" -- "$product" --hello >"$work/updater.out" 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "the updater ended with status $status"
grep -q "^demoproduct 2.0.0$" "$work/updater.out" || fail "the product was not relaunched as 2.0.0"
grep -q "^argument --hello$" "$work/updater.out" || fail "the product lost its argument"
[[ $(installed_version demoproduct) == 2.0.0 ]] || fail "Demo Product 2.0.0 is not installed"
# The installed programs did the work: the helper was installed for /usr/bin/updater and runs
# the package installer of the package.
grep -qx "exe /usr/bin/updater" "$helper_folder/clients" || fail "the helper's record names no /usr/bin/updater"
grep -q "with $tools/updater-package-installer" "$log" || fail "the helper does not run $tools/updater-package-installer"
[[ -n $(pids_of "$helper_folder/UpdaterHelper") ]] || fail "no helper serves after the update"
[[ -S $socket ]] || fail "no helper socket after the update"
# No service manager runs here, but it is installed: the installation wrote the helper's units
# and enabled its socket for the next boot.
for unit in "${local_units[@]}"; do
    [[ -f $unit ]] || fail "the helper's installation wrote no $unit"
done
# (The package's link enables it already: the link names the unit, which the installation's
# file in /etc/systemd/system then overrides.)
[[ -L $socket_link ]] || fail "the helper's socket is not enabled after its installation"

# run_updater SKU: the installed updater against the second server, its errors logged; a run that
# ends on "Install failed." waits for the user: it is ended once its window has waited 3 s.
run_updater() {
    local out="$work/$1.out" waited=0
    rm -f "$out"
    HOME=$home timeout --kill-after=5 120 /usr/bin/updater --product-sku "$1" --log-level error \
        --server "127.0.0.1:$second_port" -- "$product" --hello >"$out" 2>&1 &
    local pid=$!
    while kill -0 "$pid" 2>/dev/null && [[ $waited -lt 600 ]]; do
        if grep -q "Not installing\|The helper tool answered" "$out"; then
            sleep 3
            kill "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.2
        waited=$((waited + 1))
    done
    wait "$pid" 2>/dev/null || true
}

echo "== a release signed with the second key, and what the installed programs refuse"
second_port=$(timeout 120 "$src/scripts/demo-server" start --dir "$work/second" --size 1M \
    --sign-key "$second_key" --refusals 2>"$work/second.log" | tail -n 1) ||
    { cat "$work/second.log" >&2; exit 1; }
run_updater demoproduct
grep -q "^demoproduct 2.0.0$" "$work/demoproduct.out" ||
    fail "a release signed with the second key was not installed and relaunched"
run_updater demoproduct-unsigned
grep -q "the package has no signature" "$work/demoproduct-unsigned.out" ||
    fail "the installed updater did not refuse an unsigned package"
run_updater demoproduct-older
grep -q "refused: version 0.9.0 is older than the installed version 2.0.0" \
    "$work/demoproduct-older.out" || fail "the installed helper did not refuse an older version"
[[ $(installed_version demoproduct) == 2.0.0 ]] || fail "a refused package changed Demo Product"
grep -q "^demoproduct 2.0.0$" "$work/demoproduct-unsigned.out" "$work/demoproduct-older.out" &&
    fail "a refused update relaunched the product"
"$src/scripts/demo-server" stop --dir "$work/second" >/dev/null 2>&1

if [[ $failures -ne 0 ]]; then
    echo "--- updater output" >&2
    cat "$work/updater.out" "$work"/demoproduct*.out >&2
    echo "--- helper log" >&2
    cat "$log" >&2 || true
fi

echo "== dpkg --purge norvane-updater"
# What an interrupted update leaves: a mount point with the image still mounted, and a link
# that someone put where a mount point would be (its target must survive).
mkdir -p "$mounted_leftover" "$work/link-target"
mount -t squashfs -o loop,ro "$server/www/downloads/DemoProduct-2.0.0.dmg" "$mounted_leftover" ||
    fail "cannot mount the demo image"
ln -s "$work/link-target" "$linked_leftover"
# Every file of the package, and its own folders. Folders are shared with other packages, also
# through links (/lib is a link to /usr/lib).
files=("$tools" /usr/share/doc/norvane-updater)
while IFS= read -r path; do
    [[ -d $path ]] || files+=("$path")
done < <(dpkg-query -L norvane-updater)
run_dpkg --purge norvane-updater

[[ -z $(dpkg-query -W -f='${Status}' norvane-updater 2>/dev/null | grep -v "not-installed") ]] ||
    fail "dpkg still knows norvane-updater"
for exe in "$helper_folder/UpdaterHelper" "$tools/UpdaterHelper"; do
    [[ -z $(pids_of "$exe") ]] || fail "a helper still runs: $exe"
done
for path in "${files[@]}" "$socket" "$helper_folder" /var/lib/com.Norvane.UpdaterHelper "$log" \
    /run/updatemanager "$mounted_leftover" "${package_units[@]}" "${local_units[@]}" "$socket_link" \
    /var/lib/systemd/deb-systemd-helper-enabled/com.Norvane.UpdaterHelper.socket.dsh-also \
    /var/lib/systemd/deb-systemd-helper-masked/com.Norvane.UpdaterHelper.socket; do
    [[ ! -e $path && ! -L $path ]] || fail "$path remains after the purge"
done
[[ -d $work/link-target ]] || fail "the purge followed a link"
[[ -L $linked_leftover ]] || fail "the purge removed a link that is not a mount point"

run_dpkg --purge demoproduct >/dev/null
[[ ! -e $product ]] || fail "$product remains"
if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install, update and purge: all checks passed"
