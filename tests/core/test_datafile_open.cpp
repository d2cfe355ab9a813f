// Files of the shared data folder are opened without trusting what another account may have put
// under their names: OpenDataFile and everything built on it (state reads, locks, atomic writes,
// the clean-up of half-written files) refuse a symlink, a FIFO, a folder, a second name of a file
// and a file of an unexpected account, and leave it exactly as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/uErrors.h"
#include "core/uDataFile.h"
#include "core/uFileUtil.h"
#include "platform/uSharedAccess.h"
#include "support/uEngineTestEnv.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {

// Owner of the "foreign owner" and "group member" planted files and of the "foreign" leftover: an
// account the test process does not run as.
constexpr unsigned kNobody = 65534; // "nobody", whose primary group is "nogroup" (65534)

// A snapshot of one path, compared before and after each call. The defaulted equality makes any
// change to mode, owner, group or content fail the check.
struct TState {
    unsigned Mode = 0, Uid = 0, Gid = 0;
    std::string Content;
    bool operator==(const TState&) const = default;
};

// lstat records a symlink itself, not its target. A missing path yields the all-default state, so
// "missing before and after" still compares equal.
TState StateOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    // Only a regular file is read: opening a FIFO here would wait for a writer.
    return {static_cast<unsigned>(st.st_mode & 0177777), st.st_uid, st.st_gid,
            S_ISREG(st.st_mode) ? TEngineTestEnv::ReadFile(path) : std::string()};
}

// Forks a child that exits at once and reaps it, giving a pid that no longer belongs to a running
// process. Leftover names built from it stand for a writer that died.
int DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<int>(pid);
}

class DataFileOpen : public ::testing::Test {
protected:
    // Target is a 0600 file that every test checks again at its end, so any call that followed a
    // link or second name into it is caught.
    void SetUp() override {
        TEngineTestEnv::WriteFile(Target, "kok gizli\n");
        ::chmod(Target.c_str(), 0600);
        TargetBefore = StateOf(Target);
    }
    // Only the "group member" case sets a shared group name; resetting it here keeps that setting
    // out of later tests.
    void TearDown() override { SetSharedGroupNameForTesting(""); }

    // What a case puts under the data file's name.
    void Plant(const std::string& what) {
        if (what == "symlink") {
            ASSERT_EQ(::symlink(Target.c_str(), Name.c_str()), 0);
        }
        if (what == "dangling symlink") {
            ASSERT_EQ(::symlink(Dir.Path("yok").c_str(), Name.c_str()), 0);
        }
        if (what == "fifo") {
            ASSERT_EQ(::mkfifo(Name.c_str(), 0660), 0);
        }
        if (what == "folder") {
            ASSERT_EQ(::mkdir(Name.c_str(), 0770), 0);
        }
        if (what == "hard link") {
            ASSERT_EQ(::link(Target.c_str(), Name.c_str()), 0);
        }
        // The two ownership cases start as the same plain 0660 file and only differ by the chown
        // that follows.
        if (what == "own file" || what == "foreign owner" || what == "group member") {
            TEngineTestEnv::WriteFile(Name, "veri\n");
            ::chmod(Name.c_str(), 0660);
        }
        if (what == "foreign owner") {
            // Owner nobody with group 0: the file belongs neither to the running account nor to a
            // configured shared group.
            ASSERT_EQ(::chown(Name.c_str(), kNobody, 0), 0);
        }
        if (what == "group member") {
            // nobody in its own primary group, which plays the shared group here.
            SetSharedGroupNameForTesting("nogroup");
            // Set after the group name, so the file's group is the one the code is told to share.
            ASSERT_EQ(::chown(Name.c_str(), kNobody, kNobody), 0);
        }
    }

    TTempDir Dir{"qm-datafile"};
    const std::string Target = Dir.Path("root-only.txt");
    const std::string Name = Dir.Path("config.ini.lock");
    TState TargetBefore;
};

// Every kind of entry is tried with every open mode, since each open mode could follow a planted
// entry in a different way.
TEST_F(DataFileOpen, RefusesWhatIsNoPlainFileOfAnExpectedAccount) {
    // chown to another account needs root; without it the whole table is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    struct TCase {
        const char* What;
        // An empty Refusal means the open must succeed. Otherwise the text is a fragment the
        // exception message must contain.
        const char* Refusal; // "" = opened
    };
    const TCase cases[] = {
        {"own file", ""},
        {"group member", ""},
        {"symlink", "sembolik baglanti"},
        {"dangling symlink", "sembolik baglanti"},
        {"fifo", "FIFO"},
        {"folder", "klasor"},
        {"hard link", "sabit baglanti"},
        {"foreign owner", "beklenmeyen bir hesaba ait"},
    };
    struct TFlags {
        const char* Title;
        int Flags;
    };
    // Covers opening without creating, creating, appending and truncating. A dangling link must
    // not be created through with O_CREAT, and a hard link must not be emptied with O_TRUNC.
    const TFlags opens[] = {{"read", O_RDONLY},
                            {"lock", O_RDWR | O_CREAT},
                            {"append", O_WRONLY | O_APPEND | O_CREAT},
                            {"truncate", O_WRONLY | O_TRUNC}};
    for (const TCase& c : cases) {
        for (const TFlags& f : opens) {
            SCOPED_TRACE(std::string(c.What) + ", " + f.Title);
            // remove_all also clears a planted folder left by the previous iteration.
            fs::remove_all(Name);
            SetSharedGroupNameForTesting("");
            Plant(c.What);
            const TState nameBefore = StateOf(Name);
            int fd = -1;
            std::string refusal;
            try {
                fd = OpenDataFile(Name, f.Flags, 0660);
            } catch (const EDataFileRefused& e) {
                refusal = e.what();
            }
            if (fd >= 0) ::close(fd);
            // An accepted case reports the refusal text on failure, which shows why the open was
            // refused.
            if (std::string(c.Refusal).empty()) {
                EXPECT_GE(fd, 0) << refusal;
            } else {
                EXPECT_EQ(fd, -1);
                // The message must name the path it refused, not only the kind of entry.
                EXPECT_NE(refusal.find(Name), std::string::npos) << refusal;
                EXPECT_NE(refusal.find(c.Refusal), std::string::npos) << refusal;
                EXPECT_EQ(StateOf(Name), nameBefore) << "what stood there stays as it was";
            }
            // Checked for accepted cases too. For example, opening "own file" with O_TRUNC must
            // not touch Target.
            EXPECT_EQ(StateOf(Target), TargetBefore);
        }
    }
}

TEST_F(DataFileOpen, MissingFileIsMissingOrCreated) {
    errno = 0;
    // A missing file without O_CREAT is not a refusal: the result is -1 with ENOENT, not an
    // exception.
    EXPECT_EQ(OpenDataFile(Name, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    std::string text;
    // ReadStateFile reports a missing file as false rather than throwing.
    EXPECT_FALSE(ReadStateFile(Name, text));

    const int fd = OpenDataFile(Name, O_RDWR | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    // The returned descriptor must not have O_NONBLOCK set.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor blocks again like any file";
    ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(Name));
}

// Every user of OpenDataFile refuses a symlink under its name and leaves the link's target as it
// was; an atomic write replaces the link itself, never what it points to.
TEST_F(DataFileOpen, StateReadsLocksAndWritesNeverFollowALink) {
    const std::string state = Dir.Path("backupplans.json");
    struct TCase {
        const char* Title;
        std::string Link;
        std::function<void()> Act;
        // Throws marks whether a refusal is expected. The atomic write instead replaces the link
        // and does not throw.
        bool Throws;
    };
    const std::vector<TCase> cases = {
        {"state read", state, [&] { std::string t; ReadStateFile(state, t); }, true},
        {"lock", state + ".lock", [&] { TFileLock lock(state, true); }, true},
        {"lock not required", state + ".lock", [&] { TFileLock lock(state, false); }, true},
        {"atomic write", state, [&] { WriteDataFileAtomic(state, "yeni\n", 0600); }, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Title);
        fs::remove_all(state);
        fs::remove_all(state + ".lock");
        // For the lock cases the link sits at the ".lock" name beside the state file, not at the
        // state file.
        ASSERT_EQ(::symlink(Target.c_str(), c.Link.c_str()), 0);
        bool threw = false;
        try {
            c.Act();
        } catch (const EDataFileRefused& e) {
            threw = true;
            // The refusal names the link's own path, for example ".../backupplans.json.lock" for
            // both lock cases.
            EXPECT_NE(std::string(e.what()).find(c.Link), std::string::npos) << e.what();
        }
        EXPECT_EQ(threw, c.Throws);
        EXPECT_EQ(StateOf(Target), TargetBefore);
        // After the atomic write the name holds a plain file with the new content, while Target
        // still holds its old text.
        if (!c.Throws) {
            EXPECT_FALSE(fs::is_symlink(c.Link));
            EXPECT_EQ(TEngineTestEnv::ReadFile(c.Link), "yeni\n");
        }
    }
}

TEST_F(DataFileOpen, AtomicWriteRefusesDataAStateReadWouldRefuse) {
    const std::string state = Dir.Path("planactivity.json");
    WriteDataFileAtomic(state, "eski\n", 0600);
    // One byte above kMaxStateFileSize, so the write is refused by a single byte.
    const std::string tooLarge(static_cast<size_t>(kMaxStateFileSize) + 1, 'x');
    try {
        WriteDataFileAtomic(state, tooLarge, 0600);
        ADD_FAILURE() << "written";
    } catch (const EInOutError& e) {
        // The message must carry the limit text shown here.
        EXPECT_NE(std::string(e.what()).find("en fazla 16 MiB"), std::string::npos) << e.what();
    }
    // A refused write leaves the previous content in place.
    EXPECT_EQ(TEngineTestEnv::ReadFile(state), "eski\n");
    // A writer that reads its own file without that limit (the hash cache) may pass it.
    TDataFileWrite unlimited;
    // MaxSize 0 lifts the limit for this writer only; the default TDataFileWrite keeps it.
    unlimited.MaxSize = 0;
    WriteDataFileAtomic(state, tooLarge, unlimited);
    EXPECT_EQ(fs::file_size(state), tooLarge.size());
    // Neither the refused nor the accepted write leaves a ".tmp" file in the folder.
    for (const auto& e : fs::directory_iterator(Dir.Path())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

TEST_F(DataFileOpen, LeftOversOfDeadWritersAreRemovedOnlyWhenTheyArePlainFiles) {
    const std::string dead = std::to_string(DeadPid());
    const std::string alive = std::to_string(::getpid());
    struct TCase {
        std::string Name;
        const char* What; // "file", "symlink", "fifo", "folder", "foreign"
        bool Removed;
    };
    // Only the first two rows have a dead pid, a digits-only suffix and a plain file of this
    // account. That is why 2 removals are expected.
    const std::vector<TCase> cases = {
        {"config.ini.tmp" + dead + "_123456789", "file", true},
        {"syc.dat.tmp" + dead + "_0", "file", true},
        {"config.ini.tmp" + alive + "_1", "file", false},            // its writer runs
        {"config.ini.tmp" + dead + "_", "file", false},              // not a name of ours
        {"config.ini.tmp_" + dead, "file", false},
        {"config.ini.tmp" + dead + "_1x", "file", false},
        {".tmp" + dead + "_1", "file", false},
        {"config.ini.tmp" + dead + "_2", "symlink", false},           // never followed
        {"config.ini.tmp" + dead + "_3", "fifo", false},
        {"config.ini.tmp" + dead + "_4", "folder", false},
        {"config.ini.tmp" + dead + "_5", "foreign", false},           // an account that may not write here
    };
    // Placed after the table is built, so DeadPid's fork has already run even when the test is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
    const std::string data = Dir.Path("config");
    fs::create_directories(data);
    for (const TCase& c : cases) {
        const std::string path = data + "/" + c.Name;
        const std::string what = c.What;
        if (what == "file" || what == "foreign") TEngineTestEnv::WriteFile(path, "yarim");
        if (what == "foreign") {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
        if (what == "symlink") {
            ASSERT_EQ(::symlink(Target.c_str(), path.c_str()), 0);
        }
        if (what == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        // A folder that is not empty.
        if (what == "folder") fs::create_directories(path + "/ic");
    }
    // The return value counts removed files: exactly the two removable rows.
    EXPECT_EQ(RemoveOrphanedAtomicWriteFiles(data), 2);
    for (const TCase& c : cases) {
        struct stat st {};
        // lstat, so a symlink left in place counts as present even though its target is not
        // inspected.
        EXPECT_EQ(::lstat((data + "/" + c.Name).c_str(), &st) != 0, c.Removed) << c.Name;
    }
    // The symlink leftover was neither followed nor used to delete or change Target.
    EXPECT_EQ(StateOf(Target), TargetBefore);
    // A folder that does not exist yields 0 rather than an exception.
    EXPECT_EQ(RemoveOrphanedAtomicWriteFiles(Dir.Path("yok")), 0);
}

} // namespace
