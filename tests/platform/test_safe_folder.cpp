// Files made below a folder held by descriptor: links put in the way are removed as entries or
// refused, never followed, and a part file swapped before its rename does not take the name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/uErrors.h"
#include "platform/uSafeFolder.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Dest is where files are made. Victim is a file outside it whose content must never change, so it
// shows whether anything followed a link.
class SafeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Dest);
        fs::create_directories(Outside);
        TEngineTestEnv::WriteFile(Victim, "dokunulmaz");
    }
    // Writes straight through the part file's descriptor. ASSERT works here because the helper
    // returns void.
    void Write(TPartFile& part, const std::string& text) {
        ASSERT_EQ(::write(part.Fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    TTempDir Temp{"qm-safefolder"};
    const std::string Dest = Temp.Path("hedef");
    const std::string Outside = Temp.Path("disari");
    const std::string Victim = Temp.Path("disari/kurban.txt");
};

TEST_F(SafeFolder, LinkedPartIsReplacedNotFollowed) {
    // A link already sits at the name the part file will take, before the part file is created.
    fs::create_symlink(Victim, Dest + "/a.txt.part");
    const TSafeFolder folder = TSafeFolder::Open(Dest, false);
    TPartFile part(folder, "a.txt");
    Write(part, "yeni");
    // Commit renames the part onto "a.txt" and sets its modification time to the given value.
    part.Commit(1700000000);
    // The victim is unchanged, so the link was removed as an entry, not opened.
    EXPECT_EQ(TEngineTestEnv::ReadFile(Victim), "dokunulmaz");
    EXPECT_EQ(TEngineTestEnv::ReadFile(Dest + "/a.txt"), "yeni");
    struct stat st {};
    ASSERT_EQ(::lstat((Dest + "/a.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The committed file is a regular file with mode 0640, whatever the planted link pointed to.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_mtime, 1700000000);
    // Neither the link nor any part entry remains after the commit.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dest + "/a.txt.part")));
}

TEST_F(SafeFolder, PartSwappedBeforeTheRenameKeepsItsName) {
    const TSafeFolder folder = TSafeFolder::Open(Dest, false);
    TPartFile part(folder, "a.txt");
    Write(part, "yeni");
    // The part is swapped for a link after it was opened and written. Commit must notice that the
    // entry under the part name is no longer the file it holds.
    fs::remove(Dest + "/a.txt.part");
    fs::create_symlink(Victim, Dest + "/a.txt.part");
    EXPECT_THROW(part.Commit(), Exception);
    // The refused commit leaves no final name behind and does not touch the victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dest + "/a.txt")));
    EXPECT_EQ(TEngineTestEnv::ReadFile(Victim), "dokunulmaz");
}

TEST_F(SafeFolder, LinksAsFoldersAreRefused) {
    fs::create_directory_symlink(Outside, Temp.Path("bag"));
    fs::create_directory_symlink(Outside, Dest + "/alt");
    // A link given as the folder itself is refused, just as a link found below it is.
    EXPECT_THROW(TSafeFolder::Open(Temp.Path("bag"), true), Exception);
    const TSafeFolder folder = TSafeFolder::Open(Dest, false);
    EXPECT_THROW(folder.Sub("alt", true), Exception);
    // ".." is refused, so Sub cannot climb above the folder it was called on.
    EXPECT_THROW(folder.Sub("..", true), Exception);
    // A missing entry gives an invalid folder instead of throwing.
    EXPECT_FALSE(folder.SubIfExists("yok").Valid());
    // With true, Sub creates the missing folder, and Path() reports it under Dest.
    const TSafeFolder made = folder.Sub("yeni", true);
    EXPECT_TRUE(made.Valid());
    EXPECT_EQ(made.Path(), Dest + "/yeni");
    // An unfinished part goes with its object.
    { TPartFile part(made, "b.txt"); }
    EXPECT_TRUE(fs::is_empty(Dest + "/yeni"));
    // Outside's first listed entry is still the victim, a check that holds when nothing was
    // created through the links.
    EXPECT_EQ(fs::directory_iterator(Outside)->path().filename(), "kurban.txt");
}

} // namespace
