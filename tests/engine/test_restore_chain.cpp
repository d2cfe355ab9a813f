// The restore chain of a SQL Server database: for a history of full and differential backups on
// Drive and a requested moment, the newest full at or before it and the newest differential after
// that full and at or before it; never a differential taken on an older full.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/uDateTime.h"
#include "drive/uGoogleDrive.h"
#include "engine/uRestoreChain.h"

namespace {

// Parses a test moment with the project's own date parser; a text it cannot read fails the test
// and names the text.
TDateTime T(const char* text) {
    TDateTime t = 0;
    EXPECT_TRUE(TryParseDateText(text, t)) << text;
    return t;
}

struct TFileSpec {
    const char* Name;
    // Files() turns a null time into 0, the value the chain logic must treat as unreadable and
    // pass over.
    const char* DriveTime; // Drive's modifiedTime; nullptr: unknown
};

// Builds each chain file with an ID of "id-" plus its name, a size of 100 and MD5 "md5", so later
// checks can tell that a member still carries its own Drive record.
std::vector<TRestoreChainFile> Files(const std::vector<TFileSpec>& specs) {
    std::vector<TRestoreChainFile> files;
    for (const auto& s : specs) files.push_back({s.Name, std::string("id-") + s.Name, s.DriveTime ? T(s.DriveTime) : 0, 100, "md5"});
    return files;
}

struct TAtCase {
    // A null moment is passed to Select as an empty optional, which asks for the newest chain
    // rather than one at a time.
    const char* At; // nullptr: the newest chain
    TRestoreChainStatus Status;
    const char* Full; // "" when none
    const char* Diff; // "" when none
};

struct THistory {
    const char* Name;
    std::vector<TFileSpec> Files;
    std::vector<TAtCase> Cases;
};

// Reduces an absent member to the empty string, so one comparison covers both the found and
// not-found cases in the table.
std::string NameOf(const std::optional<TRestoreChainMember>& m) { return m ? m->File.Name : std::string(); }

constexpr auto kFound = TRestoreChainStatus::Found;

} // namespace

TEST(RestoreChain, PicksTheNewestFullAndItsNewestDifferentialAtOrBeforeTheTime) {
    // Worked cases. At 13:59:59 on 1 December only the 02:00 full qualifies, because the first
    // differential's stamp is 14:00:00. At 02:00 on 3 December the newer full wins and the 2
    // December differential predates it. In the late-upload history the full's stamp (02:00) is
    // used, not its Drive time (15:00). In the one-second history, DIFF_015959 has the newest
    // Drive time, but its stamp is before the full's, so it is dropped.
    const std::vector<THistory> histories = {
        {"two weekly chains, the second archived",
         {{"Sales__FULL_20261201_020000.bak", "2026-12-01 02:04:00"},
          {"Sales__DIFF_20261201_140000.bak", "2026-12-01 14:01:00"},
          {"Sales__DIFF_20261202_140000.bak", "2026-12-02 14:01:00"},
          {"Sales__FULL_20261203_020000.rar", "2026-12-03 02:05:00"},
          {"Sales__DIFF_20261203_140000.rar", "2026-12-03 14:01:00"},
          {"Sales__DIFF_20261204_140000.bak", "2026-12-04 14:01:00"}},
         {{nullptr, kFound, "Sales__FULL_20261203_020000.rar", "Sales__DIFF_20261204_140000.bak"},
          {"2026-12-01 01:59", TRestoreChainStatus::NoFullAtOrBefore, "", ""},
          // a backup taken at the moment itself counts as at or before it
          {"2026-12-01 02:00", kFound, "Sales__FULL_20261201_020000.bak", ""},
          {"2026-12-01 13:59:59", kFound, "Sales__FULL_20261201_020000.bak", ""},
          {"2026-12-01 13:59", kFound, "Sales__FULL_20261201_020000.bak", ""},
          {"2026-12-01 14:00", kFound, "Sales__FULL_20261201_020000.bak", "Sales__DIFF_20261201_140000.bak"},
          {"2026-12-02 23:00", kFound, "Sales__FULL_20261201_020000.bak", "Sales__DIFF_20261202_140000.bak"},
          // the differential of 2 December is older than the newest full: not used
          {"2026-12-03 02:00", kFound, "Sales__FULL_20261203_020000.rar", ""},
          {"2026-12-03 14:00", kFound, "Sales__FULL_20261203_020000.rar", "Sales__DIFF_20261203_140000.rar"},
          {"2026-12-31", kFound, "Sales__FULL_20261203_020000.rar", "Sales__DIFF_20261204_140000.bak"}}},
        {"a full uploaded late: the name's stamp decides, not Drive's time",
         {{"Sales__FULL_20261205_020000.bak", "2026-12-05 15:00:00"},
          {"Sales__DIFF_20261205_140000.bak", "2026-12-05 14:02:00"}},
         {{nullptr, kFound, "Sales__FULL_20261205_020000.bak", "Sales__DIFF_20261205_140000.bak"},
          {"2026-12-05 14:00", kFound, "Sales__FULL_20261205_020000.bak", "Sales__DIFF_20261205_140000.bak"},
          {"2026-12-05 13:00", kFound, "Sales__FULL_20261205_020000.bak", ""}}},
        {"names without a stamp go by Drive's time",
         {{"Sales__FULL.bak", "2026-11-01 02:00:00"},
          {"Sales__DIFF.bak", "2026-11-01 12:00:00"},
          {"Sales__FULL_yeni.bak", "2026-11-02 02:00:00"}},
         {{nullptr, kFound, "Sales__FULL_yeni.bak", ""},
          {"2026-11-01 12:00", kFound, "Sales__FULL.bak", "Sales__DIFF.bak"},
          {"2026-11-01 11:59", kFound, "Sales__FULL.bak", ""}}},
        {"a plan without differentials",
         {{"Sales_20261201_020000.bak", "2026-12-01 02:03:00"}, {"Sales_20261202_020000.rar", "2026-12-02 02:03:00"}},
         {{nullptr, kFound, "Sales_20261202_020000.rar", ""},
          {"2026-12-01 23:00", kFound, "Sales_20261201_020000.bak", ""}}},
        {"twins of one second: the later name",
         {{"Sales__FULL_20261201_020000.bak", "2026-12-01 02:03:00"},
          {"Sales__FULL_20261201_020000_1.bak", "2026-12-01 02:04:00"}},
         {{nullptr, kFound, "Sales__FULL_20261201_020000_1.bak", ""}}},
        {"a full and a differential of one second: Drive's order tells them apart",
         {{"Sales__FULL_20261201_020000.bak", "2026-12-01 02:00:02"},
          {"Sales__DIFF_20261201_020000.bak", "2026-12-01 02:00:04"},
          {"Sales__DIFF_20261201_015959.bak", "2026-12-01 02:00:05"}},
         {{nullptr, kFound, "Sales__FULL_20261201_020000.bak", "Sales__DIFF_20261201_020000.bak"}}},
        {"failed uploads, other kinds, other databases and unreadable times are passed over",
         {{"Sales__FULL_20261201_020000.bak", "2026-12-01 02:03:00"},
          {"Sales__FULL_20261205_020000.failed.bak", "2026-12-05 02:03:00"},
          {"Sales__DIFF_20261205_140000.failed.rar", "2026-12-05 14:03:00"},
          {"Sales__FULL_20261206_020000.fbk", "2026-12-06 02:03:00"},
          {"Shop__FULL_20261207_020000.bak", "2026-12-07 02:03:00"},
          {"Sales__DIFF.bak", nullptr}},
         {{nullptr, kFound, "Sales__FULL_20261201_020000.bak", ""}}},
        {"differentials only", {{"Sales__DIFF_20261201_140000.bak", "2026-12-01 14:01:00"}},
         {{nullptr, TRestoreChainStatus::NoFull, "", ""}, {"2026-12-02 00:00", TRestoreChainStatus::NoFull, "", ""}}},
        {"nothing on Drive", {}, {{nullptr, TRestoreChainStatus::NoBackups, "", ""}}},
    };
    for (const auto& h : histories) {
        const auto files = Files(h.Files);
        for (const auto& c : h.Cases) {
            SCOPED_TRACE(std::string(h.Name) + " | at " + (c.At ? c.At : "-"));
            std::optional<TDateTime> at;
            if (c.At) at = T(c.At);
            // "Sales" is the database and "Sales_" its file prefix; names such as Sales__FULL_...
            // are that prefix followed by "_FULL_", while Shop__ files are ignored.
            const TRestoreChainResult r = TRestoreChain::Select("Sales", "Sales_", files, at);
            EXPECT_EQ(r.Status, c.Status) << r.Message;
            // The result converts to true only for the Found status, so a caller can test it as a
            // boolean.
            EXPECT_EQ(static_cast<bool>(r), c.Status == kFound);
            EXPECT_EQ(NameOf(r.Full), c.Full);
            EXPECT_EQ(NameOf(r.Differential), c.Diff);
            std::vector<std::string> order;
            // Members() yields pointers in restore order; the expected list is built from the
            // non-empty names, with the full first and then any differential.
            for (const auto* m : r.Members()) order.push_back(m->File.Name);
            std::vector<std::string> expected;
            if (*c.Full) expected.push_back(c.Full);
            if (*c.Diff) expected.push_back(c.Diff);
            EXPECT_EQ(order, expected) << "the full comes first";
        }
    }
}

TEST(RestoreChain, MembersCarryTheirKindTimeAndDriveRecord) {
    const auto files = Files({{"Sales__FULL_20261203_020000.rar", "2026-12-03 02:05:00"},
                              {"Sales__DIFF_20261203_140000.bak", "2026-12-03 14:01:00"}});
    // No moment is given, so the newest chain is selected: the .rar full and the .bak differential
    // after it.
    const TRestoreChainResult r = TRestoreChain::Select("Sales", "Sales_", files);
    ASSERT_TRUE(r) << r.Message;
    // Archive follows the extension (.rar yes, .bak no), and Differential follows the DIFF marker
    // in the name.
    EXPECT_TRUE(r.Full->Archive);
    EXPECT_FALSE(r.Full->Differential);
    // The backup time comes from the name's stamp (02:00:00), not from Drive's 02:05:00.
    EXPECT_EQ(DateTimeToText(r.Full->BackupTime), "2026-12-03 02:00:00");
    EXPECT_EQ(r.Full->File.FileID, "id-Sales__FULL_20261203_020000.rar");
    EXPECT_FALSE(r.Differential->Archive);
    EXPECT_TRUE(r.Differential->Differential);
    // The message names each member with its stamp time, the full first and then the differential.
    EXPECT_EQ(r.Message, "Sales: tam yedek Sales__FULL_20261203_020000.rar (2026-12-03 02:00:00), fark yedegi "
                         "Sales__DIFF_20261203_140000.bak (2026-12-03 14:00:00).");
}

TEST(RestoreChain, NothingFitsIsSaidInTurkish) {
    const auto files = Files({{"Sales__FULL_20261201_020000.bak", "2026-12-01 02:03:00"},
                              {"Sales__FULL_20261208_020000.bak", "2026-12-08 02:03:00"}});
    struct TCase {
        std::vector<TRestoreChainFile> Files;
        const char* At;
        const char* Message;
    };
    // The three ways nothing fits: a moment earlier than every full, so the message gives the
    // oldest full's stamp time; only differentials on Drive, even with no moment; and an empty
    // listing.
    const TCase cases[] = {
        {files, "2026-11-30 23:15",
         "Sales icin 2026-11-30 23:15 tarihinde veya oncesinde tam yedek yok; en eski tam yedek 2026-12-01 02:00:00."},
        {Files({{"Sales__DIFF_20261201_140000.bak", "2026-12-01 14:01:00"}}), nullptr,
         "Sales icin Drive'da tam yedek yok; fark yedegi tam yedek olmadan geri yuklenemez."},
        {{}, "2026-12-01 00:00", "Sales icin Drive'da yedek yok."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Message);
        std::optional<TDateTime> at;
        if (c.At) at = T(c.At);
        const TRestoreChainResult r = TRestoreChain::Select("Sales", "Sales_", c.Files, at);
        EXPECT_FALSE(r);
        // On failure no full is reported either, so callers cannot half-use a result.
        EXPECT_FALSE(r.Full);
        EXPECT_EQ(r.Message, c.Message);
    }
}

TEST(RestoreChain, DefaultDatabaseNameCarriesTheStamp) {
    // The name is trimmed of surrounding spaces, then "_geri_" and the moment as yyyymmdd_hhmmss
    // are appended.
    EXPECT_EQ(TRestoreChain::DefaultDatabaseName(" Sales ", T("2026-12-12 14:30:05")), "Sales_geri_20261212_143005");
    // Brackets and quotes in the name are kept exactly as given.
    EXPECT_EQ(TRestoreChain::DefaultDatabaseName("Sa]l'es", T("2026-01-02 03:04:00")), "Sa]l'es_geri_20260102_030400");
}

TEST(RestoreChain, DatabaseFilesFollowTheRetentionClaims) {
    TBackupPlan plan;
    plan.ID = "P1";
    plan.BackupType = "sql";
    plan.DatabaseName = "Sales;Shop";
    auto drive = [](const char* name, const char* mime = "application/octet-stream") {
        TDriveFileInfo f;
        f.FileID = std::string("id-") + name;
        f.Name = name;
        f.MimeType = mime;
        f.Size = 7;
        f.MD5 = "abc";
        f.ModifiedTime = T("2026-12-01 02:03:00");
        return f;
    };
    const std::vector<TDriveFileInfo> listing = {
        drive("Sales__FULL_20261201_020000.bak"),
        drive("Sales__DIFF_20261201_140000.rar"),
        drive("Shop__FULL_20261201_020000.bak"),
        drive("Sales_Arsiv__FULL_20261201_020000.bak"), // another plan's database
        drive("Sales__FULL_20261202_020000.failed.bak"),
        drive("Sales__FULL_20261203_020000.fbk"),
        drive("Sales__FULL_20261204_020000.bak", "application/vnd.google-apps.folder"),
    };
    // The plan store's prefixes: Sales_Arsiv_ is longer than Sales_, so it claims
    // Sales_Arsiv__FULL_... away from Sales.
    const std::vector<std::string> store = {"Sales_", "Shop_", "Sales_Arsiv_"};
    auto names = [](const std::vector<TRestoreChainFile>& files) {
        std::vector<std::string> n;
        for (const auto& f : files) n.push_back(f.Name);
        return n;
    };
    EXPECT_EQ(names(TRestoreChain::DatabaseFiles(plan, "Sales", listing, store)),
              (std::vector<std::string>{"Sales__FULL_20261201_020000.bak", "Sales__DIFF_20261201_140000.rar"}));
    EXPECT_EQ(names(TRestoreChain::DatabaseFiles(plan, "Shop", listing, store)),
              (std::vector<std::string>{"Shop__FULL_20261201_020000.bak"}));
    const auto sales = TRestoreChain::DatabaseFiles(plan, "Sales", listing, store);
    ASSERT_FALSE(sales.empty());
    // The kept entry carries the Drive record's ID, size, MD5 and time unchanged.
    EXPECT_EQ(sales[0].FileID, "id-Sales__FULL_20261201_020000.bak");
    EXPECT_EQ(sales[0].Size, 7);
    EXPECT_EQ(sales[0].MD5, "abc");
    EXPECT_EQ(sales[0].ModifiedTime, T("2026-12-01 02:03:00"));
}
