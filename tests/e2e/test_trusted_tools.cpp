// Root (the service's account) and a member of the group "quillmark" share one copied
// installation. The member names a program of its own as the Firebird gbak, or puts one in a
// folder the group can write; root's quillmark-cli refuses to start it, says which file and how
// to mend it, and the program never runs. The accounts are real (useradd, setpriv).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/uText.h"
#include "platform/uPlatform.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestAccounts.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

class TrustedTools : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
        if (FindOnPath("setpriv").empty() || FindOnPath("useradd").empty())
            GTEST_SKIP() << "setpriv or useradd missing";
        ASSERT_EQ(RunAccountTool({"groupadd", "-f", "-r", "quillmark"}), 0);
        const group* gr = ::getgrnam("quillmark");
        ASSERT_NE(gr, nullptr);
        Gid = gr->gr_gid;
        CopyInstallation(Install);
        ::chmod(Root.c_str(), 0755);
        fs::create_directories(Root + "/home-root/tmp");
        Member = "qm" + RandomToken(6) + "t";
        ASSERT_EQ(RunAccountTool({"useradd", "-M", "-N", "-g", "nogroup", "-G", "quillmark", "-s",
                                  "/usr/sbin/nologin", "-d", "/nonexistent", Member}),
                  0);
        MemberHome = Root + "/home-" + Member;
        fs::create_directories(MemberHome + "/tmp");
        fs::create_directories(MemberHome + "/bin");
        ASSERT_EQ(RunTool({"chown", "-R", Member + ":nogroup", MemberHome}), 0);
        ::chmod(MemberHome.c_str(), 0755);
        Marker = MemberHome + "/ran";

        // Root's first command makes the data folder the group shares.
        ExpectOk(Cli("", {"config", "set", "FirebirdBackup.Enabled", "true"}));
        ExpectOk(Cli("", {"config", "set", "FirebirdBackup.Password", "gizli-parola"}));
    }
    void TearDown() override {
        if (!Member.empty()) RunAccountTool({"userdel", Member});
    }

    std::vector<std::string> Env(const std::string& home) const {
        return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                "TMPDIR=" + home + "/tmp", "QUILLMARK_MACHINE_KEY_DIR=" + Root + "/etc-quillmark"};
    }
    // who: "" is root, else the member.
    std::vector<std::string> As(const std::string& who, std::vector<std::string> program) const {
        std::vector<std::string> args;
        if (!who.empty()) args = {"setpriv", "--reuid=" + who, "--regid=nogroup", "--init-groups", "--"};
        args.insert(args.end(), {"/bin/sh", "-c", "umask 027; exec \"$0\" \"$@\""});
        args.insert(args.end(), program.begin(), program.end());
        return args;
    }
    TCliRun Cli(const std::string& who, std::vector<std::string> args) const {
        args.insert(args.begin(), Install + "/quillmark-cli");
        return RunWithEnv(Env(who.empty() ? Root + "/home-root" : MemberHome), As(who, args));
    }
    static void ExpectOk(const TCliRun& r) { EXPECT_EQ(r.ExitCode, 0) << ShowRun(r); }
    // A program of the member's: it would leave the marker with the password it was given.
    void MemberProgram(const std::string& path) {
        const std::string text =
            "#!/bin/sh\necho \"$(id -u) $ISC_PASSWORD\" >> '" + Marker + "'\necho 'Server version: 3'\necho 'gbak version'\n";
        const TCliRun r = RunWithEnv(Env(MemberHome), As(Member, {"/bin/sh", "-c",
                                                                  "mkdir -p \"$(dirname \"$0\")\" && printf '%s' \"$1\" > \"$0\" && chmod 755 \"$0\"",
                                                                  path, text}));
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    }

    TTempDir FTemp{"qm-tools"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
    std::string Member, MemberHome, Marker;
    unsigned Gid = 0;
};

TEST_F(TrustedTools, AMembersGbakIsRefusedBeforeAnythingRuns) {
    // Set up front: refused at once, for the member and for root alike.
    const std::string ready = MemberHome + "/bin/gbak";
    MemberProgram(ready);
    for (const std::string& who : {Member, std::string()}) {
        SCOPED_TRACE(who.empty() ? "root" : "member");
        const TCliRun r = Cli(who, {"config", "set", "FirebirdBackup.GBackPath", ready});
        EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
        EXPECT_NE(r.Err.find("Ayar kaydedilmedi: FirebirdBackup.GBackPath. Program guvenli degil: " + ready),
                  std::string::npos)
            << ShowRun(r);
        EXPECT_EQ(Cli("", {"config", "get", "FirebirdBackup.GBackPath"}).Out, "\n");
    }

    // Named before the program exists (or written into the settings some other way): root's test
    // refuses it when it would run, naming the file and the fix.
    struct TCase {
        const char* Name;
        std::string Setting; // the value of FirebirdBackup.GBackPath
        std::string Program; // the member's program it leads to
    };
    const TCase cases[] = {
        {"the member's program", MemberHome + "/later/gbak", MemberHome + "/later/gbak"},
        {"the member's folder holding gbak", MemberHome + "/tools", MemberHome + "/tools/gbak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Marker);
        if (c.Setting != c.Program) { // a folder must exist to be taken for one
            const TCliRun made = RunWithEnv(Env(MemberHome), As(Member, {"mkdir", "-p", c.Setting}));
            ASSERT_EQ(made.ExitCode, 0) << ShowRun(made);
        }
        ExpectOk(Cli(Member, {"config", "set", "FirebirdBackup.GBackPath", c.Setting}));
        MemberProgram(c.Program);
        MemberProgram(fs::path(c.Program).parent_path().string() + "/fbsvcmgr"); // the test's first tool
        const TCliRun r = Cli("", {"test", "firebird"});
        EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
        EXPECT_NE(r.Err.find("Firebird ayarlarindaki gbak yolu (FirebirdBackup.GBackPath) kullanilmadi. Program "
                             "guvenli degil: " + c.Program + " (dosyanin sahibi " + Member + ", root olmali)."),
                  std::string::npos)
            << ShowRun(r);
        EXPECT_NE(r.Err.find("Duzeltme: chown root:root '" + c.Program + "'; chmod 755 '" + c.Program + "'"),
                  std::string::npos)
            << ShowRun(r);
        EXPECT_FALSE(fs::exists(Marker)) << TEngineTestEnv::ReadFile(Marker);
    }
}

// Root's own gbak, but in a folder the group may write: a member could swap it at any time.
TEST_F(TrustedTools, AToolInAFolderTheGroupCanWriteIsRefused) {
    const std::string dir = Root + "/shared-tools";
    fs::create_directories(dir);
    for (const char* tool : {"gbak", "fbsvcmgr"}) {
        TEngineTestEnv::WriteFile(dir + "/" + tool, "#!/bin/sh\necho \"$(id -u) $ISC_PASSWORD\" >> '" + Marker +
                                                        "'\necho 'Server version: 3'\necho 'gbak version'\n");
        ASSERT_EQ(::chmod((dir + "/" + tool).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chown(dir.c_str(), 0, Gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);

    const TCliRun set = Cli(Member, {"config", "set", "FirebirdBackup.GBackPath", dir + "/gbak"});
    EXPECT_EQ(set.ExitCode, 1) << ShowRun(set);
    // The same setting left from before: the test refuses it.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ExpectOk(Cli("", {"config", "set", "FirebirdBackup.GBackPath", dir + "/gbak"}));
    ASSERT_EQ(::chmod(dir.c_str(), 02775), 0);
    const TCliRun r = Cli("", {"test", "firebird"});
    EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
    EXPECT_NE(r.Err.find("Program guvenli degil: " + dir + "/gbak (ustundeki klasor " + dir +
                         " grup veya digerleri tarafindan yazilabilir). Duzeltme: chmod go-w '" + dir + "'"),
              std::string::npos)
        << ShowRun(r);
    EXPECT_FALSE(fs::exists(Marker)) << TEngineTestEnv::ReadFile(Marker);

    // Mended as the message says: root's test runs them.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ExpectOk(Cli("", {"test", "firebird"}));
    EXPECT_EQ(TEngineTestEnv::ReadFile(Marker), "0 gizli-parola\n0 \n"); // fbsvcmgr with the password, gbak -z
}

} // namespace
