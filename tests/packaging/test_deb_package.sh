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
$DPKG -i "$DEB" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "dpkg -i"; }
[ "$(cat /etc/group)" = "$HOST_GROUPS" ] || fail "the host's groups were changed"

GID=$(awk -F: '$1 == "quillmark" { print $3 }' "$R/etc/group")
[ -n "$GID" ] || fail "group quillmark not created"
[ "$GID" -lt 1000 ] || fail "group quillmark is not a system group: $GID"
[ "$(stat -c '%a %u %g' "$R/opt/quillmark/config")" = "2770 0 $GID" ] || fail "data folder: $(stat -c '%a %u %g' "$R/opt/quillmark/config")"
[ "$(stat -c '%a %u %g' "$R/etc/quillmark")" = "750 0 $GID" ] || fail "/etc/quillmark: $(stat -c '%a %u %g' "$R/etc/quillmark")"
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

# ---- remove keeps the data folder, purge removes it
echo veri >"$R/opt/quillmark/config/backupplans.json"
$DPKG -r quillmark >"$WORK/remove.log" 2>&1 || { cat "$WORK/remove.log"; fail "dpkg -r"; }
[ -f "$R/opt/quillmark/config/backupplans.json" ] || fail "remove lost the data folder"
[ -d "$R/etc/quillmark" ] || fail "remove lost /etc/quillmark"
[ ! -e "$R/opt/quillmark/QuillmarkService" ] || fail "remove left the program"
[ ! -e "$R/etc/systemd/system/multi-user.target.wants/QuillmarkBackupService.service" ] || fail "unit still enabled"
$DPKG -P quillmark >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log"; fail "dpkg -P"; }
[ ! -e "$R/opt/quillmark" ] || fail "purge left /opt/quillmark: $(find "$R/opt/quillmark")"
[ ! -e "$R/etc/quillmark" ] || fail "purge left /etc/quillmark"
echo "package ok: $(basename "$DEB")"
