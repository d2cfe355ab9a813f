// Root's folder plan backs up a folder another account may write. That account (real, useradd
// and setpriv, outside group "quillmark") fills the folder with a link to a file only root may
// read, a link to /dev/zero, a FIFO, a link to its own file inside the tree and a link to root's
// file inside the tree; root's quillmark-cli run must end on its own, put nothing of the secret
// on Drive, follow only the link to the account's own file, and name the rest as skipped.
// Google is the loopback fake of this process; the machine key lives in a folder of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uTestAccounts.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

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

class TrustSources : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
        if (FindOnPath("setpriv").empty() || FindOnPath("useradd").empty())
            GTEST_SKIP() << "setpriv or useradd missing";
        CopyInstallation(Install);
        ::chmod(Root.c_str(), 0755);
        fs::create_directories(RootHome + "/tmp");

        // An account outside the group: it may write the source folder and nothing else.
        const std::string name = "qmts" + RandomToken(6);
        ASSERT_EQ(RunAccountTool({"useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", "-d",
                                  "/nonexistent", name}),
                  0)
            << name;
        Account = name;
        fs::create_directories(Source);
        ASSERT_EQ(RunTool({"chown", Account + ":nogroup", Source}), 0);
        ::chmod(Source.c_str(), 0755);

        // The file only root may read, in a folder only root may enter.
        fs::create_directories(ExtractFileDir(Secret));
        ::chmod(ExtractFileDir(Secret).c_str(), 0700);
        TEngineTestEnv::WriteFile(Secret, "root:kok-sifresi-" + RandomToken(8) + "\n");
        ASSERT_EQ(::chmod(Secret.c_str(), 0600), 0);
        SecretBefore = StateOf(Secret);
    }

    void TearDown() override {
        SetMachineKeySource(nullptr);
        if (!Account.empty()) RunAccountTool({"userdel", Account});
    }

    std::vector<std::string> Env(const std::string& home) const {
        return {"PATH=/usr/local/bin:/usr/bin:/bin", "TZ=Europe/Istanbul", "LANG=C", "HOME=" + home,
                "XDG_CONFIG_HOME=" + home + "/.config", "TMPDIR=" + home + "/tmp",
                "QUILLMARK_MACHINE_KEY_DIR=" + KeyDir};
    }

    std::vector<std::string> CliArgs(const std::vector<std::string>& args) const {
        std::vector<std::string> program{Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl()};
        program.insert(program.end(), args.begin(), args.end());
        return program;
    }

    TCliRun RootCli(const std::vector<std::string>& args) { return RunWithEnv(Env(RootHome), CliArgs(args)); }

    TJson RootJson(const std::vector<std::string>& args) {
        const TCliRun r = RootCli(args);
        TJson j;
        EXPECT_EQ(r.ExitCode, 0) << ShowRun(r);
        EXPECT_TRUE(TryParseJson(r.Out, j)) << ShowRun(r);
        return j;
    }

    // A shell command run by the account with its own rights.
    void ShellAs(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> program{"setpriv", "--reuid=" + Account, "--regid=nogroup", "--init-groups", "--",
                                         "/bin/sh", "-c", "umask 022; " + script, "sh"};
        program.insert(program.end(), args.begin(), args.end());
        const TCliRun r = RunWithEnv(Env("/nonexistent"), program);
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    }

    // Root's settings, signed in to the fake Google, and the folder plan over the account's folder.
    void PrepareRootPlan() {
        for (const auto& kv : {std::pair<std::string, std::string>{"Google.ClientID", TFakeGoogle::kTestClientID},
                               {"Google.ClientSecret", TFakeGoogle::kTestClientSecret}}) {
            const TCliRun r = RootCli({"config", "set", kv.first, kv.second});
            ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
        }
        SetMachineKeySource(std::make_unique<TFileMachineKeySource>(KeyDir + "/machine.key", "", "/etc/machine-id"));
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
        TJson p = TJson::object();
        p["ID"] = "kaynak";
        p["Name"] = "Paylasilan kaynak";
        p["Enabled"] = true;
        p["BackupType"] = "folder";
        p["SourceFolder"] = Source;
        p["DriveSubFolder"] = "Kaynak";
        p["UploadRetryCount"] = 0;
        TEngineTestEnv::WriteFile(Root + "/plan.json", WriteJsonAscii(p));
        const TCliRun r = RootCli({"plans", "add", "--json", Root + "/plan.json"});
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    }

    // Drive's whole tree as TFakeGoogle::TreeText writes it, from folder paths and file contents.
    static std::string ExpectedTree(const std::vector<std::string>& folders,
                                    const std::map<std::string, std::string>& files) {
        std::vector<std::string> lines;
        for (const auto& f : folders) lines.push_back(f + "/");
        for (const auto& [path, content] : files)
            lines.push_back(path + " " + std::to_string(content.size()) + " " + FakeGoogleMd5Hex(content));
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    // "Ilk atlananlar: a (x), b (y)." as a sorted list: the walk's order is the file system's.
    static std::vector<std::string> SkippedNames(const std::string& message) {
        const std::string marker = "Ilk atlananlar: ";
        const size_t at = message.find(marker);
        if (at == std::string::npos) return {};
        std::string list = message.substr(at + marker.size());
        if (!list.empty() && list.back() == '.') list.pop_back();
        std::vector<std::string> names;
        for (size_t from = 0;;) {
            const size_t comma = list.find(", ", from);
            names.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            if (comma == std::string::npos) break;
            from = comma + 2;
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TFakeGoogle Google;
    TTempDir FTemp{"qm-trustsrc"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
    const std::string KeyDir = Root + "/etc-quillmark";
    const std::string RootHome = Root + "/home-root";
    const std::string Source = Root + "/kaynak";
    const std::string Secret = Root + "/kok-ozel/shadow";
    TFileState SecretBefore;
    std::string Account;
};

TEST_F(TrustSources, AnotherAccountsLinksAndSpecialFilesNeverTakeRootsRunOutOfTheTree) {
    PrepareRootPlan();
    // Root's own file in the shared folder: backed up, but the account's link to it is not followed.
    TEngineTestEnv::WriteFile(Source + "/kok.txt", "kokun belgesi\n");
    ShellAs("cd \"$1\" && echo 'duz belge' > duz.txt && mkdir alt && echo 'kendi belgem' > alt/kendi.txt && "
            "ln -s alt/kendi.txt kisayol.txt && ln -s \"$2\" notes.txt && ln -s /dev/zero sifir && "
            "ln -s kok.txt ortak.txt && mkfifo boru",
            {Source, Secret});

    // A run that hangs on the FIFO or reads /dev/zero for ever fails here instead of holding the suite.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    for (const auto& e : Env(RootHome)) argv.push_back(e);
    for (const auto& a : CliArgs({"run", "kaynak"})) argv.push_back(a);
    const std::string out = Root + "/run.out", err = Root + "/run.err";
    TStartedProgram run(argv, {}, out, err, true);
    ASSERT_TRUE(run.Started());
    const std::optional<int> exit = run.WaitFor(std::chrono::seconds(120));
    if (!exit) run.KillGroup();
    const std::string runText = "stdout: " + TEngineTestEnv::ReadFile(out) + "\nstderr: " + TEngineTestEnv::ReadFile(err);
    ASSERT_TRUE(exit.has_value()) << "the run never ended\n" << runText;
    EXPECT_EQ(*exit, 0) << runText;

    // Only the tree's regular files and the link to the account's own file are on Drive.
    EXPECT_EQ(Google.TreeText(), ExpectedTree({"Hesap", "Hesap/Kaynak", "Hesap/Kaynak/alt"},
                                              {{"Hesap/Kaynak/duz.txt", "duz belge\n"},
                                               {"Hesap/Kaynak/alt/kendi.txt", "kendi belgem\n"},
                                               {"Hesap/Kaynak/kisayol.txt", "kendi belgem\n"},
                                               {"Hesap/Kaynak/kok.txt", "kokun belgesi\n"}}));
    EXPECT_EQ(StateOf(Secret), SecretBefore);

    // The run's last line, the stored plan and the activity record say what was skipped and why.
    const TJson plan = RootJson({"plans", "show", "kaynak", "--json"});
    const std::string message = plan.value("LastMessage", "");
    EXPECT_EQ(plan.value("LastStatus", ""), "Uyarilarla tamamlandi");
    EXPECT_NE(TEngineTestEnv::ReadFile(out).find(message), std::string::npos) << runText;
    EXPECT_TRUE(StartsWith(message, "4 dosya kontrol edildi: 4 yeni, 0 guncellendi, 0 degismemis. 4 oge atlandi "
                                    "(ozel dosya: 1, baglanti disi sembolik baglanti: 3). Ilk atlananlar: "))
        << message;
    EXPECT_EQ(SkippedNames(message),
              (std::vector<std::string>{"boru (ozel dosya)", "notes.txt (baglanti disi sembolik baglanti)",
                                        "ortak.txt (baglanti disi sembolik baglanti)",
                                        "sifir (baglanti disi sembolik baglanti)"}))
        << message;
    const TJson activity = RootJson({"activity", "kaynak", "--json"});
    EXPECT_EQ(activity.value("CurrentState", ""), "warning");

    // The run took its read links with it.
    const std::string readLinks = RootHome + "/tmp/quillmark-0/QuillmarkSyncRead";
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(readLinks) || fs::is_empty(readLinks, ec)) << readLinks;
}

} // namespace
