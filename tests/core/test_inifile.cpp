#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uIniFile.h"
#include "core/uJson.h"
#include "platform/uSharedAccess.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {
const std::string kSample = "; settings\n"
                            "[Google]\n"
                            "ClientID=abc\n"
                            "\n"
                            "[MSSQLBackup]\n"
                            "Server= sql01\\EXPRESS \n"
                            "  UserName=indented\n"
                            "Password=dpapi:AAAA\n"
                            "   BBBB  \n"
                            "\tCCCC\n"
                            "Enabled=true\n"
                            "server=second\n"
                            "\n"
                            "[FirebirdBackup]\n"
                            "Port=3050\n"
                            "GBackPath=dpapi:XX\n"
                            "YY\n"
                            "\n"
                            "ZZ\n"
                            "BackupOutputDir=dpapi:QQ\n"
                            "RR\n"
                            "[Other]\n";

TEST(IniRead, RulesOfTheStoredFile) {
    struct Case {
        const char* section;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"Google", "ClientID", true, "abc"},
        {"google", "clientid", true, "abc"},               // section and key without regard to case
        {"MSSQLBackup", "Server", true, " sql01\\EXPRESS "}, // untrimmed; the first line wins
        {"MSSQLBackup", "UserName", false, ""},           // a key line must start at column 0
        {"MSSQLBackup", "Password", true, "dpapi:AAAABBBBCCCC"}, // wrapped lines are trimmed and joined
        {"MSSQLBackup", "Enabled", true, "true"},
        {"FirebirdBackup", "GBackPath", true, "dpapi:XXYY"},     // an empty line ends the value
        {"FirebirdBackup", "BackupOutputDir", true, "dpapi:QQRR"}, // so does a section header
        {"FirebirdBackup", "Password", false, ""},
        {"Google", "Server", false, ""},                  // keys of other sections do not count
        {"Missing", "ClientID", false, ""},
        {"MSSQLBackup", "Serv", false, ""},               // "Serv=" is not a prefix of "Server="
    };
    for (const auto& c : cases) {
        std::string value = "untouched";
        const bool found = IniFindValue(kSample, c.section, c.key, value);
        EXPECT_EQ(found, c.found) << c.section << "." << c.key;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.section << "." << c.key;
        }
    }
    std::string value;
    // A line holding "=" ends a continuation: the next key is not swallowed.
    ASSERT_TRUE(IniFindValue("[S]\nA=dpapi:x\nB=y\n", "S", "A", value));
    EXPECT_EQ(value, "dpapi:x");
    // Windows line endings read the same.
    ASSERT_TRUE(IniFindValue("[S]\r\nA=one\r\n two\r\n", "S", "A", value));
    EXPECT_EQ(value, "onetwo");
}

// A comment line is never part of a value; the last piece of a wrapped protected value may end
// in Base64 padding, and an empty key line is still a key line.
TEST(IniRead, CommentsAndPaddedTails) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"[S]\nServer=SQL01\n; primary server\n", "Server", "SQL01"},
        {"[S]\nServer=SQL01\n# primary server\n", "Server", "SQL01"},
        {"[S]\nA=dpapi:AAAA\n  ; note\nBBBB\n", "A", "dpapi:AAAA"},
        {"[S]\nA=dpapi:AAAA\nBBBB\nCC==\n", "A", "dpapi:AAAABBBBCC=="},
        {"[S]\nA=dpapi:AAAA\nBBBB\n  CCC=\n", "A", "dpapi:AAAABBBBCCC="},
        {"[S]\nA=dpapi:AAAA\nB+/=\n", "A", "dpapi:AAAAB+/="},
        {"[S]\nA=dpapi:AAAAAAA\nB/B==\n", "A", "dpapi:AAAAAAAB/B=="}, // wrapped at an odd width
        {"[S]\nA=dpapi:AAAA\nB/B==\n", "A", "dpapi:AAAA"},           // would not make whole groups
        {"[S]\nA=dpapi:AAAA\nQ2w=\n", "A", "dpapi:AAAAQ2w="},         // a digit: no key name
        {"[S]\nA=dpapi:AAAA\nCC==\nDDDD\n", "A", "dpapi:AAAACC=="}, // padding ends the value
        {"[S]\nA=dpapi:AAAA\nEnabled=\n", "A", "dpapi:AAAA"},         // a key with an empty value
        {"[S]\nA=dpapi:AAAA\nEnabled=\n", "Enabled", ""},
        {"[S]\nA=plain\nCC==\n", "A", "plain"}, // only protected values carry padding
    };
    for (const auto& c : cases) {
        std::string value = "untouched";
        ASSERT_TRUE(IniFindValue(c.text, "S", c.key, value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(IniWrite, ChangesOneKeyAndKeepsEverythingElse) {
    const std::string out = IniSetValue(kSample, "mssqlbackup", "PASSWORD", "dpapi:NEW");
    std::string expected = kSample;
    expected.replace(expected.find("Password=dpapi:AAAA\n   BBBB  \n\tCCCC\n"), 36, "Password=dpapi:NEW\n");
    EXPECT_EQ(out, expected);
}

TEST(IniWrite, AddsMissingKeysAndSections) {
    struct Case {
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"", "Google", "ClientID", "x", "[Google]\nClientID=x\n"},
        {"[A]\nk=1\n", "B", "k", "2", "[A]\nk=1\n\n[B]\nk=2\n"},
        {"[A]\nk=1\n\n[B]\nz=0\n", "a", "New", "v", "[A]\nk=1\nNew=v\n\n[B]\nz=0\n"},
        {"[A]\r\nk=1\r\n", "A", "k", "", "[A]\r\nk=\r\n"},
        {"[A]\nk=old\n wrapped\n", "A", "K", "new", "[A]\nk=new\n"},
        {"[A]\n  k=indented\n", "A", "k", "v", "[A]\n  k=indented\nk=v\n"},
    };
    for (const auto& c : cases) {
        const std::string out = IniSetValue(c.before, c.section, c.key, c.value);
        EXPECT_EQ(out, c.after) << c.before;
        std::string value;
        ASSERT_TRUE(IniFindValue(out, c.section, c.key, value));
        EXPECT_EQ(value, c.value);
    }
}

TEST(IniWrite, RejectsValuesThatWouldBreakTheLayout) {
    EXPECT_THROW(IniSetValue("", "A", "k", "one\ntwo"), Exception);
    EXPECT_THROW(IniSetValue("", "A", "k=x", "v"), Exception);
    EXPECT_THROW(IniSetValue("", "A]", "k", "v"), Exception);
}

class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        FPath = FDir + "/config.ini";
    }
    std::string Content() {
        std::string s;
        ReadFileBytes(FPath, s);
        return s;
    }
    TTempDir FTemp{"qm-ini"};
    const std::string FDir = FTemp.Path();
    std::string FPath;
};

TEST_F(IniFileTest, NewFileModeExistingModeAndBomAreKept) {
    // Without the group "quillmark": a new file is private, a rewrite keeps the file's mode.
    // With it: 0660 in that group, so the service and the operator both keep using the file.
    struct Case {
        const char* group;
        unsigned newMode, keptMode;
    } cases[] = {{"qm-no-such-group-xq7", 0600, 0640}, {"nogroup", 0660, 0660}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        SetSharedGroupNameForTesting(c.group);
        ::unlink(FPath.c_str());
        const mode_t old = ::umask(077);
        TIniFile ini(FPath);
        EXPECT_EQ(ini.ReadString("A", "k", "def"), "def");
        ini.WriteString("A", "k", "v");
        struct stat st {};
        ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.newMode);
        EXPECT_EQ(ini.ReadString("a", "K", "def"), "v");

        WriteFileBytes(FPath, std::string(kUtf8Bom) + "[A]\r\nk=1\r\n", 0640);
        ::chmod(FPath.c_str(), 0640);
        ini.WriteString("A", "k", "2");
        ::umask(old);
        EXPECT_EQ(Content(), std::string(kUtf8Bom) + "[A]\r\nk=2\r\n");
        ASSERT_EQ(::stat(FPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.keptMode);
        EXPECT_EQ(ini.ReadString("A", "k", ""), "2");
    }
    SetSharedGroupNameForTesting("");
}

// A settings file that exists but cannot be read is never taken for an empty one: reading and
// writing both throw, and the file keeps its content. (Tests run as root, so a folder where the
// file should be stands in for a permission error.)
TEST_F(IniFileTest, UnreadableFileIsNeverTakenForEmpty) {
    ASSERT_TRUE(ForceDirectories(FPath));
    TIniFile ini(FPath);
    EXPECT_THROW(ini.ReadString("A", "k", "def"), EFOpenError);
    EXPECT_THROW(ini.WriteString("A", "k", "v"), EFOpenError);
    EXPECT_TRUE(DirectoryExists(FPath));
}

// The same with real rights: another account (nobody) that may not read root's 0600 file gets
// an error naming the file and its owner, and its write attempt changes nothing.
TEST_F(IniFileTest, FileOfAnotherAccountIsReportedWithItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const std::string before = "[A]\nk=root's value\n";
    WriteFileBytes(FPath, before, 0600);
    ::chmod(FPath.c_str(), 0600);
    ::chmod(FDir.c_str(), 0777);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int code = 0;
        try {
            TIniFile(FPath).ReadString("A", "k", "");
            code = 11;
        } catch (const EFOpenError& e) {
            const std::string m = e.what();
            if (m.find(FPath) == std::string::npos || m.find("root:root 0600") == std::string::npos) code = 12;
        }
        try {
            TIniFile(FPath).WriteString("A", "k", "nobody's value");
            code = code ? code : 13;
        } catch (const EInOutError&) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Content(), before);
}

// A writer that dies or fails before its rename must leave the previous file as it was.
TEST_F(IniFileTest, InterruptedWriteLeavesPreviousFileIntact) {
    const std::string before = "[Google]\nClientID=keep\n[MSSQLBackup]\nServer=sql01\n";
    for (bool crash : {false, true}) {
        WriteFileBytes(FPath, before);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The file size limit stops the temporary file half-way: with SIGXFSZ ignored the
            // write fails with an error, with its default action the process is killed mid-write.
            std::signal(SIGXFSZ, crash ? SIG_DFL : SIG_IGN);
            rlimit lim{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            try {
                TIniFile(FPath).WriteString("MSSQLBackup", "Password", std::string(100000, 'p'));
            } catch (const EInOutError&) {
                ::_exit(7);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (crash) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 7); // the failure reached the caller
        }
        EXPECT_EQ(Content(), before);
        EXPECT_EQ(TIniFile(FPath).ReadString("Google", "ClientID", ""), "keep");
    }
}

// Two processes setting different keys at the same time: the lock keeps every write.
TEST_F(IniFileTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
    WriteFileBytes(FPath, "[Keep]\nx=1\n");
    constexpr int kKeys = 40;
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = ::fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            TIniFile ini(FPath);
            try {
                for (int i = 0; i < kKeys; ++i) ini.WriteString("P" + std::to_string(p), "k" + std::to_string(i), std::to_string(i));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TIniFile ini(FPath);
    EXPECT_EQ(ini.ReadString("Keep", "x", ""), "1");
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kKeys; ++i)
            EXPECT_EQ(ini.ReadString("P" + std::to_string(p), "k" + std::to_string(i), "missing"), std::to_string(i));
}
} // namespace
