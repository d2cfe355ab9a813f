// Restore of a Firebird plan against the real local Firebird server: a plan run puts the
// backup on the fake Google, the restore brings it back (MD5-checked) and gbak creates the
// database the operator names; an existing database needs --replace.
#include <gtest/gtest.h>

#include <sstream>

#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uRestore.h"
#include "support/uFirebirdPlanTest.h"
#include "support/uFirebirdTestServer.h"

namespace {

// Each test gets its own environment under this name and a local Firebird server to restore into.
class FirebirdRestore : public TFirebirdPlanTest {
protected:
    FirebirdRestore() : TFirebirdPlanTest("qm-fb-restore") {}

    // Runs isql-fb on the given database through sh, with SYSDBA credentials passed in the
    // environment, and returns everything it printed, errors included. The SQL sits inside single
    // shell quotes and goes through printf, so \n in it becomes a newline.
    std::string Isql(const std::string& db, const std::string& sql) {
        const std::string out = Env.Path("isql.txt");
        RunProcess({"/usr/bin/env", "ISC_USER=SYSDBA", std::string("ISC_PASSWORD=") + kFirebirdTestPassword, "/bin/sh",
                    "-c", "printf '" + sql + "' | isql-fb -q -b -ch UTF8 '127.0.0.1/3050:" + db + "' >'" + out +
                              "' 2>&1"});
        return TEngineTestEnv::ReadFile(out);
    }
    // Keeps lines that have at least an id and a name word, which drops blank and stray lines from
    // isql's output.
    std::vector<std::string> People(const std::string& db) {
        std::istringstream lines(Isql(db, "SET HEADING OFF;\\nSELECT id, name FROM people ORDER BY id;\\n"));
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string id, name;
            if (words >> id >> name) rows.push_back(id + " " + name);
        }
        return rows;
    }
    // Each restore gets a fresh engine with a default SQL Server config; the Firebird plan does
    // not use that config.
    TRestoreResult Restore(const TBackupPlan& plan, const std::string& to, bool replace) {
        TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
        TRestore restore(engine);
        TRestoreOptions o;
        o.To = to;
        o.Replace = replace;
        TRestoreResult r;
        restore.Run(plan, o, r);
        return r;
    }
};

TEST_F(FirebirdRestore, PlanRunThenRestoreToANewDatabaseAndRefusalWithoutReplace) {
    const std::string db = DbRoot + "/data/shop.fdb";
    ASSERT_TRUE(CreateFirebirdTestDatabase(db));
    TBackupPlan plan;
    plan.ID = "fb-geri";
    plan.Name = "Firebird";
    plan.BackupType = "firebird";
    plan.DatabaseName = db;
    plan.TempDirectory = Env.Path("backups");
    plan.DriveSubFolder = "Firebird";
    plan.UploadRetryCount = 1;
    {
        TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
        std::string path, message;
        // The plan run has to succeed first, because the restore fetches what that run uploaded.
        ASSERT_TRUE(engine.BackupPlan(plan, path, message)) << message;
    }
    const std::vector<std::string> source = People(db);
    ASSERT_FALSE(source.empty());

    const std::string restored = DbRoot + "/data/geri.fdb";
    const TRestoreResult first = Restore(plan, restored, false);
    ASSERT_TRUE(first.Ok) << first.Message;
    EXPECT_EQ(People(restored), source);

    // A row only the restored database has shows whether a refused restore touched it.
    ASSERT_EQ(Isql(restored, "INSERT INTO people VALUES (99, '\"'\"'Yeni'\"'\"');\\nCOMMIT;\\n"), "");
    std::vector<std::string> changed = source;
    changed.push_back("99 Yeni");
    ASSERT_EQ(People(restored), changed);

    // A second restore without Replace onto the now existing file must fail, name --replace, and
    // leave row 99 in place.
    const TRestoreResult again = Restore(plan, restored, false);
    EXPECT_FALSE(again.Ok);
    EXPECT_NE(again.Message.find("zaten var"), std::string::npos) << again.Message;
    EXPECT_NE(again.Message.find("--replace"), std::string::npos) << again.Message;
    EXPECT_EQ(People(restored), changed);

    // With Replace the restore overwrites the file, so row 99 is gone and the rows match the
    // source again.
    const TRestoreResult replaced = Restore(plan, restored, true);
    EXPECT_TRUE(replaced.Ok) << replaced.Message;
    EXPECT_EQ(People(restored), source);
}

} // namespace
