// Downloads and restores into folders another account controls: root (the service's rights)
// runs the copied quillmark-cli against the loopback fake Google while a real second account
// (useradd, setpriv) plays the owner of the destination folder and tries to turn the write
// elsewhere with symbolic links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uTestAccounts.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

struct TFileState {
    std::string Content;
    unsigned Mode = 0;
    unsigned Uid = 0, Gid = 0;
    bool operator==(const TFileState&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const TFileState& s) {
        return os << "\"" << s.Content << "\" mode " << std::oct << s.Mode << std::dec << " uid " << s.Uid << " gid "
                  << s.Gid;
    }
};

TFileState StateOf(const std::string& path) {
    struct stat st {};
    TFileState s;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.Content = TEngineTestEnv::ReadFile(path);
    s.Mode = st.st_mode & 07777;
    s.Uid = st.st_uid;
    s.Gid = st.st_gid;
    return s;
}

// A copied installation with a signed-in fake Google and one folder plan whose Drive folder
// holds a small tree.
class CliRestore : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(Root.c_str(), 0755);
        CopyInstallation(Install);
        fs::create_directories(Root + "/tmp");
        TEngineTestEnv::WriteFile(Install + "/config/config.ini",
                                  "[Google]\nClientID=" + std::string(TFakeGoogle::kTestClientID) +
                                      "\nClientSecret=" + TFakeGoogle::kTestClientSecret + "\n");
        SaveFakeGoogleTokens(Google, Install + "/config/syc.dat");
        TJson plan = TJson::object();
        plan["ID"] = "docs";
        plan["Name"] = "Belgeler";
        plan["BackupType"] = "folder";
        plan["SourceFolder"] = Root + "/source";
        plan["DriveSubFolder"] = "Belgeler";
        fs::create_directories(Root + "/source");
        TEngineTestEnv::WriteFile(Root + "/plan.json", WriteJsonAscii(plan));
        const TCliRun add = Cli({"plans", "add", "--json", Root + "/plan.json"});
        ASSERT_EQ(add.ExitCode, 0) << ShowRun(add);
        const std::string folder = Google.SeedFolder("Belgeler", Google.SeedFolder("Hesap"));
        Google.SeedFile("notes.txt", folder, "Drive'daki icerik\n", "2024-03-01T08:00:00.000Z");
        Google.SeedFile("readme.txt", Google.SeedFolder("alt", folder), "alt klasor\n", "2024-03-01T08:00:00.000Z");
    }

    TCliRun Cli(std::vector<std::string> args) {
        args.insert(args.begin(), {"--google-endpoint", Google.BaseUrl()});
        TCliCall call;
        call.Env = {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"};
        return RunCli(Install + "/quillmark-cli", args, call);
    }

    TFakeGoogle Google;
    TTempDir FTemp{"qm-restore-cli"};
    const std::string Root = FTemp.Path();
    const std::string Install = Root + "/install";
};

TEST_F(CliRestore, UsageErrorsAndUnknownPlan) {
    struct TCase {
        std::vector<std::string> Args;
        int Exit;
        const char* Says;
    };
    const TCase cases[] = {
        {{"restore", "docs", "--at", "dun"}, 2, "--at okunamadi"},
        {{"restore", "docs", "--at", "2024-03-01"}, 2, "--at okunamadi"},
        {{"restore", "docs", "--conflict", "sil"}, 2, "--conflict"},
        {{"restore", "docs", "--to", "/tmp/x", "--as", "Db"}, 2, "birlikte verilemez"},
        {{"restore"}, 2, ""},
        {{"restore", "yok"}, 3, "Plan bulunamad"},
    };
    for (const auto& c : cases) {
        const TCliRun r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, c.Exit) << ShowRun(r);
        EXPECT_NE(r.Err.find(c.Says), std::string::npos) << ShowRun(r);
    }
}

TEST_F(CliRestore, DryRunThenRestoreWithProgressAndJson) {
    const std::string dest = Root + "/geri";
    const TCliRun dry = Cli({"restore", "docs", "--to", dest, "--dry-run"});
    EXPECT_EQ(dry.ExitCode, 0) << ShowRun(dry);
    EXPECT_NE(dry.Out.find("yazilir | alt/readme.txt -> " + dest + "/alt/readme.txt | yeni dosya"), std::string::npos)
        << ShowRun(dry);
    EXPECT_FALSE(fs::exists(dest));

    const TCliRun run = Cli({"restore", "docs", "--to", dest, "--json"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    TJson j;
    ASSERT_TRUE(TryParseJson(run.Out, j)) << ShowRun(run);
    EXPECT_EQ(j["Counts"]["Written"].get<int>(), 2) << ShowRun(run);
    EXPECT_NE(run.Err.find("Geri yukleme: 2/2 dosya"), std::string::npos) << ShowRun(run);
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/alt/readme.txt"), "alt klasor\n");

    // Again: nothing to download, everything identical.
    const TCliRun again = Cli({"restore", "docs", "--to", dest});
    EXPECT_EQ(again.ExitCode, 0) << ShowRun(again);
    EXPECT_NE(again.Out.find("2 ayni (dokunulmadi)"), std::string::npos) << ShowRun(again);
}

// Ctrl+C / SIGTERM end a restore with an honest "yarida kaldi", SIGKILL in the middle of a file
// leaves no file under a final name that is not whole; the next run completes the same tree and
// leaves no part file.
TEST_F(CliRestore, StoppedAndKilledRestoresCompleteOnTheNextRun) {
    const std::string folder = Google.FindPath("Hesap/Belgeler");
    for (int i = 0; i < 4; ++i)
        Google.SeedFile("buyuk" + std::to_string(i) + ".bin", folder, std::string(96 * 1024, static_cast<char>('a' + i)),
                        "2024-03-01T08:00:00.000Z");
    const std::string dest = Root + "/geri";
    auto startAndHit = [&](int signal, const std::string& tag) {
        Google.SetDownloadPacing(8192, 40);
        const std::string err = Root + "/" + tag + ".err";
        TStartedProgram cli({Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl(), "restore", "docs", "--to",
                             dest},
                            {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"}, Root + "/" + tag + ".out",
                            err);
        // Once the first file is whole, the next one is on its way.
        for (int i = 0; i < 600 && TEngineTestEnv::ReadFile(err).find("1/6 dosya") == std::string::npos; ++i)
            ::usleep(50000);
        cli.Signal(signal);
        const int code = cli.Wait();
        Google.ClearFaults();
        return std::make_pair(code, TEngineTestEnv::ReadFile(err));
    };
    const auto [termCode, termErr] = startAndHit(SIGTERM, "term");
    EXPECT_EQ(termCode, 1) << termErr;
    EXPECT_NE(termErr.find("yarida kaldi"), std::string::npos) << termErr;
    const auto killed = startAndHit(SIGKILL, "kill");
    EXPECT_EQ(killed.first, -1) << killed.second;

    // Whatever has a final name is whole.
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || EndsWith(name, ".part")) continue;
        const std::string rel = e.path().lexically_relative(dest).string();
        EXPECT_EQ(TEngineTestEnv::ReadFile(e.path().string()), Google.FileContent(Google.FindPath(rel, folder))) << rel;
    }
    const TCliRun last = Cli({"restore", "docs", "--to", dest});
    EXPECT_EQ(last.ExitCode, 0) << ShowRun(last);
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dest))
        if (e.is_regular_file()) names.push_back(e.path().lexically_relative(dest).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alt/readme.txt", "buyuk0.bin", "buyuk1.bin", "buyuk2.bin", "buyuk3.bin",
                                               "notes.txt"}));
    for (const auto& rel : names)
        EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/" + rel), Google.FileContent(Google.FindPath(rel, folder))) << rel;
}

class DownloadIntoOtherAccountsFolder : public CliRestore {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create an account";
        if (FindOnPath("setpriv").empty() || FindOnPath("useradd").empty()) GTEST_SKIP() << "setpriv or useradd missing";
        CliRestore::SetUp();
        if (HasFatalFailure()) return;

        // What the account must never reach: a root-only file in a root-only folder.
        fs::create_directories(Secret);
        ::chmod(Secret.c_str(), 0700);
        TEngineTestEnv::WriteFile(SecretFile, "yalniz root okur\n");
        ::chmod(SecretFile.c_str(), 0600);

        Account = "qm" + RandomToken(6) + "d";
        ASSERT_EQ(RunAccountTool({"useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", "-d",
                                  "/nonexistent", Account}),
                  0);
        AccountMade = true;
        fs::create_directories(Home);
        ASSERT_EQ(RunTool({"chown", Account + ":nogroup", Home}), 0);
        ::chmod(Home.c_str(), 0755);
    }

    void TearDown() override {
        if (AccountMade) RunAccountTool({"userdel", Account});
    }

    std::vector<std::string> AsAccount(const std::string& script, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"setpriv", "--reuid=" + Account, "--regid=nogroup", "--clear-groups", "--",
                                      "/bin/sh", "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    int RunAsAccount(const std::string& script, const std::vector<std::string>& args) {
        const auto argv = AsAccount(script, args);
        return RunCli(argv[0], {argv.begin() + 1, argv.end()}).ExitCode;
    }

    const std::string Secret = Root + "/secret";
    const std::string SecretFile = Root + "/secret/root-only.txt";
    const std::string Home = Root + "/home";
    std::string Account;
    bool AccountMade = false;
};

// The account puts "<name>.part" in root's way as a link to the root-only file: before the
// download starts, or by swapping the part file root just made while the answer is on its way.
TEST_F(DownloadIntoOtherAccountsFolder, PartFileLinksNeverReachTheRootOnlyFile) {
    struct TCase {
        const char* Name;
        bool Swap; // false: the link is there before the download
    };
    const TCase cases[] = {{"link made beforehand", false}, {"part swapped during the transfer", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string dest = Home + "/" + (c.Swap ? "swap" : "pre");
        ASSERT_EQ(RunAsAccount("mkdir \"$0\"", {dest}), 0);
        const std::string part = dest + "/notes.txt.part";
        const TFileState before = StateOf(SecretFile);
        std::unique_ptr<TStartedProgram> swapper;
        if (c.Swap) {
            // The answer waits, so the account's loop sees root's empty part file and swaps it.
            Google.SetDelayMs("files.download", 1500);
            swapper = std::make_unique<TStartedProgram>(
                AsAccount("i=0; while [ $i -lt 2000 ]; do "
                          "if [ -f \"$0\" ] && [ ! -L \"$0\" ]; then ln -s \"$1\" \"$0.x\" && mv -fT \"$0.x\" \"$0\"; "
                          "exit 0; fi; sleep 0.005; i=$((i+1)); done; exit 1",
                          {part, SecretFile}),
                std::vector<std::string>{}, Root + "/swap.out", Root + "/swap.err");
        } else {
            ASSERT_EQ(RunAsAccount("ln -s \"$1\" \"$0\"", {part, SecretFile}), 0);
        }

        const TCliRun r = Cli({"drive", "download", "docs", dest});
        if (swapper) {
            EXPECT_EQ(swapper->Wait(), 0) << "the swap never happened: " << ShowRun(r);
            Google.ClearFaults();
        }
        EXPECT_EQ(StateOf(SecretFile), before) << ShowRun(r);
        struct stat st {};
        if (::lstat((dest + "/notes.txt").c_str(), &st) == 0) {
            // Whatever landed under the name is root's own download, not a way to the secret.
            EXPECT_TRUE(S_ISREG(st.st_mode)) << ShowRun(r);
            EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/notes.txt"), "Drive'daki icerik\n");
        } else {
            EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
        }
        if (!c.Swap) {
            EXPECT_EQ(r.ExitCode, 0) << ShowRun(r);
        }
    }
}

TEST_F(DownloadIntoOtherAccountsFolder, DestinationFolderThatIsALinkIsRefused) {
    const std::string link = Home + "/indir";
    ASSERT_EQ(RunAsAccount("ln -s \"$1\" \"$0\"", {link, Secret}), 0);
    const TCliRun r = Cli({"drive", "download", "docs", link});
    EXPECT_EQ(r.ExitCode, 1) << ShowRun(r);
    EXPECT_NE(r.Err.find("sembolik baglanti"), std::string::npos) << ShowRun(r);
    std::vector<std::string> inSecret;
    for (const auto& e : fs::directory_iterator(Secret)) inSecret.push_back(e.path().filename().string());
    EXPECT_EQ(inSecret, std::vector<std::string>{"root-only.txt"});
}

} // namespace
