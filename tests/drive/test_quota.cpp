// The account folder on Drive and the capacity check before uploads, against the fake Google
// over loopback through the real client.
#include <gtest/gtest.h>

#include "support/DriveTestEnv.h"
#include "account/uAccountService.h"
#include "core/uFormatSettings.h"
#include "core/uText.h"
#include "drive/uAccountDriveContext.h"
#include "drive/uDriveQuotaManager.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "support/FakeGoogle.h"

namespace {

// 2^30 bytes; the quota texts use 1024-based units, so 9 * kGiB prints as "9,00 GB".
constexpr std::int64_t kGiB = 1073741824;

// An account service whose answer the test chooses, and which counts how often it was asked.
class TScriptedAccountService : public IAccountService {
public:
    // The call counter is borrowed, not owned: the int must outlive the service. The fixture
    // passes &ProfileCalls, so every service it makes shares one count.
    TScriptedAccountService(TAccountProfile profile, std::string error, int* calls)
        : FProfile(std::move(profile)), FError(std::move(error)), FCalls(calls) {}
    // Counts every call, failing ones too. A non-empty scripted error fails without touching the
    // profile argument.
    bool GetActiveProfile(TAccountProfile& profile, std::string& error) override {
        ++*FCalls;
        if (!FError.empty()) {
            error = FError;
            return false;
        }
        profile = FProfile;
        return true;
    }
    // No tokens are managed, token reads always fail, and reporting an execution always succeeds;
    // the quota code under test only reads the profile.
    bool ManagesTokens() const override { return false; }
    bool GetAccountTokens(TAccountTokens&, std::string&) override { return false; }
    bool ReportLastExecution(TDateTime, std::string&) override { return true; }

private:
    TAccountProfile FProfile;
    std::string FError;
    int* FCalls;
};

// Members are initialised in declaration order, so Google exists before Auth and Drive take its
// endpoints. Drive holds Auth, which is declared before it.
class QuotaTest : public ::testing::Test {
protected:
    // A token valid for a day keeps the client from refreshing mid-test. The no-op sleeper makes
    // retries after queued failures run without delay.
    QuotaTest() : Auth("client", "secret", 8080, false, Google.Endpoints()), Drive(Auth, Google.Endpoints()) {
        TTokenData token;
        token.AccessToken = Google.IssueAccessToken();
        token.ExpiresAt = IncDay(Now(), 1);
        Auth.SetTokenData(token);
        Drive.SetSleeper([](int) {});
    }
    // Replaces Accounts while keeping the shared ProfileCalls counter, so counts add up across
    // several UseProfile calls in one test.
    void UseProfile(const TAccountProfile& profile, const std::string& error = "") {
        Accounts = std::make_shared<TScriptedAccountService>(profile, error, &ProfileCalls);
    }
    // quotaMB 0 means no account quota. A quota of 1 becomes a limit of 1048576 bytes in the
    // status.
    static TAccountProfile Named(const std::string& display, const std::string& login, std::int64_t quotaMB = 0) {
        TAccountProfile p;
        p.DisplayName = display;
        p.LoginName = login;
        p.StorageQuotaMB = quotaMB;
        return p;
    }
    // Every request the fake has recorded, of any kind; used to prove a cached answer sent
    // nothing.
    int DriveRequests() const { return static_cast<int>(Google.Requests().size()); }

    TFakeGoogle Google;
    TGoogleAuth Auth;
    TGoogleDrive Drive;
    int ProfileCalls = 0;
    // Used by tests that never call UseProfile; with it the checks read Drive's own quota and look
    // at no account folder.
    std::shared_ptr<IAccountService> Accounts = std::make_shared<TBuiltinAccountService>();
    const TFormatSettings Turkish = TFormatSettings::Turkish();
};

// Units step by 1024 with two decimals. 1536/1024 = 1.5 prints "1,50 KB". 1048575 is one byte
// short of 1 MiB, so it stays "1024,00 KB". Negative values stay in bytes. INT64_MAX/2^40 prints
// about 8388608 TB without overflow.
TEST(QuotaText, BinaryUnitsWithRegionalDecimalSeparator) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    const struct {
        std::int64_t Bytes;
        const char* Text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1,00 KB"},
        {1536, "1,50 KB"},
        {-5, "-5 B"},
        {1048575, "1024,00 KB"},
        {1048576, "1,00 MB"},
        {9 * kGiB, "9,00 GB"},
        {10 * kGiB + kGiB / 2, "10,50 GB"},
        {1099511627776LL, "1,00 TB"},
        {INT64_MAX, "8388608,00 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatQuotaBytes(c.Bytes, tr), c.Text) << c.Bytes;
    // The invariant settings differ only in the decimal separator.
    EXPECT_EQ(FormatQuotaBytes(1536, TFormatSettings::Invariant()), "1.50 KB");
}

// Reserved characters become '-', outer whitespace is trimmed, and inner spaces and the multibyte
// letters pass through. A name that is empty or all whitespace falls back to "Hesap".
TEST(QuotaText, AccountFolderNames) {
    const struct {
        const char* Name;
        const char* Folder;
    } cases[] = {
        {"  Acme: \xC5\x9E" "ube/\xC4\xB0zmir  ", "Acme- \xC5\x9E" "ube-\xC4\xB0zmir"},
        {"a\\b*c?d\"e<f>g|h", "a-b-c-d-e-f-g-h"},
        {"?", "-"},
        {"", "Hesap"},
        {" \t ", "Hesap"},
    };
    for (const auto& c : cases) EXPECT_EQ(SanitizeAccountFolderName(c.Name), c.Folder) << c.Name;
}

// Limit 10 GiB with 9 GiB used leaves exactly 1 GiB free. kGiB fits and leaves the text empty;
// kGiB + 1 fails. The text reports the requested size as the extra space needed, rounded to "1,00
// GB".
TEST(QuotaText, CapacityDecision) {
    const TFormatSettings tr = TFormatSettings::Turkish();
    std::string text;
    const TDriveCapacityStatus drive{false, 10 * kGiB, 9 * kGiB};
    EXPECT_TRUE(EvaluateDriveCapacity(drive, kGiB, tr, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(EvaluateDriveCapacity(drive, kGiB + 1, tr, text));
    EXPECT_EQ(text, "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 9,00 GB, Limit: 10,00 GB, "
                    "Gerekli ek alan: 1,00 GB.");
    // A used count near the top of 64 bits must not wrap around into "fits".
    EXPECT_FALSE(EvaluateDriveCapacity({false, INT64_MAX, INT64_MAX - 10}, 100, tr, text));
    // A limit of 0 means none is known, so any size passes even with usage present.
    EXPECT_TRUE(EvaluateDriveCapacity({false, 0, 5 * kGiB}, 100 * kGiB, tr, text)) << "no known limit";
    EXPECT_TRUE(EvaluateDriveCapacity({false, 10, 50}, 0, tr, text)) << "nothing to add";
}

// Exactly one byte too many refuses. The two about requests show one quota read per check and no
// folder listing.
TEST_F(QuotaTest, DriveQuotaAllowsUpToTheLimitExactly) {
    Google.SetQuota(10 * kGiB, 9 * kGiB);
    std::string text;
    EXPECT_TRUE(CheckDriveCapacity(Drive, *Accounts, "", text, kGiB, Turkish));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, kGiB + 1, Turkish));
    EXPECT_EQ(text, "Disk alani yetersiz. Google Drive kapasitesi yetersiz. Kullanilan: 9,00 GB, Limit: 10,00 GB, "
                    "Gerekli ek alan: 1,00 GB.");
    // Without an account quota no folder is looked at: one quota request per check.
    EXPECT_EQ(Google.RequestCount("about"), 2);
    EXPECT_EQ(Google.RequestCount("files.list"), 0);
}

TEST_F(QuotaTest, DriveWithoutLimitNeverRefuses) {
    // The fake's -1 limit comes back as 0, with the first field false since no account quota
    // applies; a 100 GiB upload still passes.
    Google.SetQuota(-1, 500 * kGiB);
    TDriveCapacityStatus status;
    std::string text;
    ASSERT_TRUE(GetDriveCapacityStatus(Drive, *Accounts, "", status, text)) << text;
    EXPECT_EQ(status, (TDriveCapacityStatus{false, 0, 500 * kGiB}));
    EXPECT_TRUE(CheckDriveCapacity(Drive, *Accounts, "", text, 100 * kGiB, Turkish));
}

// A size of zero or less passes and clears the stale text before any profile or Drive request is
// made.
TEST_F(QuotaTest, NothingToAddAsksNobody) {
    UseProfile(Named("Acme", ""));
    std::string text = "stale";
    EXPECT_TRUE(CheckDriveCapacity(Drive, *Accounts, "", text, 0, Turkish));
    EXPECT_TRUE(CheckDriveCapacity(Drive, *Accounts, "", text, -1, Turkish));
    EXPECT_EQ(text, "");
    EXPECT_EQ(DriveRequests(), 0);
    EXPECT_EQ(ProfileCalls, 0);
}

// The tree holds 400 + 200 KiB = 614400 bytes across two levels. The file at the root is excluded
// and Drive's about quota is never asked. 1048576 - 614400 = 434176 bytes fits exactly; 500 KiB =
// 512000 does not.
TEST_F(QuotaTest, AccountQuotaCountsOnlyTheAccountFolderTree) {
    // 1 MB granted; the account folder holds 600 KiB in two levels, Drive's own usage is huge.
    UseProfile(Named("Acme", "", 1));
    Google.SetQuota(-1, 900 * kGiB);
    const std::string account = Google.SeedFolder("Acme");
    Google.SeedFile("a.bak", account, std::string(400 * 1024, 'a'));
    Google.SeedFile("b.bak", Google.SeedFolder("Gunluk", account), std::string(200 * 1024, 'b'));
    Google.SeedFile("elsewhere.bak", TFakeGoogle::kRootID, std::string(300 * 1024, 'c'));

    TDriveCapacityStatus status;
    std::string text;
    ASSERT_TRUE(GetDriveCapacityStatus(Drive, *Accounts, "", status, text)) << text;
    EXPECT_EQ(status, (TDriveCapacityStatus{true, 1048576, 600 * 1024}));
    EXPECT_EQ(Google.RequestCount("about"), 0);

    EXPECT_TRUE(CheckDriveCapacity(Drive, *Accounts, "", text, 1048576 - 600 * 1024, Turkish));
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, 500 * 1024, Turkish));
    EXPECT_EQ(text, "Disk alani yetersiz. Hesap kotasi asiliyor. Kullanilan: 600,00 KB, Limit: 1,00 MB, "
                    "Gerekli ek alan: 500,00 KB.");
}

// The folder is cached first, so only the usage listing meets the queued failures. Once they are
// used up, the next check lists the tree again and refuses for lack of room.
TEST_F(QuotaTest, AccountUsageThatCannotBeListedBlocksTheUpload) {
    // 1 MB granted, 600 KiB used in a subfolder: a listing of the subfolder that fails must not
    // count as an empty folder (that would let 500 KiB more through).
    UseProfile(Named("Acme", "", 1));
    const std::string account = Google.SeedFolder("Acme");
    Google.SeedFile("b.bak", Google.SeedFolder("Gunluk", account), std::string(600 * 1024, 'b'));
    std::string id, text;
    ASSERT_TRUE(EnsureAccountRootFolder(Drive, *Accounts, "", id, text)) << text;  // the folder is cached now
    Google.QueueStatuses("files.list", FailuresOutlastingRetries(503), 1);
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, 500 * 1024, Turkish));
    EXPECT_EQ(text.rfind("Hesap klasoru boyutu okunamadi: ", 0), 0u) << text;
    // Not a "no room" answer: the engine tries the upload again instead of giving up.
    EXPECT_EQ(LowerAscii(text).find("yetersiz"), std::string::npos) << text;
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, 500 * 1024, Turkish));
    EXPECT_EQ(text.rfind("Disk alani yetersiz. Hesap kotasi asiliyor.", 0), 0u) << text;
}

// A failed about read reports its HTTP status and reason. An account service error passes through
// verbatim in both the status and the check.
TEST_F(QuotaTest, StatusFailuresCarryTheirTexts) {
    std::string text;
    TDriveCapacityStatus status;

    Google.QueueStatuses("about", FailuresOutlastingRetries(500));
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, 10, Turkish));
    EXPECT_EQ(text, "Drive kota bilgisi okunamadi. (HTTP 500, backendError)");

    UseProfile(Named("", ""), "Hesap servisine ulasilamadi.");
    EXPECT_FALSE(GetDriveCapacityStatus(Drive, *Accounts, "", status, text));
    EXPECT_EQ(text, "Hesap servisine ulasilamadi.");
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, 10, Turkish));
    EXPECT_EQ(text, "Hesap servisine ulasilamadi.");
}

// The root setting is trimmed, and a blank one means Drive's root. A trimmed display name wins; a
// blank display name falls back to the trimmed login name.
TEST_F(QuotaTest, AccountFolderBelowTheRootSetting) {
    struct TCase {
        const char* Trace;
        TAccountProfile Profile;
        std::string Root;      // the setting as typed
        std::string ParentID;  // where the folder must appear
        std::string Folder;
    };
    const std::string custom = Google.SeedFolder("Yedekler");
    const TCase cases[] = {
        {"no names, no root", Named("", ""), "", TFakeGoogle::kRootID, "Hesap"},
        {"blank root setting", Named("  ", " muhasebe "), "   ", TFakeGoogle::kRootID, "muhasebe"},
        {"display name wins", Named(" Acme: Sube/Izmir ", "login"), " " + custom + " ", custom, "Acme- Sube-Izmir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Trace);
        UseProfile(c.Profile);
        std::string id, text;
        ASSERT_TRUE(EnsureAccountRootFolder(Drive, *Accounts, c.Root, id, text)) << text;
        EXPECT_EQ(text, "");
        const auto folder = Google.GetFile(id);
        EXPECT_EQ(folder.Name, c.Folder);
        EXPECT_EQ(folder.ParentID, c.ParentID);
        EXPECT_TRUE(folder.IsFolder());
    }
}

// The second call is answered from the cache with no request at all, and the existing folder is
// reused instead of a new one being created.
TEST_F(QuotaTest, AccountFolderIsFoundOnceAndThenCached) {
    const std::string existing = Google.SeedFolder("Hesap");
    std::string id, text;
    ASSERT_TRUE(EnsureAccountRootFolder(Drive, *Accounts, "", id, text)) << text;
    EXPECT_EQ(id, existing);
    const int requests = DriveRequests();
    ASSERT_TRUE(EnsureAccountRootFolder(Drive, *Accounts, "", id, text)) << text;
    EXPECT_EQ(id, existing);
    EXPECT_EQ(DriveRequests(), requests);
    EXPECT_EQ(Google.RequestCount("files.create"), 0);
}

// The id is cleared even from "stale". A single 403 fails creation at once and names the folder in
// the text.
TEST_F(QuotaTest, AccountFolderFailures) {
    std::string id = "stale", text;
    Google.QueueStatuses("files.create", {403});
    EXPECT_FALSE(EnsureAccountRootFolder(Drive, *Accounts, "", id, text));
    EXPECT_EQ(id, "");
    EXPECT_EQ(text, "Hesap ana klasoru olusturulamadi: Hesap (HTTP 403, backendError)");

    // The creation keeps breaking: after its retries the client raises, the account folder step
    // reports it.
    Google.QueueStatuses("files.create", FailuresOutlastingRetries(503));
    EXPECT_FALSE(EnsureAccountRootFolder(Drive, *Accounts, "", id, text));
    EXPECT_EQ(id, "");
    EXPECT_EQ(text.rfind("Hesap ana klasoru hazirlanamadi: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Hesap ana klasoru hazirlanamadi: ").size());

    // With an account quota the status needs the folder, so its failure is the status's failure.
    UseProfile(Named("Acme", "", 5));
    // Two 403s are queued: one for the status's creation and one for the check's.
    Google.QueueStatuses("files.create", {403, 403});
    TDriveCapacityStatus status;
    EXPECT_FALSE(GetDriveCapacityStatus(Drive, *Accounts, "", status, text));
    EXPECT_EQ(text, "Hesap ana klasoru olusturulamadi: Acme (HTTP 403, backendError)");
    EXPECT_FALSE(CheckDriveCapacity(Drive, *Accounts, "", text, 1, Turkish));
    EXPECT_EQ(text, "Hesap ana klasoru olusturulamadi: Acme (HTTP 403, backendError)");

    // The counter keeps running across UseProfile: the status asked twice, the check twice, and
    // this call once, which makes 5.
    UseProfile(Named("Acme", ""), "Profil okunamadi.");
    EXPECT_FALSE(EnsureAccountRootFolder(Drive, *Accounts, "", id, text));
    EXPECT_EQ(text, "Profil okunamadi.");
    // The status asks for the profile twice (quota, folder name), as the account service expects.
    EXPECT_EQ(ProfileCalls, 5);
}

} // namespace
