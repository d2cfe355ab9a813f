#!/bin/sh
# Firebird backups through gbak.
#   sh BackupFirebird.sh -Mode backup|test|verify|restore -ConfigPath C -PayloadPath P -ResultPath R
# Configuration: server, port, userName, password, gbackPath, backupOutputDir.
# Payload (backup): databasePath, backupDirectory, backupFileName.
# Payload (verify): backupFilePath (a local .fbk), restoreDatabasePath (a new database on the
# server, dropped again afterwards). Result adds tableCount and, when the drop failed, dropError.
# Payload (restore): backupFilePath, restoreDatabasePath (the database to create on the server),
# replace ("true": gbak -rep over an existing database; otherwise an existing one is refused).
# Writes {"success":...,"message":...,"backupFilePath":...} to R; the exit code is informative only.
#
# The database is addressed as server/port:path. With an empty server the local engine is used
# directly (embedded access to the plain path); it needs the Firebird engine package and a file
# that no server holds open. The password reaches gbak through ISC_PASSWORD in its environment,
# never on a command line that ps can show.

USAGE="BackupFirebird.sh -Mode backup|test|verify|restore -ConfigPath C -PayloadPath P -ResultPath R"
# shellcheck source=ScriptProtocol.sh
. "$(dirname "$0")/ScriptProtocol.sh"

TMP_FILE=
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() { [ -n "$TMP_FILE" ] && rm -f "$TMP_FILE"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

succeed() {
    write_json "$(jq -n -c --arg m "$1" --arg p "$2" '{success:true,message:$m,backupFilePath:$p}')"
    exit 0
}

command -v jq >/dev/null 2>&1 || fail "jq bulunamadi; Firebird islemi yapilamadi."

CFG_JSON=$(read_json_file "$CONFIG_PATH") || fail "Firebird ayar dosyasi bulunamadi: $CONFIG_PATH"
printf '%s' "$CFG_JSON" | jq -e 'type == "object"' >/dev/null 2>&1 ||
    fail "Firebird ayar dosyasi okunamadi: $CONFIG_PATH"
PAYLOAD_JSON='{}'
if [ -n "$PAYLOAD_PATH" ]; then
    PAYLOAD_JSON=$(read_json_file "$PAYLOAD_PATH") || fail "Islem dosyasi bulunamadi: $PAYLOAD_PATH"
    printf '%s' "$PAYLOAD_JSON" | jq -e 'type == "object"' >/dev/null 2>&1 ||
        fail "Islem dosyasi okunamadi: $PAYLOAD_PATH"
fi

# String value of a key; empty when missing or null.
cfg() { printf '%s' "$CFG_JSON" | jq -j --arg k "$1" 'if .[$k] == null then "" else .[$k] | tostring end'; }
arg() { printf '%s' "$PAYLOAD_JSON" | jq -j --arg k "$1" 'if .[$k] == null then "" else .[$k] | tostring end'; }
trim() { printf '%s' "$1" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'; }

FB_SERVER=$(trim "$(cfg server)")
FB_PORT=$(trim "$(cfg port)")
FB_USER=$(cfg userName)
FB_PASSWORD=$(cfg password)
FB_GBAK=$(trim "$(cfg gbackPath)")
[ -n "$FB_USER" ] || FB_USER=SYSDBA
case "$FB_PORT" in
    '' | 0 | *[!0-9]*) FB_PORT= ;;
esac

# gbak: the configured file, gbak inside a configured folder, or gbak on PATH.
if [ -n "$FB_GBAK" ]; then
    [ -d "$FB_GBAK" ] && FB_GBAK="${FB_GBAK%/}/gbak"
    if [ ! -f "$FB_GBAK" ] || [ ! -x "$FB_GBAK" ]; then
        fail "gbak bulunamadi: $FB_GBAK. Firebird ayarlarindaki gbak yolunu kontrol edin."
    fi
    FB_TOOLS_DIR=$(dirname "$FB_GBAK")
else
    FB_GBAK=$(command -v gbak 2>/dev/null)
    [ -n "$FB_GBAK" ] || fail "gbak bulunamadi. Firebird istemci araclarini (firebird3.0-utils) kurun veya ayarlarda gbak yolunu belirtin."
    FB_TOOLS_DIR=
fi

# Started by the agent: only the programs it found the same way and checked (nobody but root or
# its own account can change them), by their real paths.
TOOLS_CHECKED=
FB_FBSVCMGR=
FB_ISQL=
if [ "$(cfg toolsChecked)" = true ]; then
    TOOLS_CHECKED=1
    FB_GBAK=$(cfg gbakProgram)
    [ -n "$FB_GBAK" ] || fail "gbak bulunamadi. Firebird istemci araclarini (firebird3.0-utils) kurun veya ayarlarda gbak yolunu belirtin."
    FB_FBSVCMGR=$(cfg fbsvcmgrProgram)
    FB_ISQL=$(cfg isqlProgram)
fi

refuse_ctrl "Firebird sunucu adi" "$FB_SERVER"
refuse_ctrl "Firebird kullanici adi" "$FB_USER"
refuse_ctrl "gbak yolu" "$FB_GBAK"

# Embedded access as a user other than the one who made the default lock folder fails; a
# private lock folder avoids that. It lives in the private per-user temporary folder (made
# 0700 here when missing, refused when someone else owns it or can enter it), never at a
# name in /tmp that another user could take first.
if [ -z "$FB_SERVER" ] && [ -z "${FIREBIRD_LOCK-}" ] && [ -d /tmp/firebird ] && [ ! -w /tmp/firebird ]; then
    private_tmp="${TMPDIR:-/tmp}"
    private_tmp="${private_tmp%/}/quillmark-$(id -u)"
    [ -e "$private_tmp" ] || mkdir -m 0700 -- "$private_tmp" 2>/dev/null
    if [ -L "$private_tmp" ] || [ ! -d "$private_tmp" ] || [ "$(stat -c '%u %a' -- "$private_tmp")" != "$(id -u) 700" ]; then
        fail "Gecici klasor guvenli degil (bu kullaniciya ait ve 0700 olmali): $private_tmp"
    fi
    FIREBIRD_LOCK="$private_tmp/firebird-lock"
    # shellcheck disable=SC2174 # the parent is the private folder checked above; -p only accepts an existing lock folder
    mkdir -p -m 0700 -- "$FIREBIRD_LOCK" 2>/dev/null || fail "Firebird kilit klasoru olusturulamadi: $FIREBIRD_LOCK"
    export FIREBIRD_LOCK
fi

# server/port:path, server:path, or the plain path for embedded access.
fb_address() {
    if [ -z "$FB_SERVER" ]; then
        printf '%s' "$1"
    elif [ -n "$FB_PORT" ]; then
        printf '%s/%s:%s' "$FB_SERVER" "$FB_PORT" "$1"
    else
        printf '%s:%s' "$FB_SERVER" "$1"
    fi
}

fb_place() {
    if [ -z "$FB_SERVER" ]; then
        printf 'yerel Firebird motoru'
    elif [ -n "$FB_PORT" ]; then
        printf '%s:%s' "$FB_SERVER" "$FB_PORT"
    else
        printf '%s' "$FB_SERVER"
    fi
}

# gbak's and fbsvcmgr's error lines as one line, without their tool prefixes.
clean_errors() {
    sed -e 's/^gbak: *ERROR: *//' -e 's/^gbak: *//' -e '/Exiting before completion due to errors/d' \
        -e 's/^[[:space:]]*//' -e '/^$/d' | tr '\n' ' ' | sed -e 's/[[:space:]]*$//'
}

# A Turkish explanation of the usual Firebird failures; empty when none fits.
explain_error() {
    case "$1" in
        *"user name and password are not defined"* | *"password"*"not defined"* | *"Login"*"failed"*)
            printf 'Firebird kullanici adi veya sifresi hatali.' ;;
        *"Unable to complete network request"* | *"Failed to establish a connection"* | *"Connection refused"*)
            printf 'Firebird sunucusuna baglanilamadi (%s).' "$(fb_place)" ;;
        *"No such file or directory"* | *"Error while trying to open file"*)
            printf 'Veritabani dosyasi bulunamadi veya acilamadi.' ;;
        *"Permission denied"*)
            printf 'Dosya erisim izni yok.' ;;
        *"must be either SYSDBA or owner"* | *"no permission"*)
            printf 'Firebird kullanicisinin bu veritabanini yedekleme yetkisi yok.' ;;
        *"already opened with engine instance"*)
            printf 'Veritabani baska bir Firebird islemi tarafindan kullaniliyor.' ;;
        *"unavailable database"* | *"plugins/libEngine"*)
            printf 'Yerel Firebird motoru kullanilamiyor; sunucu adresini ayarlardan girin veya firebird3.0-server-core paketini kurun.' ;;
    esac
}

# "<prefix> <explanation> Ayrinti: <tool text>"
failure_text() {
    hint=$(explain_error "$2")
    text="$1"
    [ -n "$hint" ] && text="$text $hint"
    if [ -n "$2" ]; then
        text="$text Ayrinti: $2"
    fi
    printf '%s' "$text"
}

mode_test() {
    svcmgr=
    if [ -n "$TOOLS_CHECKED" ]; then
        svcmgr=$FB_FBSVCMGR
    elif [ -n "$FB_TOOLS_DIR" ] && [ -x "$FB_TOOLS_DIR/fbsvcmgr" ]; then
        svcmgr="$FB_TOOLS_DIR/fbsvcmgr"
    else
        svcmgr=$(command -v fbsvcmgr 2>/dev/null)
    fi
    [ -n "$svcmgr" ] || fail "fbsvcmgr bulunamadi; Firebird baglantisi test edilemedi. gbak ile ayni klasorde olmalidir."
    out=$(ISC_USER=$FB_USER ISC_PASSWORD=$FB_PASSWORD "$svcmgr" "$(fb_address service_mgr)" info_server_version 2>&1)
    rc=$?
    errors=$(printf '%s\n' "$out" | clean_errors)
    if [ $rc -ne 0 ] || ! printf '%s' "$out" | grep -q 'Server version'; then
        fail "$(failure_text "Firebird baglanti testi basarisiz ($(fb_place))." "$errors")"
    fi
    version=$(printf '%s\n' "$out" | sed -n 's/^Server version: *//p' | head -n 1)
    # gbak itself must run as well, or backups would fail later.
    "$FB_GBAK" -z 2>&1 </dev/null | grep -q 'gbak version' || fail "gbak calistirilamadi: $FB_GBAK"
    succeed "Firebird baglantisi basarili ($(fb_place), sunucu surumu: $version)." ""
}

mode_backup() {
    db=$(trim "$(arg databasePath)")
    dir=$(trim "$(arg backupDirectory)")
    [ -n "$dir" ] || dir=$(trim "$(cfg backupOutputDir)")
    name=$(trim "$(arg backupFileName)")

    [ -n "$db" ] || fail "Firebird veritabani yolu belirtilmedi."
    [ -n "$dir" ] || fail "Firebird yedek klasoru belirtilmedi."
    refuse_ctrl "Firebird veritabani yolu" "$db"
    refuse_ctrl "Firebird yedek klasoru" "$dir"
    refuse_ctrl "Yedek dosya adi" "$name"
    if [ -z "$FB_SERVER" ] && [ ! -f "$db" ]; then
        fail "Firebird veritabani dosyasi bulunamadi: $db"
    fi

    # Only a bare file name: a name from the payload must not lead out of the backup folder.
    # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
    name=$(printf '%s' "$name" | tr '\\' '/')
    name=${name##*/}
    case "$name" in
        '' | . | ..)
            # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
            base=$(printf '%s' "$db" | tr '\\' '/')
            base=${base##*/}
            name="${base%.*}_.fbk" ;;
    esac
    case "$name" in
        *.*) stem=${name%.*}; ext=".${name##*.}" ;;
        *) stem=$name; ext=".fbk" ;;
    esac

    mkdir -p -- "$dir" 2>/dev/null || fail "Firebird yedek klasoru olusturulamadi: $dir"
    [ -w "$dir" ] || fail "Firebird yedek klasorune yazilamiyor: $dir"
    dir=${dir%/}

    stamped_target "$dir" / "$stem" "$ext"
    stamp=$STAMP
    target=$TARGET

    # gbak writes to a hidden temporary name; only a finished backup gets the real name.
    TMP_FILE="$dir/.$stem$stamp.$$.part"
    out=$(ISC_USER=$FB_USER ISC_PASSWORD=$FB_PASSWORD "$FB_GBAK" -b "$(fb_address "$db")" "$TMP_FILE" 2>&1 </dev/null)
    rc=$?
    if [ $rc -ne 0 ] || [ ! -s "$TMP_FILE" ]; then
        errors=$(printf '%s\n' "$out" | clean_errors)
        [ -n "$errors" ] || errors="gbak cikis kodu $rc"
        fail "$(failure_text "Firebird yedegi alinamadi: $db." "$errors")"
    fi
    mv -f -- "$TMP_FILE" "$target" || fail "Firebird yedek dosyasi adlandirilamadi: $target"
    TMP_FILE=
    succeed "Firebird yedegi alindi: $target" "$target"
}

# isql of the Firebird tools: beside the configured gbak, else isql-fb on PATH (Debian's name;
# a bare "isql" there is often unixODBC's).
find_isql() {
    if [ -n "$TOOLS_CHECKED" ]; then
        printf '%s' "$FB_ISQL"
        return 0
    fi
    if [ -n "$FB_TOOLS_DIR" ]; then
        for candidate in "$FB_TOOLS_DIR/isql-fb" "$FB_TOOLS_DIR/isql"; do
            [ -x "$candidate" ] && { printf '%s' "$candidate"; return 0; }
        done
    fi
    command -v isql-fb 2>/dev/null
}

# Runs SQL text on stdin against a database address; output in ISQL_OUT, isql's exit code.
run_isql() {
    ISQL_OUT=$(ISC_USER=$FB_USER ISC_PASSWORD=$FB_PASSWORD "$ISQL" -q -b -ch UTF8 "$1" 2>&1)
}

# Restore drill: the backup restored with gbak -c (never over an existing database) into a new
# database, a metadata query that must answer, and the new database dropped whatever happened.
mode_verify() {
    fbk=$(arg backupFilePath)
    restore_db=$(trim "$(arg restoreDatabasePath)")
    [ -n "$fbk" ] || fail "Dogrulanacak Firebird yedek dosyasi belirtilmedi."
    [ -n "$restore_db" ] || fail "Gecici dogrulama veritabani yolu belirtilmedi."
    refuse_ctrl "Firebird yedek dosyasi" "$fbk"
    refuse_ctrl "Gecici dogrulama veritabani yolu" "$restore_db"
    [ -f "$fbk" ] || fail "Dogrulanacak Firebird yedek dosyasi bulunamadi: $fbk"
    ISQL=$(find_isql)
    [ -n "$ISQL" ] || fail "isql bulunamadi; Firebird geri yukleme dogrulamasi yapilamadi. Firebird istemci araclarini (firebird3.0-utils) kurun."
    if [ -z "$FB_SERVER" ] && [ -e "$restore_db" ]; then
        fail "Gecici dogrulama veritabani zaten var, dokunulmadi: $restore_db"
    fi
    address=$(fb_address "$restore_db")

    out=$(ISC_USER=$FB_USER ISC_PASSWORD=$FB_PASSWORD "$FB_GBAK" -c "$fbk" "$address" 2>&1 </dev/null)
    rc=$?
    restore_errors=
    if [ $rc -ne 0 ]; then
        restore_errors=$(printf '%s\n' "$out" | clean_errors)
        [ -n "$restore_errors" ] || restore_errors="gbak cikis kodu $rc"
    fi
    # "database ... already exists" means someone else's database: never dropped.
    case "$restore_errors" in
        *"already exists"*) fail "$(failure_text "Gecici dogrulama veritabani zaten var, dokunulmadi: $restore_db." "$restore_errors")" ;;
    esac

    tables=
    query_errors=
    if [ -z "$restore_errors" ]; then
        if run_isql "$address" <<'SQL'
SET HEADING OFF;
SELECT 'QMTABLES=' || COUNT(*) FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL;
SQL
        then
            tables=$(printf '%s\n' "$ISQL_OUT" | sed -n 's/^[[:space:]]*QMTABLES=\([0-9][0-9]*\).*/\1/p' | head -n 1)
        fi
        [ -n "$tables" ] || query_errors=$(printf '%s\n' "$ISQL_OUT" | clean_errors)
    fi

    # Dropped in every case: gbak may leave a half-restored database behind.
    drop_error=
    if run_isql "$address" <<'SQL'
DROP DATABASE;
SQL
    then :
    else
        drop_text=$(printf '%s\n' "$ISQL_OUT" | clean_errors)
        # Nothing to drop after a restore that never created the database.
        if [ -z "$restore_errors" ] || ! printf '%s' "$drop_text" | grep -q -i -e 'no such file' -e 'error while trying to open'; then
            drop_error="Gecici dogrulama veritabani silinemedi: $restore_db. $drop_text"
        fi
    fi

    if [ -n "$restore_errors" ]; then
        fail "$(failure_text "Firebird yedegi geri yuklenemedi: $fbk." "$restore_errors")"
    fi
    if [ -z "$tables" ]; then
        [ -n "$query_errors" ] || query_errors="tablo sayisi okunamadi"
        fail "Geri yuklenen Firebird veritabani sorguya cevap vermedi: $query_errors"
    fi
    write_json "$(jq -n -c --arg m "Firebird yedegi gecici veritabanina geri yuklendi ve sorgulandi: $tables tablo." \
        --arg t "$tables" --arg d "$drop_error" \
        '{success:true,message:$m,backupFilePath:"",tableCount:($t | tonumber),dropError:$d}')"
    exit 0
}

# Restore of a backup as a database the operator names: gbak -c never overwrites (an existing
# database is refused by the server and left as it is), gbak -rep only when asked.
mode_restore() {
    fbk=$(arg backupFilePath)
    restore_db=$(trim "$(arg restoreDatabasePath)")
    replace=$(arg replace)
    [ -n "$fbk" ] || fail "Geri yuklenecek Firebird yedek dosyasi belirtilmedi."
    [ -n "$restore_db" ] || fail "Geri yukleme hedef veritabani yolu belirtilmedi (--to)."
    refuse_ctrl "Firebird yedek dosyasi" "$fbk"
    refuse_ctrl "Hedef veritabani yolu" "$restore_db"
    [ -f "$fbk" ] || fail "Geri yuklenecek Firebird yedek dosyasi bulunamadi: $fbk"
    exists_text="Hedef veritabani zaten var, dokunulmadi: $restore_db. Ustune yazmak icin --replace verin."
    if [ "$replace" != "true" ] && [ -z "$FB_SERVER" ] && [ -e "$restore_db" ]; then
        fail "$exists_text"
    fi
    option=-c
    [ "$replace" = "true" ] && option=-rep
    out=$(ISC_USER=$FB_USER ISC_PASSWORD=$FB_PASSWORD "$FB_GBAK" "$option" "$fbk" "$(fb_address "$restore_db")" 2>&1 </dev/null)
    rc=$?
    if [ $rc -ne 0 ]; then
        errors=$(printf '%s\n' "$out" | clean_errors)
        [ -n "$errors" ] || errors="gbak cikis kodu $rc"
        case "$errors" in
            *"already exists"*) fail "$(failure_text "$exists_text" "$errors")" ;;
        esac
        fail "$(failure_text "Firebird yedegi geri yuklenemedi: $fbk." "$errors")"
    fi
    succeed "Firebird yedegi geri yuklendi: $restore_db" ""
}

case "$MODE" in
    backup) mode_backup ;;
    test) mode_test ;;
    verify) mode_verify ;;
    restore) mode_restore ;;
    '') fail "Firebird script modu belirtilmedi." ;;
    *) fail "Bilinmeyen Firebird script modu: $MODE" ;;
esac
