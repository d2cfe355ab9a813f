#pragma once
// Whole plan runs under test: a throw-away data folder, the fake Google on loopback with a
// valid token in the token cache, and the engine_db_script.sh double installed as both
// database scripts. Tests steer the double per database through control files and read back
// the script calls, the activity events and the Drive tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/uGoogleDrive.h"
#include "core/uAppConfig.h"
#include "core/uDateTime.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "engine/uCloudBackup.h"
#include "plans/uPlanActivityStore.h"
#include "plans/uTdeBaselineStore.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"

class TPlanRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        Env.Context.SetEndpoints(Google.Endpoints()).SetScriptsDir(Env.Path("sql")).SetSleeper([this](int ms) {
            Waits.push_back(ms);
        });
        TEngineTestEnv::InstallFixture("engine_db_script.sh", Env.Path("sql/BackupDatabase.sh"));
        TEngineTestEnv::InstallFixture("engine_db_script.sh", Env.Path("sql/BackupFirebird.sh"));
        SqlConfig.Enabled = true;
        SqlConfig.Server = "SQL01";
        SqlConfig.UserName = "sa";
        SqlConfig.Password = "pw";
        SqlConfig.BackupOutputDir = Env.Path("out");
        TFirebirdBackupConfig fb;
        fb.Enabled = true;
        fb.BackupOutputDir = Env.Path("fbout");
        Env.Config().SetFirebirdBackupConfig(fb);
        Env.Config().SetClientID(TFakeGoogle::kTestClientID);
        Env.Config().SetClientSecret(TFakeGoogle::kTestClientSecret);
        SaveToken();
        InitLogger(Env.Config().GetConfigDir());
    }
    void TearDown() override { ShutdownLogger(); }
    std::string LogText() const { return TEngineTestEnv::ReadFile(Env.Config().GetConfigDir() + "/log.txt"); }

    void SaveToken() {
        TGoogleAuth auth("client", "secret", 0, false, Google.Endpoints());
        TTokenData token;
        token.AccessToken = Google.IssueAccessToken();
        token.RefreshToken = Google.IssueRefreshToken();
        token.ExpiresAt = IncHour(Now(), 2);
        auth.SetTokenData(token);
        auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    }

    // A fresh engine per run, as the plan runner makes one; waits between attempts are recorded
    // (in milliseconds).
    std::unique_ptr<TCloudBackupService> MakeEngine() {
        auto engine = std::make_unique<TCloudBackupService>(Env.Context, SqlConfig);
        // The Drive client's own retry pauses are recorded, not slept.
        engine->GoogleDrive().SetSleeper([this](int ms) { DriveWaits.push_back(ms); });
        return engine;
    }
    bool Run(const TBackupPlan& plan) {
        Path.clear();
        Message.clear();
        return MakeEngine()->BackupPlan(plan, Path, Message);
    }

    static TBackupPlan SqlPlan(const std::string& databases) {
        TBackupPlan p;
        p.ID = "plan-sql";
        p.Name = "Gunluk SQL";
        p.BackupType = "sql";
        p.DatabaseName = databases;
        p.DriveSubFolder = "Gunluk";
        p.UploadRetryCount = 0;
        return p;
    }
    TBackupPlan FirebirdPlan(const std::string& database) const {
        TBackupPlan p;
        p.ID = "plan-fb";
        p.Name = "Firebird";
        p.BackupType = "firebird";
        p.DatabaseName = database;
        p.DriveSubFolder = "FB";
        p.UploadRetryCount = 0;
        return p;
    }

    // Control file of the script double for one database (its name, or a Firebird file name).
    void Control(const std::string& key, const std::string& file, const std::string& content) const {
        TEngineTestEnv::WriteFile(Env.Path("sql/control/" + key + "/" + file), content);
    }
    std::vector<std::string> ScriptCalls() const { return TEngineTestEnv::ReadLines(Env.Path("sql/calls.txt")); }

    // "Title: Details" of the plan's recorded events, oldest first.
    std::vector<std::string> Events(const std::string& planID) const {
        std::vector<std::string> out;
        TPlanActivitySnapshot snapshot;
        if (!Activities().TryGetPlanActivity(planID, snapshot)) return out;
        for (const auto& e : snapshot.RecentEvents) out.push_back(e.Title + ": " + e.Details);
        return out;
    }
    TPlanActivitySnapshot Activity(const std::string& planID) const {
        TPlanActivitySnapshot snapshot;
        Activities().TryGetPlanActivity(planID, snapshot);
        return snapshot;
    }
    TPlanActivityStore Activities() const { return Env.Activities(); }

    // One line of TFakeGoogle::TreeText for a file with this content.
    static std::string DriveLine(const std::string& path, const std::string& content) {
        return path + " " + std::to_string(content.size()) + " " + FakeGoogleMd5Hex(content) + "\n";
    }
    // What the script double writes into a backup file.
    static std::string BackupContent(const std::string& database) { return "backup:" + database + "\n"; }

    static void SetAge(const std::string& path, int days) {
        const auto t = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days);
        std::filesystem::last_write_time(path, t);
    }

    TEngineTestEnv Env;
    TFakeGoogle Google;
    TMSSQLBackupConfig SqlConfig;
    std::vector<int> Waits;
    std::vector<int> DriveWaits;
    std::string Path, Message;
};
