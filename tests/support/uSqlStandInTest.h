#pragma once
// An engine test against the SQL Server stand-in: the shipped SQL script and its protocol beside a
// signed-in fake Google, the stand-in first on PATH logging every sqlcmd call, and the SQL settings
// pointing at it. The stand-in's switches (FAKE_SQLCMD_*) are cleared after each test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "support/uDriveEngineTestEnv.h"

class TSqlStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(D.Env.Path("sql"));
        for (const char* script : {"BackupDatabase.sh", "ScriptProtocol.sh"})
            std::filesystem::copy_file(std::string(QM_BIN_DIR) + "/sql/" + script,
                                       D.Env.Path(std::string("sql/") + script));
        TEngineTestEnv::InstallFixture("fake_sqlcmd.sh", D.Env.Path("stub/sqlcmd"));
        const char* path = std::getenv("PATH");
        FOldPath = path ? path : "";
        ::setenv("PATH", (D.Env.Path("stub") + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_SQLCMD_LOG", SqlLog().c_str(), 1);
        Config.Enabled = true;
        Config.Server = "SQL01";
        Config.UserName = "sa";
        Config.Password = "pw";
        Config.BackupOutputDir = D.Env.Path("out");
    }
    void TearDown() override {
        ::setenv("PATH", FOldPath.c_str(), 1);
        for (const char* v : {"FAKE_SQLCMD_LOG", "FAKE_SQLCMD_HEADER_DB", "FAKE_SQLCMD_CHECKDB_FAIL",
                              "FAKE_SQLCMD_VERIFY_FAIL", "FAKE_SQLCMD_RESTORE_FAIL", "FAKE_SQLCMD_DB_TAKEN",
                              "FAKE_SQLCMD_DATABASES"})
            ::unsetenv(v);
    }

    std::string SqlLog() const { return D.Env.Path("sqlcmd.log"); }
    // The queries sqlcmd got since the last call, in order.
    std::vector<std::string> Queries() {
        std::vector<std::string> out;
        const auto lines = TEngineTestEnv::ReadLines(SqlLog());
        for (size_t i = FSeen; i + 1 < lines.size(); ++i)
            if (lines[i] == "-Q") out.push_back(lines[i + 1]);
        FSeen = lines.size();
        return out;
    }

    TDriveEngineTestEnv D;
    TMSSQLBackupConfig Config;

private:
    std::string FOldPath;
    size_t FSeen = 0;
};
