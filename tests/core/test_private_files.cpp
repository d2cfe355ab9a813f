// Text that reaches a terminal or the log shows its control characters; backup files and the
// folders made for them are not for every local user, whatever the umask.
#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uText.h"
#include "platform/uPlatform.h"
#include "support/uEngineTestEnv.h"

namespace {

TEST(ControlCharacters, AreFoundAndShownEscaped) {
    struct TCase {
        std::string In;
        bool Has;
        std::string Out;
    };
    const TCase cases[] = {
        {"Sales_2026.bak", false, "Sales_2026.bak"},
        {"Çarşı Ğİ yedek.rar", false, "Çarşı Ğİ yedek.rar"},          // letters beyond ASCII stay
        {"a\nb", true, "a\\nb"},                                       // a faked log line
        {"a\r\n2026-01-01 [INFO ] sahte", true, "a\\r\\n2026-01-01 [INFO ] sahte"},
        {"x\ty", true, "x\\ty"},
        {"\x1b[2J\x1b[1;1Hyedek", true, "\\x1B[2J\\x1B[1;1Hyedek"},  // cursor movement
        {std::string("nul\0x", 5), true, "nul\\x00x"},
        {"del\x7f", true, "del\\x7F"},
        {"csi\xC2\x9B" "2J", true, "csi\\u009B2J"},                    // the one-character CSI
        {"back\\slash", false, "back\\slash"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // The expected output names the failing case in the test report.
        SCOPED_TRACE(c.Out);
        EXPECT_EQ(HasControlChars(c.In), c.Has);
        EXPECT_EQ(EscapeControlChars(c.In), c.Out);
    }
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask 07777 keeps the setuid, setgid and sticky bits as well as the permission bits, so
    // an unexpected setgid would show up in the comparison.
    return st.st_mode & 07777;
}

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_gid;
}

class BackupFileRights : public ::testing::Test {
protected:
    // With umask 0 nothing is removed by the process mask, so any restricted mode must come from
    // the code under test. TearDown restores the saved mask.
    void SetUp() override { FOldMask = ::umask(0); } // the worst case: everything open
    void TearDown() override { ::umask(FOldMask); }
    TEngineTestEnv Env;
    mode_t FOldMask = 022;
};

TEST_F(BackupFileRights, FoldersMadeAre0750AndFilesBecome0640) {
    const std::string existing = Env.Path("var");
    std::filesystem::create_directories(existing);
    ::chmod(existing.c_str(), 0755);
    const std::string deep = existing + "/yedek/gunluk/";
    ASSERT_TRUE(ForceBackupDirectories(deep));
    EXPECT_EQ(ModeOf(existing), 0755u) << "a folder that was there keeps its rights";
    EXPECT_EQ(ModeOf(existing + "/yedek"), 0750u);
    EXPECT_EQ(ModeOf(existing + "/yedek/gunluk"), 0750u);
    EXPECT_TRUE(ForceBackupDirectories(deep)) << "an existing folder is fine";

    const std::string file = existing + "/yedek/gunluk/Sales_.bak";
    TEngineTestEnv::WriteFile(file, "data");
    ::chmod(file.c_str(), 0666);
    ApplyBackupFileMode(file);
    EXPECT_EQ(ModeOf(file), 0640u);
    // The group check runs only when the named group exists on this machine.
    if (const struct group* g = ::getgrnam("quillmark")) {
        EXPECT_EQ(GroupOf(file), g->gr_gid);
        EXPECT_EQ(GroupOf(existing + "/yedek"), g->gr_gid);
    }

    TEngineTestEnv::WriteFile(Env.Path("blocker"), "x");
    // A regular file standing in the path makes folder creation fail with false.
    EXPECT_FALSE(ForceBackupDirectories(Env.Path("blocker/alt")));
    // A missing file is tolerated without an exception.
    EXPECT_NO_THROW(ApplyBackupFileMode(Env.Path("missing.bak")));
}

} // namespace
