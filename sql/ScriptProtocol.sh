# shellcheck shell=sh
# Shared by the backup and copy scripts (sourced, not run): the file protocol's command line,
# the result file and the input files. The sourcing script sets USAGE first.
#   -Mode M -ConfigPath C -PayloadPath P -ResultPath R

MODE=
CONFIG_PATH=
PAYLOAD_PATH=
RESULT_PATH=
# shellcheck disable=SC2034 # read by the sourcing script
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
    echo "Kullanim: $USAGE" >&2
    exit 2
fi

# The result goes to a temporary name first, so the reader never sees half a file.
write_json() {
    printf '%s' "$1" >"$RESULT_PATH.tmp.$$" && mv -f "$RESULT_PATH.tmp.$$" "$RESULT_PATH"
}

fail() {
    if command -v jq >/dev/null 2>&1; then
        write_json "$(jq -n -c --arg m "$1" '{success:false,message:$m,backupFilePath:""}')"
    else
        # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
        msg=$(printf '%s' "$1" | tr '"\\' "''" | tr -d '\000-\037')
        write_json "{\"success\":false,\"message\":\"$msg\",\"backupFilePath\":\"\"}"
    fi
    exit 1
}

# Paths and names never carry control characters: a line break in a folder name would start a
# command line of its own in sqlcmd.   refuse_ctrl LABEL VALUE
refuse_ctrl() {
    case "$2" in *[[:cntrl:]]*) fail "$1 kontrol karakteri iceriyor; islem yapilmadi." ;; esac
}

# Reads a JSON file written with a UTF-8 byte-order mark (or without one).
read_json_file() {
    [ -f "$1" ] || return 1
    if [ "$(head -c 3 "$1" | od -An -tx1 | tr -d ' \n')" = "efbbbf" ]; then
        tail -c +4 "$1"
    else
        cat "$1"
    fi
}

# Backup file name: the requested stem plus a time stamp after one "_" (Sales__FULL_<stamp>,
# Shop_<stamp>), so earlier backups stay until retention removes them; _1, _2 ... when taken.
# Sets STAMP and TARGET.   stamped_target DIR SEP STEM EXT
stamped_target() {
    STAMP=$(date +%Y%m%d_%H%M%S)
    case "$3" in *_) ;; *) STAMP="_$STAMP" ;; esac
    TARGET="$1$2$3$STAMP$4"
    _n=1
    while [ -e "$TARGET" ]; do
        TARGET="$1$2$3${STAMP}_$_n$4"
        _n=$((_n + 1))
    done
}
