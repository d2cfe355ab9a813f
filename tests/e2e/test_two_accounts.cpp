// One data folder, two accounts: root (the service) and an ordinary operator in the group
// "quillmark" use the same copied installation through quillmark-cli, each under a strict umask;
// a third account outside the group is refused and changes nothing. The accounts are real
// (useradd, setpriv); Google is the loopback fake of this process. The machine key lives in a
// folder of the test's own, named by QUILLMARK_MACHINE_KEY_DIR, never in /etc/quillmark.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "core/uDateTime.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestAccounts.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

struct TAccount {
    std::string Name; // "" = root
    std::string Home;
};

class TwoAccounts : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
        if (FindOnPath("setpriv").empty() || FindOnPath("useradd").empty())
            GTEST_SKIP() << "setpriv or useradd missing";
        // The group is the installation's own; it is created once and kept (never removed, so
        // parallel runs may share it).
        ASSERT_EQ(RunAccountTool({"groupadd", "-f", "-r", "quillmark"}), 0);
        group* gr = ::getgrnam("quillmark");
        ASSERT_NE(gr, nullptr);
        Gid = gr->gr_gid;

        CopyInstallation(Install);
        fs::create_directories(Root + "/out");
        ::chmod(Root.c_str(), 0755);

        const std::string tag = RandomToken(6);
        Member = MakeAccount("qm" + tag + "m", true);
        Outsider = MakeAccount("qm" + tag + "o", false);
        Operator = {"", Root + "/home-root"};
        fs::create_directories(Operator.Home + "/tmp");
    }

    void TearDown() override {
        SetMachineKeySource(nullptr);
        for (const auto* a : {&Member, &Outsider})
            if (!a->Name.empty()) RunAccountTool({"userdel", a->Name});
    }

    TAccount MakeAccount(const std::string& name, bool inGroup) {
        std::vector<std::string> args{"useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", "-d",
                                      "/nonexistent"};
        if (inGroup) args.insert(args.end(), {"-G", "quillmark"});
        args.push_back(name);
        EXPECT_EQ(RunAccountTool(args), 0) << name;
        passwd* pw = ::getpwnam(name.c_str());
        EXPECT_NE(pw, nullptr) << name;
        TAccount a{name, Root + "/home-" + name};
        fs::create_directories(a.Home + "/tmp");
        if (pw) RunTool({"chown", "-R", name + ":nogroup", a.Home});
        ::chmod(a.Home.c_str(), 0700);
        return a;
    }

    std::vector<std::string> Env(const TAccount& who) const {
        return {"PATH=/usr/local/bin:/usr/bin:/bin",
                "TZ=Europe/Istanbul",
                "LANG=C",
                "HOME=" + who.Home,
                "XDG_CONFIG_HOME=" + who.Home + "/.config",
                "TMPDIR=" + who.Home + "/tmp",
                "QUILLMARK_MACHINE_KEY_DIR=" + KeyDir};
    }

    // The argument vector that runs a program as the account, under the umask of this case.
    std::vector<std::string> As(const TAccount& who, std::vector<std::string> program, int umaskValue) const {
        char mask[8];
        std::snprintf(mask, sizeof mask, "%03o", umaskValue);
        std::vector<std::string> args;
        if (!who.Name.empty())
            args = {"setpriv", "--reuid=" + who.Name, "--regid=nogroup", "--init-groups", "--"};
        args.insert(args.end(), {"/bin/sh", "-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\""});
        args.insert(args.end(), program.begin(), program.end());
        return args;
    }

    std::vector<std::string> CliArgs(std::vector<std::string> args) const {
        args.insert(args.begin(), {Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl()});
        return args;
    }

    TCliRun Cli(const TAccount& who, const std::vector<std::string>& args) {
        return RunWithEnv(Env(who), As(who, CliArgs(args), GetParam()));
    }

    TJson CliJson(const TAccount& who, const std::vector<std::string>& args) {
        TCliRun r = Cli(who, args);
        TJson j;
        EXPECT_EQ(r.ExitCode, 0) << ShowRun(r);
        EXPECT_TRUE(TryParseJson(r.Out, j)) << ShowRun(r);
        return j;
    }

    // Writes a file as the account itself (its own umask, its ownership).
    void WriteAs(const TAccount& who, const std::string& path, const std::string& content) {
        TCliCall call;
        call.HasInput = true;
        call.Input = content;
        const TCliRun r = RunWithEnv(Env(who), As(who, {"/bin/sh", "-c", "cat > \"$0\"", path}, GetParam()), call);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
    }

    void ExpectShared(const std::string& path, unsigned mode) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        EXPECT_EQ(st.st_gid, Gid) << path;
    }

    // Every file of the data folder with its content, to prove that nothing changed.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> r;
        for (const auto& e : fs::directory_iterator(Data)) {
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            r[e.path().filename().string()] =
                TEngineTestEnv::ReadFile(e.path().string()) + "|" + std::to_string(st.st_mtim.tv_nsec);
        }
        return r;
    }

    static std::string FolderPlanJson(const std::string& id, const std::string& source, const std::string& sub) {
        TJson p = TJson::object();
        p["ID"] = id;
        p["Name"] = id;
        p["Enabled"] = true;
        p["BackupType"] = "folder";
        p["SourceFolder"] = source;
        p["DriveSubFolder"] = sub;
        p["UploadRetryCount"] = 0;
        return WriteJsonAscii(p);
    }

    TFakeGoogle Google;
    TTempDir FTemp{"qm-2acc"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
    const std::string Data = Install + "/config";
    const std::string KeyDir = Root + "/etc-quillmark";
    unsigned Gid = 0;
    TAccount Operator, Member, Outsider;
};

TEST_P(TwoAccounts, ServiceAndOperatorShareOneDataFolder) {
    // Root sets configuration: the data folder, the key and every file appear in shared form.
    TCliRun r = Cli(Operator, {"config", "set", "MSSQLBackup.Server", "SQL01"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    r = Cli(Operator, {"config", "set", "Google.ClientID", TFakeGoogle::kTestClientID});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    ExpectShared(Data, 02770);
    ExpectShared(KeyDir, 0750);
    ExpectShared(KeyDir + "/machine.key", 0640);
    ExpectShared(Data + "/config.ini", 0660);
    ExpectShared(Data + "/log.txt", 0660);
    ExpectShared(Data + "/config.ini.lock", 0660);

    // The operator reads it; a re-protecting start by the operator leaves root's values readable.
    r = Cli(Member, {"config", "get", "MSSQLBackup.Server"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    EXPECT_EQ(r.Out, "SQL01\n");
    r = Cli(Operator, {"config", "get", "MSSQLBackup.Server"});
    EXPECT_EQ(r.Out, "SQL01\n") << ShowRun(r);

    // The token cache as the account service leaves it: only a refresh token, sealed by root.
    SetMachineKeySource(std::make_unique<TFileMachineKeySource>(KeyDir + "/machine.key", "", "/etc/machine-id"));
    {
        TGoogleAuth auth("client", "secret", 0, false, Google.Endpoints());
        auth.SetTokenData({"", Google.IssueRefreshToken(), 0});
        auth.SaveTokens(Data + "/syc.dat");
    }
    ExpectShared(Data + "/syc.dat", 0660);

    // The operator adds two plans as a plain file of its own.
    TEngineTestEnv::WriteFile(Root + "/src-kok/kok.txt", "root's file\n");
    TEngineTestEnv::WriteFile(Root + "/src-uye/uye.txt", "operator's file\n");
    RunTool({"chmod", "-R", "a+rX", Root + "/src-kok", Root + "/src-uye"});
    WriteAs(Member, Data + "/backupplans.json",
            "[" + FolderPlanJson("kok", Root + "/src-kok", "Kok") + "," +
                FolderPlanJson("uye", Root + "/src-uye", "Uye") + "]");
    r = Cli(Member, {"plans", "list"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    EXPECT_NE(r.Out.find("kok | kok"), std::string::npos) << ShowRun(r);
    ExpectShared(Data + "/backupplans.json", 0660); // protected in place by the operator

    // Root runs one; its first request refreshes the token (the cache held no access token).
    r = Cli(Operator, {"run", "kok"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    EXPECT_EQ(Google.FileContent(Google.FindPath("Hesap/Kok/kok.txt")), "root's file\n");
    ExpectShared(Data + "/syc.dat", 0660);
    ExpectShared(Data + "/planactivity.json", 0660);

    // The operator sees the result and the activity.
    TJson plan = CliJson(Member, {"plans", "show", "kok", "--json"});
    EXPECT_EQ(plan.value("LastStatus", ""), "Başarılı");
    TJson activity = CliJson(Member, {"activity", "kok", "--json"});
    EXPECT_EQ(activity.value("CurrentState", ""), "success");

    // The operator runs the other plan with the token root refreshed.
    r = Cli(Member, {"run", "uye"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    EXPECT_EQ(Google.FileContent(Google.FindPath("Hesap/Uye/uye.txt")), "operator's file\n");
    EXPECT_EQ(CliJson(Operator, {"plans", "show", "uye", "--json"}).value("LastStatus", ""), "Başarılı");
    EXPECT_EQ(CliJson(Operator, {"activity", "uye", "--json"}).value("CurrentState", ""), "success");

    // Both appended to the one log.
    const std::string log = TEngineTestEnv::ReadFile(Data + "/log.txt");
    EXPECT_NE(log.find("(kok)"), std::string::npos);
    EXPECT_NE(log.find("(uye)"), std::string::npos);
    ExpectShared(Data + "/log.txt", 0660);

    // Both accounts at once: each runs its plan and changes settings of its own; nothing is lost.
    const TDateTime before = Now();
    std::vector<std::thread> running;
    std::deque<TCliRun> done; // its elements stay where they are as it grows
    auto start = [&](const TAccount& who, const std::vector<std::string>& args) {
        TCliRun* into = &done.emplace_back();
        running.emplace_back([this, &who, args, into] { *into = Cli(who, args); });
    };
    start(Operator, {"run", "kok"});
    start(Member, {"run", "uye"});
    for (int i = 1; i <= 4; ++i) {
        start(Operator, {"config", "set", "MSSQLBackup.UserName", "kok" + std::to_string(i)});
        start(Member, {"config", "set", "FirebirdBackup.UserName", "uye" + std::to_string(i)});
        start(Operator, {"config", "set", "MSSQLBackup.BackupOutputDir", "/srv/yedek"});
        start(Member, {"config", "set", "FirebirdBackup.GBackPath", "/usr/bin/gbak"});
    }
    for (auto& t : running) t.join();
    for (const TCliRun& r : done) EXPECT_EQ(r.ExitCode, 0) << ShowRun(r);
    for (const char* id : {"kok", "uye"}) {
        TJson p = CliJson(Member, {"plans", "show", id, "--json"});
        EXPECT_EQ(p.value("LastStatus", ""), "Başarılı") << id;
        TDateTime last = 0;
        EXPECT_TRUE(TryParseDateText(p.value("LastRunAt", ""), last)) << id;
        EXPECT_GE(last, IncSecond(before, -1)) << id;
        EXPECT_EQ(CliJson(Operator, {"activity", id, "--json"}).value("CurrentState", ""), "success") << id;
    }
    EXPECT_EQ(Cli(Member, {"config", "get", "MSSQLBackup.Server"}).Out, "SQL01\n");
    EXPECT_EQ(Cli(Member, {"config", "get", "MSSQLBackup.BackupOutputDir"}).Out, "/srv/yedek\n");
    EXPECT_EQ(Cli(Operator, {"config", "get", "FirebirdBackup.GBackPath"}).Out, "/usr/bin/gbak\n");
    const std::string u1 = Cli(Operator, {"config", "get", "MSSQLBackup.UserName"}).Out;
    const std::string u2 = Cli(Operator, {"config", "get", "FirebirdBackup.UserName"}).Out;
    EXPECT_TRUE(u1.starts_with("kok")) << u1;
    EXPECT_TRUE(u2.starts_with("uye")) << u2;
    for (const auto& e : fs::directory_iterator(Data)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".corrupt"), std::string::npos) << name;
        if (name.find(".tmp") == std::string::npos) ExpectShared(e.path().string(), 0660);
    }

    // The account outside the group is refused, clearly, and changes nothing.
    const auto snapshot = Snapshot();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", "get", "MSSQLBackup.Server"},
          std::vector<std::string>{"config", "set", "Google.RootFolderID", "x"}, std::vector<std::string>{"plans", "list"},
          std::vector<std::string>{"run", "uye"}}) {
        r = Cli(Outsider, args);
        EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
        EXPECT_NE(r.Err.find("grupta degil"), std::string::npos) << ShowRun(r);
        EXPECT_NE(r.Err.find("usermod -aG quillmark " + Outsider.Name), std::string::npos) << ShowRun(r);
    }
    EXPECT_EQ(Snapshot(), snapshot);
    EXPECT_FALSE(fs::exists(Outsider.Home + "/.config/Quillmark"));
}

INSTANTIATE_TEST_SUITE_P(Umask, TwoAccounts, ::testing::Values(027, 077),
                         [](const ::testing::TestParamInfo<int>& i) { return "umask0" + std::to_string(i.param == 027 ? 27 : 77); });

// A folder beside the executable that this account may not write, and that is no shared
// folder of the group, is passed over: the account works in its own folder instead of failing.
TEST_P(TwoAccounts, UnwritablePlainFolderBesideTheExecutableIsPassedOver) {
    fs::create_directories(Data);
    ::chmod(Data.c_str(), 0755);
    TCliRun r = Cli(Member, {"paths"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    const std::string expected = "data: " + Member.Home + "/.config/Quillmark\n";
    EXPECT_EQ(r.Out.substr(0, expected.size()), expected) << ShowRun(r);
    EXPECT_TRUE(fs::is_empty(Data));
}

// The operator's hand-edited plan file with a syntax error is never read as "no plans" and
// never encrypted over: the command says where the error is and where the text was put aside.
TEST_P(TwoAccounts, HandEditedPlanFileWithASyntaxErrorIsKept) {
    TCliRun r = Cli(Operator, {"paths"});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    const std::string text = "[" + FolderPlanJson("uye", Root + "/src", "Uye") + ",\n" +
                             FolderPlanJson("iki", Root + "/src", "Iki") + "\n";
    WriteAs(Member, Data + "/backupplans.json", text);
    r = Cli(Member, {"plans", "list"});
    EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
    EXPECT_NE(r.Err.find("satir 3, sutun 1"), std::string::npos) << ShowRun(r);
    std::string aside;
    for (const auto& e : fs::directory_iterator(Data))
        if (e.path().filename().string().starts_with("backupplans.json.corrupt-")) aside = e.path().string();
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(r.Err.find(aside), std::string::npos) << ShowRun(r);
    EXPECT_EQ(TEngineTestEnv::ReadFile(aside), text);
    r = Cli(Operator, {"plans", "list"});
    EXPECT_EQ(r.ExitCode, 0) << ShowRun(r);
    EXPECT_EQ(r.Out, "Kayitli gorev yok.\n");
}

} // namespace
