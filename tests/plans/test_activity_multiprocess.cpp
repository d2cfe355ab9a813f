// Two processes record their own plan's run at the same moment while a third reads along:
// the advisory file lock must keep both plans' updates, and the atomic replace must never
// show a reader a half-written file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/uJson.h"
#include "core/uFileUtil.h"
#include "core/uSecureString.h"
#include "plans/uPlanActivityStore.h"
#include "support/uEngineTestEnv.h"

namespace {

constexpr int kUpdates = 200;

TBackupPlan Plan(const std::string& id) {
    TBackupPlan p;
    p.ID = id;
    p.Name = "Plan " + id;
    p.BackupType = "sql";
    p.DatabaseName = "db_" + id;
    return p;
}

void WaitFor(const std::string& path) {
    while (!TEngineTestEnv::Exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Writer(TPlanActivityStore store, const std::string& id, const std::string& go) {
    try {
        WaitFor(go);
        store.BeginPlanActivity(Plan(id));
        for (int i = 0; i < kUpdates; ++i)
            store.UpdatePlanActivity(Plan(id), "Upload", id + " #" + std::to_string(i), false, "");
        // Closed as a runner closes it: a record left running by an ended process reads as broken off.
        store.FinishPlanActivity(Plan(id), true, id + " #" + std::to_string(kUpdates), true, "");
        return 0;
    } catch (...) {
        return 1;
    }
}

// Exit status: 0 when every read of an existing file decrypted to a JSON array; 2 when a read
// failed; 3 when it never managed to read anything.
int Reader(const std::string& path, const std::string& go, const std::string& stop) {
    WaitFor(go);
    int reads = 0;
    while (!TEngineTestEnv::Exists(stop)) {
        std::string text;
        if (!ReadFileBytes(path, text)) continue; // not there yet
        std::string plain;
        TJson doc;
        if (!text.starts_with("\xEF\xBB\xBF" "dpapi:") || !TryUnprotectSecret(text.substr(3), plain) ||
            !TryParseJson(plain, doc) || !doc.is_array())
            return 2;
        ++reads;
    }
    return reads > 0 ? 0 : 3;
}

TEST(ActivityAcrossProcesses, ConcurrentWritersKeepEachOthersUpdates) {
    TEngineTestEnv env;
    const TPlanActivityStore store = env.Activities();
    const std::string path = store.FilePath();
    const std::string go = env.Path("go"), stop = env.Path("stop");

    std::vector<pid_t> writers;
    for (const char* id : {"alpha", "beta"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(Writer(store, id, go));
        writers.push_back(pid);
    }
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) ::_exit(Reader(path, go, stop));

    TEngineTestEnv::WriteFile(go, "");
    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
    }
    TEngineTestEnv::WriteFile(stop, "");
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a read saw a file it could not decrypt; 3: nothing was read";

    const auto all = store.LoadPlanActivities();
    ASSERT_EQ(all.size(), 2u);
    for (const char* id : {"alpha", "beta"}) {
        SCOPED_TRACE(id);
        TPlanActivitySnapshot s;
        ASSERT_TRUE(store.TryGetPlanActivity(id, s));
        EXPECT_EQ(s.LastMessage, std::string(id) + " #" + std::to_string(kUpdates));
        ASSERT_EQ(s.RecentEvents.size(), kMaxPlanActivityEvents);
        // The window holds the last 18 updates (the finish the last one), in order, without gaps.
        for (size_t i = 0; i < s.RecentEvents.size(); ++i)
            EXPECT_EQ(s.RecentEvents[i].Details,
                      std::string(id) + " #" + std::to_string(kUpdates + 1 - kMaxPlanActivityEvents + i));
    }
    for (const auto& e : std::filesystem::directory_iterator(path.substr(0, path.rfind('/'))))
        EXPECT_EQ(e.path().string().find(".corrupt"), std::string::npos) << e.path();
}

} // namespace
