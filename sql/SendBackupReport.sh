#!/bin/sh
# Sends one backup report mail: an optional POP-before-SMTP login, then SMTP through curl.
#   sh SendBackupReport.sh -ConfigPath <smtp.json> -PayloadPath <payload.json> -ResultPath <result.json>
# Writes {"success":true|false,"message":"..."} to the result file (a sent mail adds the server's
# last reply as "serverReply"); exit code 0 means sent. "security" in the settings chooses the
# connection: starttls (TLS required after STARTTLS), tls (TLS from the first byte) or none;
# without it "useSSL" true means starttls.
# Needs jq and curl; the POP3 dialogue uses perl from perl-base (curl's own POP3 client
# sends extra commands and hides the server's replies).

CONFIG_PATH=
PAYLOAD_PATH=
RESULT_PATH=
while [ $# -gt 0 ]; do
    case "$1" in
        -ConfigPath) CONFIG_PATH=$2; shift 2 ;;
        -PayloadPath) PAYLOAD_PATH=$2; shift 2 ;;
        -ResultPath) RESULT_PATH=$2; shift 2 ;;
        *) echo "Bilinmeyen parametre: $1" >&2; exit 2 ;;
    esac
done
if [ -z "$CONFIG_PATH" ] || [ -z "$PAYLOAD_PATH" ] || [ -z "$RESULT_PATH" ]; then
    echo "Kullanim: SendBackupReport.sh -ConfigPath C -PayloadPath P -ResultPath R" >&2
    exit 2
fi

WORK_DIR=
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() { [ -n "$WORK_DIR" ] && rm -rf "$WORK_DIR"; }
trap cleanup EXIT

# Double quotes in the error become apostrophes; jq escapes whatever else JSON needs.
fail() {
    msg=$(printf '%s' "$1" | tr '"' "'")
    if command -v jq >/dev/null 2>&1; then
        jq -n -c -j --arg m "$msg" '{success:false,message:$m}' >"$RESULT_PATH"
    else
        printf '{"success":false,"message":"%s"}' "$msg" >"$RESULT_PATH"
    fi
    exit 1
}

command -v jq >/dev/null 2>&1 || fail "jq bulunamadi; mail gonderilemedi."
command -v curl >/dev/null 2>&1 || fail "curl bulunamadi; mail gonderilemedi."
jq -e 'type == "object"' "$CONFIG_PATH" >/dev/null 2>&1 || fail "SMTP ayar dosyasi okunamadi: $CONFIG_PATH"
jq -e 'type == "object"' "$PAYLOAD_PATH" >/dev/null 2>&1 || fail "Mail icerik dosyasi okunamadi: $PAYLOAD_PATH"

cfg() { jq -j --arg k "$1" '.[$k] // "" | tostring' "$CONFIG_PATH"; }

# Beside the settings file (the private temporary folder, whose files carry the caller's PID in
# their names), so that a start after a kill also removes the copy of the password in curl.cfg.
WORK_DIR=$(mktemp -d "${CONFIG_PATH%.json}.work.XXXXXX" 2>/dev/null) || WORK_DIR=$(mktemp -d) ||
    fail "Gecici klasor olusturulamadi."

# --- POP-before-SMTP ---------------------------------------------------------------
if [ "$(cfg popBeforeSmtp)" = "true" ]; then
    command -v perl >/dev/null 2>&1 || fail "perl bulunamadi; POP3 girisi yapilamadi."
    # Settings travel in the environment, never on a command line that ps can show.
    pop_error=$(QM_POP3_HOST=$(cfg pop3Host) QM_POP3_PORT=$(cfg pop3Port) \
        QM_POP3_USER=$(cfg userName) QM_POP3_PASS=$(cfg password) perl -e '
use strict;
use warnings;
use IO::Socket::INET;
$SIG{PIPE} = "IGNORE";
my $sock;
sub fail { print $_[0]; close($sock) if $sock; exit 1; }
sub readline_or_undef {
    my $line;
    eval {
        local $SIG{ALRM} = sub { die "timeout\n" };
        alarm 60;
        $line = <$sock>;
        alarm 0;
    };
    alarm 0;
    return undef unless defined $line;
    $line =~ s/\r?\n\z//;
    return $line;
}
$sock = IO::Socket::INET->new(PeerAddr => $ENV{QM_POP3_HOST}, PeerPort => $ENV{QM_POP3_PORT},
                              Proto => "tcp", Timeout => 30)
    or fail("POP3 sunucusuna baglanilamadi ($ENV{QM_POP3_HOST}:$ENV{QM_POP3_PORT}): $@");
binmode($sock);
my $greeting = readline_or_undef();
fail("POP3 sunucusu yanit vermedi.") unless defined $greeting;
fail("POP3 giris yaniti basarisiz: $greeting") unless $greeting =~ /^\+OK/;
for my $command ("USER $ENV{QM_POP3_USER}", "PASS $ENV{QM_POP3_PASS}", "QUIT") {
    print $sock "$command\r\n";
    my $reply = readline_or_undef();
    fail("POP3 sunucusu yanit vermedi.") unless defined $reply;
    fail("POP3 yaniti basarisiz: $reply") unless $reply =~ /^\+OK/;
}
close($sock);
exit 0;
')
    # shellcheck disable=SC2181 # the status of the long perl call above
    [ $? -eq 0 ] || fail "$pop_error"
fi

# --- The message ---------------------------------------------------------------------
FROM_ADDRESS=$(cfg fromAddress)
# Recipients: split at ";" and ",", trimmed, blanks dropped.
jq -r '.toAddresses // "" | [splits("[;,]") | gsub("^\\s+|\\s+$"; "") | select(length > 0)] | .[]' \
    "$CONFIG_PATH" >"$WORK_DIR/rcpt" || fail "Alici listesi okunamadi."
[ -s "$WORK_DIR/rcpt" ] || fail "Alici mail adresi bulunamadi."

# RFC 2047 encoded words of at most 11 characters (44 bytes of UTF-8) each.
encode_words() {
    jq -j --arg k "$1" '.[$k] // "" | tostring | explode | [_nwise(11) | implode | @base64 | "=?UTF-8?B?\(.)?="]
        | join("\r\n ")' "$2"
}

MSG="$WORK_DIR/message.eml"
{
    from_name=$(encode_words fromName "$CONFIG_PATH")
    if [ -n "$from_name" ]; then
        printf 'From: %s <%s>\r\n' "$from_name" "$FROM_ADDRESS"
    else
        printf 'From: <%s>\r\n' "$FROM_ADDRESS"
    fi
    printf 'To: %s\r\n' "$(paste -sd, "$WORK_DIR/rcpt" | sed 's/,/, /g')"
    printf 'Subject: %s\r\n' "$(encode_words subject "$PAYLOAD_PATH")"
    printf 'Date: %s\r\n' "$(LC_ALL=C date -R)"
    printf 'MIME-Version: 1.0\r\n'
    if [ "$(jq -j '.isHtml // false | tostring' "$PAYLOAD_PATH")" = "true" ]; then
        printf 'Content-Type: text/html; charset=utf-8\r\n'
    else
        printf 'Content-Type: text/plain; charset=utf-8\r\n'
    fi
    printf 'Content-Transfer-Encoding: base64\r\n\r\n'
    jq -j '.body // "" | tostring' "$PAYLOAD_PATH" | base64 | sed 's/$/\r/'
} >"$MSG" || fail "Mail dosyasi olusturulamadi."

# --- SMTP ----------------------------------------------------------------------------
# curl reads its options from a file in the private working folder so that the password stays
# off the command line.
quote() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g')"; }
security=$(cfg security)
if [ -z "$security" ]; then
    if [ "$(cfg useSSL)" = "true" ]; then security=starttls; else security=none; fi
fi
case "$security" in
    tls) scheme=smtps ;;
    starttls | none) scheme=smtp ;;
    *) fail "Bilinmeyen baglanti guvenligi: $security (starttls, tls ya da none olmali)." ;;
esac
{
    echo "url = $(quote "$scheme://$(cfg host):$(cfg port)")"
    echo "mail-from = $(quote "$FROM_ADDRESS")"
    while IFS= read -r rcpt; do
        echo "mail-rcpt = $(quote "$rcpt")"
    done <"$WORK_DIR/rcpt"
    [ "$security" = starttls ] && echo "ssl-reqd"
    user_name=$(cfg userName)
    if [ -n "$(printf '%s' "$user_name" | tr -d ' \t')" ]; then
        echo "user = $(quote "$user_name:$(cfg password)")"
    fi
    echo "upload-file = $(quote "$MSG")"
} >"$WORK_DIR/curl.cfg"

# The dialogue is kept for the server's answers: the lines curl sends (with the login among
# them) never reach the file.
{
    curl -sS -v --connect-timeout 30 --max-time 600 -K "$WORK_DIR/curl.cfg" 2>&1 >/dev/null
    echo "curl-exit=$?"
} | grep -v '^> ' >"$WORK_DIR/curl.log"
curl_rc=$(sed -n 's/^curl-exit=//p' "$WORK_DIR/curl.log" | tail -n 1)
reply=$(grep '^< [2-5][0-9][0-9][ -]' "$WORK_DIR/curl.log" | sed 's/^< //; s/\r$//' | grep -v '^221' | tail -n 1)
if [ "$curl_rc" != 0 ]; then
    err=$(grep '^curl: ' "$WORK_DIR/curl.log" | tail -n 1 | sed 's/^curl: //')
    case "$reply" in
        [45]*) err="${err:-bilinmeyen hata} (sunucu yaniti: $reply)" ;;
    esac
    fail "SMTP gonderimi basarisiz: ${err:-bilinmeyen hata}"
fi

jq -n -c -j --arg r "$reply" '{success:true,message:"Mail gonderildi.",serverReply:$r}' >"$RESULT_PATH"
exit 0
