// Token cache format, expiry rule, PKCE, authorization address and code extraction.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uSecureString.h"
#include "drive/uGoogleAuth.h"
#include "drive/uHttpClient.h"
#include "platform/uMachineProtect.h"
#include "platform/uSharedAccess.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// A fixed moment handed to TGoogleAuth through services.Clock, so expiry decisions do not depend
// on the real time.
const TDateTime kNow = EncodeDateTime(2025, 12, 9, 13, 0, 0);

// Each test gets its own temp directory with a machine-id file, and the installed
// TFileMachineKeySource takes its keys from there, so ProtectSecret and TryUnprotectSecret work
// under keys the test controls; TearDown removes the source again.
class GoogleAuthCache : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileBytes(FRoot + "/machine-id", "00112233445566778899aabbccddeeff\n");
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(FRoot + "/machine.key", FRoot + "/user.key",
                                                                     FRoot + "/machine-id"));
        FPath = FRoot + "/syc.dat";
    }
    void TearDown() override {
        SetMachineKeySource(nullptr);
    }
    std::unique_ptr<TGoogleAuth> MakeAuth() {
        TGoogleAuthServices services;
        services.Clock = [] { return kNow; };
        // Port 8080 and Turkish format settings, with the clock pinned to kNow.
        return std::make_unique<TGoogleAuth>("client", "secret", 8080, false,
                                             TGoogleEndpoints::WithBase("http://127.0.0.1:9"), services,
                                             TFormatSettings::Turkish());
    }
    std::string RawFile() {
        std::string data;
        EXPECT_TRUE(ReadFileBytes(FPath, data));
        return data;
    }
    // The plain list inside the protected file.
    std::string PlainText() {
        std::string raw = RawFile();
        // The file starts with the three-byte UTF-8 BOM; the rest is the protected text that
        // TryUnprotectSecret turns back into the key=value list.
        EXPECT_EQ(raw.substr(0, 3), std::string(kUtf8Bom));
        std::string plain;
        EXPECT_TRUE(TryUnprotectSecret(raw.substr(3), plain)) << raw;
        return plain;
    }
    // FTemp is declared before FRoot so it is initialised first and FRoot can copy its path.
    TTempDir FTemp{"qm-auth"};
    const std::string FRoot = FTemp.Path();
    std::string FPath;
};

// The expiry is written in one fixed, locale-free form. The file is for the owner alone, or
// 0660 in the group "quillmark" when that group exists (service and operator share the tokens),
// whatever the umask.
TEST_F(GoogleAuthCache, SavedFileIsProtectedBomTextWithSharedOrOwnerOnlyMode) {
    struct Case {
        const char* group;
        unsigned mode;
    } cases[] = {{"qm-no-such-group-xq7", 0600}, {"nogroup", 0660}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        SetSharedGroupNameForTesting(c.group);
        // A umask of 077 would strip every group bit, so a 0660 result shows the mode is set on
        // the file itself.
        const mode_t old = ::umask(077);
        auto auth = MakeAuth();
        auth->SetTokenData({"ya29.a", "1//r", EncodeDateTime(2025, 12, 9, 14, 3, 11)});
        auth->SaveTokens(FPath);
        ::umask(old);
        EXPECT_EQ(auth->TokenPath(), FPath);

        const std::string raw = RawFile();
        EXPECT_EQ(raw.rfind(std::string(kUtf8Bom) + "dpapi:", 0), 0u);
        EXPECT_EQ(raw.find_first_of("\r\n"), std::string::npos) << "one line, no line break at the end";
        // The expiry is written as year-month-day with a 24-hour time whatever the writer's
        // settings, and each line, the last included, ends in CRLF.
        EXPECT_EQ(PlainText(), "AccessToken=ya29.a\r\nRefreshToken=1//r\r\nExpiresAt=2025-12-09 14:03:11\r\n");
        struct stat st {};
        ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
    // Resets the group override so later tests see the default.
    SetSharedGroupNameForTesting("");
}

// A desktop under one locale and a service under another read the same moment; the regional
// form older versions wrote is still read with the reader's settings.
TEST_F(GoogleAuthCache, ExpiryReadsTheSameUnderEveryLocale) {
    const TDateTime expiry = EncodeDateTime(2025, 3, 5, 14, 3, 11);
    TFormatSettings british = TFormatSettings::Turkish();
    // A day-first, slash-separated short date, unlike the Turkish form.
    british.ShortDateFormat = "dd/mm/yyyy";
    british.DateSeparator = '/';
    // Every writer is read by every reader, nine pairs; the tolerance is 1e-6 of a day, under a
    // tenth of a second.
    for (const TFormatSettings& writer : {TFormatSettings::Turkish(), TFormatSettings::Invariant(), british}) {
        TGoogleAuth w("c", "s", 8080, false, TGoogleEndpoints::WithBase("http://127.0.0.1:9"), {}, writer);
        w.SetTokenData({"a", "r", expiry});
        w.SaveTokens(FPath);
        for (const TFormatSettings& reader : {TFormatSettings::Turkish(), TFormatSettings::Invariant(), british}) {
            TGoogleAuth r("c", "s", 8080, false, TGoogleEndpoints::WithBase("http://127.0.0.1:9"), {}, reader);
            r.LoadTokens(FPath);
            EXPECT_NEAR(r.TokenData().ExpiresAt, expiry, 1e-6);
        }
    }
    // A cache whose expiry is in the regional day-first form loads when read with those same
    // settings.
    WriteFileBytes(FPath, std::string(kUtf8Bom) + ProtectSecret("AccessToken=a\r\nExpiresAt=05/03/2025 14:03:11\r\n"));
    TGoogleAuth r("c", "s", 8080, false, TGoogleEndpoints::WithBase("http://127.0.0.1:9"), {}, british);
    r.LoadTokens(FPath);
    EXPECT_NEAR(r.TokenData().ExpiresAt, expiry, 1e-6);
}

TEST_F(GoogleAuthCache, EmptyRefreshTokenLeavesItsLineOut) {
    auto auth = MakeAuth();
    auth->SetTokenData({"ya29.a", "", EncodeDateTime(2025, 12, 9, 14, 3, 11)});
    auth->SaveTokens(FPath);
    // With no refresh token only two lines are written, and loading gives an empty refresh token
    // back.
    EXPECT_EQ(PlainText(), "AccessToken=ya29.a\r\nExpiresAt=2025-12-09 14:03:11\r\n");

    auto again = MakeAuth();
    again->LoadTokens(FPath);
    EXPECT_EQ(again->TokenData().AccessToken, "ya29.a");
    EXPECT_EQ(again->TokenData().RefreshToken, "");
}

TEST_F(GoogleAuthCache, SaveThenLoadGivesTheSameTokens) {
    auto auth = MakeAuth();
    // Values holding '=' and '/' check that only the first '=' of a line splits the name from the
    // value.
    TTokenData data{"ya29.x=y", "1//refresh/with=signs", EncodeDateTime(2026, 1, 31, 23, 59, 58)};
    data.AccountEmail = "yedek.ofis@example.com";
    auth->SetTokenData(data);
    auth->SaveTokens(FPath);

    auto loaded = MakeAuth();
    loaded->LoadTokens(FPath);
    EXPECT_EQ(loaded->TokenData().AccessToken, data.AccessToken);
    EXPECT_EQ(loaded->TokenData().RefreshToken, data.RefreshToken);
    EXPECT_EQ(loaded->TokenData().AccountEmail, data.AccountEmail);
    // Half a second, expressed in days, allows for the expiry being written to whole seconds.
    EXPECT_NEAR(loaded->TokenData().ExpiresAt, data.ExpiresAt, 1.0 / 86400 / 2);
}

// The account's e-mail is one more line of the cache: caches written before it read as "not
// known", and a value Drive sent can never add a line of its own.
TEST(GoogleAuthCacheText, AccountEmailLineIsOptionalAndStaysOneLine) {
    const TFormatSettings fs = TFormatSettings::Turkish();
    const TDateTime now = EncodeDateTime(2025, 12, 9, 13, 0, 0);
    struct TCase {
        const char* Trace;
        std::string Text;
        const char* Email;
    };
    // The third case uses bare LF line ends, a lower-case name and spaces around the value; the
    // first AccountEmail line counts and its value is trimmed.
    const TCase cases[] = {
        {"cache from before the e-mail", "AccessToken=a\r\nRefreshToken=r\r\nExpiresAt=2026-01-01T10:00:00\r\n", ""},
        {"kept", "AccessToken=a\r\nAccountEmail=ofis@example.com\r\n", "ofis@example.com"},
        {"first line wins, name without regard to case",
         "AccessToken=a\naccountemail= ilk@example.com \nAccountEmail=ikinci@example.com\n", "ilk@example.com"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Trace);
        const TTokenData data = TGoogleAuth::ParseTokenText(c.Text, fs, now);
        EXPECT_EQ(data.AccountEmail, c.Email);
        EXPECT_EQ(data.AccessToken, "a");
    }

    TTokenData sent;
    sent.AccessToken = "ya29.real";
    sent.ExpiresAt = now;
    // The CR and LF are dropped when formatting, so the forged text stays inside the e-mail value
    // and the access token read back is the real one.
    sent.AccountEmail = "x@example.com\r\nAccessToken=ya29.forged";
    const TTokenData back = TGoogleAuth::ParseTokenText(TGoogleAuth::FormatTokenText(sent, fs), fs, now);
    EXPECT_EQ(back.AccessToken, "ya29.real");
    EXPECT_EQ(back.AccountEmail, "x@example.comAccessToken=ya29.forged");
}

TEST_F(GoogleAuthCache, LegacyPlainCacheLoadsAndIsProtectedAtOnce) {
    const std::string plain = "AccessToken=old-access\r\nRefreshToken=old-refresh\r\nExpiresAt=10.12.2025 08:15:00\r\n";
    // With or without a BOM, a plain unprotected cache is read and at once rewritten in protected
    // form holding the same text; its dotted day-first expiry is read with the Turkish settings.
    for (const std::string& prefix : {std::string(), std::string(kUtf8Bom)}) {
        WriteFileBytes(FPath, prefix + plain);
        auto auth = MakeAuth();
        auth->LoadTokens(FPath);
        EXPECT_EQ(auth->TokenData().AccessToken, "old-access");
        EXPECT_EQ(auth->TokenData().RefreshToken, "old-refresh");
        EXPECT_NEAR(auth->TokenData().ExpiresAt, EncodeDateTime(2025, 12, 10, 8, 15, 0), 1e-6);
        EXPECT_EQ(RawFile().rfind(std::string(kUtf8Bom) + "dpapi:", 0), 0u);
        EXPECT_EQ(PlainText(), plain);
    }
}

TEST_F(GoogleAuthCache, MissingOrUnreadableExpiryCountsAsExpiredNow) {
    struct TCase { const char* name; std::string plain; };
    // A missing expiry, unreadable text and an ISO form with T and Z all give ExpiresAt equal to
    // kNow, which IsExpiredAt treats as expired.
    const TCase cases[] = {
        {"missing", "AccessToken=a\r\nRefreshToken=r\r\n"},
        {"garbage", "AccessToken=a\r\nRefreshToken=r\r\nExpiresAt=yarın\r\n"},
        {"other format", "AccessToken=a\r\nRefreshToken=r\r\nExpiresAt=2025-12-10T08:15:00Z\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(FPath, std::string(kUtf8Bom) + ProtectSecret(c.plain));
        auto auth = MakeAuth();
        auth->LoadTokens(FPath);
        EXPECT_EQ(auth->TokenData().AccessToken, "a");
        EXPECT_DOUBLE_EQ(auth->TokenData().ExpiresAt, kNow);
        EXPECT_TRUE(auth->TokenData().IsExpiredAt(kNow));
    }
}

TEST_F(GoogleAuthCache, CorruptOrMissingFileGivesNoTokensAndIsLeftAlone) {
    auto auth = MakeAuth();
    auth->SetTokenData({"held", "held", kNow});
    // Loading a missing path clears the tokens held before, keeps the path for later saves and
    // creates no file.
    auth->LoadTokens(FPath);  // missing
    TTokenData data;
    EXPECT_FALSE(auth->TryGetTokenData(data));
    EXPECT_EQ(auth->TokenPath(), FPath);
    EXPECT_FALSE(FileExists(FPath));

    // A protected-looking value this key cannot open, a lone BOM and an empty file each clear the
    // tokens, and the file's bytes stay exactly as written.
    for (const std::string& content : {std::string("dpapi:AAAAbm90IG91cnM="), std::string(kUtf8Bom), std::string()}) {
        WriteFileBytes(FPath, content);
        auth->SetTokenData({"held", "held", kNow});
        auth->LoadTokens(FPath);
        EXPECT_FALSE(auth->TryGetTokenData(data));
        EXPECT_EQ(RawFile(), content);
    }
}

// A cache sealed under a key this account does not hold is not damage: loading says so and
// touches nothing. One the account cannot read at all is never taken for "no tokens" either.
TEST_F(GoogleAuthCache, CacheUnderAnotherKeyOrUnreadableIsReportedNotIgnored) {
    auto auth = MakeAuth();
    auth->SetTokenData({"a", "r", kNow});
    auth->SaveTokens(FPath);
    // A different machine-id switches the key source, so the cache saved above is sealed under a
    // key the new source cannot use.
    WriteFileBytes(FRoot + "/other-id", "ffeeddccbbaa99887766554433221100\n");
    SetMachineKeySource(std::make_unique<TFileMachineKeySource>(FRoot + "/machine.key", FRoot + "/user.key",
                                                                 FRoot + "/other-id"));
    const std::string before = RawFile();
    auto other = MakeAuth();
    try {
        other->LoadTokens(FPath);
        ADD_FAILURE() << "a foreign cache read as no tokens";
    } catch (const Exception& e) {
        // The message must name the key problem, and the file stays byte for byte as before.
        EXPECT_NE(std::string(e.what()).find("anahtar bu hesap icin kullanilamiyor"), std::string::npos) << e.what();
    }
    EXPECT_EQ(RawFile(), before);

    const std::string folderInTheWay = FRoot + "/cache-folder";
    ForceDirectories(folderInTheWay);
    // A directory at the cache path cannot be opened as a file, which surfaces as EFOpenError
    // instead of empty tokens.
    EXPECT_THROW(other->LoadTokens(folderInTheWay), EFOpenError);
}

// A cache holding only a refresh token is usable: the first request refreshes.
TEST_F(GoogleAuthCache, RefreshTokenAloneIsKept) {
    WriteFileBytes(FPath, std::string(kUtf8Bom) + ProtectSecret("RefreshToken=1//only\r\n"));
    auto auth = MakeAuth();
    auth->LoadTokens(FPath);
    TTokenData data;
    // TryGetTokenData succeeds on the refresh token alone, and with no expiry line the data is
    // already expired, so the first use refreshes.
    EXPECT_TRUE(auth->TryGetTokenData(data));
    EXPECT_EQ(data.RefreshToken, "1//only");
    EXPECT_TRUE(data.IsExpiredAt(kNow));
}

TEST(TokenData, ExpiresFiveMinutesEarly) {
    struct TCase { int secondsLeft; bool expired; };
    // The margin is five minutes: 299 s left counts as expired and 301 s as valid; exactly 300 s
    // is not among the cases.
    const TCase cases[] = {{-60, true}, {0, true}, {4 * 60, true}, {299, true}, {301, false}, {6 * 60, false}, {3600, false}};
    for (const auto& c : cases) {
        TTokenData d{"a", "r", IncSecond(kNow, c.secondsLeft)};
        EXPECT_EQ(d.IsExpiredAt(kNow), c.expired) << c.secondsLeft;
    }
    // A default TTokenData is expired; IsExpired without an argument compares with the real Now,
    // where ten minutes left is valid.
    EXPECT_TRUE(TTokenData{}.IsExpired());
    EXPECT_FALSE((TTokenData{"a", "", IncMinute(Now(), 10)}.IsExpired()));
}

TEST(TokenData, TryGetTokenDataNeedsANonBlankToken) {
    struct TCase { std::string access, refresh; bool has; };
    // Tokens of only spaces or tabs count as blank; one non-blank token, access or refresh, is
    // enough, and the copy is filled even when the result is false.
    const TCase cases[] = {{"", "", false}, {"  ", "\t", false}, {"a", "", true}, {"", "r", true}};
    for (const auto& c : cases) {
        TGoogleAuth auth("id", "secret", 8080, false);
        auth.SetTokenData({c.access, c.refresh, kNow});
        TTokenData copy;
        EXPECT_EQ(auth.TryGetTokenData(copy), c.has) << "'" << c.access << "' '" << c.refresh << "'";
        EXPECT_EQ(copy.AccessToken, c.access);
        EXPECT_EQ(copy.RefreshToken, c.refresh);
    }
}

TEST(GoogleAuthCode, ExtractedFromCallbackAddressOrBareCode) {
    struct TCase { std::string pasted, code; };
    // The code is taken from the code= parameter wherever it stands, or from a bare pasted code,
    // percent-decoded with '+' kept as is and surrounding whitespace trimmed; input with malformed
    // escapes and no code= comes back unchanged.
    const TCase cases[] = {
        {"http://localhost:8080/callback?code=4%2F0Abc&scope=x", "4/0Abc"},
        {"  4%2F0Abc  ", "4/0Abc"},
        {"http://localhost:8080/callback?state=s&code=4/0Xyz", "4/0Xyz"},
        {"\t\r\n", ""},
        {"", ""},
        {"code=a+b%20c&x", "a+b c"},
        {"code=&scope=x", ""},
        {"bad%zzescape%4", "bad%zzescape%4"},
        {"code=%C3%A7", "\xC3\xA7"},
    };
    for (const auto& c : cases) EXPECT_EQ(TGoogleAuth::ExtractAuthorizationCode(c.pasted), c.code) << c.pasted;
}

TEST(GoogleAuthPkce, VerifierAndChallengeAreUnpaddedBase64Url) {
    std::set<std::string> seen;
    // Twenty pairs must all differ; 43 base64url characters without padding carry 32 bytes, and
    // each challenge must equal PkceChallenge of its verifier.
    for (int i = 0; i < 20; ++i) {
        std::string verifier, challenge;
        ASSERT_TRUE(TGoogleAuth::GeneratePkcePair(verifier, challenge));
        EXPECT_EQ(verifier.size(), 43u);
        EXPECT_EQ(challenge.size(), 43u);
        EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(challenge, TGoogleAuth::PkceChallenge(verifier));
        seen.insert(verifier);
    }
    EXPECT_EQ(seen.size(), 20u);
    // RFC 7636 appendix B.
    EXPECT_EQ(TGoogleAuth::PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(GoogleAuthUrl, FormEncodingKeepsOnlyTheAllowedMarks) {
    // Letters, digits and !$'()*-.@_ pass through; a space becomes '+', and every other byte, each
    // UTF-8 byte included, becomes %XX in upper-case hex.
    EXPECT_EQ(UrlEncode("AZaz09!$'()*-.@_"), "AZaz09!$'()*-.@_");
    EXPECT_EQ(UrlEncode("a b/c:d?e=f&g+h~i"), "a+b%2Fc%3Ad%3Fe%3Df%26g%2Bh%7Ei");
    EXPECT_EQ(UrlEncode("ç"), "%C3%A7");
    EXPECT_EQ(UrlEncode(""), "");
}

TEST(GoogleAuthUrl, AuthorizationAddressInOrder) {
    TGoogleAuth auth("123-abc.apps.googleusercontent.com", "secret", 8080, false, TGoogleEndpoints::Production());
    // The IPv4 loopback by number: "localhost" may resolve to ::1, where another account can listen.
    EXPECT_EQ(auth.RedirectUri(), "http://127.0.0.1:8080/callback");
    // Parameters appear in a fixed order with the redirect URI form-encoded; the drive.file scope,
    // offline access and the consent prompt are requested, with the S256 challenge last.
    EXPECT_EQ(auth.BuildAuthorizationUrl("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
              "https://accounts.google.com/o/oauth2/v2/auth?client_id=123-abc.apps.googleusercontent.com"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback&response_type=code"
              "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&access_type=offline&prompt=consent"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256");
    TGoogleAuth other("id", "s", 9123, false, TGoogleEndpoints::WithBase("http://127.0.0.1:5000/"));
    // A base given with a trailing slash joins the path without doubling it, and the redirect's
    // port follows the constructor's.
    EXPECT_EQ(other.BuildAuthorizationUrl("c").rfind("http://127.0.0.1:5000/o/oauth2/v2/auth?client_id=id&redirect_uri="
                                                     "http%3A%2F%2F127.0.0.1%3A9123%2Fcallback&",
                                                     0),
              0u);
}

} // namespace
