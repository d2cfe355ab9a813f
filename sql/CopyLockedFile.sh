#!/bin/sh
# Readable copy of a file that another program may hold open. POSIX has no mandatory
# sharing locks, so a plain copy is enough here.
#   sh CopyLockedFile.sh -Mode copy -ConfigPath C -PayloadPath P -ResultPath R
# Payload: sourcePath, destinationPath. Result: success, message, backupFilePath (the copy).

MODE=
CONFIG_PATH=
PAYLOAD_PATH=
RESULT_PATH=
while [ $# -gt 0 ]; do
    value=
    [ $# -ge 2 ] && value=$2
    case "$1" in
        -Mode) MODE=$value ;;
        -ConfigPath) CONFIG_PATH=$value ;;
        -PayloadPath) PAYLOAD_PATH=$value ;;
        -ResultPath) RESULT_PATH=$value ;;
        *) echo "Bilinmeyen parametre: $1" >&2; shift; continue ;;
    esac
    shift
    [ $# -gt 0 ] && shift
done
if [ -z "$RESULT_PATH" ]; then
    echo "Kullanim: CopyLockedFile.sh -Mode copy -ConfigPath C -PayloadPath P -ResultPath R" >&2
    exit 2
fi

TMP_FILE=
cleanup() { [ -n "$TMP_FILE" ] && rm -f "$TMP_FILE"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

write_json() {
    printf '%s' "$1" >"$RESULT_PATH.tmp.$$" && mv -f "$RESULT_PATH.tmp.$$" "$RESULT_PATH"
}

fail() {
    if command -v jq >/dev/null 2>&1; then
        write_json "$(jq -n -c --arg m "$1" '{success:false,message:$m,backupFilePath:""}')"
    else
        msg=$(printf '%s' "$1" | tr '"\\' "''" | tr -d '\000-\037')
        write_json "{\"success\":false,\"message\":\"$msg\",\"backupFilePath\":\"\"}"
    fi
    exit 1
}

command -v jq >/dev/null 2>&1 || fail "jq bulunamadi; dosya kopyalanamadi."

read_json_file() {
    [ -f "$1" ] || return 1
    if [ "$(head -c 3 "$1" | od -An -tx1 | tr -d ' \n')" = "efbbbf" ]; then
        tail -c +4 "$1"
    else
        cat "$1"
    fi
}

[ "$MODE" = "copy" ] || fail "Bilinmeyen kopyalama script modu: $MODE"
PAYLOAD_JSON=$(read_json_file "$PAYLOAD_PATH") || fail "Islem dosyasi bulunamadi: $PAYLOAD_PATH"
printf '%s' "$PAYLOAD_JSON" | jq -e 'type == "object"' >/dev/null 2>&1 || fail "Islem dosyasi okunamadi: $PAYLOAD_PATH"
arg() { printf '%s' "$PAYLOAD_JSON" | jq -j --arg k "$1" 'if .[$k] == null then "" else .[$k] | tostring end'; }

src=$(arg sourcePath)
dest=$(arg destinationPath)
[ -n "$src" ] || fail "Kaynak dosya belirtilmedi."
[ -n "$dest" ] || fail "Hedef dosya yolu belirtilmedi."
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
