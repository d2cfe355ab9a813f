/*
 * Checks how the logger writes its file. Nothing is logged before InitLogger. A new file starts
 * with a UTF-8 byte order mark and a banner line, and each entry is one CR LF line made of a
 * timestamp, a padded level tag and the message. The test also covers the level filter, rotation
 * to log.old.txt at 2 MiB, and whole lines when threads or processes write at once. SetUp and
 * TearDown both call ShutdownLogger, because a second InitLogger changes nothing and a test would
 * otherwise inherit the previous folder. Lines strips the mark and splits at CR LF, so the banner
 * is index 0 and entries follow it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uJson.h"
#include "core/uLogger.h"
#include "support/uTestProcess.h"

namespace fs = std::filesystem;

namespace {
// Three bytes long, which is why Lines erases 3.
const std::string kBom = kUtf8Bom;
// The timestamp plus its space is 20 characters, hence substr(20) on entries. The level tag is 7
// characters wide, e.g. "[INFO ]", so messages start at column 28.
const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(DEBUG|INFO |WARN |ERROR)\] .*)");
const std::regex kBanner(R"(=== Uygulama basladi: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ===)");

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ShutdownLogger();
        FLog = FDir + "/log.txt";
    }
    void TearDown() override {
        ShutdownLogger();
    }
    static std::string Read(const std::string& path) {
        std::string s;
        ReadFileBytes(path, s);
        return s;
    }
    // Lines of a log file (byte order mark dropped, split at CR LF).
    static std::vector<std::string> Lines(const std::string& path) {
        std::string s = Read(path);
        if (s.rfind(kBom, 0) == 0) s.erase(0, 3);
        std::vector<std::string> out;
        size_t start = 0, p;
        while ((p = s.find("\r\n", start)) != std::string::npos) {
            out.push_back(s.substr(start, p - start));
            start = p + 2;
        }
        // A tail without CR LF is kept as an extra line, so a missing line ending shows up in the
        // counts.
        if (start < s.size()) out.push_back(s.substr(start)); // an unterminated tail
        return out;
    }
    TTempDir FTemp{"qm-log"};
    const std::string FDir = FTemp.Path();
    std::string FLog;
};

TEST_F(LoggerTest, NothingIsWrittenBeforeInit) {
    LogInfo("too early");
    LogErrorFmt("%s", "too early");
    LogException("too early", nullptr);
    // Calls made before InitLogger leave nothing behind: the file holds only the banner.
    InitLogger(FDir);
    const auto lines = Lines(FLog);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kBanner)) << lines[0];
}

TEST_F(LoggerTest, NewFileHasBomBannerAndFormattedLines) {
    // The folder is created by InitLogger itself.
    InitLogger(FDir + "/sub/folder"); // the folder is created
    const std::string log = FDir + "/sub/folder/log.txt";
    LogDebug("d");
    LogInfo("Mail raporu gonderildi: x");
    LogWarnFmt("%s %d", "uyari", 42);
    LogError("e");
    LogInfoFmt("%s", "iki\r\nsatir");
    const std::string text = Read(log);
    ASSERT_EQ(text.rfind(kBom + "=== Uygulama basladi: ", 0), 0u);
    // The mark appears only once, at the head of the file.
    EXPECT_EQ(text.find(kBom, 3), std::string::npos); // written once only
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    const auto lines = Lines(log);
    // The banner, five entries, plus "satir": the CR LF inside the last message splits it into a
    // sixth entry line.
    ASSERT_EQ(lines.size(), 7u);
    const char* expected[] = {"[DEBUG] d", "[INFO ] Mail raporu gonderildi: x", "[WARN ] uyari 42", "[ERROR] e",
                              "[INFO ] iki"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::regex_match(lines[i + 1], kLine)) << lines[i + 1];
        EXPECT_EQ(lines[i + 1].substr(20), expected[i]);
    }
    EXPECT_EQ(lines[6], "satir"); // a message with a line break is a multi-line entry
}

// The configured level keeps the lower lines out; DEBUG (per-request, per-chunk lines) only when asked.
TEST_F(LoggerTest, LevelKeepsLowerLinesOut) {
    struct TCase {
        const char* Level;
        std::vector<std::string> Written;
    };
    // The level name is compared without regard to case. An empty or unknown name falls back to
    // INFO.
    const TCase cases[] = {
        {"DEBUG", {"[DEBUG] d", "[INFO ] i", "[WARN ] w", "[ERROR] e"}},
        {"debug", {"[DEBUG] d", "[INFO ] i", "[WARN ] w", "[ERROR] e"}},
        {"INFO", {"[INFO ] i", "[WARN ] w", "[ERROR] e"}},
        {"", {"[INFO ] i", "[WARN ] w", "[ERROR] e"}},
        {"ayrintili", {"[INFO ] i", "[WARN ] w", "[ERROR] e"}},
        {"Warn", {"[WARN ] w", "[ERROR] e"}},
        {"ERROR", {"[ERROR] e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Level);
        // Shut down and delete the log so each level starts from a fresh file with only a banner.
        ShutdownLogger();
        fs::remove(FLog);
        InitLogger(FDir);
        SetLogLevel(c.Level);
        LogDebugFmt("%s", "d");
        LogInfo("i");
        LogWarn("w");
        LogError("e");
        const auto lines = Lines(FLog);
        std::vector<std::string> written;
        // Starts at 1 to skip the banner.
        for (size_t i = 1; i < lines.size(); ++i) written.push_back(lines[i].substr(20));
        EXPECT_EQ(written, c.Written);
    }
}

TEST_F(LoggerTest, SecondInitChangesNothing) {
    InitLogger(FDir);
    InitLogger(FDir + "/other");
    LogInfo("x");
    EXPECT_FALSE(fs::exists(FDir + "/other/log.txt"));
    // The banner plus "x" prove the first folder is still the one in use.
    EXPECT_EQ(Lines(FLog).size(), 2u);
}

TEST_F(LoggerTest, ExceptionLines) {
    InitLogger(FDir);
    EInOutError io("Dosya yazilamadi");
    std::runtime_error std_error("bozuk");
    LogException("Plan kaydedilemedi", &io);
    LogException("Beklenmeyen hata", &std_error);
    LogException("Sadece mesaj", nullptr);
    const auto lines = Lines(FLog);
    ASSERT_EQ(lines.size(), 4u);
    // Format: message, " | ", exception type name, ": ", what(). A null exception leaves only the
    // message.
    EXPECT_EQ(lines[1].substr(20), "[ERROR] Plan kaydedilemedi | EInOutError: Dosya yazilamadi");
    EXPECT_EQ(lines[2].substr(20), "[ERROR] Beklenmeyen hata | std::runtime_error: bozuk");
    EXPECT_EQ(lines[3].substr(20), "[ERROR] Sadece mesaj");
}

TEST_F(LoggerTest, RotatesAtTwoMebibytes) {
    InitLogger(FDir);
    // full is exactly 2 MiB and under one byte less.
    const std::string full(2097152, 'a'), under(2097151, 'b');
    // Just under the limit: the line is appended.
    WriteFileBytes(FLog, under);
    LogInfo("one");
    EXPECT_FALSE(fs::exists(FDir + "/log.old.txt"));
    // The line is appended after 2097151 bytes, so the file may pass 2 MiB; the size is checked
    // before writing, not after.
    EXPECT_EQ(Read(FLog).substr(0, under.size()), under);
    // Exactly at the limit: the file becomes log.old.txt (replacing the older one), then a new
    // log.txt starts with the byte order mark.
    WriteFileBytes(FLog, full);
    WriteFileBytes(FDir + "/log.old.txt", "older generation");
    LogInfo("two");
    // The full generation replaced "older generation" in log.old.txt.
    EXPECT_EQ(Read(FDir + "/log.old.txt"), full);
    const std::string fresh = Read(FLog);
    ASSERT_EQ(fresh.rfind(kBom, 0), 0u);
    // The fresh file holds the mark and the entry but no banner; only InitLogger writes one.
    ASSERT_EQ(Lines(FLog).size(), 1u);
    EXPECT_EQ(Lines(FLog)[0].substr(20), "[INFO ] two");
}

TEST_F(LoggerTest, UnwritableFolderNeverThrows) {
    WriteFileBytes(FDir + "/file", "x");
    // A plain file stands where a folder must be created, so creating the folder fails.
    InitLogger(FDir + "/file/sub");
    LogInfo("lost");
    LogException("lost", nullptr);
    SUCCEED();
}

TEST_F(LoggerTest, ThreadsWriteWholeLines) {
    InitLogger(FDir);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 150; ++i) LogInfo("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, 'x'));
        });
    for (auto& t : threads) t.join();
    const auto lines = Lines(FLog);
    // One banner plus 6 threads × 150 lines; any interleaved write would break the count or the
    // pattern.
    ASSERT_EQ(lines.size(), 1u + 6 * 150);
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
}

// Processes sharing the log file, rotating once on the way: every line stays whole and none is
// lost across the two generations.
TEST_F(LoggerTest, ProcessesAppendingAtOnceKeepLinesWhole) {
    InitLogger(FDir);
    constexpr int kProcs = 3, kLines = 300;
    // 3 × 300 lines of about 2.6 KB each is about 2.3 MiB: above 2 MiB once, far from twice.
    const std::string filler(2600, 'z'); // ~2.3 MiB in total: one rotation
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) LogInfo("proc " + std::to_string(p) + " " + std::to_string(i) + " " + filler);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(fs::exists(FDir + "/log.old.txt"));
    // The rotated generation also began with the byte order mark.
    EXPECT_EQ(Read(FDir + "/log.old.txt").rfind(kBom, 0), 0u);
    EXPECT_EQ(Read(FLog).rfind(kBom, 0), 0u);
    size_t total = 0;
    for (const std::string& path : {FDir + "/log.old.txt", FLog}) {
        // Each generation ends with CR LF, so neither holds a cut-off line.
        EXPECT_EQ(Read(path).substr(Read(path).size() - 2), "\r\n");
        for (const auto& line : Lines(path)) {
            ++total;
            // The one banner comes from the parent's InitLogger; it is counted in total but not
            // matched as an entry.
            if (std::regex_match(line, kBanner)) continue;
            ASSERT_TRUE(std::regex_match(line, kLine)) << line.substr(0, 80);
            EXPECT_EQ(line.size(), 20 + 8 + line.substr(28).size());
            // Every entry ends with the whole filler, so no line was cut or mixed with another.
            EXPECT_EQ(line.substr(line.size() - filler.size()), filler);
        }
    }
    // 1 banner + 3 × 300 entries across both files: nothing was lost during rotation.
    EXPECT_EQ(total, 1u + kProcs * kLines);
}
} // namespace
