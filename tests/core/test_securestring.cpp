#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uSecureString.h"
#include "platform/uMachineProtect.h"

namespace fs = std::filesystem;

namespace {
// A throw-away "machine": its own key files and machine id in a temporary folder.
class SecureStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-secure-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        FRoot = tmpl;
        WriteFileBytes(FRoot + "/machine-id", "0123456789abcdef0123456789abcdef\n");
        UseMachine(FRoot + "/etc/quillmark/machine.key", FRoot + "/user/user.key", FRoot + "/machine-id");
    }
    void TearDown() override {
        SetMachineKeySource(nullptr);
        fs::remove_all(FRoot);
    }
    void UseMachine(const std::string& key, const std::string& userKey, const std::string& machineId) {
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(key, userKey, machineId));
    }
    static std::string Unprotect(const std::string& stored, bool& ok) {
        std::string plain = "sentinel";
        ok = TryUnprotectSecret(stored, plain);
        return plain;
    }
    std::string FRoot;
};

TEST_F(SecureStringTest, RoundTripKeepsTextAndFormIsOneLine) {
    const std::vector<std::string> texts = {"a", "sa-Parola!123", "Şifre çğüöıİ", std::string(5000, 'x'), std::string("a\0b", 3)};
    for (const std::string& text : texts) {
        std::string stored = ProtectSecret(text);
        ASSERT_TRUE(IsProtectedSecret(stored));
        EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 6),
                  std::string::npos);
        bool ok = false;
        EXPECT_EQ(Unprotect(stored, ok), text);
        EXPECT_TRUE(ok);
        EXPECT_EQ(UnprotectSecret(stored), text);
    }
}

TEST_F(SecureStringTest, TwoProtectionsDifferAndBothOpen) {
    std::string a = ProtectSecret("parola"), b = ProtectSecret("parola");
    EXPECT_NE(a, b);
    EXPECT_EQ(UnprotectSecret(a), "parola");
    EXPECT_EQ(UnprotectSecret(b), "parola");
}

TEST_F(SecureStringTest, BlobCarriesTheDescriptionLabel) {
    std::string blob, error, label;
    ASSERT_TRUE(MachineProtect("x", "NorluneCloudBackupPlanSecret", blob, error)) << error;
    ASSERT_TRUE(MachineBlobLabel(blob, label));
    EXPECT_EQ(label, "NorluneCloudBackupPlanSecret");
}

TEST_F(SecureStringTest, PlainAndEmptyValuesPassThrough) {
    EXPECT_EQ(ProtectSecret(""), "");
    struct Case {
        std::string stored;
        std::string plain;
    } cases[] = {{"", ""}, {"sunucu\\SQLEXPRESS", "sunucu\\SQLEXPRESS"}, {"DPAPI:AAAA", "DPAPI:AAAA"}, {" dpapi:AAAA", " dpapi:AAAA"}};
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(Unprotect(c.stored, ok), c.plain) << c.stored;
        EXPECT_TRUE(ok) << c.stored;
        EXPECT_FALSE(IsProtectedSecret(c.stored)) << c.stored;
    }
}

TEST_F(SecureStringTest, InvalidProtectedValuesFailWithTheMessage) {
    const std::string good = ProtectSecret("gizli");
    std::string flipped = good;
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    for (const std::string& stored : std::vector<std::string>{std::string("dpapi:"), std::string("dpapi:   \r\n"), std::string("dpapi:%%%%"),
                                     std::string("dpapi:QUJD"), std::string("dpapi:QUJDRA"), std::string("dpapi:QQ==QQ=="),
                                     flipped, good.substr(0, good.size() - 4)}) {
        bool ok = true;
        EXPECT_EQ(Unprotect(stored, ok), "") << stored;
        EXPECT_FALSE(ok) << stored;
        try {
            UnprotectSecret(stored);
            ADD_FAILURE() << "no exception for " << stored;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Gizli bilgi okunamadi: Veri gecersiz");
        }
    }
}

TEST_F(SecureStringTest, WrappedOrIndentedValueStillOpens) {
    const std::string stored = ProtectSecret("Çok gizli parola");
    std::string body = stored.substr(6);
    std::string wrapped = "dpapi:\t" + body.substr(0, 10) + "\r\n  " + body.substr(10, 7) + " \n" + body.substr(17) + "\n";
    EXPECT_EQ(UnprotectSecret(wrapped), "Çok gizli parola");
}

TEST_F(SecureStringTest, AnotherMachineCannotOpen) {
    const std::string stored = ProtectSecret("sa-parola");
    // Same key file, other machine id.
    WriteFileBytes(FRoot + "/other-id", "ffffffffffffffffffffffffffffffff\n");
    UseMachine(FRoot + "/etc/quillmark/machine.key", FRoot + "/user/user.key", FRoot + "/other-id");
    bool ok = true;
    EXPECT_EQ(Unprotect(stored, ok), "");
    EXPECT_FALSE(ok);
    // Same machine id, other key.
    UseMachine(FRoot + "/other/machine.key", FRoot + "/user/user.key", FRoot + "/machine-id");
    EXPECT_EQ(UnprotectSecret(ProtectSecret("x")), "x");
    EXPECT_FALSE(TryUnprotectSecret(stored, *std::make_unique<std::string>()));
    // Back home it opens again.
    UseMachine(FRoot + "/etc/quillmark/machine.key", FRoot + "/user/user.key", FRoot + "/machine-id");
    EXPECT_EQ(UnprotectSecret(stored), "sa-parola");
}

TEST_F(SecureStringTest, MachineKeyIsCreatedOnceWithReadableMode) {
    const std::string keyPath = FRoot + "/etc/quillmark/machine.key";
    std::string first = ProtectSecret("a");
    struct stat st {};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 32);
    std::string before;
    ASSERT_TRUE(ReadFileBytes(keyPath, before));
    ProtectSecret("b");
    std::string after;
    ASSERT_TRUE(ReadFileBytes(keyPath, after));
    EXPECT_EQ(before, after);
    // No temporary files are left beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(FRoot + "/etc/quillmark"), fs::directory_iterator()), 1);
}

TEST_F(SecureStringTest, ConcurrentFirstUseAgreesOnOneKey) {
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stored.size(); ++i) threads.emplace_back([&, i] { stored[i] = ProtectSecret("t" + std::to_string(i)); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(UnprotectSecret(stored[i]), "t" + std::to_string(i));
}

// Several processes protecting at their first use must all end up with the one key on disk.
TEST_F(SecureStringTest, ProcessesRacingToCreateTheKeyAgree) {
    constexpr int kProcs = 4;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                WriteFileBytes(FRoot + "/out" + std::to_string(p), ProtectSecret("proc" + std::to_string(p)));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcs; ++p) {
        std::string stored;
        ASSERT_TRUE(ReadFileBytes(FRoot + "/out" + std::to_string(p), stored));
        EXPECT_EQ(UnprotectSecret(stored), "proc" + std::to_string(p));
    }
}

TEST_F(SecureStringTest, FallsBackToUserKeyWhenMachineKeyCannotBeCreated) {
    // A file where the key folder should be makes the machine key impossible to create.
    WriteFileBytes(FRoot + "/blocked", "not a folder");
    const std::string userKey = FRoot + "/user/Quillmark/user.key";
    UseMachine(FRoot + "/blocked/machine.key", userKey, FRoot + "/machine-id");
    std::string stored = ProtectSecret("kullanici");
    struct stat st {};
    ASSERT_EQ(::stat(userKey.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(UnprotectSecret(stored), "kullanici");
}

TEST_F(SecureStringTest, NoKeyAtAllRaisesProtectionError) {
    WriteFileBytes(FRoot + "/blocked", "not a folder");
    UseMachine(FRoot + "/blocked/machine.key", FRoot + "/blocked/user.key", FRoot + "/machine-id");
    try {
        ProtectSecret("x");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Gizli bilgi sifrelenemedi: ", 0), 0u) << e.what();
    }
}

TEST_F(SecureStringTest, MalformedMachineKeyIsNeverReplaced) {
    const std::string keyPath = FRoot + "/etc/quillmark/machine.key";
    ForceDirectories(FRoot + "/etc/quillmark");
    WriteFileBytes(keyPath, "short");
    UseMachine(keyPath, "", FRoot + "/machine-id");
    EXPECT_THROW(ProtectSecret("x"), Exception);
    std::string content;
    ASSERT_TRUE(ReadFileBytes(keyPath, content));
    EXPECT_EQ(content, "short");
}
} // namespace
