/*
 * Checks the plan helpers that classify a plan's backup type, split its database text, build
 * display names and file prefixes, list Firebird database files, and create and look up plan IDs.
 * Every test builds plans through the local Plan helper and checks one helper family, mostly
 * against a table of cases. The Firebird tests create real files and folders in a temporary
 * directory, so those results depend on the file system.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "core/uFileUtil.h"
#include "plans/uBackupPlans.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Only type, database text, source folder and name are set; every other field keeps TBackupPlan's
// defaults.
TBackupPlan Plan(const std::string& type, const std::string& database, const std::string& folder = "",
                 const std::string& name = "") {
    TBackupPlan p;
    p.BackupType = type;
    p.DatabaseName = database;
    p.SourceFolder = folder;
    p.Name = name;
    return p;
}

// Trimming and case folding turn "  FoLdEr\t" into "folder". Empty text and unrecognised text such
// as "fire bird" both fall back to sql, and the display name and both predicates must agree with
// that normalised form.
TEST(PlanOperations, BackupTypeIsNormalisedAndClassified) {
    struct {
        const char* In;
        const char* Normal;
        const char* Display;
    } cases[] = {
        {"folder", "folder", "Klasor"},  {"  FoLdEr\t", "folder", "Klasor"}, {"Firebird", "firebird", "Firebird"},
        {"sql", "sql", "SQL"},           {"", "sql", "SQL"},                 {"fire bird", "sql", "SQL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(NormalizeBackupType(c.In), c.Normal);
        // The plan keeps the raw text, so the display name and the predicates must normalise it
        // themselves.
        TBackupPlan p = Plan(c.In, "");
        EXPECT_EQ(GetPlanTypeDisplayName(p), c.Display);
        EXPECT_EQ(IsFolderPlan(p), std::string(c.Normal) == "folder");
        EXPECT_EQ(IsFirebirdPlan(p), std::string(c.Normal) == "firebird");
    }
}

// Names are split on ';', trimmed, and empty entries dropped. The source text keeps the empty
// entry and inner blanks: the outer blanks are trimmed and each ';' becomes ", ". The prefix maps
// blanks to '_', keeps ',' and adds a trailing '_'.
TEST(PlanOperations, DatabaseNamesSourceTextAndPrefixOfSqlPlans) {
    TBackupPlan p = Plan("sql", " A; B;;C ");
    EXPECT_EQ(GetPlanDatabaseNames(p), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(GetPlanSourceText(p), "A,  B, , C");
    EXPECT_EQ(GetPlanDisplayName(p), "A,  B, , C");
    EXPECT_EQ(GetPlanFilePrefix(p), "A,__B,_,_C_");

    // CRLF, CR and LF separate names just as ';' does.
    EXPECT_EQ(GetPlanDatabaseNames(Plan("sql", "Satis\r\nStok\rCari\n\n Muhasebe ")),
              (std::vector<std::string>{"Satis", "Stok", "Cari", "Muhasebe"}));
    // Text made only of separators and blanks yields no names at all.
    EXPECT_TRUE(GetPlanDatabaseNames(Plan("sql", " ;\r\n; ")).empty());
}

// A folder plan uses the last path component, after trimming and dropping a trailing '/'. When the
// folder or database is blank, the trimmed plan name is used; if that is also blank, the display
// is empty and the prefix is "backup_". In the prefix, ' ', ':', '/' and '\\' become '_', while
// '.' is kept. "/db/.fdb" has no usable stem, so the whole path is shown.
TEST(PlanOperations, DisplayNameAndFilePrefix) {
    TTempDir tmp{"qm-planops"};
    // The directory must exist so the Firebird plan pointing at it is treated as a folder and
    // named after that directory.
    const std::string fbFolder = tmp.Path() + "/Firebird Verileri";
    fs::create_directories(fbFolder);
    struct {
        TBackupPlan P;
        const char* Display;
        const char* Prefix;
    } cases[] = {
        {Plan("folder", "", "/data/My Files"), "My Files", "My_Files_"},
        {Plan("folder", "", " /data/My Files/ "), "My Files", "My_Files_"},
        {Plan("folder", "", "", "Adsiz: plan"), "Adsiz: plan", "Adsiz__plan_"},
        {Plan("folder", "", ""), "", "backup_"},
        {Plan("firebird", "/db/stok.v2.fdb"), "stok.v2", "stok.v2_"},
        {Plan("firebird", fbFolder + "/"), "Firebird Verileri", "Firebird_Verileri_"},
        {Plan("firebird", "/db/.fdb"), "/db/.fdb", "_db_.fdb_"},
        {Plan("sql", "  ", "", " Yedek\\Gece "), "Yedek\\Gece", "Yedek_Gece_"},
        {Plan("sql", "srv:Satis"), "srv:Satis", "srv_Satis_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Display);
        EXPECT_EQ(GetPlanDisplayName(c.P), c.Display);
        EXPECT_EQ(GetPlanFilePrefix(c.P), c.Prefix);
    }
}

// The file set mixes matching extensions in any case, a .txt file, a file whose whole name is
// "fdb", and a directory named like a database. Only regular files with a database extension are
// listed, and the directory is neither listed nor entered.
TEST(PlanOperations, FirebirdFolderPlanListsDatabaseFilesOnly) {
    TTempDir tmp{"qm-planops"};
    for (const char* name : {"y.gdb", "x.FDB", "z.txt", "w.Ib", "fdb"}) WriteFileBytes(tmp.Path() + "/" + name, "data");
    fs::create_directories(tmp.Path() + "/sub.fdb");
    WriteFileBytes(tmp.Path() + "/sub.fdb/inner.fdb", "data");

    // Blanks around the path are trimmed before it is recognised as a folder.
    TBackupPlan folderPlan = Plan("firebird", " " + tmp.Path() + " ");
    EXPECT_TRUE(IsFirebirdFolderPlan(folderPlan));
    // The expected order w, x, y shows the list is sorted by name, not returned in creation order.
    EXPECT_EQ(GetFirebirdDatabaseFiles(folderPlan),
              (std::vector<std::string>{tmp.Path() + "/w.Ib", tmp.Path() + "/x.FDB", tmp.Path() + "/y.gdb"}));

    TBackupPlan filePlan = Plan("firebird", tmp.Path() + "/x.FDB");
    EXPECT_FALSE(IsFirebirdFolderPlan(filePlan));
    EXPECT_EQ(GetFirebirdDatabaseFiles(filePlan), (std::vector<std::string>{tmp.Path() + "/x.FDB"}));
    // A path that does not exist (yet) is still the plan's one database.
    EXPECT_EQ(GetFirebirdDatabaseFiles(Plan("firebird", "/yok/db.fdb")), (std::vector<std::string>{"/yok/db.fdb"}));

    // A blank database lists nothing, and so does a non-Firebird plan even when its text names a
    // real folder.
    EXPECT_TRUE(GetFirebirdDatabaseFiles(Plan("firebird", "  ")).empty());
    EXPECT_TRUE(GetFirebirdDatabaseFiles(Plan("sql", tmp.Path())).empty());
    // A folder plan is never a Firebird folder plan, even when its database text points at a
    // directory.
    EXPECT_FALSE(IsFirebirdFolderPlan(Plan("folder", tmp.Path(), tmp.Path())));
}

// Each of 500 IDs must be braced upper-case hex grouped 8-4-4-4-12. A set size of 500 proves no
// repeats within this run.
TEST(PlanOperations, GeneratedIdsAreUpperCaseBracedGuidsAndDistinct) {
    const std::regex form("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string id = TBackupPlanStore::GeneratePlanID();
        // ASSERT stops at the first malformed ID and prints it.
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
}

// IDs are compared without regard to case. FindPlanByID returns the address of the element inside
// the array, or nullptr when no ID matches.
TEST(PlanOperations, PlansAreFoundByIdWithoutRegardToCase) {
    TBackupPlanArray plans(2);
    plans[0].ID = "{ABCDEF01-0000-4000-8000-000000000001}";
    plans[1].ID = "{ABCDEF01-0000-4000-8000-000000000002}";
    EXPECT_EQ(IndexOfPlanID(plans, "{abcdef01-0000-4000-8000-000000000002}"), 1);
    EXPECT_EQ(FindPlanByID(plans, "{ABCDEF01-0000-4000-8000-000000000001}"), &plans[0]);
    EXPECT_EQ(FindPlanByID(plans, "{ABCDEF01-0000-4000-8000-000000000003}"), nullptr);
}

} // namespace
