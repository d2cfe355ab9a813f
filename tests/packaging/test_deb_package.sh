#!/bin/sh
# Builds the Debian package from the build folder and checks it: name, control data, files and
# modes, the unit (the same the service control writes), then installs it into an empty root with
# dpkg --root (maintainer scripts run chrootless under DPKG_ROOT): group, folders and modes,
# enabled unit; remove keeps the data folder, purge removes it; the host is left alone.
# Usage: test_deb_package.sh BUILD_DIR VERSION FIXTURES_DIR
set -eu
BUILD=$1
VERSION=$2
FIXTURES=$3
WORK=$(mktemp -d /tmp/qm-deb-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_in() { printf '%s\n' "$2" | grep -qF -- "$1" || fail "missing '$1' in: $3"; }

cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail cpack; }
DEB="$WORK/out/quillmark_${VERSION}_amd64.deb"
[ -f "$DEB" ] || { ls "$WORK/out"; fail "no $DEB"; }

# ---- control data
INFO=$(dpkg-deb -I "$DEB")
for f in "Package: quillmark" "Version: $VERSION" "Architecture: amd64" "libcurl4" "libssl3" "jq" "curl" "passwd" \
         "postinst" "prerm" "postrm"; do
    expect_in "$f" "$INFO" "dpkg-deb -I"
done

# ---- files and modes
LIST=$(dpkg-deb -c "$DEB" | awk '{ print $1, $2, $6 }')
for f in "-rwxr-xr-x root/root ./opt/quillmark/QuillmarkService" \
         "-rwxr-xr-x root/root ./opt/quillmark/quillmark-cli" \
         "-rwxr-xr-x root/root ./opt/quillmark/sql/BackupDatabase.sh" \
         "-rwxr-xr-x root/root ./opt/quillmark/sql/BackupFirebird.sh" \
         "-rwxr-xr-x root/root ./opt/quillmark/sql/CopyLockedFile.sh" \
         "-rwxr-xr-x root/root ./opt/quillmark/sql/SendBackupReport.sh" \
         "-rw-r--r-- root/root ./lib/systemd/system/QuillmarkBackupService.service"; do
    expect_in "$f" "$LIST" "dpkg-deb -c"
done
if [ -f "$BUILD/bin/quillmark" ]; then
    for f in "-rwxr-xr-x root/root ./opt/quillmark/quillmark" \
             "-rw-r--r-- root/root ./usr/share/applications/quillmark.desktop" \
             "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/quillmark.svg"; do
        expect_in "$f" "$LIST" "dpkg-deb -c"
    done
fi
# Nothing from the build tree (tests, benchmarks) rides along.
printf '%s\n' "$LIST" | grep -qE 'testbin|bench_|fake_google' && fail "test files in the package"

# ---- install into an empty root
R="$WORK/root"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/etc"
: >"$R/var/lib/dpkg/status"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$R/etc/passwd"
printf 'root:x:0:\n' >"$R/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$R/etc/shadow"
printf 'root:*::\n' >"$R/etc/gshadow"
HOST_GROUPS=$(cat /etc/group)
DPKG="dpkg --root=$R --force-script-chrootless --force-depends --log=$WORK/dpkg.log"
# A member's trap laid before the install: links in the data folder to a root-only file, and a
# member's own file. Neither the target nor the member's file may change.
DATA="$R/opt/quillmark/config"
mkdir -p "$DATA"
printf 'root only\n' >"$WORK/secret"
chmod 0600 "$WORK/secret"
ln -s "$WORK/secret" "$DATA/log.txt"
ln -s "$WORK/secret" "$DATA/config.ini.lock"
printf 'plans\n' >"$DATA/backupplans.json"
chmod 0600 "$DATA/backupplans.json"
printf 'member\n' >"$DATA/member.json"
chown 4242:4242 "$DATA/member.json"
chmod 0600 "$DATA/member.json"
secret_state() { stat -c '%a %u %g %s' "$WORK/secret"; cat "$WORK/secret"; }
SECRET=$(secret_state)
for pass in install upgrade; do
    $DPKG -i "$DEB" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "dpkg -i ($pass)"; }
    [ "$(secret_state)" = "$SECRET" ] || fail "$pass changed the file a link in the data folder points at: $(secret_state)"
    [ -L "$DATA/log.txt" ] || fail "$pass replaced the link"
    [ "$(stat -c '%a %u %g' "$DATA/member.json")" = "600 4242 4242" ] || fail "$pass changed a member's file: $(stat -c '%a %u %g' "$DATA/member.json")"
done
[ "$(cat /etc/group)" = "$HOST_GROUPS" ] || fail "the host's groups were changed"

GID=$(awk -F: '$1 == "quillmark" { print $3 }' "$R/etc/group")
[ -n "$GID" ] || fail "group quillmark not created"
[ "$GID" -lt 1000 ] || fail "group quillmark is not a system group: $GID"
[ "$(stat -c '%a %u %g' "$R/opt/quillmark/config")" = "2770 0 $GID" ] || fail "data folder: $(stat -c '%a %u %g' "$R/opt/quillmark/config")"
[ "$(stat -c '%a %u %g' "$R/etc/quillmark")" = "750 0 $GID" ] || fail "/etc/quillmark: $(stat -c '%a %u %g' "$R/etc/quillmark")"
[ "$(stat -c '%a %u %g' "$DATA/backupplans.json")" = "660 0 $GID" ] || fail "root's data file not shared: $(stat -c '%a %u %g' "$DATA/backupplans.json")"
[ "$(readlink "$R/etc/systemd/system/multi-user.target.wants/QuillmarkBackupService.service")" = \
  /lib/systemd/system/QuillmarkBackupService.service ] || fail "unit not enabled"
[ -x "$R/opt/quillmark/QuillmarkService" ] || fail "service program missing"
"$R/opt/quillmark/QuillmarkService" --version | grep -qF "$VERSION" || fail "service --version"

# The packaged unit is the one the service control writes for that program path.
UNIT="$R/lib/systemd/system/QuillmarkBackupService.service"
for f in 'ExecStart="/opt/quillmark/QuillmarkService"' "Type=simple" "Restart=on-failure" "ProtectSystem=full" \
         "PrivateTmp=yes" "NoNewPrivileges=yes" "WantedBy=multi-user.target"; do
    expect_in "$f" "$(cat "$UNIT")" "unit"
done
grep -q '^ProtectHome' "$UNIT" && fail "the unit must let the service read home folders"
mkdir -p "$WORK/units" "$WORK/fake" "$WORK/xdg" "$WORK/bin"
ln -s "$FIXTURES/fake_systemctl.sh" "$WORK/bin/systemctl"
cp -r "$R/opt/quillmark" "$WORK/copy"
PATH="$WORK/bin:$PATH" FAKE_SYSTEMCTL_DIR="$WORK/fake" XDG_CONFIG_HOME="$WORK/xdg" \
    "$WORK/copy/quillmark-cli" service install --unit-dir "$WORK/units" >"$WORK/svc.log" 2>&1 ||
    { cat "$WORK/svc.log"; fail "service install"; }
sed "s|$WORK/copy/QuillmarkService|/opt/quillmark/QuillmarkService|" "$WORK/units/QuillmarkBackupService.service" |
    cmp -s - "$UNIT" || fail "packaged unit differs from the one the service control writes"
# shellcheck disable=SC2016 # systemd's variable, literally
expect_in 'ExecReload=/bin/kill -HUP $MAINPID' "$(cat "$UNIT")" "unit"

# With the packaged unit for this installation, install and uninstall enable and disable that
# one and write no second unit that would override it.
mkdir -p "$WORK/pkgunits" "$WORK/units2"
sed "s|/opt/quillmark/QuillmarkService|$WORK/copy/QuillmarkService|" "$UNIT" >"$WORK/pkgunits/QuillmarkBackupService.service"
: >"$WORK/fake/calls"
for op in install uninstall; do
    PATH="$WORK/bin:$PATH" FAKE_SYSTEMCTL_DIR="$WORK/fake" XDG_CONFIG_HOME="$WORK/xdg" \
        "$WORK/copy/quillmark-cli" service "$op" --unit-dir "$WORK/units2" --package-unit-dir "$WORK/pkgunits" \
        >"$WORK/svc.log" 2>&1 || { cat "$WORK/svc.log"; fail "service $op with a packaged unit"; }
    [ -z "$(ls -A "$WORK/units2")" ] || fail "service $op wrote a unit beside the packaged one"
done
[ -f "$WORK/pkgunits/QuillmarkBackupService.service" ] || fail "service uninstall removed the packaged unit"
[ "$(cat "$WORK/fake/calls")" = "daemon-reload
enable QuillmarkBackupService.service
disable QuillmarkBackupService.service
daemon-reload" ] || fail "systemctl calls: $(cat "$WORK/fake/calls")"

# ---- remove keeps the data folder, purge removes it
cp "$UNIT" "$WORK/unit.packaged" # dpkg -r takes the packaged unit away
echo veri >"$R/opt/quillmark/config/backupplans.json"
$DPKG -r quillmark >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; fail "dpkg -r"; }
[ -f "$R/opt/quillmark/config/backupplans.json" ] || fail "remove lost the data folder"
[ -d "$R/etc/quillmark" ] || fail "remove lost /etc/quillmark"
[ ! -e "$R/opt/quillmark/QuillmarkService" ] || fail "remove left the program"
[ ! -e "$R/etc/systemd/system/multi-user.target.wants/QuillmarkBackupService.service" ] || fail "unit still enabled"
# The second unit an older "service install" wrote goes with the purge.
mkdir -p "$R/etc/systemd/system"
cp "$WORK/unit.packaged" "$R/etc/systemd/system/QuillmarkBackupService.service"
$DPKG -P quillmark >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "dpkg -P"; }
[ ! -e "$R/opt/quillmark" ] || fail "purge left /opt/quillmark: $(find "$R/opt/quillmark")"
[ ! -e "$R/etc/systemd/system/QuillmarkBackupService.service" ] || fail "purge left the unit service install wrote"
[ "$(secret_state)" = "$SECRET" ] || fail "purge changed the file a link pointed at"
[ ! -e "$R/etc/quillmark" ] || fail "purge left /etc/quillmark"
echo "package ok: $(basename "$DEB")"
