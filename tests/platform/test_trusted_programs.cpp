// The check every program we start passes (root runs them with passwords in their environment),
// and the process starter that applies it: owners and write rights of the real file and of every
// folder above it, links, sticky folders, and the search path a started script gets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/uPlatform.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 4242; // an account that is neither root nor us

class TrustedPrograms : public ::testing::Test {
public: // the cases' set-up functions take the fixture

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
        ::chmod(Root.c_str(), 0755);
    }
    // A program that leaves a marker when it runs, with the given owner and mode.
    std::string Program(const std::string& relative, unsigned mode = 0755, uid_t owner = 0) {
        const std::string path = Root + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        TEngineTestEnv::WriteFile(path, "#!/bin/sh\necho ran >> '" + Marker + "'\necho \"$QM_SECRET\" >> '" + Marker +
                                            "'\n");
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    void Folder(const std::string& relative, unsigned mode, uid_t owner = 0) {
        const std::string path = Root + "/" + relative;
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    TTempDir FTemp{"qm-trust"};
    const std::string Root = FTemp.Path();
    const std::string Marker = Root + "/marker";
};

TEST_F(TrustedPrograms, OwnersWriteRightsAndLinksOfTheFileAndEveryFolderAbove) {
    struct TCase {
        const char* Name;
        std::function<std::string(TrustedPrograms&)> Make; // returns the path to check
        bool Trusted;
        std::string Named; // part of the message: the file or folder at fault
        std::string Fix;   // part of the message: the command that mends it
    };
    const TCase cases[] = {
        {"root's program, 0755, in root's folders", [](TrustedPrograms& t) { return t.Program("ok/bin/tool"); }, true,
         "", ""},
        {"read-only program", [](TrustedPrograms& t) { return t.Program("ro/tool", 0555); }, true, "", ""},
        {"group-writable program", [](TrustedPrograms& t) { return t.Program("gw/tool", 0775); }, false,
         "/gw/tool (dosyaya grup veya digerleri yazabiliyor)", "chmod go-w '"},
        {"world-writable program", [](TrustedPrograms& t) { return t.Program("ww/tool", 0757); }, false,
         "/ww/tool (dosyaya grup", "chmod go-w '"},
        {"another account's program",
         [](TrustedPrograms& t) { return t.Program("other/tool", 0755, kOther); }, false,
         "/other/tool (dosyanin sahibi uid 4242, root olmali)", "chown root:root '"},
        {"group-writable folder holding it",
         [](TrustedPrograms& t) {
             const std::string p = t.Program("gwdir/tool");
             t.Folder("gwdir", 0775);
             return p;
         },
         false, "ustundeki klasor " + Root + "/gwdir grup veya digerleri tarafindan yazilabilir",
         "chmod go-w '" + Root + "/gwdir'"},
        {"another account's folder two levels up",
         [](TrustedPrograms& t) {
             const std::string p = t.Program("home/bin/tool");
             t.Folder("home", 0755, kOther);
             return p;
         },
         false, "ustundeki klasor " + Root + "/home uid 4242 hesabina ait", "chown root:root '" + Root + "/home'"},
        {"root's program in a sticky world-writable folder",
         [](TrustedPrograms& t) {
             const std::string p = t.Program("sticky/tool");
             t.Folder("sticky", 01777);
             return p;
         },
         true, "", ""},
        {"another account's program in a sticky folder",
         [](TrustedPrograms& t) {
             const std::string p = t.Program("sticky2/tool", 0755, kOther);
             t.Folder("sticky2", 01777);
             return p;
         },
         false, "/sticky2/tool (dosyanin sahibi uid 4242", "chown root:root '"},
        {"link to another account's program",
         [](TrustedPrograms& t) {
             const std::string target = t.Program("theirs/tool", 0755, kOther);
             fs::create_directories(t.Root + "/links");
             fs::create_symlink(target, t.Root + "/links/tool");
             return t.Root + "/links/tool";
         },
         false, "/links/tool (-> " + Root + "/theirs/tool) (dosyanin sahibi uid 4242", "chown root:root '"},
        {"link to a program in another account's folder",
         [](TrustedPrograms& t) {
             const std::string target = t.Program("theirdir/tool");
             t.Folder("theirdir", 0700, kOther);
             fs::create_directories(t.Root + "/links2");
             fs::create_symlink(target, t.Root + "/links2/tool");
             return t.Root + "/links2/tool";
         },
         false, "ustundeki klasor " + Root + "/theirdir uid 4242 hesabina ait", "chown root:root '"},
        {"a folder, not a program", [](TrustedPrograms& t) { t.Folder("adir", 0755); return t.Root + "/adir"; },
         false, "/adir (normal bir dosya degil)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = c.Make(*this);
        std::string real, error;
        EXPECT_EQ(CheckTrustedProgram(path, real, error), c.Trusted) << error;
        if (c.Trusted) {
            EXPECT_EQ(real, fs::canonical(path).string());
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(real, "");
        EXPECT_TRUE(error.starts_with("Program guvenli degil: " + path)) << error;
        EXPECT_NE(error.find(c.Named), std::string::npos) << error;
        if (!c.Fix.empty()) {
            EXPECT_NE(error.find("Duzeltme: " + c.Fix), std::string::npos) << error;
        }
    }

    std::string real, error;
    EXPECT_FALSE(CheckTrustedProgram(Root + "/nowhere", real, error));
    EXPECT_TRUE(error.starts_with("Program bulunamadi: " + Root + "/nowhere")) << error;
}

// The running account's own program passes for it, not for root (the service) that shares the
// data folder with it.
TEST_F(TrustedPrograms, TheRunningAccountsOwnProgramPassesOnlyForThatAccount) {
    const std::string mine = Program("mine/tool", 0755, kOther);
    Folder("mine", 0755, kOther);
    std::string real, error;
    EXPECT_TRUE(CheckTrustedProgramFor(kOther, mine, real, error)) << error;
    EXPECT_EQ(real, mine);
    EXPECT_FALSE(CheckTrustedProgramFor(0, mine, real, error));
    EXPECT_NE(error.find("root olmali"), std::string::npos) << error;
    EXPECT_TRUE(CheckTrustedProgramFor(kOther, "/bin/sh", real, error)) << error;
}

// The process starter refuses what the check refuses: nothing runs and the secret meant for the
// program goes nowhere; a program it accepts runs by its real path.
TEST_F(TrustedPrograms, TheProcessStarterRunsOnlyTrustedPrograms) {
    struct TCase {
        const char* Name;
        std::string Program;
        bool Runs;
    };
    Folder("gwdir", 0755);
    const TCase cases[] = {
        {"root's program", Program("ok/tool"), true},
        {"group-writable program", Program("gw/tool", 0775), false},
        {"another account's program", Program("other/tool", 0755, kOther), false},
        {"program in a group-writable folder", Program("gwdir/tool"), false},
    };
    Folder("gwdir", 0775);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(Marker);
        TProcessRequest request;
        request.Argv = {c.Program};
        request.Env = {"QM_SECRET=parola"};
        const TProcessResult r = RunProcessCaptured(request);
        EXPECT_EQ(r.Started, c.Runs) << r.StartError;
        if (c.Runs) {
            EXPECT_EQ(r.ExitCode, 0);
            EXPECT_EQ(TEngineTestEnv::ReadFile(Marker), "ran\nparola\n");
        } else {
            EXPECT_FALSE(fs::exists(Marker)) << "the program ran";
            EXPECT_TRUE(r.StartError.starts_with("Program guvenli degil: " + c.Program)) << r.StartError;
        }
    }

    // Found by name on PATH: the first match is checked, never passed over for a later one.
    fs::remove(Marker);
    Program("pathgw/qmtool");
    Folder("pathgw", 0777);
    Program("pathok/qmtool");
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (Root + "/pathgw:" + Root + "/pathok:" + oldPath).c_str(), 1);
    TProcessRequest request;
    request.Argv = {"qmtool"};
    const TProcessResult r = RunProcessCaptured(request);
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_FALSE(r.Started);
    EXPECT_TRUE(r.StartError.starts_with("Program guvenli degil: " + Root + "/pathgw/qmtool")) << r.StartError;
    EXPECT_FALSE(fs::exists(Marker));
}

// A started script finds programs by name only in folders that nobody else can add to.
TEST_F(TrustedPrograms, AStartedProgramsSearchPathHoldsOnlyTrustedFolders) {
    Folder("bin-ok", 0755);
    Folder("bin-gw", 0775);
    Folder("bin-ww", 0777);
    Folder("bin-sticky", 01777); // others may add a program here
    Folder("bin-other", 0755, kOther);
    fs::create_symlink(Root + "/bin-ok", Root + "/bin-link");
    const std::string path = Root + "/bin-gw:" + Root + "/bin-link:" + Root + "/bin-ww:relative::" + Root +
                             "/bin-sticky:" + Root + "/bin-other:" + Root + "/bin-ok:/usr/bin:/bin";
    EXPECT_EQ(TrustedSearchPath(path), Root + "/bin-ok:/usr/bin");

    TProcessRequest request;
    request.Argv = {"/bin/sh", "-c", "printf %s \"$PATH\""};
    request.Env = {"PATH=" + path};
    request.CaptureOutput = true;
    const TProcessResult r = RunProcessCaptured(request);
    ASSERT_TRUE(r.Started) << r.StartError;
    EXPECT_EQ(r.Out, Root + "/bin-ok:/usr/bin");
}

} // namespace
