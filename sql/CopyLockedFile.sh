#!/bin/sh
# Readable copy of a file that another program may hold open. POSIX has no mandatory
# sharing locks, so a plain copy is enough here.
#   sh CopyLockedFile.sh -Mode copy -ConfigPath C -PayloadPath P -ResultPath R
# Payload: sourcePath, destinationPath. Result: success, message, backupFilePath (the copy).

USAGE="CopyLockedFile.sh -Mode copy -ConfigPath C -PayloadPath P -ResultPath R"
# shellcheck source=ScriptProtocol.sh
. "$(dirname "$0")/ScriptProtocol.sh"

TMP_FILE=
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() { [ -n "$TMP_FILE" ] && rm -f "$TMP_FILE"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

command -v jq >/dev/null 2>&1 || fail "jq bulunamadi; dosya kopyalanamadi."

[ "$MODE" = "copy" ] || fail "Bilinmeyen kopyalama script modu: $MODE"
PAYLOAD_JSON=$(read_json_file "$PAYLOAD_PATH") || fail "Islem dosyasi bulunamadi: $PAYLOAD_PATH"
printf '%s' "$PAYLOAD_JSON" | jq -e 'type == "object"' >/dev/null 2>&1 || fail "Islem dosyasi okunamadi: $PAYLOAD_PATH"
arg() { printf '%s' "$PAYLOAD_JSON" | jq -j --arg k "$1" 'if .[$k] == null then "" else .[$k] | tostring end'; }

src=$(arg sourcePath)
dest=$(arg destinationPath)
[ -n "$src" ] || fail "Kaynak dosya belirtilmedi."
[ -n "$dest" ] || fail "Hedef dosya yolu belirtilmedi."
refuse_ctrl "Kaynak dosya yolu" "$src"
refuse_ctrl "Hedef dosya yolu" "$dest"
[ -f "$src" ] || fail "Kaynak dosya bulunamadi: $src"
[ -r "$src" ] || fail "Kaynak dosya okunamiyor: $src"
[ -d "$dest" ] && fail "Hedef yol bir klasor: $dest"

dest_dir=$(dirname -- "$dest")
mkdir -p -- "$dest_dir" 2>/dev/null || fail "Hedef klasor olusturulamadi: $dest_dir"

# Copy under a temporary name and rename, so a half-written copy never carries the real name.
TMP_FILE="$dest.part.$$"
err=$(cp -p -- "$src" "$TMP_FILE" 2>&1) || fail "Dosya kopyalanamadi: $src. Ayrinti: $err"
mv -f -- "$TMP_FILE" "$dest" || fail "Kopya adlandirilamadi: $dest"
TMP_FILE=
write_json "$(jq -n -c --arg m "Dosya kopyalandi: $dest" --arg p "$dest" '{success:true,message:$m,backupFilePath:$p}')"
exit 0
