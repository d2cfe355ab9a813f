/*
 * Prepares each Firebird plan test: it skips or fails without the server, opens the database
 * folder to other users, copies the shipped scripts into sql/ under the executable folder and
 * signs the configuration in to the fake Google.
 */
#include "uFirebirdPlanTest.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/uAppConfig.h"
#include "uFakeGoogleTokens.h"

void TFirebirdPlanTest::SetUp() {
    // GTEST_SKIP and ASSERT_EQ both return from SetUp, so the steps below run only with a ready
    // server.
    QM_REQUIRE_FIREBIRD_SERVER();
    ::chmod(DbRoot.c_str(), 0755);

    // The install layout: the shipped script in sql/ beside the executable.
    std::filesystem::create_directories(Env.Bin() + "/sql");
    for (const char* script : {"BackupFirebird.sh", "ScriptProtocol.sh"})
        std::filesystem::copy_file(std::string(QM_BIN_DIR) + "/sql/" + script, Env.Bin() + "/sql/" + script);

    Env.Context.SetEndpoints(Google.Endpoints());
    SaveFakeGoogleTokens(Google, Env.Config().GetGoogleTokenCachePath());
    Env.Config().SetFirebirdBackupConfig(FirebirdTestBackupConfig());
    Env.Config().SetClientID(TFakeGoogle::kTestClientID);
    Env.Config().SetClientSecret(TFakeGoogle::kTestClientSecret);
}
