#!/bin/sh
# A local Firebird 3 server on 127.0.0.1:3050 with SYSDBA / masterkey, for the tests.
#   firebird_server.sh start             install when missing (root), start without systemd, wait
#   firebird_server.sh create-db <path>  a small UTF8 database with the table people (3 rows),
#                                        made through the server so it belongs to the firebird user
# Idempotent. Exit codes: 0 ready, 77 this machine cannot run it (not root and no server),
# 1 anything else. Reasons go to stderr.
set -u
FB_PW=masterkey
PW_FILE=/etc/firebird/3.0/SYSDBA.password
export DEBIAN_FRONTEND=noninteractive

is_root() { [ "$(id -u)" = 0 ]; }

server_answers() {
    ISC_USER=SYSDBA ISC_PASSWORD="$1" fbsvcmgr localhost/3050:service_mgr info_server_version >/dev/null 2>&1
}

# Until the server listens (any answer but a network error), at most 10 s.
wait_for_listener() {
    i=0
    while [ $i -lt 100 ]; do
        out=$(ISC_USER=SYSDBA ISC_PASSWORD=x fbsvcmgr localhost/3050:service_mgr info_server_version 2>&1) && return 0
        case "$out" in
            *"network request"*) ;;
            *) return 0 ;;
        esac
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

install_server() {
    echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $FB_PW" | debconf-set-selections
    apt-get -o DPkg::Lock::Timeout=600 update -qq &&
        apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
            firebird3.0-server firebird3.0-utils firebird3.0-server-core >/dev/null
}

cmd_start() {
    if command -v fbsvcmgr >/dev/null 2>&1 && server_answers "$FB_PW"; then
        return 0
    fi
    if ! is_root; then
        echo "Firebird test server is not running on 127.0.0.1:3050 and starting it needs root." >&2
        return 77
    fi
    if ! dpkg -s firebird3.0-server >/dev/null 2>&1 || ! command -v fbsvcmgr >/dev/null 2>&1; then
        install_server || { echo "Installing firebird3.0-server failed." >&2; return 1; }
    fi
    # No systemd here: the package's init script starts the guardian as the firebird user and
    # says "already running" when it is up.
    /etc/init.d/firebird3.0 start >/dev/null 2>&1
    if ! wait_for_listener; then
        echo "Firebird server did not start listening on 127.0.0.1:3050." >&2
        return 1
    fi
    server_answers "$FB_PW" && return 0
    # Installed earlier without the preseed: the SYSDBA password is random. Set the known one.
    old=
    if [ -r "$PW_FILE" ]; then
        old=$(sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$PW_FILE" | head -n 1)
    fi
    if [ -n "$old" ] && server_answers "$old"; then
        ISC_USER=SYSDBA ISC_PASSWORD="$old" fbsvcmgr localhost/3050:service_mgr action_modify_user \
            sec_username SYSDBA sec_password "$FB_PW" >/dev/null 2>&1 &&
            sed -i "s/^ISC_PASSWORD=.*/ISC_PASSWORD=\"$FB_PW\"/" "$PW_FILE"
        server_answers "$FB_PW" && return 0
    fi
    echo "Firebird server did not answer on 127.0.0.1:3050 with SYSDBA/$FB_PW." >&2
    return 1
}

cmd_create_db() {
    db=$1
    dir=$(dirname -- "$db")
    # The server opens the file as the firebird user; the folder must let it in.
    if is_root && id firebird >/dev/null 2>&1; then
        install -d -o firebird -g firebird -m 0770 "$dir" || return 1
    else
        mkdir -p "$dir" && chmod 0777 "$dir" || return 1
    fi
    rm -f -- "$db"
    ISC_USER=SYSDBA ISC_PASSWORD=$FB_PW isql-fb -q -b >/dev/null <<SQL
CREATE DATABASE 'localhost/3050:$db' DEFAULT CHARACTER SET UTF8;
CREATE TABLE people (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(50));
INSERT INTO people VALUES (1, 'Alice');
INSERT INTO people VALUES (2, 'Bob');
INSERT INTO people VALUES (3, 'Çelik');
COMMIT;
SQL
}

# Test processes run in parallel: one start at a time (a second one then finds the server up).
LOCK=/tmp/quillmark-fbserver.lock
if command -v flock >/dev/null 2>&1 && { [ -w "$LOCK" ] || { [ ! -e "$LOCK" ] && : >"$LOCK" 2>/dev/null && chmod 0666 "$LOCK"; }; }; then
    exec 9>>"$LOCK"
    flock 9
fi

case "${1-}" in
    start) cmd_start ;;
    create-db)
        [ $# -ge 2 ] || { echo "usage: $0 create-db <path>" >&2; exit 2; }
        cmd_start || exit $?
        cmd_create_db "$2" ;;
    *) echo "usage: $0 start | create-db <path>" >&2; exit 2 ;;
esac
