// A Firebird plan from end to end: a real Firebird server on 127.0.0.1:3050 holds the
// databases, BackupPlan runs the shipped BackupFirebird.sh (real gbak), the backup goes up to
// the fake Google over loopback, comes back down through the engine's download, and gbak
// restores it into a new database whose rows are read again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "drive/uGoogleEndpoints.h"
#include "engine/uCloudBackup.h"
#include "plans/uPlanActivityStore.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFirebirdPlanTest.h"
#include "support/uFirebirdTestServer.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

class FirebirdEndToEnd : public TFirebirdPlanTest {
protected:
    FirebirdEndToEnd() : TFirebirdPlanTest("qm-fb-e2e") {}

    // Output of a Firebird tool command run with the SYSDBA credentials.
    std::string Firebird(const std::string& command) {
        const std::string out = Env.Path("fbtool.txt");
        RunProcess({"/usr/bin/env", "ISC_USER=SYSDBA", std::string("ISC_PASSWORD=") + kFirebirdTestPassword, "/bin/sh",
                    "-c", command + " >'" + out + "' 2>&1"});
        return TEngineTestEnv::ReadFile(out);
    }
    // "id name" lines of the table people.
    std::vector<std::string> People(const std::string& db) {
        const std::string out =
            Firebird("printf 'SET HEADING OFF;\\nSELECT id, name FROM people ORDER BY id;\\n' | isql-fb -q -b -ch UTF8 "
                     "'127.0.0.1/3050:" + db + "'");
        std::vector<std::string> rows;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string id, name;
            if (words >> id >> name) rows.push_back(id + " " + name);
        }
        return rows;
    }
    void AddPerson(const std::string& db, int id, const std::string& name) {
        const std::string out = Firebird("printf \"INSERT INTO people VALUES (" + std::to_string(id) + ", '" + name +
                                         "');\\nCOMMIT;\\n\" | isql-fb -q -b -ch UTF8 '127.0.0.1/3050:" + db + "'");
        ASSERT_EQ(out, "") << out;
    }

    static TBackupPlan Plan(const std::string& database, const std::string& backupDir) {
        TBackupPlan p;
        p.ID = "fb-e2e";
        p.Name = "Firebird gunluk";
        p.BackupType = "firebird";
        p.DatabaseName = database;
        p.TempDirectory = backupDir;
        p.DriveSubFolder = "Firebird/Gunluk";
        p.UploadRetryCount = 1;
        p.LocalBackupRetentionDays = 7;
        p.DeleteLocalAfterUpload = true;
        return p;
    }
};

TEST_F(FirebirdEndToEnd, BackupUploadDownloadRestore) {
    const std::string db = DbRoot + "/data/shop.fdb";
    ASSERT_TRUE(CreateFirebirdTestDatabase(db));
    AddPerson(db, 4, "Dilek");

    const TBackupPlan plan = Plan(db, Env.Path("backups"));
    std::string path, message;
    {
        TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
        ASSERT_TRUE(engine.BackupPlan(plan, path, message)) << message;
    }
    // The script stamps the requested name shop_.fbk with the time of the backup.
    const std::string name = ExtractFileName(path);
    ASSERT_TRUE(StartsWith(name, "shop_") && EndsWith(name, ".fbk")) << path;
    EXPECT_EQ(ExtractFileDir(path), Env.Path("backups"));
    EXPECT_EQ(message, "Yedek alindi ve Drive'a yuklendi: " + name);
    EXPECT_TRUE(TEngineTestEnv::ListDir(Env.Path("backups")).empty()) << "deleted locally after the upload";
    TPlanActivitySnapshot activity;
    ASSERT_TRUE(Env.Activities().TryGetPlanActivity(plan.ID, activity));
    EXPECT_EQ(activity.CurrentStage, "Son Temizlik");
    EXPECT_TRUE(activity.UploadCompleted);

    // Back down through the engine, then restored by the server into a new database.
    std::string downloadMessage;
    {
        TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
        ASSERT_TRUE(engine.DownloadPlanBackups(plan, Env.Path("restore"), downloadMessage)) << downloadMessage;
    }
    const std::string fbk = Env.Path("restore/" + name);
    ASSERT_TRUE(TEngineTestEnv::Exists(fbk)) << downloadMessage;
    const std::string content = TEngineTestEnv::ReadFile(fbk);
    EXPECT_EQ(Google.TreeText(), "Hesap/\nHesap/Firebird/\nHesap/Firebird/Gunluk/\nHesap/Firebird/Gunluk/" + name +
                                     " " + std::to_string(content.size()) + " " + FakeGoogleMd5Hex(content) + "\n");

    const std::string restored = DbRoot + "/data/restored.fdb";
    const std::string gbak = Firebird("gbak -rep '" + fbk + "' '127.0.0.1/3050:" + restored + "'");
    ASSERT_EQ(gbak, "") << gbak;
    EXPECT_EQ(People(restored), (std::vector<std::string>{"1 Alice", "2 Bob", "3 Çelik", "4 Dilek"}));
}

TEST_F(FirebirdEndToEnd, FolderOfDatabasesAndAFailingOne) {
    const std::string folder = DbRoot + "/data";
    ASSERT_TRUE(CreateFirebirdTestDatabase(folder + "/a.fdb"));
    ASSERT_TRUE(CreateFirebirdTestDatabase(folder + "/b.FDB"));
    // Not a database: gbak fails on it, the other files are still backed up.
    TEngineTestEnv::WriteFile(folder + "/broken.gdb", "not a database");
    ::chmod((folder + "/broken.gdb").c_str(), 0644);

    TBackupPlan plan = Plan(folder, Env.Path("backups"));
    plan.DeleteLocalAfterUpload = false;
    std::string path, message;
    TCloudBackupService engine(Env.Context, TMSSQLBackupConfig{});
    EXPECT_FALSE(engine.BackupPlan(plan, path, message));

    const std::vector<std::string> parts = SplitString(message, '|');
    ASSERT_EQ(parts.size(), 3u) << message;
    EXPECT_EQ(parts[0], "2 veritabani yedeklendi, 1 hata. a.fdb: basarili ");
    EXPECT_EQ(parts[1], " b.FDB: basarili ");
    EXPECT_TRUE(StartsWith(parts[2], " broken.gdb: hatali - Firebird yedegi alinamadi: " + folder + "/broken.gdb."))
        << message;

    // Both good backups are on Drive and, kept locally, restore to the three rows.
    const std::vector<std::string> files = SplitString(ReplaceAll(path, "; ", ";"), ';');
    ASSERT_EQ(files.size(), 2u) << path;
    for (const std::string& fbk : files) {
        SCOPED_TRACE(fbk);
        EXPECT_NE(Google.FindPath("Hesap/Firebird/Gunluk/" + ExtractFileName(fbk)), "");
        const std::string restored = folder + "/restored_" + ChangeFileExt(ExtractFileName(fbk), ".fdb");
        const std::string gbak = Firebird("gbak -rep '" + fbk + "' '127.0.0.1/3050:" + restored + "'");
        ASSERT_EQ(gbak, "") << gbak;
        EXPECT_EQ(People(restored), (std::vector<std::string>{"1 Alice", "2 Bob", "3 Çelik"}));
    }
}

} // namespace
