/*
 * Tests the secret sealing that stores a value as the prefix "dpapi:" followed by Base64 text.
 * Each fixture builds a throw-away machine in a temporary folder: a machine-id file, plus key
 * paths handed to SetMachineKeySource. ProtectSecret seals a value with the machine key, or with
 * the per-user key when the machine key cannot be made. UnprotectSecret, TryUnprotectSecret and
 * TryUnprotectSecretEx open it, and the last also reports whether a failure is Malformed, Damaged
 * or KeyNotAvailable. The key source, the protected-data folder and the shared group name are
 * process-wide settings, so tear-down resets all three before the next test runs.
 */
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
#include "platform/uSharedAccess.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {
// A throw-away "machine": its own key files and machine id in a temporary folder.
class SecureStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine id is written before UseMachine so the key source can read it on first use.
        // The same 32-hex-digit text serves as the "home" id that later tests switch away from and
        // back to.
        WriteFileBytes(FRoot + "/machine-id", "0123456789abcdef0123456789abcdef\n");
        UseMachine(FRoot + "/etc/quillmark/machine.key", FRoot + "/user/user.key", FRoot + "/machine-id");
    }
    void TearDown() override {
        // Resets the global key source, data folder and group name so one test's machine does not
        // seal or open values in the next.
        SetMachineKeySource(nullptr);
        SetProtectedDataFolder("");
        SetSharedGroupNameForTesting("");
    }
    void UseMachine(const std::string& key, const std::string& userKey, const std::string& machineId) {
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(key, userKey, machineId));
    }
    static std::string Unprotect(const std::string& stored, bool& ok) {
        // The output starts as a non-empty marker so each test shows TryUnprotectSecret always
        // overwrites it: with the text on success, and with "" on failure, as the invalid-value
        // tests expect.
        std::string plain = "sentinel";
        ok = TryUnprotectSecret(stored, plain);
        return plain;
    }
    TTempDir FTemp{"qm-secure"};
    const std::string FRoot = FTemp.Path();
};

TEST_F(SecureStringTest, RoundTripKeepsTextAndFormIsOneLine) {
    // The inputs cover one byte, ASCII punctuation, multi-byte UTF-8, a 5000-byte value and a
    // 3-byte string with an embedded NUL, which only an explicit length keeps.
    const std::vector<std::string> texts = {"a", "sa-Parola!123", "Şifre çğüöıİ", std::string(5000, 'x'), std::string("a\0b", 3)};
    for (const std::string& text : texts) {
        std::string stored = ProtectSecret(text);
        ASSERT_TRUE(IsProtectedSecret(stored));
        // The stored form must fit on one line of a settings file, so no CR or LF may appear
        // anywhere.
        EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
        // The search starts at index 6, just past "dpapi:", so the body may hold only the standard
        // Base64 alphabet and '='.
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
    // Sealing the same text twice gives different stored text, so the stored form is not a
    // function of the text alone. Both still open to the same value.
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
    // An empty secret stays empty rather than being sealed.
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
    // Flipping between 'A' and 'B' always changes the character at index 20, which lies inside the
    // Base64 body past the 6-character prefix.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    for (const std::string& stored : std::vector<std::string>{std::string("dpapi:"), std::string("dpapi:   \r\n"), std::string("dpapi:%%%%"),
                                     std::string("dpapi:QUJD"), std::string("dpapi:QUJDRA"), std::string("dpapi:QQ==QQ=="),
                                     flipped, good.substr(0, good.size() - 4)}) {
        bool ok = true;
        // Every kind of bad value gets the same treatment: the non-throwing form gives "" and
        // false, and the throwing form raises one fixed message.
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

// Only standard Base64 with its padding at the end is a protected value's text; the rest is
// malformed (never "damaged", which would send the operator looking for another key).
TEST_F(SecureStringTest, OnlyStrictBase64IsReadAsAProtectedValue) {
    // Padding placed mid-body, three '=' signs, a length that is not a multiple of four, and the
    // URL-safe characters '-' and '_' are all rejected as Malformed. The last two cases are
    // well-formed Base64 whose bytes are not a valid blob, so they count as Damaged.
    const struct {
        const char* Stored;
        TSecretFailure Failure;
    } cases[] = {
        {"dpapi:QQ==QQ==", TSecretFailure::Malformed}, {"dpapi:Q===", TSecretFailure::Malformed},
        {"dpapi:QUJD=", TSecretFailure::Malformed},    {"dpapi:QUJ", TSecretFailure::Malformed},
        {"dpapi:QU-D", TSecretFailure::Malformed},     {"dpapi:QU_D", TSecretFailure::Malformed},
        {"dpapi:QUI=", TSecretFailure::Damaged},       {"dpapi:QUJD", TSecretFailure::Damaged},
    };
    for (const auto& c : cases) {
        // A non-empty starting value shows that a failed read clears the output.
        std::string plain = "stale";
        TSecretFailure failure = TSecretFailure::None;
        EXPECT_FALSE(TryUnprotectSecretEx(c.Stored, plain, failure)) << c.Stored;
        EXPECT_EQ(failure, c.Failure) << c.Stored;
        EXPECT_EQ(plain, "") << c.Stored;
    }
    // A real sealed value opens through the same Ex call, so the strictness above does not reject
    // good text.
    const std::string good = ProtectSecret("gizli");
    std::string plain;
    TSecretFailure failure = TSecretFailure::None;
    EXPECT_TRUE(TryUnprotectSecretEx(good, plain, failure));
    EXPECT_EQ(plain, "gizli");
}

TEST_F(SecureStringTest, WrappedOrIndentedValueStillOpens) {
    const std::string stored = ProtectSecret("Çok gizli parola");
    std::string body = stored.substr(6);
    // The body is split at 10 and 17 characters and padded with a tab, CRLF, blanks and a trailing
    // newline. Blanks anywhere after the prefix are skipped before decoding.
    std::string wrapped = "dpapi:\t" + body.substr(0, 10) + "\r\n  " + body.substr(10, 7) + " \n" + body.substr(17) + "\n";
    EXPECT_EQ(UnprotectSecret(wrapped), "Çok gizli parola");
}

TEST_F(SecureStringTest, AnotherMachineCannotOpen) {
    const std::string stored = ProtectSecret("sa-parola");
    // Same key file, other machine id.
    WriteFileBytes(FRoot + "/other-id", "ffffffffffffffffffffffffffffffff\n");
    // The same key file with another machine id must not open the value, so the id takes part in
    // sealing.
    UseMachine(FRoot + "/etc/quillmark/machine.key", FRoot + "/user/user.key", FRoot + "/other-id");
    bool ok = true;
    EXPECT_EQ(Unprotect(stored, ok), "");
    EXPECT_FALSE(ok);
    // Same machine id, other key.
    UseMachine(FRoot + "/other/machine.key", FRoot + "/user/user.key", FRoot + "/machine-id");
    // A fresh key at another path works for new values, yet it cannot open the value sealed with
    // the first key.
    EXPECT_EQ(UnprotectSecret(ProtectSecret("x")), "x");
    // The output string is a throwaway; only the false result matters here.
    EXPECT_FALSE(TryUnprotectSecret(stored, *std::make_unique<std::string>()));
    // Back home it opens again.
    UseMachine(FRoot + "/etc/quillmark/machine.key", FRoot + "/user/user.key", FRoot + "/machine-id");
    // Switching back opens the original value, which shows that neither switch overwrote the first
    // key file.
    EXPECT_EQ(UnprotectSecret(stored), "sa-parola");
}

// The key folder and file get their modes set explicitly, whatever the umask: 0750 / 0640 in the
// group "quillmark" when it exists (its members share the key), else 0755 / 0644.
TEST_F(SecureStringTest, MachineKeyIsCreatedOnceWithSharedMode) {
    struct Case {
        const char* group; // the shared group's name for this case
        bool exists;
        mode_t umask;
    } cases[] = {{"qm-no-such-group-xq7", false, 022}, {"qm-no-such-group-xq7", false, 077},
                 {"nogroup", true, 027}, {"nogroup", true, 077}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " umask " + std::to_string(c.umask));
        // Removing the key folder makes each case create the key anew under its own group name and
        // umask.
        fs::remove_all(FRoot + "/etc");
        SetSharedGroupNameForTesting(c.group);
        unsigned gid = 0;
        ASSERT_EQ(LookupSharedGroup(gid), c.exists);
        // The umask is changed only around the first ProtectSecret, which creates the key. The
        // modes checked below must hold even under 077.
        const mode_t old = ::umask(c.umask);
        const std::string keyPath = FRoot + "/etc/quillmark/machine.key";
        std::string first = ProtectSecret("a");
        ::umask(old);
        struct stat st {}, dst {};
        ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
        ASSERT_EQ(::stat((FRoot + "/etc/quillmark").c_str(), &dst), 0);
        EXPECT_EQ(st.st_mode & 0777, c.exists ? 0640u : 0644u);
        EXPECT_EQ(dst.st_mode & 0777, c.exists ? 0750u : 0755u);
        if (c.exists) {
            EXPECT_EQ(st.st_gid, gid);
            EXPECT_EQ(dst.st_gid, gid);
        }
        // The machine key file holds exactly 32 bytes.
        EXPECT_EQ(st.st_size, 32);
        std::string before;
        ASSERT_TRUE(ReadFileBytes(keyPath, before));
        // A second protection must reuse the key and leave its bytes unchanged.
        ProtectSecret("b");
        std::string after;
        ASSERT_TRUE(ReadFileBytes(keyPath, after));
        EXPECT_EQ(before, after);
        // No temporary files are left beside the key.
        EXPECT_EQ(std::distance(fs::directory_iterator(FRoot + "/etc/quillmark"), fs::directory_iterator()), 1);
    }
    SetSharedGroupNameForTesting("");
}

// Every blob names the key that sealed it, readable without that key; so a blob of another
// account or machine is told apart from a damaged one.
TEST_F(SecureStringTest, KeyIdentifierTellsForeignKeyFromDamage) {
    const std::string stored = ProtectSecret("sa-parola");
    // Decodes the Base64 body by hand so that MachineBlobKeyId sees raw bytes. Each character adds
    // 6 bits; once 8 or more are pending, the top byte is emitted. For example, 4 characters give
    // 24 bits, which become 3 bytes. Decoding stops at the first '='.
    auto keyIdOf = [](const std::string& value) {
        std::string raw;
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        unsigned v = 0;
        int bits = 0;
        for (char c : value.substr(6)) {
            if (c == '=') break;
            v = (v << 6) | static_cast<unsigned>(alphabet.find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                raw += static_cast<char>((v >> bits) & 0xFF);
            }
        }
        std::string id;
        return MachineBlobKeyId(raw, id) ? id : std::string();
    };
    const std::string id = keyIdOf(stored);
    // The identifier is 16 characters long, and a second value sealed with the same key carries
    // the same identifier.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(keyIdOf(ProtectSecret("other text")), id);

    std::string damaged = stored;
    // A character six places from the end is changed, in the sealed part rather than the leading
    // key identifier, so this case expects Damaged and not KeyNotAvailable.
    damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
    WriteFileBytes(FRoot + "/other-id", "ffffffffffffffffffffffffffffffff\n");
    struct Case {
        const char* name;
        std::string key, machineId, value;
        TSecretFailure expected;
    } cases[] = {
        {"home", FRoot + "/etc/quillmark/machine.key", FRoot + "/machine-id", stored, TSecretFailure::None},
        {"damaged", FRoot + "/etc/quillmark/machine.key", FRoot + "/machine-id", damaged, TSecretFailure::Damaged},
        {"other key", FRoot + "/other/machine.key", FRoot + "/machine-id", stored, TSecretFailure::KeyNotAvailable},
        {"other machine", FRoot + "/etc/quillmark/machine.key", FRoot + "/other-id", stored,
         TSecretFailure::KeyNotAvailable},
        {"no key at all", FRoot + "/absent/machine.key", FRoot + "/machine-id", stored,
         TSecretFailure::KeyNotAvailable},
        {"not Base64", FRoot + "/etc/quillmark/machine.key", FRoot + "/machine-id", "dpapi:***",
         TSecretFailure::Malformed},
    };
    for (const auto& c : cases) {
        // An empty user-key path removes the per-user fallback, so each case is judged on the
        // machine key alone.
        UseMachine(c.key, "", c.machineId);
        // The "other key" case needs that key to exist on disk, so one value is sealed first to
        // create it. "No key at all" never gets this step.
        if (std::string(c.name) == "other key") ProtectSecret("creates the other key");
        std::string plain;
        // The failure starts as Damaged, so the "home" case proves that a successful read sets it
        // back to None.
        TSecretFailure failure = TSecretFailure::Damaged;
        EXPECT_EQ(TryUnprotectSecretEx(c.value, plain, failure), c.expected == TSecretFailure::None) << c.name;
        EXPECT_EQ(failure, c.expected) << c.name;
        if (c.expected == TSecretFailure::None) EXPECT_EQ(plain, "sa-parola");
        else EXPECT_FALSE(SecretFailureText(failure).empty());
    }
    // The key path of the "no key at all" case is still absent after the read attempt, so opening
    // a value never creates a key.
    EXPECT_FALSE(FileExists(FRoot + "/absent/machine.key")); // reading never creates a key
}

// Values sealed by the first format (no key identifier) still open.
TEST_F(SecureStringTest, BlobsOfTheFirstFormatStillOpen) {
    ForceDirectories(FRoot + "/v1");
    // The key is fixed 32-byte text and the machine id a fixed file, so a value sealed in the
    // first format opens the same way on every run.
    WriteFileBytes(FRoot + "/v1/machine.key", "0123456789abcdef0123456789ABCDEF");
    WriteFileBytes(FRoot + "/v1/mid", "0123456789abcdef0123456789abcdef\n");
    UseMachine(FRoot + "/v1/machine.key", "", FRoot + "/v1/mid");
    const std::string v1 = "dpapi:UU1LAQAAHE5vcmx1bmVDbG91ZEJhY2t1cFBsYW5TZWNyZXSXVyApPsUoLDCY9sTfuXWe9imTCkhJEil3bKqWRqjpRfx"
                           "4plst1BQ=";
    EXPECT_EQ(UnprotectSecret(v1), "eski parola");
    std::string damaged = v1;
    // A character in the body of the old-format value is changed. It must read as Damaged even
    // though the value has no key identifier.
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    std::string plain;
    TSecretFailure failure = TSecretFailure::None;
    EXPECT_FALSE(TryUnprotectSecretEx(damaged, plain, failure));
    EXPECT_EQ(failure, TSecretFailure::Damaged);
}

// The per-user key never seals data of a folder that other accounts share: the refusal says how
// to fix it. A folder of this account alone may still use it.
TEST_F(SecureStringTest, UserKeyIsRefusedForASharedDataFolder) {
    WriteFileBytes(FRoot + "/blocked", "not a folder");
    // A regular file at the machine key's folder path makes the machine key impossible to create,
    // which forces the per-user key.
    UseMachine(FRoot + "/blocked/machine.key", FRoot + "/user/Quillmark/user.key", FRoot + "/machine-id");
    ForceDirectories(FRoot + "/private");
    ForceDirectories(FRoot + "/shared");
    ASSERT_EQ(::chmod((FRoot + "/private").c_str(), 0700), 0);
    // The private folder is 0700, for this account only. The shared folder is 02770:
    // group-writable with the setgid bit, so other accounts share it.
    ASSERT_EQ(::chmod((FRoot + "/shared").c_str(), 02770), 0);

    SetProtectedDataFolder(FRoot + "/private");
    EXPECT_EQ(UnprotectSecret(ProtectSecret("mine")), "mine");

    SetProtectedDataFolder(FRoot + "/shared");
    try {
        ProtectSecret("ours");
        ADD_FAILURE() << "sealed with the per-user key";
    } catch (const Exception& e) {
        const std::string m = e.what();
        // The refusal keeps the usual sealing-failure prefix, names the folder and includes the
        // usermod command that adds an account to the shared group.
        EXPECT_EQ(m.rfind("Gizli bilgi sifrelenemedi: ", 0), 0u) << m;
        EXPECT_NE(m.find(FRoot + "/shared"), std::string::npos) << m;
        EXPECT_NE(m.find("usermod -aG quillmark"), std::string::npos) << m;
    }
    SetProtectedDataFolder("");
}

TEST_F(SecureStringTest, ConcurrentFirstUseAgreesOnOneKey) {
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    // Eight threads all seal at first use. Every value must open afterwards, which means all
    // threads ended up with one key.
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
        // The child writes its sealed value to a file and leaves with _exit, which skips the
        // destructors and exit handlers of its copy of the test. Exit code 1 marks an exception.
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
        // The parent opens every child's value with the key now on disk, so all processes sealed
        // with that one key.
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
    // The per-user key file is created with mode 0600, for its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(UnprotectSecret(stored), "kullanici");
}

TEST_F(SecureStringTest, NoKeyAtAllRaisesProtectionError) {
    WriteFileBytes(FRoot + "/blocked", "not a folder");
    // Both key paths lie under the blocking file, so neither key can be made and sealing must
    // throw.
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
    // A key file of the wrong length makes sealing throw instead of writing a new key over it.
    EXPECT_THROW(ProtectSecret("x"), Exception);
    std::string content;
    ASSERT_TRUE(ReadFileBytes(keyPath, content));
    EXPECT_EQ(content, "short");
}
} // namespace
