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
#include <map>
#include <csignal>
#include <filesystem>
#include <ostream>

#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "core/uDateTime.h"
#include "drive/uGoogleDrive.h"
#include "engine/uFileHasher.h"
#include "engine/uRestore.h"
#include "plans/uPlanRunLock.h"
#include "reporting/uBackupReportMailer.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "support/uFakeGoogleTokens.h"
#include "support/uMailTestServers.h"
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

// A restore holds the plan's run lock: while another process runs the plan the restore is
// refused and writes nothing (a preview still works); while a restore goes, a run is refused
// as a second run is.
TEST_F(CliRestore, RestoreAndRunOfOnePlanExcludeEachOther) {
    const std::string dest = Root + "/geri";
    {
        TPlanRunLock held(Install + "/config", "docs");
        ASSERT_TRUE(held.TryAcquire());
        const TCliRun refused = Cli({"restore", "docs", "--to", dest});
        EXPECT_EQ(refused.ExitCode, 1) << ShowRun(refused);
        EXPECT_NE(refused.Err.find(kRestoreRefusedWhileRunning), std::string::npos) << ShowRun(refused);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(Google.RequestCount("files.download"), 0);
        const TCliRun preview = Cli({"restore", "docs", "--to", dest, "--dry-run"});
        EXPECT_EQ(preview.ExitCode, 0) << ShowRun(preview);
    }

    Google.SetDelayMs("files.download", 1500);
    TStartedProgram restore({Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl(), "restore", "docs",
                             "--to", dest},
                            {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"}, Root + "/r.out",
                            Root + "/r.err");
    for (int i = 0; i < 400 && Google.RequestCount("files.download") == 0; ++i) ::usleep(10000);
    ASSERT_TRUE(TPlanRunLock::IsHeld(Install + "/config", "docs"));
    const TCliRun run = Cli({"run", "docs"});
    EXPECT_EQ(run.ExitCode, 1) << ShowRun(run);
    EXPECT_NE((run.Out + run.Err).find("Plan zaten baska bir islemde calisiyor."), std::string::npos) << ShowRun(run);
    EXPECT_EQ(restore.Wait(), 0) << TEngineTestEnv::ReadFile(Root + "/r.err");
    EXPECT_EQ(TEngineTestEnv::ReadFile(dest + "/alt/readme.txt"), "alt klasor\n");
    EXPECT_FALSE(TPlanRunLock::IsHeld(Install + "/config", "docs"));
}

// The report mail of a restore goes through a real SMTP server like a run's: its kind, result,
// files and bytes and the target; a preview sends nothing.
TEST_F(CliRestore, RestoreIsReportedByMail) {
    TSmtpSink sink(std::string(QM_FIXTURES_DIR) + "/smtp_sink.py");
    if (!sink.Available()) GTEST_SKIP() << sink.Problem();
    const TCliRun set = Cli({"plans", "set", "docs", "ReportEmailAddresses=ops@example.com"});
    ASSERT_EQ(set.ExitCode, 0) << ShowRun(set);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"ReportMail.Enabled", "true"},
             {"ReportMail.Server", "127.0.0.1"},
             {"ReportMail.Port", std::to_string(sink.Port())},
             {"ReportMail.Security", "none"},
             {"ReportMail.From", "rapor@norlune.test"},
             {"ReportMail.SupportAddress", "destek@norlune.test"}}) {
        const TCliRun r = Cli({"config", "set", key, value});
        ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    }
    const std::string dest = Root + "/geri";
    EXPECT_EQ(Cli({"restore", "docs", "--to", dest, "--dry-run"}).ExitCode, 0);
    EXPECT_TRUE(sink.Messages().empty());

    const TCliRun ok = Cli({"restore", "docs", "--to", dest});
    ASSERT_EQ(ok.ExitCode, 0) << ShowRun(ok);
    const TCliRun failed = Cli({"restore", "docs", "--to", Root + "/geri2", "--path", "yok"});
    ASSERT_EQ(failed.ExitCode, 1) << ShowRun(failed);
    const auto mails = sink.Messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].Subject, "[GERI YUKLEME BASARILI] Norlune Cloud Backup - Belgeler");
    EXPECT_EQ(mails[0].Recipients, std::vector<std::string>{"ops@example.com"});
    for (const std::string& says : {std::string("Geri Yukleme (Klasor"), std::string(">Hedef<"), HtmlEscape(dest),
                                    std::string("2 dosya yazildi, 29 bayt"), std::string("Tamamlandi")})
        EXPECT_NE(mails[0].Body.find(says), std::string::npos) << says << "\n" << mails[0].Body;
    EXPECT_EQ(mails[1].Subject, "[GERI YUKLEME HATALI] Norlune Cloud Backup - Belgeler");
    EXPECT_EQ(mails[1].Recipients, (std::vector<std::string>{"destek@norlune.test", "ops@example.com"}));
    EXPECT_NE(mails[1].Body.find("Drive&#39;da boyle bir alt klasor yok"), std::string::npos) << mails[1].Body;
}

// `drive download` of a folder plan keeps the tree: same-name files in their folders (never
// readme_1.txt beside a real readme_1.txt), with Drive's times.
TEST_F(CliRestore, DriveDownloadOfAFolderPlanKeepsRelativePaths) {
    const std::string folder = Google.FindPath("Hesap/Belgeler");
    const std::string b = Google.SeedFolder("b", folder);
    Google.SeedFile("readme.txt", Google.SeedFolder("a", folder), "a\n", "2024-03-02T08:00:00.000Z");
    Google.SeedFile("readme.txt", b, "b\n", "2024-03-03T08:00:00.000Z");
    Google.SeedFile("readme.txt", Google.SeedFolder("c", b), "c\n", "2024-03-04T08:00:00.000Z");
    Google.SeedFile("readme_1.txt", folder, "gercek readme_1\n", "2024-03-05T08:00:00.000Z");
    const std::string dest = Root + "/indir";
    const TCliRun r = Cli({"drive", "download", "docs", dest});
    ASSERT_EQ(r.ExitCode, 0) << ShowRun(r);
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        if (!e.is_regular_file()) continue;
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        got.push_back(e.path().lexically_relative(dest).string() + "=" + TEngineTestEnv::ReadFile(e.path().string()) +
                      "@" + std::to_string(st.st_mtime));
    }
    std::sort(got.begin(), got.end());
    auto at = [](const char* rfc) {
        return std::to_string(LocalDateTimeToUnix(TGoogleDrive::ParseDriveTime(rfc)));
    };
    EXPECT_EQ(got, (std::vector<std::string>{"a/readme.txt=a\n@" + at("2024-03-02T08:00:00.000Z"),
                                             "alt/readme.txt=alt klasor\n@" + at("2024-03-01T08:00:00.000Z"),
                                             "b/c/readme.txt=c\n@" + at("2024-03-04T08:00:00.000Z"),
                                             "b/readme.txt=b\n@" + at("2024-03-03T08:00:00.000Z"),
                                             "notes.txt=Drive'daki icerik\n@" + at("2024-03-01T08:00:00.000Z"),
                                             "readme_1.txt=gercek readme_1\n@" + at("2024-03-05T08:00:00.000Z")}));
}

// What the tree test compares: content (MD5) and modification time (whole seconds); the
// inode and the time to the nanosecond show that a file was left alone.
struct TLocalFile {
    std::string MD5;
    std::int64_t Seconds = 0;
    std::int64_t Nanoseconds = 0;
    ino_t Inode = 0;
};
using TLocalTree = std::map<std::string, TLocalFile>;

TLocalTree ReadTree(const std::string& root) {
    TLocalTree tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        TLocalFile f;
        f.MD5 = ComputeFileMD5(e.path().string());
        f.Seconds = st.st_mtim.tv_sec;
        f.Nanoseconds = st.st_mtim.tv_nsec;
        f.Inode = st.st_ino;
        tree[e.path().lexically_relative(root).string()] = f;
    }
    return tree;
}

// "rel md5 @ seconds" lines: what a restore must give back, in one comparison.
std::vector<std::string> ContentAndTimes(const TLocalTree& tree) {
    std::vector<std::string> lines;
    for (const auto& [rel, f] : tree) lines.push_back(EscapeControlChars(rel) + " " + f.MD5 + " @ " + std::to_string(f.Seconds));
    return lines;
}

void WriteWithTime(const std::string& path, const std::string& content, std::int64_t seconds, long nanoseconds) {
    fs::create_directories(fs::path(path).parent_path());
    TEngineTestEnv::WriteFile(path, content);
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The whole folder story of an operator: a tree with nested same-name files, Turkish letters, a
// TAB, 2,000 small files and a 30 MB file goes up with `run` (Drive gets each file's own time),
// comes back into a new folder equal in paths, bytes and times; after three files changed (a new
// run, new revisions) and two were deleted, `restore --at` into the source puts back exactly the
// two deleted and the three older versions beside the newer ones; a restore killed half-way and
// run again ends with the Drive tree and no part file.
class CliRestoreTree : public CliRestore {
protected:
    void SetUp() override {
        CliRestore::SetUp();
        if (HasFatalFailure()) return;
        TJson plan = TJson::object();
        plan["ID"] = "agac";
        plan["Name"] = "Agac";
        plan["BackupType"] = "folder";
        plan["SourceFolder"] = Source;
        plan["DriveSubFolder"] = "Agac";
        plan["ReportEmailAddresses"] = "ops@example.com";
        TEngineTestEnv::WriteFile(Root + "/agac.json", WriteJsonAscii(plan));
        const TCliRun add = Cli({"plans", "add", "--json", Root + "/agac.json"});
        ASSERT_EQ(add.ExitCode, 0) << ShowRun(add);
    }

    // 2024-03-01T08:00:00Z and on: every file a time of its own, with a fraction of a second
    // that must neither be lost nor rounded into the next second.
    static constexpr std::int64_t kBase = 1709280000;
    int FNext = 0;
    void Add(const std::string& rel, const std::string& content) {
        const int i = FNext++;
        WriteWithTime(Source + "/" + rel, content, kBase + 7 * i, i % 2 ? 999000000 : 250000000);
    }

    const std::string Source = Root + "/agac";
};

TEST_F(CliRestoreTree, WholeTreeAtATimeAndAfterAKill) {
    for (const char* rel : {"a/readme.txt", "b/readme.txt", "b/c/readme.txt"}) Add(rel, std::string("okuyun: ") + rel);
    Add("Şirket çalışma ğüı.txt", "Türkçe içerik\n");
    Add("sekme\tli.txt", "sekmeli ad\n");
    for (int i = 0; i < 2000; ++i) Add(Format("kucuk/d%02d/f%04d.txt", i / 100, i), Format("dosya %d\n", i));
    std::string big(30 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    Add("buyuk.bin", big);
    big.clear();
    const size_t total = 2006;

    TCliRun run = Cli({"run", "agac"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    const TLocalTree first = ReadTree(Source);
    ASSERT_EQ(first.size(), total);

    // 1. Into a new folder: same relative paths, bytes and times (to the second).
    const std::string copy = Root + "/kopya";
    TCliRun restored = Cli({"restore", "agac", "--to", copy, "--json"});
    ASSERT_EQ(restored.ExitCode, 0) << ShowRun(restored);
    EXPECT_EQ(ContentAndTimes(ReadTree(copy)), ContentAndTimes(first));

    // 2. Three files change and go up as new revisions (their times in June); two are deleted.
    const std::vector<std::string> changed = {"a/readme.txt", "kucuk/d05/f0500.txt", "Şirket çalışma ğüı.txt"};
    for (size_t i = 0; i < changed.size(); ++i)
        WriteWithTime(Source + "/" + changed[i], "yeni surum " + std::to_string(i) + "\n",
                      1717243200 + static_cast<std::int64_t>(i), 0);
    run = Cli({"run", "agac"});
    ASSERT_EQ(run.ExitCode, 0) << ShowRun(run);
    const TLocalTree second = ReadTree(Source);
    for (const char* rel : {"b/c/readme.txt", "sekme\tli.txt"}) ASSERT_TRUE(fs::remove(Source + "/" + rel)) << rel;
    const TLocalTree before = ReadTree(Source);

    restored = Cli({"restore", "agac", "--at", "2024-04-01 00:00", "--to", Source, "--json"});
    ASSERT_EQ(restored.ExitCode, 0) << ShowRun(restored);
    TJson j;
    ASSERT_TRUE(TryParseJson(restored.Out, j)) << ShowRun(restored);
    EXPECT_EQ(j["Counts"]["Written"].get<int>(), 2);
    EXPECT_EQ(j["Counts"]["KeptBoth"].get<int>(), 3);
    EXPECT_EQ(j["Counts"]["Identical"].get<int>(), static_cast<int>(total) - 5);
    EXPECT_EQ(j["Counts"]["Overwritten"].get<int>(), 0);

    const TLocalTree after = ReadTree(Source);
    // Everything that was there is untouched: same inode, same time to the nanosecond, same bytes.
    for (const auto& [rel, f] : before) {
        SCOPED_TRACE(EscapeControlChars(rel));
        ASSERT_TRUE(after.count(rel));
        EXPECT_EQ(after.at(rel).Inode, f.Inode);
        EXPECT_EQ(after.at(rel).Nanoseconds, f.Nanoseconds);
        EXPECT_EQ(after.at(rel).Seconds, f.Seconds);
        EXPECT_EQ(after.at(rel).MD5, f.MD5);
    }
    // What was added: the two deleted files and the three older versions under their stamped
    // names, each as it was first backed up.
    TLocalTree added;
    for (const auto& [rel, f] : after)
        if (!before.count(rel)) added[rel] = f;
    TLocalTree expected;
    for (const char* rel : {"b/c/readme.txt", "sekme\tli.txt"}) expected[rel] = first.at(rel);
    for (const auto& rel : changed) {
        const fs::path p(rel);
        // Stamped with the version's own time (local), as a second run would find it.
        const TDateTime version = UnixToLocalDateTime(static_cast<std::time_t>(first.at(rel).Seconds));
        const std::string name = TRestore::KeepBothName(p.filename().string(), version);
        expected[(p.parent_path() / name).string()] = first.at(rel);
    }
    EXPECT_EQ(ContentAndTimes(added), ContentAndTimes(expected));

    // 3. A restore killed in the middle, then run again: the Drive tree, and no part file.
    const std::string killed = Root + "/yarida";
    Google.SetDelayMs("files.download", 5);
    {
        const std::string err = Root + "/kill.err";
        TStartedProgram cli({Install + "/quillmark-cli", "--google-endpoint", Google.BaseUrl(), "restore", "agac", "--to",
                             killed},
                            {"TMPDIR=" + Root + "/tmp", "XDG_CONFIG_HOME=" + Root + "/xdg"}, Root + "/kill.out", err);
        for (int i = 0; i < 1200 && TEngineTestEnv::ReadFile(err).find("Geri yukleme: 40/") == std::string::npos; ++i)
            ::usleep(25000);
        ASSERT_NE(TEngineTestEnv::ReadFile(err).find("Geri yukleme: 40/"), std::string::npos)
            << TEngineTestEnv::ReadFile(err);
        cli.Signal(SIGKILL);
        EXPECT_EQ(cli.Wait(), -1);
    }
    Google.ClearFaults();
    const size_t partial = ReadTree(killed).size();
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, total);
    restored = Cli({"restore", "agac", "--to", killed});
    ASSERT_EQ(restored.ExitCode, 0) << ShowRun(restored);
    EXPECT_EQ(ContentAndTimes(ReadTree(killed)), ContentAndTimes(second));
    for (const auto& e : fs::recursive_directory_iterator(Root))
        EXPECT_FALSE(EndsWith(e.path().filename().string(), ".part")) << e.path();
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
