// The engine with the shipped Firebird script, a real local Firebird server and real gbak: the
// settings travel from the configuration through the script host to gbak and back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/uJson.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineScripts.h"
#include "support/uEngineTestEnv.h"
#include "support/uFirebirdTestServer.h"

namespace {

class EngineFirebirdScript : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_FIREBIRD_SERVER();
        // The server (user firebird) must reach the database below the test folder.
        ::chmod(Env.Root.c_str(), 0755);
        Db = Env.Path("db/shop.fdb");
        ASSERT_TRUE(CreateFirebirdTestDatabase(Db));
    }
    // The Firebird settings with this password go into the configuration first.
    std::unique_ptr<TCloudBackupService> MakeEngine(const std::string& password) {
        TFirebirdBackupConfig fb = FirebirdTestBackupConfig("localhost", password);
        fb.BackupOutputDir = Env.Path("out");
        Env.Config().SetFirebirdBackupConfig(fb);
        Env.Context.SetScriptsDir(std::string(QM_BIN_DIR) + "/sql");
        return std::make_unique<TCloudBackupService>(Env.Context, TMSSQLBackupConfig{});
    }
    TEngineTestEnv Env;
    std::string Db;
};

TEST_F(EngineFirebirdScript, ConnectionTestPassesAndFailsOnThePassword) {
    std::string message;
    EXPECT_TRUE(MakeEngine(kFirebirdTestPassword)->TestFirebirdConnection(message)) << message;
    EXPECT_NE(message.find("Firebird baglantisi basarili"), std::string::npos) << message;

    EXPECT_FALSE(MakeEngine("wrong")->TestFirebirdConnection(message));
    EXPECT_NE(message.find("Firebird kullanici adi veya sifresi hatali."), std::string::npos) << message;
}

TEST_F(EngineFirebirdScript, BackupModeReportsAnExistingFbk) {
    MakeEngine(kFirebirdTestPassword);
    auto payload = std::make_unique<TJson>(TJson::object());
    (*payload)["databasePath"] = Db;
    (*payload)["backupDirectory"] = Env.Path("out");
    (*payload)["backupFileName"] = "shop_.fbk";
    std::string path, message;
    TEngineScripts scripts(Env.Context, TMSSQLBackupConfig{});
    ASSERT_TRUE(scripts.RunFirebirdScript("backup", std::move(payload), path, message)) << message;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(Env.Path("out")));
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("shop_", 0), 0u) << path;
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(message, "Firebird yedegi alindi: " + path);
}

} // namespace
