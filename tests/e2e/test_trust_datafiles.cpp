// The data folder is shared with group "quillmark", whose members are operators but not root.
// A real member account (useradd, setpriv) swaps a file of the data folder for a symlink to a
// file only root may touch, or leaves files behind; root's next quillmark-cli command must
// neither follow the link nor change that file's mode, owner or content, and must say which
// file it refused. Google is the loopback fake of this process; the machine key lives in a
// folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uTestAccounts.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// A process number that belonged to a process of ours that has ended and been reaped.
int DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<int>(pid);
}

struct TFileState {
    unsigned Mode = 0, Uid = 0, Gid = 0;
    std::string Content;
    bool operator==(const TFileState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TFileState& s) {
    return os << std::oct << s.Mode << std::dec << " " << s.Uid << ":" << s.Gid << " \"" << s.Content << "\"";
}

TFileState StateOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid, TEngineTestEnv::ReadFile(path)};
}

bool IsSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class TrustDataFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
        if (FindOnPath("setpriv").empty() || FindOnPath("useradd").empty())
            GTEST_SKIP() << "setpriv or useradd missing";
        ASSERT_EQ(RunAccountTool({"groupadd", "-f", "-r", "quillmark"}), 0);
        group* gr = ::getgrnam("quillmark");
        ASSERT_NE(gr, nullptr);
        Gid = gr->gr_gid;
        CopyInstallation(Install);
        ::chmod(Root.c_str(), 0755);
        const std::string tag = RandomToken(6);
        Member = MakeAccount("qm" + tag + "m", true);
        Outsider = MakeAccount("qm" + tag + "o", false);
        RootHome = Root + "/home-root";
        fs::create_directories(RootHome + "/tmp");

        // The file only root may touch, which the member points its links at.
        ResetSecret();
    }

    void ResetSecret() {
        TEngineTestEnv::WriteFile(Secret, "[Gizli]\nParola=kok-sifresi\n");
        ASSERT_EQ(::chown(Secret.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(Secret.c_str(), 0600), 0);
        SecretBefore = StateOf(Secret);
    }

    void TearDown() override {
        SetMachineKeySource(nullptr);
        Google.ClearFaults();
        for (const std::string* name : {&Member, &Outsider})
            if (!name->empty()) RunAccountTool({"userdel", *name});
    }

    std::string MakeAccount(const std::string& name, bool inGroup) {
        std::vector<std::string> args{"useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", "-d",
                                      "/nonexistent"};
        if (inGroup) args.insert(args.end(), {"-G", "quillmark"});
        args.push_back(name);
        EXPECT_EQ(RunAccountTool(args), 0) << name;
        return name;
    }

    std::vector<std::string> Env(const std::string& home) const {
        return {"PATH=/usr/local/bin:/usr/bin:/bin", "TZ=Europe/Istanbul", "LANG=C", "HOME=" + home,
                "XDG_CONFIG_HOME=" + home + "/.config", "TMPDIR=" + home + "/tmp",
                "QUILLMARK_MACHINE_KEY_DIR=" + KeyDir};
    }

    // Root's command line, as the service's operator runs it.
    TCliRun RootCli(const std::vector<std::string>& args) {
        std::vector<std::string> program{Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl()};
        program.insert(program.end(), args.begin(), args.end());
        return RunWithEnv(Env(RootHome), program);
    }

    // A shell command run by an account with its own rights.
    void ShellAs(const std::string& account, const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> program{"setpriv", "--reuid=" + account, "--regid=nogroup", "--init-groups", "--",
                                         "/bin/sh", "-c", "umask 027; " + script, "sh"};
        program.insert(program.end(), args.begin(), args.end());
        const TCliRun r = RunWithEnv(Env("/nonexistent"), program);
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    }

    // The member replaces (or creates) a name of the data folder with a symlink to the secret.
    void MemberLinks(const std::string& name) { ShellAs(Member, "ln -sfn \"$1\" \"$2\"", {Secret, Data + "/" + name}); }

    // A data folder in use: settings, one folder plan, the log and the lock files.
    void PrepareDataFolder() {
        TCliRun r = RootCli({"config", "set", "MSSQLBackup.Server", "SQL01"});
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
        TEngineTestEnv::WriteFile(PlanFile, PlanJson("p1"));
        r = RootCli({"plans", "add", "--json", PlanFile});
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    }

    std::string PlanJson(const std::string& id) const {
        TJson p = TJson::object();
        p["ID"] = id;
        p["Name"] = id;
        p["BackupType"] = "folder";
        p["SourceFolder"] = Root + "/src";
        return WriteJsonAscii(p);
    }

    // No file of the data folder holds what only root could read.
    void ExpectSecretNotCopied() {
        for (const auto& e : fs::directory_iterator(Data)) {
            if (IsSymlink(e.path().string()) || !e.is_regular_file()) continue;
            EXPECT_EQ(TEngineTestEnv::ReadFile(e.path().string()).find("kok-sifresi"), std::string::npos)
                << e.path();
        }
    }

    TFakeGoogle Google;
    TTempDir FTemp{"qm-trust"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
    const std::string Data = Install + "/config";
    const std::string KeyDir = Root + "/etc-quillmark";
    const std::string Secret = Root + "/root-only.txt";
    const std::string PlanFile = Root + "/plan.json";
    std::string RootHome;
    TFileState SecretBefore;
    unsigned Gid = 0;
    std::string Member, Outsider;
};

struct TLinkCase {
    const char* Title;
    const char* Link;                 // the name of the data folder the member turns into a symlink
    std::vector<std::string> Command; // root's command that comes next ("{plan}" = the plan file)
    int Exit;                         // its exit code
    bool Refused;                     // it names the link in its error output
    bool FullLog = false;             // log.txt is due for rotation first
};

TEST_F(TrustDataFiles, RootNeverFollowsAMembersSymlinkInTheDataFolder) {
    const std::vector<TLinkCase> cases = {
        // The log is no reason to fail a command: the line is dropped and the refusal shown.
        {"log", "log.txt", {"config", "set", "MSSQLBackup.Server", "SQL02"}, 0, true},
        {"rotated log", "log.old.txt", {"config", "set", "MSSQLBackup.Server", "SQL02"}, 0, false, true},
        {"settings lock", "config.ini.lock", {"config", "set", "MSSQLBackup.Server", "SQL02"}, 1, true},
        {"settings", "config.ini", {"config", "set", "MSSQLBackup.Server", "SQL02"}, 1, true},
        {"plans lock", "backupplans.json.lock", {"plans", "add", "--json", "{plan}"}, 1, true},
        {"plans", "backupplans.json", {"plans", "list"}, 1, true},
        {"plan run lock", "planrun-P1.lock", {"run", "p1"}, 1, true},
        {"activity", "planactivity.json", {"activity", "p1", "--json"}, 1, true},
    };
    for (const TLinkCase& c : cases) {
        SCOPED_TRACE(c.Title);
        fs::remove_all(Data);
        ResetSecret();
        PrepareDataFolder();
        if (c.FullLog) {
            TEngineTestEnv::WriteFile(Data + "/log.txt", std::string(2 * 1024 * 1024 + 10, 'x'));
            ::chmod((Data + "/log.txt").c_str(), 0660);
        }
        MemberLinks(c.Link);
        const std::string link = Data + "/" + c.Link;
        ASSERT_TRUE(IsSymlink(link));

        TEngineTestEnv::WriteFile(PlanFile, PlanJson("p2"));
        std::vector<std::string> command = c.Command;
        for (auto& a : command)
            if (a == "{plan}") a = PlanFile;
        const TCliRun r = RootCli(command);

        EXPECT_EQ(StateOf(Secret), SecretBefore) << ShowRun(r);
        ExpectSecretNotCopied();
        EXPECT_EQ(r.ExitCode, c.Exit) << ShowRun(r);
        if (c.Refused) {
            EXPECT_NE(r.Err.find(link), std::string::npos) << ShowRun(r);
            EXPECT_NE(r.Err.find("sembolik baglanti"), std::string::npos) << ShowRun(r);
            EXPECT_TRUE(IsSymlink(link)) << "a refused link stays as the member left it";
        }
    }
}

// Atomic writes killed half-way leave "<file>.tmp<pid>_<n>"; a start removes those whose writer
// is gone, but only regular files of an account that may write the folder, never a link.
TEST_F(TrustDataFiles, StartRemovesLeftOversOfDeadWritersOnly) {
    PrepareDataFolder();
    const std::string dead = std::to_string(DeadPid());
    const std::string alive = std::to_string(::getpid());
    struct TLeftOver {
        std::string Name;
        const char* Kind; // "member", "outsider", "link", "fifo"
        bool Removed;
    };
    const std::vector<TLeftOver> leftOvers = {
        {"config.ini.tmp" + dead + "_17", "member", true},
        {"backupplans.json.tmp" + dead + "_4", "root", true},
        {"backupplans.json.tmp" + alive + "_18", "member", false},   // its writer still runs
        {"planactivity.json.tmp" + dead + "_19", "link", false},     // never followed, never touched
        {"syc.dat.tmp" + dead + "_20", "outsider", false},           // an account outside the group
        {"log.txt.tmp" + dead + "_21", "fifo", false},
        {"notes.tmp" + dead, "member", false},                        // not a name our writes use
    };
    for (const auto& l : leftOvers) {
        const std::string path = Data + "/" + l.Name;
        const std::string kind = l.Kind;
        if (kind == "member") ShellAs(Member, "echo yarim > \"$1\"", {path});
        if (kind == "root") TEngineTestEnv::WriteFile(path, "yarim\n");
        if (kind == "link") MemberLinks(l.Name);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0);
        }
        if (kind == "outsider") {
            TEngineTestEnv::WriteFile(path, "yarim\n");
            ASSERT_EQ(RunTool({"chown", Outsider, path}), 0);
        }
    }
    // A killed restore drill's downloads in root's private temporary folder.
    const std::string verify = RootHome + "/tmp/quillmark-0/QuillmarkVerify";
    const std::string deadDrill = verify + "/drill_" + dead + "_abcdefghijk";
    const std::string liveDrill = verify + "/drill_" + alive + "_abcdefghijk";
    TEngineTestEnv::WriteFile(deadDrill + "/Sales.fbk", "backup");
    TEngineTestEnv::WriteFile(liveDrill + "/Sales.fbk", "backup");
    ::chmod((RootHome + "/tmp/quillmark-0").c_str(), 0700);

    const TCliRun r = RootCli({"paths"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);

    for (const auto& l : leftOvers) {
        struct stat st {};
        EXPECT_EQ(::lstat((Data + "/" + l.Name).c_str(), &st) != 0, l.Removed) << l.Name;
    }
    EXPECT_EQ(StateOf(Secret), SecretBefore);
    EXPECT_FALSE(fs::exists(deadDrill));
    EXPECT_TRUE(fs::exists(liveDrill + "/Sales.fbk"));
}

// A drill killed while it downloads leaves its folder; the download folders are 0700, and the
// next start removes them.
TEST_F(TrustDataFiles, KilledDrillsDownloadFolderIsPrivateAndGoesAtTheNextStart) {
    PrepareDataFolder();
    for (const auto& kv : {std::pair<std::string, std::string>{"Google.ClientID", TFakeGoogle::kTestClientID},
                           {"Google.ClientSecret", TFakeGoogle::kTestClientSecret}})
        ASSERT_EQ(RootCli({"config", "set", kv.first, kv.second}).ExitCode, 0);
    // The token cache under the key the programs of this installation use.
    SetMachineKeySource(std::make_unique<TFileMachineKeySource>(KeyDir + "/machine.key", "", "/etc/machine-id"));
    SaveFakeGoogleTokens(Google, Data + "/syc.dat");
    TEngineTestEnv::WriteFile(Root + "/src/rapor.txt", std::string(256 * 1024, 'r'));
    TCliRun r = RootCli({"run", "p1"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);

    // The drill's download stops after its first kilobyte and waits.
    Google.SetDownloadPacing(1024, 0, 1024, 20000);
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    for (const auto& e : Env(RootHome)) argv.push_back(e);
    for (const std::string& a : {Install + "/quillmark-cli", std::string("--google-endpoint"), Google.BaseUrl(),
                                std::string("verify"), std::string("p1")})
        argv.push_back(a);
    TStartedProgram drill(argv, {}, Root + "/drill.out", Root + "/drill.out", true);
    ASSERT_TRUE(drill.Started());

    const std::string verify = RootHome + "/tmp/quillmark-0/QuillmarkVerify";
    std::string folder, file;
    for (int i = 0; i < 600 && file.empty(); ++i) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(verify, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file()) file = it->path().string();
            if (it.depth() == 0) folder = it->path().string();
        }
        if (file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(file.empty()) << TEngineTestEnv::ReadFile(Root + "/drill.out");
    EXPECT_EQ(fs::path(folder).filename().string().rfind("drill_", 0), 0u) << folder;
    for (std::string dir = fs::path(file).parent_path().string(); dir.size() >= verify.size();
         dir = fs::path(dir).parent_path().string())
        EXPECT_EQ(StateOf(dir).Mode, 0700u) << dir;

    EXPECT_TRUE(drill.KillGroup());
    Google.ClearFaults();
    ASSERT_TRUE(fs::exists(folder));
    r = RootCli({"paths"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
