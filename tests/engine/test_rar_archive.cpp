// Encrypted archives through a fixture "rar" that records its arguments and writes (or does
// not write) the archive with a chosen exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/uRarArchive.h"
#include "support/uEngineTestEnv.h"

namespace {

// The fixture rar goes into Env.Bin(), the folder searched before PATH. A plain backup is written
// and encryption is turned on in the plan. PATH is saved so tests that change it get it back in
// TearDown.
class RarArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        TEngineTestEnv::InstallFixture("rar", Env.Bin() + "/rar");
        Backup = Env.Path("out/Sales_20260310.bak");
        TEngineTestEnv::WriteFile(Backup, "BACKUP-DATA");
        Plan.BackupType = "sql";
        Plan.DatabaseName = "Sales";
        Plan.UseRarEncryption = true;
        // The default password has blanks at both ends and a quote, so every test that keeps it
        // also runs these through the engine.
        Plan.RarPassword = " p\"w 1 ";
        const char* path = std::getenv("PATH");
        // getenv may return null; then an empty string is saved, and TearDown sets PATH to empty.
        OldPath = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", OldPath.c_str(), 1); }
    // The archive is the backup path with .bak replaced by .rar, in the same folder.
    std::string Archive() const { return Env.Path("out/Sales_20260310.rar"); }

    TEngineTestEnv Env;
    std::string Backup;
    TBackupPlan Plan;
    std::string OldPath;
};

// RAR's reading of its RAR variable: parameters split at blanks outside double quotes, two
// adjoining quotes stand for one quote.
std::vector<std::string> SplitLikeRar(const std::string& text) {
    std::vector<std::string> params;
    size_t pos = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    // Worked example: for text -hp"a""b" the characters -hp are copied. The first quote, not
    // followed by another, opens quoting; a is copied. The doubled quote adds one literal quote.
    // Then b is copied, and the last quote closes quoting. The result is -hpa"b.
    for (;;) {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        // Empty or all-blank text gives no parameters at all.
        if (pos == text.size()) return params;
        std::string param;
        bool quote = false;
        // Inside quotes blanks and tabs are kept. A parameter ends at the first unquoted blank or
        // at the end of text, so an unclosed quote runs to the end.
        while (pos < text.size() && (quote || !isSpace(text[pos]))) {
            if (text[pos] == '"') {
                // A doubled quote is checked before toggling, so it always yields one literal
                // quote and leaves the quoting state as it was.
                if (pos + 1 < text.size() && text[pos + 1] == '"') {
                    param += '"';
                    ++pos;
                } else {
                    quote = !quote;
                }
            } else {
                param += text[pos];
            }
            ++pos;
        }
        params.push_back(param);
    }
}

// rfind with start 0 is a prefix test. Including "=" in the prefix keeps RAR from matching a
// longer name such as RARX.
std::string EnvValue(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& l : lines)
        if (l.rfind(name + "=", 0) == 0) return l.substr(name.size() + 1);
    // The sentinel keeps an absent variable apart from one set to an empty value.
    return "(missing)";
}

// The locale variables are cleared and LANG set to C so the caller has no UTF-8 locale, and the
// engine's own LC_ALL setting shows in the loop.
TEST_F(RarArchiveTest, ThePasswordTravelsInTheRarVariableNeverOnTheCommandLine) {
    const char* passwords[] = {
        " p\"w 1 ",          // blanks at both ends (not trimmed) and a quote
        "\"starts",          // a leading quote
        "ends\"",            // a trailing quote
        "a\"\"b",             // two quotes in a row
        "Şifre ğüİı çok",   // Turkish letters and blanks
        "tab\there;$(id)`x`", // a tab and shell syntax, which nothing may interpret
        "-ep -p",           // looks like switches
    };
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    ::setenv("LANG", "C", 1);
    // For every password the command line must be exactly the same six arguments, none of them the
    // password. The RAR variable must split back into exactly one parameter, -hp plus the password
    // byte for byte, so blanks, tabs and quotes in it have to survive that splitting.
    for (const char* pw : passwords) {
        SCOPED_TRACE(pw);
        Plan.RarPassword = pw;
        std::string archive, error;
        ASSERT_TRUE(TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error)) << error;
        EXPECT_EQ(archive, Archive());
        EXPECT_EQ(error, "");
        EXPECT_EQ(TEngineTestEnv::ReadLines(Env.Bin() + "/rar.args"),
                  (std::vector<std::string>{"a", "-ep", "-m5", "-idq", Archive(), Backup}));
        const auto env = TEngineTestEnv::ReadLines(Env.Bin() + "/rar.env");
        EXPECT_EQ(SplitLikeRar(EnvValue(env, "RAR")), std::vector<std::string>{std::string("-hp") + pw});
        // A locale without UTF-8 would turn the letters into something else inside RAR.
        EXPECT_EQ(EnvValue(env, "LC_ALL"), "C.UTF-8");
        // The fixture writes its header followed by the backup's bytes, so this proves the right
        // file was archived.
        EXPECT_EQ(TEngineTestEnv::ReadFile(Archive()), kRarFixtureHeader + "BACKUP-DATA");
        EXPECT_EQ(TEngineTestEnv::ReadFile(Backup), "BACKUP-DATA"); // the plain backup stays
    }
    // A UTF-8 locale of the caller is kept; an inherited RAR variable is replaced.
    ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
    ::setenv("RAR", "-hpinherited -y", 1);
    // The second half checks the other branch: a caller locale that already names UTF-8 is passed
    // on untouched, and an inherited RAR value with an extra switch does not survive.
    Plan.RarPassword = "kendi";
    std::string archive, error;
    ASSERT_TRUE(TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error)) << error;
    const auto env = TEngineTestEnv::ReadLines(Env.Bin() + "/rar.env");
    EXPECT_EQ(EnvValue(env, "LC_ALL"), "tr_TR.UTF-8");
    EXPECT_EQ(SplitLikeRar(EnvValue(env, "RAR")), std::vector<std::string>{"-hpkendi"});
    ::unsetenv("LC_ALL");
    ::unsetenv("RAR");
    ::unsetenv("LANG");
}

// What "ps" shows every local user during the compression: no process's command line holds
// the password.
TEST_F(RarArchiveTest, NoCommandLineShowsThePasswordWhileRarRuns) {
    // Leaks are searched for by the password's first word, which holds no blank or quote, so a
    // quoted or split copy on a command line is still caught.
    const std::string password = "GizliParola-7f3a \"x\"";
    Plan.RarPassword = password;
    // The hold file keeps the fixture running; the test waits for rar.running and writes
    // rar.release later, so /proc is read while rar is still alive.
    TEngineTestEnv::WriteFile(Env.Bin() + "/rar.hold", "");
    bool ok = false;
    std::string archive, error;
    // The call blocks until rar exits, so it runs on its own thread; ok, archive and error are
    // read only after join.
    std::thread run([&] { ok = TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error); });

    const std::string running = Env.Bin() + "/rar.running";
    // This polls up to 300 times at 50 ms, about 15 seconds, for the fixture to start.
    for (int i = 0; i < 300 && !TEngineTestEnv::Exists(running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(TEngineTestEnv::Exists(running));

    int seen = 0;
    bool sawRar = false;
    std::vector<std::string> leaks;
    std::error_code ec;
    // With the error_code overload, an unreadable /proc ends the loop instead of throwing, and the
    // seen check then fails.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = TEngineTestEnv::ReadFile(e.path().string() + "/cmdline");
        // Processes with an empty cmdline, such as kernel threads or ones that exited meanwhile,
        // are neither searched nor counted.
        if (cmdline.empty()) continue;
        ++seen;
        // Arguments in cmdline are separated by NUL bytes; spaces make the text searchable and
        // readable in the failure output.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // Only rar's arguments include the archive path, so a match proves the running rar was
        // among the command lines read.
        if (cmdline.find(Archive()) != std::string::npos) sawRar = true;
        if (cmdline.find("GizliParola") != std::string::npos) leaks.push_back(name + ": " + cmdline);
    }
    // Release has to come before join, or the worker thread would wait on the held fixture
    // forever.
    TEngineTestEnv::WriteFile(Env.Bin() + "/rar.release", "");
    run.join();
    EXPECT_TRUE(ok) << error;
    // More than one process means at least this test and rar were read.
    EXPECT_GT(seen, 1);
    EXPECT_TRUE(sawRar) << "the running rar was not among the processes read";
    EXPECT_EQ(leaks, std::vector<std::string>{});
}

TEST_F(RarArchiveTest, TheArchiveIsNotForEveryLocalUser) {
    // With umask 0 the archive's mode comes from the engine alone, not from a umask inherited from
    // the caller.
    const mode_t old = ::umask(0);
    std::string archive, error;
    const bool ok = TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error);
    ::umask(old);
    ASSERT_TRUE(ok) << error;
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // 07777 keeps the special bits as well, so exactly 0640 (owner read and write, group read,
    // others nothing) must be set.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RarArchiveTest, AStaleArchiveIsRemovedBeforeRarStarts) {
    TEngineTestEnv::WriteFile(Archive(), "OLD ARCHIVE FROM AN EARLIER RUN");
    std::string archive, error;
    ASSERT_TRUE(TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error)) << error;
    // The fixture records whether the archive already existed when it started; "no" shows the
    // stale file was deleted before rar ran.
    EXPECT_EQ(TEngineTestEnv::ReadLines(Env.Bin() + "/rar.stale"), std::vector<std::string>{"no"});
    EXPECT_EQ(TEngineTestEnv::ReadFile(Archive()), kRarFixtureHeader + "BACKUP-DATA");
}

// ArchiveHandedOut marks the cases where rar was started. Only then is the archive path given
// back, and only then does rar.args exist.
TEST_F(RarArchiveTest, FailuresAndTheirTexts) {
    struct TCase {
        const char* Name;
        const char* Password;
        bool BackupExists;
        const char* ExitCode; // nullptr: 0
        bool WritesArchive;
        std::string Error;
        bool ArchiveHandedOut;
    };
    const TCase cases[] = {
        {"blank password", "   ", true, nullptr, true, "RAR sifreleme acik ancak parola bos.", false},
        {"empty password", "", true, nullptr, true, "RAR sifreleme acik ancak parola bos.", false},
        {"missing backup", "pw", false, nullptr, true, "RAR arsivi icin backup dosyasi bulunamadi: " + Backup, false},
        {"exit 0 without archive", "pw", true, nullptr, false, "RAR arsivi olusturulamadi. Cikis kodu: 0", true},
        {"exit 3 with archive", "pw", true, "3", true, "RAR arsivi olusturulamadi. Cikis kodu: 3", true},
        {"exit 10 without archive", "pw", true, "10", false, "RAR arsivi olusturulamadi. Cikis kodu: 10", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The previous case's archive and control files are removed first, so its exit code or
        // no-write flag cannot carry over.
        std::filesystem::remove(Archive());
        std::filesystem::remove(Env.Bin() + "/rar.args");
        std::filesystem::remove(Env.Bin() + "/rar.exit");
        std::filesystem::remove(Env.Bin() + "/rar.nowrite");
        if (c.BackupExists)
            TEngineTestEnv::WriteFile(Backup, "BACKUP-DATA");
        else
            std::filesystem::remove(Backup);
        if (c.ExitCode) TEngineTestEnv::WriteFile(Env.Bin() + "/rar.exit", c.ExitCode);
        if (!c.WritesArchive) TEngineTestEnv::WriteFile(Env.Bin() + "/rar.nowrite", "");
        Plan.RarPassword = c.Password;
        // archive starts as "x" so the early-failure cases prove it is reset to empty.
        std::string archive = "x", error;
        EXPECT_FALSE(TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error));
        EXPECT_EQ(error, c.Error);
        EXPECT_EQ(archive, c.ArchiveHandedOut ? Archive() : "");
        // Checks that fail early never start the program.
        EXPECT_EQ(TEngineTestEnv::Exists(Env.Bin() + "/rar.args"), c.ArchiveHandedOut);
    }
}

TEST_F(RarArchiveTest, WithoutRarAnywhereTheStartFailureNamesTheSystemError) {
    std::filesystem::remove(Env.Bin() + "/rar");
    std::filesystem::create_directories(Env.Path("emptypath"));
    ::setenv("PATH", Env.Path("emptypath").c_str(), 1);
    // When neither Env.Bin() nor PATH holds a rar, the bare name "rar" is returned and the start
    // fails.
    EXPECT_EQ(TRarArchive::FindRarExecutable(), "rar");
    std::string archive, error;
    EXPECT_FALSE(TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error));
    // The start-failure text ends with the system's description of the error, here the one for a
    // missing file.
    EXPECT_EQ(error, "RAR baslatilamadi. WinRAR/RAR kurulu olmali veya rar.exe uygulama klasorunde bulunmali. "
                     "No such file or directory");
    // The archive path is filled in before the start is tried, so it is returned even when rar
    // never ran.
    EXPECT_EQ(archive, Archive());
}

TEST_F(RarArchiveTest, SearchOrderBesideTheExecutableThenPath) {
    const std::string other = Env.Path("pathdir");
    TEngineTestEnv::InstallFixture("rar", other + "/rar");
    ::setenv("PATH", (other + ":" + OldPath).c_str(), 1);
    // PATH lists the other copy first, yet the copy in Env.Bin() wins.
    EXPECT_EQ(TRarArchive::FindRarExecutable(), Env.Bin() + "/rar");
    std::filesystem::remove(Env.Bin() + "/rar");
    EXPECT_EQ(TRarArchive::FindRarExecutable(), other + "/rar");

    std::string archive, error;
    ASSERT_TRUE(TRarArchive::CreateEncryptedRar(Plan, Backup, archive, error)) << error;
    // The arguments were recorded beside the PATH copy, so that copy is the one that actually ran.
    EXPECT_TRUE(TEngineTestEnv::Exists(other + "/rar.args"));
}

TEST(RarNames, ArchivePathAndQuoting) {
    // Only the file name's last extension is replaced: dots in the folder name and earlier dots in
    // the file name stay.
    EXPECT_EQ(TRarArchive::GetRarArchivePath("/b/Sales_x.bak"), "/b/Sales_x.rar");
    EXPECT_EQ(TRarArchive::GetRarArchivePath("/b.d/Sales_x.v1.bak"), "/b.d/Sales_x.v1.rar");
    // Quoting wraps the text in double quotes and puts a backslash before each inner quote; empty
    // text becomes a pair of quotes.
    EXPECT_EQ(TRarArchive::QuoteArgument(R"(pa"ss)"), R"("pa\"ss")");
    EXPECT_EQ(TRarArchive::QuoteArgument(""), R"("")");
}

} // namespace
