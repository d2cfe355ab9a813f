// Restore of a folder plan from the loopback fake Google (content generated while served), the
// real TRestore in a process of its own, beside the curl program fetching the same bytes
// (alt=media) from the same server into the same tree in the same run.
//
//   bench_restore [speed|memory|all] [--large 3] [--large-size 256M] [--small 1024] [--small-size 256K]
//                 [--repeat 3] [--memory-files 1000,10000] [--dir DIR]
//
//   speed   --large files of --large-size at the top and --small files of --small-size in
//           folders of 100 (default 3 x 256 MiB + 1024 x 256 KiB = 1 GiB), restored into a fresh
//           folder --repeat times, alternating with one curl process that fetches every file
//           (`-K` list of url/output pairs, one kept-alive connection, --create-dirs). Wall
//           time from process start to exit, best of the repeats; ratio = curl's time over
//           TRestore's (throughput ratio; goal >= 0.9).
//   memory  peak resident memory (VmHWM) of the restore process for --memory-files files of
//           1 KiB each (goal: flat in the number of files).
// Every restored tree is checked (file count, sizes and MD5 against Drive) outside the timed part.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uFileHasher.h"
#include "engine/uRestore.h"
#include "platform/uPlatform.h"
#include "support/uDriveEngineTestEnv.h"

// The environment passed to posix_spawn, so children inherit this process's variables.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;

[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "bench_restore: %s\n", text.c_str());
    std::exit(1);
}

// The key includes its colon. The parser skips the key plus one more character, and atol skips the
// remaining blanks and stops at " kB": "VmHWM:\t 2048 kB" gives 2048. It returns -1 when the key
// is not found.
long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (StartsWith(line, key)) return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

// Same reading for another process. It returns -1 when no VmHWM line can be read, and because the
// poller keeps only rising values, such a reading never lowers the peak.
long PeakOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Exit code (-1 when the process did not exit normally), wall seconds, polled peak memory in KiB,
// user plus system CPU seconds, and the captured stdout.
struct TRun {
    int ExitCode = -1;
    double Seconds = 0;
    long PeakRssKiB = 0;
    double CpuSeconds = 0;
    std::string Out;
};

// A program with its standard output in a file; its peak memory polled from /proc while it runs
// (wait4's ru_maxrss would fold in this process's peak, the fake Google's).
TRun Run(const std::vector<std::string>& argv, const fs::path& outFile) {
    // posix_spawn wants a null-terminated array of char*; the strings are only read, never
    // written.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to outFile, truncated on each run; stderr is inherited, so failures
    // stay visible.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    TRun r;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn (not posix_spawnp) does no PATH search, so argv[0] must be a path, as Self and
    // the Curl found through PATH both are.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    // Polls the child's VmHWM every 3 ms, with one thread writing the peak; the parent reads it
    // only after joining.
    std::thread poller([&] {
        while (!done.load()) {
            const long v = PeakOf(pid);
            if (v > peak.load()) peak.store(v);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    int status = 0;
    rusage usage{};
    // wait4 also returns the child's resource usage, which the CPU time comes from. The time is
    // taken as soon as wait4 returns, so the poller's last 3 ms sleep and the join are not timed.
    const pid_t got = ::wait4(pid, &status, 0, &usage);
    r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done.store(true);
    poller.join();
    // The poller is stopped and joined before any Fail can end the process.
    if (got != pid) Fail("waitpid failed for " + argv[0]);
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.PeakRssKiB = peak.load();
    // User plus system time, seconds plus microseconds: 2 s 300000 µs of user and 0 s 900000 µs of
    // system give 3.2 s.
    r.CpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::ifstream in(outFile);
    r.Out.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// Absolute path of the running binary, which the parent starts again with --child.
std::string SelfPath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) Fail("cannot find this program's path");
    return p.string();
}

// ---- the child: one restore, then its peak memory ---------------------------------------------

int ChildMain(int argc, char** argv) {
    // --child <bin dir> <endpoint> <drive sub folder> <destination>
    if (argc != 6) return 2;
    // Only the Drive sub folder and the destination come from the parent; the other plan fields
    // are fixed. TRestore reads from the plan's Drive folder into options.To.
    TBackupPlan plan;
    plan.ID = "BENCH";
    plan.Name = "Bench";
    plan.BackupType = "Folder";
    plan.SourceFolder = "/nonexistent/bench";
    plan.DriveSubFolder = argv[4];
    // Configuration roots come from the bin directory, and the endpoints point at the parent's
    // fake server.
    TEngineContext context(std::make_shared<TAppConfig>(TAppConfigRoots{argv[2], "", ""}));
    context.SetEndpoints(TGoogleEndpoints::WithBase(argv[3]));
    // The peak before the engine is built is the baseline printed in the memory lines.
    const long before = StatusKiB("VmHWM:");
    TCloudBackupService engine(context, TMSSQLBackupConfig{});
    TRestore restore(engine);
    TRestoreOptions options;
    options.To = argv[5];
    TRestoreResult result;
    // Prints one line: the ok flag, VmHWM before and after, files written, bytes, then the
    // message. The parent reads only the first three values; the tree itself is checked by
    // TBench::Check.
    const bool ok = restore.Run(plan, options, result);
    std::printf("%d %ld %ld %d %lld %s\n", ok ? 1 : 0, before, StatusKiB("VmHWM:"),
                result.Counts.Written, static_cast<long long>(result.Counts.Bytes), result.Message.c_str());
    return ok ? 0 : 1;
}

// ---- the parent --------------------------------------------------------------------------------

std::int64_t ParseSize(const std::string& text) {
    // strtod accepts fractions, and an optional K, M or G suffix (either case) multiplies by a
    // power of 1024; the result is truncated. "256K" gives 262144 and "1.5G" gives 1610612736.
    // "abc" leaves the whole text as an unknown unit and fails; "0.1" truncates to 0 and fails.
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    const std::string unit = end ? std::string(end) : "";
    std::int64_t mult = 1;
    if (unit == "K" || unit == "k") mult = 1024;
    else if (unit == "M" || unit == "m") mult = kMiB;
    else if (unit == "G" || unit == "g") mult = 1024 * kMiB;
    else if (!unit.empty()) Fail("size not understood: " + text);
    const auto size = static_cast<std::int64_t>(v * static_cast<double>(mult));
    if (size <= 0) Fail("size must be positive: " + text);
    return size;
}

// A seeded Drive file: its ID, its path relative to the restore root (as both restores lay it
// out), and the MD5 and size that each restored copy must match.
struct TSeeded {
    std::string ID, Rel, MD5;
    std::int64_t Size = 0;
};

class TBench {
public:
    // With --dir, the work folder is named after the process ID, so runs sharing a --dir do not
    // collide. curl is required before any seeding starts.
    explicit TBench(const std::string& dir) : D(TFakeGoogle::TStorage::HashOnly) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        Dir = dir.empty() ? D.Env.Path("work") : dir + "/bench-restore-" + std::to_string(::getpid());
        fs::create_directories(Dir);
        Curl = FindOnPath("curl");
        if (Curl.empty()) Fail("curl not found");
    }
    // Removes the work folder with every tree and curl file in it. The error_code form keeps a
    // removal error from throwing out of the destructor.
    ~TBench() {
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }

    // A plan's Drive folder "Hesap/<sub>" holding generated files.
    std::vector<TSeeded> Seed(const std::string& sub, int large, std::int64_t largeSize, int small,
                              std::int64_t smallSize) {
        // An existing "Hesap" folder is reused, so Speed and Memory in one run seed their sub
        // folders under the same parent.
        std::string account = D.Google.FindPath("Hesap");
        if (account.empty()) account = D.Google.SeedFolder("Hesap");
        const std::string top = D.Google.SeedFolder(sub, account);
        std::vector<TSeeded> files;
        // The seed goes up by one per file, so every file is generated from its own seed.
        std::int64_t seed = 1;
        // Large files sit directly in the sub folder, so their relative path is just the name.
        for (int i = 0; i < large; ++i) {
            const std::string name = Format("buyuk%d.bin", i);
            files.push_back({D.Google.SeedGeneratedFile(name, top, largeSize, seed++), name, "", largeSize});
        }
        std::string folder;
        for (int i = 0; i < small; ++i) {
            // Small files go into folders of 100: indexes 0 to 99 go to d000 and 100 to 199 to
            // d001, so index 250 becomes d002/f00250.dat. Since i starts at 0, a folder is created
            // before it is first used.
            const std::string folderName = Format("d%03d", i / 100);
            if (i % 100 == 0) folder = D.Google.SeedFolder(folderName, top);
            const std::string name = Format("f%05d.dat", i);
            files.push_back(
                {D.Google.SeedGeneratedFile(name, folder, smallSize, seed++), folderName + "/" + name, "", smallSize});
        }
        // The MD5s are taken from the fake after seeding; Check compares every restored file with
        // them.
        for (auto& f : files) f.MD5 = D.Google.GetFile(f.ID).MD5;
        return files;
    }

    // Starts one restore child. A non-zero exit or a printed flag other than 1 ends the benchmark.
    // The peak is the larger of the polled value and the child's own final VmHWM, and startKiB
    // receives the child's baseline.
    TRun Restore(const std::string& sub, const std::string& dest, long& startKiB) {
        const TRun r = Run({Self, "--child", D.Env.Bin(), D.Google.BaseUrl(), sub, dest}, Dir + "/child.out");
        std::istringstream line(r.Out);
        int ok = 0;
        long before = -1, peak = -1;
        line >> ok >> before >> peak;
        if (r.ExitCode != 0 || ok != 1) Fail("restore failed (exit " + std::to_string(r.ExitCode) + "): " + r.Out);
        startKiB = before;
        TRun out = r;
        out.PeakRssKiB = std::max(r.PeakRssKiB, peak);
        return out;
    }

    // Writes a curl config with one url/output pair per file, so a single process fetches
    // everything and can reuse its connection. "fail" turns an HTTP error into a non-zero exit,
    // and "create-dirs" makes the d000-style folders. The token is one the fake issued to this
    // parent.
    TRun CurlFetch(const std::vector<TSeeded>& files, const std::string& dest) {
        const std::string config = Dir + "/curl.cfg";
        {
            std::ofstream cfg(config);
            cfg << "silent\nshow-error\nfail\ncreate-dirs\nheader = \"Authorization: Bearer " << Token << "\"\n";
            for (const auto& f : files)
                cfg << "url = \"" << D.Google.BaseUrl() << "/drive/v3/files/" << f.ID << "?alt=media\"\noutput = \""
                    << dest << "/" << f.Rel << "\"\n";
        }
        const TRun r = Run({Curl, "-K", config}, Dir + "/curl.out");
        if (r.ExitCode != 0) Fail("curl failed (exit " + std::to_string(r.ExitCode) + ")");
        return r;
    }

    // First counts the regular files in the whole tree, which catches extra and missing files.
    // Then each file's size and MD5 are compared. A missing file makes file_size fail, and the
    // converted error value never equals a seeded size.
    static void Check(const std::vector<TSeeded>& files, const std::string& dest, const char* who) {
        std::size_t found = 0;
        for (const auto& e : fs::recursive_directory_iterator(dest))
            if (e.is_regular_file()) ++found;
        if (found != files.size())
            Fail(Format("%s: %zu files in the tree, %zu expected", who, found, files.size()));
        for (const auto& f : files) {
            const std::string path = dest + "/" + f.Rel;
            std::error_code ec;
            if (static_cast<std::int64_t>(fs::file_size(path, ec)) != f.Size || ComputeFileMD5(path) != f.MD5)
                Fail(std::string(who) + ": wrong content in " + f.Rel);
        }
    }

    // Seeds "Hiz" once, then alternates in each round: TRestore into restoreN, then curl into
    // curlN. Times and CPU keep the least of the rounds, and peak memory the most. Each printed
    // ratio is curl's time over TRestore's, so 4.5 s against 5.0 s gives 0.9, which meets the
    // goal.
    int Speed(int large, std::int64_t largeSize, int small, std::int64_t smallSize, int repeat) {
        const auto files = Seed("Hiz", large, largeSize, small, smallSize);
        std::int64_t total = 0;
        for (const auto& f : files) total += f.Size;
        std::printf("speed: %d x %lld B + %d x %lld B = %.1f MiB in %zu files, %d rounds\n", large,
                    static_cast<long long>(largeSize), small, static_cast<long long>(smallSize),
                    static_cast<double>(total) / kMiB, files.size(), repeat);
        double bestRestore = 1e100, bestCurl = 1e100, cpuRestore = 1e100, cpuCurl = 1e100;
        // start holds the baseline of the last round's restore.
        long rssRestore = 0, rssCurl = 0, start = 0;
        for (int round = 0; round < repeat; ++round) {
            const std::string a = Dir + Format("/restore%d", round), b = Dir + Format("/curl%d", round);
            const TRun r = Restore("Hiz", a, start);
            const TRun c = CurlFetch(files, b);
            std::printf("  round %d: TRestore %.2f s (%.0f MiB/s, CPU %.2f s, peak %.1f MiB) | curl %.2f s (%.0f MiB/s, "
                        "CPU %.2f s, peak %.1f MiB) | ratio %.2f\n",
                        round + 1, r.Seconds, static_cast<double>(total) / kMiB / r.Seconds, r.CpuSeconds,
                        static_cast<double>(r.PeakRssKiB) / 1024, c.Seconds,
                        static_cast<double>(total) / kMiB / c.Seconds, c.CpuSeconds,
                        static_cast<double>(c.PeakRssKiB) / 1024, c.Seconds / r.Seconds);
            // Checking happens after both timed runs. The trees are then removed, so each round
            // writes into empty folders and the disk holds at most one pair.
            Check(files, a, "TRestore");
            Check(files, b, "curl");
            fs::remove_all(a);
            fs::remove_all(b);
            bestRestore = std::min(bestRestore, r.Seconds);
            bestCurl = std::min(bestCurl, c.Seconds);
            cpuRestore = std::min(cpuRestore, r.CpuSeconds);
            cpuCurl = std::min(cpuCurl, c.CpuSeconds);
            rssRestore = std::max(rssRestore, r.PeakRssKiB);
            rssCurl = std::max(rssCurl, c.PeakRssKiB);
        }
        const double ratio = bestCurl / bestRestore;
        std::printf("best: TRestore %.2f s (CPU %.2f s, peak %.1f MiB, %.1f MiB before the restore) | curl %.2f s "
                    "(CPU %.2f s, peak %.1f MiB) | ratio %.2f (goal >= 0.9: %s)\n",
                    bestRestore, cpuRestore, static_cast<double>(rssRestore) / 1024, static_cast<double>(start) / 1024,
                    bestCurl, cpuCurl, static_cast<double>(rssCurl) / 1024, ratio, ratio >= 0.9 ? "met" : "NOT met");
        // The return value becomes the process's exit code: 0 when the goal is met.
        return ratio >= 0.9 ? 0 : 1;
    }

    // Each count gets its own sub folder "Bellek<n>" of n files of 1 KiB, in folders of 100. These
    // runs have no pass or fail.
    void Memory(const std::vector<int>& counts) {
        for (int n : counts) {
            const std::string sub = Format("Bellek%d", n);
            const auto files = Seed(sub, 0, 0, n, 1024);
            const std::string dest = Dir + "/" + sub;
            long start = 0;
            const TRun r = Restore(sub, dest, start);
            Check(files, dest, "TRestore");
            fs::remove_all(dest);
            std::printf("memory: %d files of 1 KiB restored in %.2f s, peak %.1f MiB (%.1f MiB before the restore)\n", n,
                        r.Seconds, static_cast<double>(r.PeakRssKiB) / 1024, static_cast<double>(start) / 1024);
        }
    }

private:
    // D must come first: Token and Self are initialised in declaration order, and Token needs D's
    // fake to exist. Dir and Curl are set in the constructor body.
    TDriveEngineTestEnv D;
    std::string Token = D.Google.IssueAccessToken();
    std::string Self = SelfPath();
    std::string Dir, Curl;
};

// Mode words and options may come in any order. next() consumes the following argument as the
// value and fails when none is left. --repeat is held at 1 or more, and --memory-files replaces
// the default counts.
int ParentMain(int argc, char** argv) {
    std::string what = "all", dir;
    int large = 3, small = 1024, repeat = 3;
    std::int64_t largeSize = 256 * kMiB, smallSize = 256 * 1024;
    std::vector<int> memoryFiles{1000, 10000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "speed" || a == "memory" || a == "all") what = a;
        else if (a == "--large") large = std::atoi(next().c_str());
        else if (a == "--large-size") largeSize = ParseSize(next());
        else if (a == "--small") small = std::atoi(next().c_str());
        else if (a == "--small-size") smallSize = ParseSize(next());
        else if (a == "--repeat") repeat = std::max(1, std::atoi(next().c_str()));
        else if (a == "--dir") dir = next();
        else if (a == "--memory-files") {
            memoryFiles.clear();
            for (const auto& n : SplitString(next(), ',')) memoryFiles.push_back(std::atoi(n.c_str()));
        } else Fail("unknown argument: " + a);
    }
    TBench bench(dir);
    int rc = 0;
    // Only Speed decides the exit code.
    if (what == "speed" || what == "all") rc = bench.Speed(large, largeSize, small, smallSize, repeat);
    if (what == "memory" || what == "all") bench.Memory(memoryFiles);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    // The child check comes first, so a child never parses the benchmark options.
    if (argc > 1 && std::string(argv[1]) == "--child") return ChildMain(argc, argv);
    return ParentMain(argc, argv);
}
