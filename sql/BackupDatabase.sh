#!/bin/sh
# SQL Server operations through sqlcmd.
#   sh BackupDatabase.sh -Mode backup|test|listDatabases|tdeStatus|verify|restore -ConfigPath C -PayloadPath P -ResultPath R
# Configuration: server, userName, password, backupOutputDir.
# Payloads: backup {databaseName, backupDirectory, backupFileName, useCompression, backupType};
#           tdeStatus {databaseName}; test and listDatabases {};
#           verify {databaseName, backupFiles, fullRestore, restoreDatabaseName, restoreDirectory};
#           restore {databaseName, restoreDatabaseName, fullBackupFile, differentialBackupFile, replace, dryRun}.
# Results: success, message, backupFilePath; backup adds bakTdeThumbprint and bakTdeCheckError,
# tdeStatus adds tdeSupported, tdeError, tdeIsEncrypted, tdeThumbprint, tdeCertName,
# listDatabases adds databases, verify adds headerDatabaseName, backupFinishDate, fullRestoreDone,
# restore adds restoreDatabaseName, sql (the statements, one a line), dryRun, replaced.
# Thumbprints are upper-case hex without "0x".
#
# Configuration may add trustServerCertificate (default true): -C only when it is true.
#
# The password travels in SQLCMDPASSWORD, never on a command line that ps can show; an empty
# user name means integrated authentication (-E). Variable substitution is off (-x), so a
# database name containing "$(" is taken literally, and so are sqlcmd's own commands (-X): a
# line beginning with ":!!" never reaches a shell.

USAGE="BackupDatabase.sh -Mode M -ConfigPath C -PayloadPath P -ResultPath R"
# shellcheck source=ScriptProtocol.sh
. "$(dirname "$0")/ScriptProtocol.sh"

command -v jq >/dev/null 2>&1 || fail "jq bulunamadi; SQL Server islemi yapilamadi."

CFG_JSON=$(read_json_file "$CONFIG_PATH") || fail "SQL Server ayar dosyasi bulunamadi: $CONFIG_PATH"
printf '%s' "$CFG_JSON" | jq -e 'type == "object"' >/dev/null 2>&1 || fail "SQL Server ayar dosyasi okunamadi: $CONFIG_PATH"
PAYLOAD_JSON='{}'
if [ -n "$PAYLOAD_PATH" ]; then
    PAYLOAD_JSON=$(read_json_file "$PAYLOAD_PATH") || fail "Islem dosyasi bulunamadi: $PAYLOAD_PATH"
    printf '%s' "$PAYLOAD_JSON" | jq -e 'type == "object"' >/dev/null 2>&1 || fail "Islem dosyasi okunamadi: $PAYLOAD_PATH"
fi

cfg() { printf '%s' "$CFG_JSON" | jq -j --arg k "$1" 'if .[$k] == null then "" else .[$k] | tostring end'; }
arg() { printf '%s' "$PAYLOAD_JSON" | jq -j --arg k "$1" 'if .[$k] == null then "" else .[$k] | tostring end'; }
trim() { printf '%s' "$1" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'; }
# T-SQL literals: N'...' doubles quotes, [...] doubles closing brackets.
sql_string() { printf '%s' "$1" | sed "s/'/''/g"; }
sql_name() { printf '%s' "$1" | sed 's/]/]]/g'; }

SQL_SERVER=$(trim "$(cfg server)")
SQL_USER=$(cfg userName)
SQL_PASSWORD=$(cfg password)
SQL_TRUST_CERT=$(cfg trustServerCertificate)
refuse_ctrl "SQL Server adi" "$SQL_SERVER"
refuse_ctrl "SQL Server kullanici adi" "$SQL_USER"

case "$MODE" in
    backup | test | listDatabases | tdeStatus | verify | restore) ;;
    '') fail "SQL Server script modu belirtilmedi." ;;
    *) fail "Bilinmeyen SQL Server script modu: $MODE" ;;
esac

# Started by the agent: only the sqlcmd it found the same way and checked, by its real path.
if [ "$(cfg toolsChecked)" = true ]; then
    SQLCMD=$(cfg sqlcmdProgram)
else
    SQLCMD=$(command -v sqlcmd 2>/dev/null)
fi
if [ -z "$SQLCMD" ] && [ "$(cfg toolsChecked)" != true ]; then
    for candidate in /opt/mssql-tools18/bin/sqlcmd /opt/mssql-tools/bin/sqlcmd; do
        [ -x "$candidate" ] && { SQLCMD=$candidate; break; }
    done
fi
[ -n "$SQLCMD" ] || fail "sqlcmd bulunamadi; SQL Server islemi yapilamadi. mssql-tools18 (sqlcmd) paketini kurun veya sqlcmd'yi PATH'e ekleyin."
[ -n "$SQL_SERVER" ] || fail "SQL Server adi belirtilmedi."

# Newer sqlcmd builds encrypt by default and refuse self-signed certificates. Trusting any
# server certificate (-C, where the option exists) is the setting's choice, on unless it is off.
TRUST_OPT=
case "$SQL_TRUST_CERT" in
    [Ff][Aa][Ll][Ss][Ee] | 0) ;;
    *) "$SQLCMD" -? 2>&1 | grep -q -- '-C' && TRUST_OPT=-C ;;
esac

# Runs one batch. $1 = query, $2 = "headers" to keep the column header line.
# Output (data or the error text) in SQL_OUT; returns sqlcmd's exit code.
run_sql() {
    header_opt="-h -1"
    [ "${2-}" = "headers" ] && header_opt=
    # shellcheck disable=SC2086 # TRUST_OPT and header_opt are empty or options to split, on purpose
    if [ -n "$SQL_USER" ]; then
        SQL_OUT=$(SQLCMDPASSWORD=$SQL_PASSWORD "$SQLCMD" -S "$SQL_SERVER" -U "$SQL_USER" $TRUST_OPT -b -x -X -l 30 \
            -W -w 65535 -s '|' $header_opt -Q "$1" 2>&1 </dev/null)
    else
        SQL_OUT=$("$SQLCMD" -S "$SQL_SERVER" -E $TRUST_OPT -b -x -X -l 30 -W -w 65535 -s '|' $header_opt \
            -Q "$1" 2>&1 </dev/null)
    fi
}

# sqlcmd's error output as one line, without the "Msg n, Level n, ..." headers.
sql_errors() {
    printf '%s\n' "$SQL_OUT" | sed -e '/^Msg [0-9]*, Level [0-9]*/d' -e 's/^Sqlcmd: *//' -e 's/^[[:space:]]*//' \
        -e '/^$/d' | tr '\n' ' ' | sed -e 's/[[:space:]]*$//'
}

explain_error() {
    case "$1" in
        *"Login failed"*) printf 'SQL Server kullanici adi veya sifresi hatali.' ;;
        *"Login timeout"* | *"network-related"* | *"TCP Provider"* | *"Server is not found"* | *"server was not found"*)
            printf 'SQL Server sunucusuna baglanilamadi (%s).' "$SQL_SERVER" ;;
        *"certificate"*) printf 'SQL Server sertifikasi dogrulanamadi.' ;;
        *"Cannot open backup device"*) printf 'SQL Server yedek dosyasini acamadi; dosyanin SQL Server servisinin okuyabilecegi yerde oldugundan emin olun.' ;;
        *"Operating system error"*) printf 'SQL Server yedek klasorune yazamadi; klasorun SQL Server servisi tarafindan yazilabilir oldugundan emin olun.' ;;
        *"does not exist"* | *"Could not locate entry"*) printf 'Veritabani bulunamadi.' ;;
        *"differential backup"*) printf 'Fark yedegi icin once tam yedek alinmalidir.' ;;
    esac
}

failure_text() {
    hint=$(explain_error "$2")
    text="$1"
    [ -n "$hint" ] && text="$text $hint"
    [ -n "$2" ] && text="$text Ayrinti: $2"
    printf '%s' "$text"
}

connect_or_fail() {
    run_sql "SET NOCOUNT ON; SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(64)) + N' ' + CAST(SERVERPROPERTY('Edition') AS nvarchar(128));" ||
        fail "$(failure_text "SQL Server baglantisi basarisiz ($SQL_SERVER)." "$(sql_errors)")"
    SQL_VERSION=$(printf '%s\n' "$SQL_OUT" | sed -n '1p')
}

mode_test() {
    connect_or_fail
    write_json "$(jq -n -c --arg m "SQL Server baglantisi basarili ($SQL_SERVER, $SQL_VERSION)." \
        '{success:true,message:$m,backupFilePath:""}')"
}

mode_list() {
    connect_or_fail
    # tempdb cannot be backed up.
    run_sql "SET NOCOUNT ON; SELECT name FROM sys.databases WHERE name <> N'tempdb' ORDER BY name;" ||
        fail "$(failure_text "SQL veritabanlari listelenemedi." "$(sql_errors)")"
    dbs=$(printf '%s\n' "$SQL_OUT" | jq -R -s -c 'split("\n") | map(select(length > 0))')
    count=$(printf '%s' "$dbs" | jq 'length')
    write_json "$(jq -n -c --arg m "$count veritabani bulundu." --argjson d "$dbs" \
        '{success:true,message:$m,backupFilePath:"",databases:$d}')"
}

mode_tde() {
    db=$(arg databaseName)
    [ -n "$(trim "$db")" ] || fail "Veritabani adi belirtilmedi."
    refuse_ctrl "Veritabani adi" "$db"
    connect_or_fail
    # A query that runs but cannot read the state (no VIEW SERVER STATE, unknown database) is
    # a successful call that reports tdeSupported=false with the reason.
    if ! run_sql "SET NOCOUNT ON; SELECT ISNULL(CAST(k.encryption_state AS varchar(10)), '0'), ISNULL(CONVERT(varchar(128), k.encryptor_thumbprint, 2), ''), ISNULL(c.name, N'') FROM sys.databases d LEFT JOIN sys.dm_database_encryption_keys k ON k.database_id = d.database_id LEFT JOIN master.sys.certificates c ON c.thumbprint = k.encryptor_thumbprint WHERE d.name = N'$(sql_string "$db")';"; then
        write_json "$(jq -n -c --arg e "$(sql_errors)" --arg m "TDE durumu okunamadi." \
            '{success:true,message:$m,backupFilePath:"",tdeSupported:false,tdeError:$e,tdeIsEncrypted:false,tdeThumbprint:"",tdeCertName:""}')"
        return
    fi
    line=$(printf '%s\n' "$SQL_OUT" | sed -n '/|/{p;q;}')
    if [ -z "$line" ]; then
        write_json "$(jq -n -c --arg e "Veritabani bulunamadi: $db" --arg m "TDE durumu okunamadi." \
            '{success:true,message:$m,backupFilePath:"",tdeSupported:false,tdeError:$e,tdeIsEncrypted:false,tdeThumbprint:"",tdeCertName:""}')"
        return
    fi
    state=$(printf '%s' "$line" | cut -d'|' -f1)
    thumb=$(printf '%s' "$line" | cut -d'|' -f2 | tr 'a-f' 'A-F')
    cert=$(printf '%s' "$line" | cut -d'|' -f3-)
    # 0: no database key, 1: unencrypted; every other state has a protecting key in use.
    encrypted=false
    case "$state" in
        0 | 1 | '') thumb='' cert='' ;;
        *) encrypted=true ;;
    esac
    if [ "$encrypted" = true ]; then msg="TDE etkin ($db)."; else msg="TDE etkin degil ($db)."; fi
    write_json "$(jq -n -c --arg m "$msg" --argjson enc "$encrypted" --arg t "$thumb" --arg c "$cert" \
        '{success:true,message:$m,backupFilePath:"",tdeSupported:true,tdeError:"",tdeIsEncrypted:$enc,tdeThumbprint:$t,tdeCertName:$c}')"
}

mode_backup() {
    db=$(arg databaseName)
    dir=$(trim "$(arg backupDirectory)")
    [ -n "$dir" ] || dir=$(trim "$(cfg backupOutputDir)")
    name=$(trim "$(arg backupFileName)")
    compression=$(arg useCompression)
    type=$(arg backupType)

    [ -n "$(trim "$db")" ] || fail "Veritabani adi belirtilmedi."
    [ -n "$dir" ] || fail "SQL yedek klasoru belirtilmedi."
    refuse_ctrl "Veritabani adi" "$db"
    refuse_ctrl "SQL yedek klasoru" "$dir"
    refuse_ctrl "Yedek dosya adi" "$name"
    case "$type" in
        [Dd][Ii][Ff][Ff]) type=Diff ;;
        *) type=Full ;;
    esac

    # Only a bare file name: the payload must not lead out of the backup folder.
    # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
    name=$(printf '%s' "$name" | tr '\\' '/')
    name=${name##*/}
    case "$name" in '' | . | ..) name="$(trim "$db")_.bak" ;; esac
    case "$name" in
        *.*) stem=${name%.*}; ext=".${name##*.}" ;;
        *) stem=$name; ext=".bak" ;;
    esac

    # The folder is the server's; a Windows-style folder keeps its separator.
    sep=/
    # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
    case "$dir" in *\\*) case "$dir" in */*) ;; *) sep='\' ;; esac ;; esac
    dir=${dir%"$sep"}
    [ "$sep" = / ] && mkdir -p -- "$dir" 2>/dev/null
    stamped_target "$dir" "$sep" "$stem" "$ext"
    target=$TARGET

    connect_or_fail

    diff_opt=
    [ "$type" = Diff ] && diff_opt="DIFFERENTIAL, "
    comp_opt=NO_COMPRESSION
    case "$compression" in [Tt][Rr][Uu][Ee]) comp_opt=COMPRESSION ;; esac
    backup_sql() {
        printf "BACKUP DATABASE [%s] TO DISK = N'%s' WITH %sINIT, FORMAT, CHECKSUM, %s, NAME = N'%s';" \
            "$(sql_name "$db")" "$(sql_string "$target")" "$diff_opt" "$1" "$(sql_string "$db $type")"
    }
    note=
    if ! run_sql "$(backup_sql "$comp_opt")"; then
        errors=$(sql_errors)
        # Editions without backup compression (Express, Web) still get their backup.
        case "$errors" in
            *COMPRESSION*"not supported"*)
                run_sql "$(backup_sql NO_COMPRESSION)" ||
                    fail "$(failure_text "SQL Server yedegi alinamadi: $db." "$(sql_errors)")"
                note=" Bu SQL Server surumu yedek sikistirmasini desteklemiyor; yedek sikistirmasiz alindi." ;;
            *) fail "$(failure_text "SQL Server yedegi alinamadi: $db." "$errors")" ;;
        esac
    fi

    # TDE thumbprint from the produced file's header (column TDEThumbprint of FILELISTONLY).
    bak_thumb=
    bak_error=
    if run_sql "RESTORE FILELISTONLY FROM DISK = N'$(sql_string "$target")';" headers; then
        bak_thumb=$(printf '%s\n' "$SQL_OUT" | awk -F'|' '
            NR == 1 { for (i = 1; i <= NF; i++) if ($i == "TDEThumbprint") col = i; next }
            /^-+(\|-+)*$/ { next }
            col && $col != "" && $col != "NULL" { print $col; exit }
            END { if (!col) exit 3 }')
        [ $? -eq 3 ] && bak_error="Yedek dosyasi basliginda TDE bilgisi yok (SQL Server surumu desteklemiyor olabilir)."
        bak_thumb=$(printf '%s' "$bak_thumb" | sed 's/^0[xX]//' | tr 'a-f' 'A-F')
    else
        bak_error="Yedek dosyasi basligi okunamadi: $(sql_errors)"
    fi

    write_json "$(jq -n -c --arg m "SQL Server yedegi alindi ($type): $target.$note" --arg p "$target" \
        --arg t "$bak_thumb" --arg e "$bak_error" \
        '{success:true,message:$m,backupFilePath:$p,bakTdeThumbprint:$t,bakTdeCheckError:$e}')"
}

# Restore drill: RESTORE VERIFYONLY of every file of the chain (full, then differential),
# RESTORE HEADERONLY of the newest for its database name and finish time and, with
# fullRestore, the chain restored WITH MOVE into a temporary database, DBCC CHECKDB on it and
# the database dropped whatever happened.
# Payload: databaseName, backupFiles (array, full first), fullRestore, restoreDatabaseName,
# restoreDirectory. Result adds headerDatabaseName, backupFinishDate, fullRestoreDone.
mode_verify() {
    files=$(printf '%s' "$PAYLOAD_JSON" | jq -r 'if (.backupFiles | type) == "array" then .backupFiles[] | tostring else empty end')
    [ -n "$files" ] || fail "Dogrulanacak SQL Server yedek dosyasi belirtilmedi."
    count=0
    last=
    first=
    # One path a line; a path holding a line break was refused by the engine already.
    while IFS= read -r f; do
        refuse_ctrl "Yedek dosyasi" "$f"
        count=$((count + 1))
        [ -n "$first" ] || first=$f
        last=$f
    done <<EOF_FILES
$files
EOF_FILES
    full_restore=$(arg fullRestore)
    connect_or_fail

    while IFS= read -r f; do
        run_sql "RESTORE VERIFYONLY FROM DISK = N'$(sql_string "$f")' WITH CHECKSUM;" ||
            fail "$(failure_text "RESTORE VERIFYONLY basarisiz: $f." "$(sql_errors)")"
    done <<EOF_FILES
$files
EOF_FILES

    run_sql "RESTORE HEADERONLY FROM DISK = N'$(sql_string "$last")';" headers ||
        fail "$(failure_text "RESTORE HEADERONLY basarisiz: $last." "$(sql_errors)")"
    header=$(printf '%s\n' "$SQL_OUT" | awk -F'|' '
        NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "DatabaseName") d = i; if ($i == "BackupFinishDate") f = i }; next }
        /^-+(\|-+)*$/ { next }
        d && f { print $d "|" $f; exit }')
    header_db=$(printf '%s' "$header" | cut -d'|' -f1)
    header_finish=$(printf '%s' "$header" | cut -d'|' -f2-)
    [ -n "$header_db" ] || fail "RESTORE HEADERONLY yedek basligini vermedi: $last"

    done_restore=false
    note=
    case "$full_restore" in
        [Tt][Rr][Uu][Ee])
            restore_name=$(arg restoreDatabaseName)
            restore_dir=$(trim "$(arg restoreDirectory)")
            [ -n "$(trim "$restore_name")" ] || fail "Gecici dogrulama veritabani adi belirtilmedi."
            [ -n "$restore_dir" ] || fail "Gecici dogrulama veritabani klasoru belirtilmedi."
            refuse_ctrl "Gecici dogrulama veritabani adi" "$restore_name"
            refuse_ctrl "Gecici dogrulama veritabani klasoru" "$restore_dir"
            sep=/
            # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
            case "$restore_dir" in *\\*) case "$restore_dir" in */*) ;; *) sep='\' ;; esac ;; esac
            restore_dir=${restore_dir%"$sep"}
            # A database of that name is someone else's: never restored over, never dropped.
            run_sql "SET NOCOUNT ON; SELECT CASE WHEN DB_ID(N'$(sql_string "$restore_name")') IS NULL THEN 'free' ELSE 'taken' END;" ||
                fail "$(failure_text "Gecici dogrulama veritabani denetlenemedi." "$(sql_errors)")"
            case "$SQL_OUT" in
                *taken*) fail "Gecici dogrulama veritabani zaten var, dokunulmadi: $restore_name" ;;
            esac
            run_sql "RESTORE FILELISTONLY FROM DISK = N'$(sql_string "$first")';" headers ||
                fail "$(failure_text "RESTORE FILELISTONLY basarisiz: $first." "$(sql_errors)")"
            moves=$(printf '%s\n' "$SQL_OUT" | awk -F'|' '
                NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "LogicalName") l = i; if ($i == "Type") t = i }; next }
                /^-+(\|-+)*$/ { next }
                l && $l != "" { n++; print $l "|" $t "|" n }')
            [ -n "$moves" ] || fail "Yedek dosyasinin veri dosyalari okunamadi: $first"
            move_sql=
            while IFS='|' read -r logical type n; do
                case "$type" in L) ext=ldf ;; *) [ "$n" = 1 ] && ext=mdf || ext=ndf ;; esac
                target="$restore_dir$sep${restore_name}_$n.$ext"
                move_sql="$move_sql, MOVE N'$(sql_string "$logical")' TO N'$(sql_string "$target")'"
            done <<EOF_MOVES
$moves
EOF_MOVES
            problem=
            recovery=RECOVERY
            [ "$count" -gt 1 ] && recovery=NORECOVERY
            if ! run_sql "RESTORE DATABASE [$(sql_name "$restore_name")] FROM DISK = N'$(sql_string "$first")' WITH $recovery$move_sql;"; then
                problem=$(failure_text "Gecici veritabanina geri yukleme basarisiz: $first." "$(sql_errors)")
            elif [ "$count" -gt 1 ] &&
                ! run_sql "RESTORE DATABASE [$(sql_name "$restore_name")] FROM DISK = N'$(sql_string "$last")' WITH RECOVERY;"; then
                problem=$(failure_text "Fark yedegi gecici veritabanina geri yuklenemedi: $last." "$(sql_errors)")
            elif ! run_sql "DBCC CHECKDB ([$(sql_name "$restore_name")]) WITH NO_INFOMSGS, ALL_ERRORMSGS;"; then
                problem=$(failure_text "DBCC CHECKDB hata buldu: $restore_name." "$(sql_errors)")
            fi
            # Dropped whatever happened above.
            if ! run_sql "IF DB_ID(N'$(sql_string "$restore_name")') IS NOT NULL DROP DATABASE [$(sql_name "$restore_name")];"; then
                drop=$(sql_errors)
                problem="${problem:+$problem | }Gecici dogrulama veritabani silinemedi: $restore_name. $drop"
            fi
            [ -z "$problem" ] || fail "$problem"
            done_restore=true
            note=", gecici veritabanina geri yuklendi, DBCC CHECKDB temiz"
            ;;
    esac

    write_json "$(jq -n -c --arg m "SQL Server yedegi dogrulandi: RESTORE VERIFYONLY ($count dosya), veritabani $header_db, bitis $header_finish$note." \
        --arg d "$header_db" --arg f "$header_finish" --argjson r "$done_restore" \
        '{success:true,message:$m,backupFilePath:"",headerDatabaseName:$d,backupFinishDate:$f,fullRestoreDone:$r}')"
}

# Separator of a path on the database server: backslashes and no slash make a Windows path.
server_sep() {
    # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
    case "$1" in *\\*) case "$1" in */*) printf '/' ;; *) printf '\\' ;; esac ;; *) printf '/' ;; esac
}

# One column of RESTORE HEADERONLY's first backup set, in HEADER_VALUE.   header_value FILE COLUMN
header_value() {
    run_sql "RESTORE HEADERONLY FROM DISK = N'$(sql_string "$1")';" headers || return 1
    HEADER_VALUE=$(printf '%s\n' "$SQL_OUT" | awk -F'|' -v c="$2" '
        NR == 1 { for (i = 1; i <= NF; i++) if ($i == c) col = i; next }
        /^-+(\|-+)*$/ { next }
        col { print $col; exit }')
}

# Restore of a chain into a database the operator names: RESTORE FILELISTONLY of the full backup
# for its logical files, each moved to a file named after the new database in the server's default
# data or log folder (else the folder its original file had); the full restored WITH NORECOVERY
# when a differential follows (else WITH RECOVERY), then the differential WITH RECOVERY. A
# database of that name is restored over only with replace: taken SINGLE_USER WITH ROLLBACK
# IMMEDIATE first, the restore given REPLACE. dryRun answers the statements and runs none.
# Payload: databaseName (the source, for the message), restoreDatabaseName, fullBackupFile,
# differentialBackupFile (may be empty), replace, dryRun. Result adds restoreDatabaseName, sql
# (the statements, one a line), dryRun, replaced.
mode_restore() {
    source_db=$(trim "$(arg databaseName)")
    new_db=$(trim "$(arg restoreDatabaseName)")
    full=$(trim "$(arg fullBackupFile)")
    diff=$(trim "$(arg differentialBackupFile)")
    replace=false
    case "$(arg replace)" in [Tt][Rr][Uu][Ee]) replace=true ;; esac
    dry_run=false
    case "$(arg dryRun)" in [Tt][Rr][Uu][Ee]) dry_run=true ;; esac

    [ -n "$new_db" ] || fail "Geri yuklenecek veritabani adi belirtilmedi."
    [ -n "$full" ] || fail "Geri yuklenecek tam yedek dosyasi belirtilmedi."
    refuse_ctrl "Veritabani adi" "$new_db"
    refuse_ctrl "Yedek dosyasi" "$full"
    refuse_ctrl "Fark yedegi dosyasi" "$diff"
    case "$(printf '%s' "$new_db" | tr '[:upper:]' '[:lower:]')" in
        master | model | msdb | tempdb) fail "Sistem veritabaninin uzerine geri yukleme yapilmaz: $new_db" ;;
    esac

    connect_or_fail

    run_sql "SET NOCOUNT ON; SELECT CASE WHEN DB_ID(N'$(sql_string "$new_db")') IS NULL THEN 'free' ELSE 'taken' END;" ||
        fail "$(failure_text "Veritabaninin var olup olmadigi denetlenemedi: $new_db." "$(sql_errors)")"
    exists=false
    case "$SQL_OUT" in *taken*) exists=true ;; esac
    [ "$exists" = false ] || [ "$replace" = true ] ||
        fail "Veritabani zaten var: $new_db. Uzerine geri yuklemek icin yerine koyma (--replace) secilmeli; hicbir sey degistirilmedi."

    run_sql "RESTORE FILELISTONLY FROM DISK = N'$(sql_string "$full")';" headers ||
        fail "$(failure_text "RESTORE FILELISTONLY basarisiz: $full." "$(sql_errors)")"
    # type|physical|logical: the logical name last, so that it is read whole.
    files=$(printf '%s\n' "$SQL_OUT" | awk -F'|' '
        NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "LogicalName") l = i; if ($i == "PhysicalName") p = i; if ($i == "Type") t = i }; next }
        /^-+(\|-+)*$/ { next }
        l && p && t && $l != "" { print $t "|" $p "|" $l }')
    [ -n "$files" ] || fail "Yedek dosyasinin veri dosyalari okunamadi: $full"

    # A differential taken on another full (one that never reached Drive) would fail only after
    # the full was restored, leaving the database RESTORING: its base is checked first.
    if [ -n "$diff" ]; then
        header_value "$full" BackupSetGUID || fail "$(failure_text "RESTORE HEADERONLY basarisiz: $full." "$(sql_errors)")"
        full_guid=$(printf '%s' "$HEADER_VALUE" | tr '[:lower:]' '[:upper:]')
        header_value "$diff" DifferentialBaseGUID || fail "$(failure_text "RESTORE HEADERONLY basarisiz: $diff." "$(sql_errors)")"
        base_guid=$(printf '%s' "$HEADER_VALUE" | tr '[:lower:]' '[:upper:]')
        if [ -n "$full_guid" ] && [ -n "$base_guid" ] && [ "$full_guid" != NULL ] && [ "$base_guid" != NULL ] &&
            [ "$full_guid" != "$base_guid" ]; then
            fail "Fark yedegi bu tam yedege dayanmiyor: $diff (tam yedek: $full). Dayandigi tam yedek Drive'da olmayabilir; hicbir sey degistirilmedi."
        fi
    fi

    # Servers before 2012 know no default folders: the original files' folders serve then.
    default_data=
    default_log=
    if run_sql "SET NOCOUNT ON; SELECT ISNULL(CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000)), N'') + N'|' + ISNULL(CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(4000)), N'');"; then
        paths=$(printf '%s\n' "$SQL_OUT" | sed -n '/|/{p;q;}')
        default_data=$(trim "${paths%%|*}")
        default_log=$(trim "${paths#*|}")
    fi

    # The new files are named after the new database; characters no file name takes become "_".
    # shellcheck disable=SC1003 # a backslash inside single quotes is the literal one meant
    stem=$(printf '%s' "$new_db" | tr '/\\:*?"<>|' '_________')
    data_n=0
    log_n=0
    other_n=0
    move_sql=
    while IFS='|' read -r type physical logical; do
        folder=$default_data
        [ "$type" = L ] && folder=$default_log
        if [ -z "$folder" ]; then
            sep=$(server_sep "$physical")
            case "$physical" in
                *"$sep"*) folder=${physical%"$sep"*}$sep ;;
                *) fail "Yedekteki dosyanin klasoru belirlenemedi: $logical ($physical)" ;;
            esac
        fi
        sep=$(server_sep "$folder")
        folder=${folder%"$sep"}
        case "$type" in
            L)
                log_n=$((log_n + 1))
                if [ "$log_n" = 1 ]; then name="${stem}_log.ldf"; else name="${stem}_log_$log_n.ldf"; fi ;;
            S) other_n=$((other_n + 1)); name="${stem}_fs_$other_n" ;;
            F) other_n=$((other_n + 1)); name="${stem}_ft_$other_n" ;;
            *)
                data_n=$((data_n + 1))
                if [ "$data_n" = 1 ]; then name="$stem.mdf"; else name="${stem}_$data_n.ndf"; fi ;;
        esac
        move_sql="$move_sql, MOVE N'$(sql_string "$logical")' TO N'$(sql_string "$folder$sep$name")'"
    done <<EOF_FILES
$files
EOF_FILES

    target="[$(sql_name "$new_db")]"
    recovery=RECOVERY
    [ -n "$diff" ] && recovery=NORECOVERY
    replace_opt=
    [ "$exists" = true ] && replace_opt=", REPLACE"
    alter_sql="ALTER DATABASE $target SET SINGLE_USER WITH ROLLBACK IMMEDIATE;"
    full_sql="RESTORE DATABASE $target FROM DISK = N'$(sql_string "$full")' WITH $recovery$replace_opt$move_sql;"
    diff_sql="RESTORE DATABASE $target FROM DISK = N'$(sql_string "$diff")' WITH RECOVERY;"
    statements=$full_sql
    [ "$exists" = true ] && statements="$alter_sql
$statements"
    [ -n "$diff" ] && statements="$statements
$diff_sql"

    what="tam yedek $full"
    [ -n "$diff" ] && what="$what, fark yedegi $diff"
    [ "$exists" = true ] && what="$what, var olan veritabaninin yerine"
    if [ "$dry_run" = true ]; then
        write_json "$(jq -n -c --arg m "Deneme: $new_db icin calisacak T-SQL hazirlandi ($what); hicbir sey degistirilmedi." \
            --arg d "$new_db" --arg s "$statements" --argjson r "$exists" \
            '{success:true,message:$m,backupFilePath:"",restoreDatabaseName:$d,sql:$s,dryRun:true,replaced:$r}')"
        return
    fi

    # Taken over and restored in one batch: a connection of its own between the two would leave
    # the single user's place to the first application that reconnects.
    first_batch=$full_sql
    [ "$exists" = true ] && first_batch="$alter_sql
$full_sql"
    if ! run_sql "$first_batch"; then
        problem=$(failure_text "Tam yedek geri yuklenemedi: $full." "$(sql_errors)")
        # The old database may still stand as it was: its users get it back.
        if [ "$exists" = true ] && ! run_sql "ALTER DATABASE $target SET MULTI_USER;"; then
            problem="$problem | Veritabani tek kullanici modundan cikarilamadi: $new_db. $(sql_errors)"
        fi
        fail "$problem"
    fi
    if [ -n "$diff" ] && ! run_sql "$diff_sql"; then
        fail "$(failure_text "Fark yedegi geri yuklenemedi: $diff. Veritabani $new_db geri yukleme durumunda (RESTORING) kaldi." "$(sql_errors)")"
    fi

    from=
    [ -n "$source_db" ] && from=" ($source_db yedeginden)"
    write_json "$(jq -n -c --arg m "Veritabani geri yuklendi: $new_db$from; $what." \
        --arg d "$new_db" --arg s "$statements" --argjson r "$exists" \
        '{success:true,message:$m,backupFilePath:"",restoreDatabaseName:$d,sql:$s,dryRun:false,replaced:$r}')"
}

case "$MODE" in
    backup) mode_backup ;;
    test) mode_test ;;
    listDatabases) mode_list ;;
    tdeStatus) mode_tde ;;
    verify) mode_verify ;;
    restore) mode_restore ;;
esac
exit 0
