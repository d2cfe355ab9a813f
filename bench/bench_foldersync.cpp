// Folder synchronisation at scale against the loopback fake Google, every sync in a process of
// its own (the real engine, Drive client and libcurl), measured side by side with a reference in
// the same run.
//
//   bench_foldersync [unchanged|first|memory|all] [options]
//
//   unchanged  a tree of --folders x --files-per-folder files (sizes spread evenly from --min-size
//              to --max-size; default 100 x 100, 1 KiB to 1 MiB), synchronised once; then --rounds
//              rounds of: `find | xargs md5sum` over the tree, an unchanged sync with a warm hash
//              cache, an unchanged sync with --rehash. Ratios to md5sum, median of the rounds.
//   first      --files files of --size bytes (default 1000 x 16 KiB) synchronised for the first
//              time with --latency-ms added to every request (default 30): one upload at a time
//              with a capacity question before each file (as before), against the default
//              parallel uploads with one capacity question per run. Wall time and requests.
//   memory     peak resident memory (VmHWM) of the sync process for a first and an unchanged
//              sync of 1,000 and of 10,000 files of 1 KiB.
//
// --keep DIR writes the trees below DIR instead of a throw-away folder.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uFolderSync.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

// Elapsed time since the given point in seconds, as a double. It uses the steady clock, so a
// change to the system clock during a run cannot shift a measurement.
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads this process's peak resident memory from the "VmHWM:" line of /proc/self/status. atol
// skips the blanks after the key and stops at " kB", so "VmHWM:   35000 kB" gives 35000. It
// returns -1 when no such line is read.
long VmHWMKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (StartsWith(line, "VmHWM:")) return std::atol(line.c_str() + 6);
    return -1;
}

// ---- the child: one sync, then its peak memory ----------------------------------------------

int ChildMain(int argc, char** argv) {
    // --child <bin dir> <endpoint> <plan id> <source> <drive sub folder> <parallel> <each file> <rehash>
    if (argc != 10) return 2;
    // argv[1] is "--child" and argv[2] to argv[9] are the eight values listed above. The argc
    // check of 10 guarantees that every one of them is present before any is read.
    const std::string bin = argv[2], endpoint = argv[3];
    TBackupPlan plan;
    plan.ID = argv[4];
    plan.Name = "Bench";
    plan.BackupType = "Folder";
    plan.SourceFolder = argv[5];
    plan.DriveSubFolder = argv[6];
    // The configuration roots come from the bin directory, with the other two roots left empty.
    // The endpoints point at the parent's fake server, so every request of this sync goes to
    // loopback.
    TEngineContext context(std::make_shared<TAppConfig>(TAppConfigRoots{bin, "", ""}));
    context.SetEndpoints(TGoogleEndpoints::WithBase(endpoint));
    // The peak is read before the engine is built, so the printed pair separates the process's
    // baseline from the sync's own peak.
    const long before = VmHWMKiB();
    TCloudBackupService engine(context, TMSSQLBackupConfig{});
    TFolderSync sync(engine);
    // The parent passes 1 for the one-at-a-time runs and 0 for its default runs. The two flags
    // arrive as "1" or "0", and any other text counts as off.
    sync.SetMaxParallelUploads(std::atoi(argv[7]));
    sync.SetCapacityCheckEachFile(std::string(argv[8]) == "1");
    sync.SetRehash(std::string(argv[9]) == "1");
    std::string path, msg;
    bool ok = false;
    // The exception is caught so that the child still prints its result line. Without that line
    // the parent's sscanf finds no numbers and reports the run as "child failed".
    try {
        ok = sync.Sync(plan, path, msg);
    } catch (const std::exception& e) {
        msg = e.what();
    }
    // Single line read by TBench::Sync, in this order: the ok flag, VmHWM before the engine, VmHWM
    // after the sync, then the message, which may be empty. The exit code mirrors ok, and the
    // parent requires both.
    std::printf("%d %ld %ld %s\n", ok ? 1 : 0, before, VmHWMKiB(), msg.c_str());
    return ok ? 0 : 1;
}

// ---- the parent ------------------------------------------------------------------------------

struct TRequestSummary {
    // Counts of one sync's requests by kind. Each request lands in exactly one field, so Total is
    // the sum of all the others.
    int Total = 0, ContentListings = 0, FolderLookups = 0, FolderCreates = 0, Uploads = 0, Updates = 0, Quota = 0,
        Other = 0;
};

// Walks the fake's request log and classifies each entry by route. files.list is split by its q
// parameter: a query that mentions mimeType counts as a folder look-up, and any other listing (or
// one without q) as a content listing. Multipart uploads and resumable initiations and chunks
// count as uploads, media and update routes as updates, and "about" as a quota question.
TRequestSummary Summarise(const TFakeGoogle& google) {
    TRequestSummary s;
    for (const auto& r : google.Requests()) {
        ++s.Total;
        if (r.Route == "files.list") {
            auto q = r.Params.find("q");
            if (q != r.Params.end() && q->second.find("mimeType") != std::string::npos) ++s.FolderLookups;
            else ++s.ContentListings;
        } else if (r.Route == "files.create") ++s.FolderCreates;
        else if (r.Route == "upload.multipart" || r.Route == "upload.init" || r.Route == "upload.chunk") ++s.Uploads;
        else if (r.Route == "upload.media" || r.Route == "upload.update") ++s.Updates;
        else if (r.Route == "about") ++s.Quota;
        else ++s.Other;
    }
    return s;
}

// Renders a summary as its total followed by the breakdown, for the benchmark's progress lines.
std::string RequestText(const TRequestSummary& s) {
    return Format("%d = %d uploads + %d updates + %d quota + %d content listings + %d folder look-ups + %d folder "
                  "creations + %d other",
                  s.Total, s.Uploads, s.Updates, s.Quota, s.ContentListings, s.FolderLookups, s.FolderCreates, s.Other);
}

// Result of one child sync. Secs is the parent's wall time from popen to pclose, so it includes
// process start, engine setup and exit. StartKiB and PeakKiB are the two VmHWM values the child
// printed.
struct TRun {
    bool Ok = false;
    double Secs = 0;
    long StartKiB = 0, PeakKiB = 0;
    std::string Message;
    TRequestSummary Requests;
};

class TBench {
public:
    // The fake keeps the HashOnly storage. stdout is made line-buffered so that each progress line
    // appears before the next long sync, and stays in order with the shell commands (md5sum, cut)
    // that share the same stdout.
    explicit TBench(const std::string& keep) : D(TFakeGoogle::TStorage::HashOnly), Keep(keep) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }

    // Without --keep, trees go under the test environment's folder; with it, they go under Keep.
    // WriteTree creates any missing parents.
    std::string Dir(const std::string& name) const { return Keep.empty() ? D.Env.Path(name) : Keep + "/" + name; }

    // One sync in a child process; wall time from start to exit.
    TRun Sync(const std::string& planID, const std::string& source, const std::string& sub, int parallel,
              bool eachFile, bool rehash) {
        // The fake lives in this parent and its request log accumulates across syncs. Clearing it
        // here makes the later Summarise count this child's requests only.
        D.Google.ClearRequests();
        // The child's arguments are passed in the order ChildMain expects. Each string is
        // single-quoted for the shell that popen starts, so paths with spaces stay one argument.
        const std::string cmd = Format("'%s' --child '%s' '%s' '%s' '%s' '%s' %d %d %d", Self.c_str(),
                                       D.Env.Bin().c_str(), D.Google.BaseUrl().c_str(), planID.c_str(), source.c_str(),
                                       sub.c_str(), parallel, eachFile ? 1 : 0, rehash ? 1 : 0);
        TRun run;
        const auto start = std::chrono::steady_clock::now();
        // Only the child's stdout is captured through the pipe; the clock starts before popen, so
        // process start-up is inside the timing.
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[4096] = {};
        std::string out;
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        // pclose yields the child's wait status, which is 0 only for a normal exit with code 0. A
        // failed popen leaves rc at -1.
        const int rc = p ? ::pclose(p) : -1;
        run.Secs = Seconds(start);
        int ok = 0;
        int used = 0;
        // %n stores how many characters the three numbers and the blanks after them used, and it
        // is not counted in sscanf's return. For "1 2048 35000 done", used is 13 and the message
        // becomes "done".
        if (std::sscanf(out.c_str(), "%d %ld %ld %n", &ok, &run.StartKiB, &run.PeakKiB, &used) >= 3) {
            // The run is a success only when the child printed 1 and also exited with code 0.
            run.Ok = ok == 1 && rc == 0;
            run.Message = Trim(out.substr(static_cast<size_t>(used)));
        } else {
            // Nothing parseable was printed (a crash, or a failure before the print), so the whole
            // output becomes the message.
            run.Message = "child failed: " + out;
        }
        // Summarise is called after pclose, so the log holds every request the child made.
        run.Requests = Summarise(D.Google);
        return run;
    }

    // Reference time: the wall time to hash every file of the tree with system tools. -print0 with
    // -0 keeps names with spaces whole. The sums go to /dev/null, so only reading and hashing are
    // timed. A non-zero exit is only reported, and the time is still returned.
    double Md5sum(const std::string& root) {
        const std::string cmd = "find '" + root + "' -type f -print0 | xargs -0 md5sum > /dev/null";
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        const double secs = Seconds(start);
        if (rc != 0) std::printf("  md5sum reference exited with %d\n", rc);
        return secs;
    }

    // Path of this binary that children are started from; main sets it before the first Sync.
    std::string Self;
    TDriveEngineTestEnv D;
    std::string Keep;
};

// Deterministic content: every file differs, so no two share an MD5.
std::int64_t WriteTree(const std::string& root, int folders, int perFolder, std::int64_t minSize,
                       std::int64_t maxSize) {
    // Fixed seed, so every run writes the same tree. The block is maxSize + 4096 bytes, so a start
    // offset of up to 4095 plus a full file length still stays inside it.
    std::mt19937_64 rng(20261212);
    std::uniform_int_distribution<std::int64_t> sizeDist(minSize, maxSize);
    std::vector<char> block(static_cast<size_t>(maxSize) + 4096);
    for (auto& c : block) c = static_cast<char>(rng());
    std::int64_t total = 0;
    for (int f = 0; f < folders; ++f) {
        // Zero-padded names keep the listing order numeric, for example klasor_003/dosya_0007.bin.
        const std::string dir = Format("%s/klasor_%03d", root.c_str(), f);
        fs::create_directories(dir);
        for (int i = 0; i < perFolder; ++i) {
            const std::int64_t size = sizeDist(rng);
            // The "folder/index|" header makes every file unique even when two files copy the same
            // slice of the block. For folder 3, file 7 and size 5000, the file is the 4-byte
            // header "3/7|" followed by 4996 block bytes.
            const std::string header = Format("%d/%d|", f, i);
            std::ofstream out(Format("%s/dosya_%04d.bin", dir.c_str(), i), std::ios::binary | std::ios::trunc);
            out.write(header.data(), static_cast<std::streamsize>(header.size()));
            out.write(block.data() + rng() % 4096, static_cast<std::streamsize>(size - static_cast<std::int64_t>(header.size())));
            // The total is the sum of the drawn sizes, with the headers included, as reported in
            // MiB by BenchUnchanged.
            total += size;
        }
    }
    return total;
}

// One result line: the title padded to 34 columns, the seconds, ok or FAILED, and the child's
// message.
void PrintRun(const char* title, const TRun& r) {
    std::printf("  %-34s %8.2f s  %s  %s\n", title, r.Secs, r.Ok ? "ok" : "FAILED", r.Message.c_str());
}

// Takes its argument by value, so sorting does not touch the caller's vector. An odd count gives
// the middle value and an even count the mean of the two middle values, for example {3,1,2,4}
// gives 2.5. An empty vector gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Every sync here uses the same plan ID and Drive sub folder, so each later sync compares the same
// tree against the same Drive folder and hash cache that the first sync filled.
void BenchUnchanged(TBench& b, int folders, int perFolder, std::int64_t minSize, std::int64_t maxSize, int rounds) {
    const std::string root = b.Dir("degismeyen");
    auto t = std::chrono::steady_clock::now();
    const std::int64_t bytes = WriteTree(root, folders, perFolder, minSize, maxSize);
    std::printf("\n== unchanged tree: %d files in %d folders, %.1f MiB (written in %.1f s)\n", folders * perFolder,
                folders, bytes / 1048576.0, Seconds(t));
    const TRun first = b.Sync("BENCH-DEGISMEYEN", root, "Degismeyen", 0, false, false);
    PrintRun("first sync (all new)", first);
    std::printf("    requests %s\n", RequestText(first.Requests).c_str());
    // Let the last files written settle (the hash cache does not keep a file changed within two
    // seconds of its reading), and warm the page cache for both sides alike.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // This md5sum's time is discarded; the run only warms the page cache.
    b.Md5sum(root);
    // A sync after the pause, so that the measured rounds start from a settled hash cache.
    const TRun settle = b.Sync("BENCH-DEGISMEYEN", root, "Degismeyen", 0, false, false);
    PrintRun("settling sync (unchanged)", settle);

    std::vector<double> warmRatios, rehashRatios;
    // Each round times md5sum, then a warm sync, then a --rehash sync, and divides each sync's
    // time by that round's md5sum time. For example, 0.5 s against 10 s gives 0.05, which meets
    // the 0.1 goal.
    for (int r = 1; r <= rounds; ++r) {
        std::printf(" round %d/%d\n", r, rounds);
        const double ref = b.Md5sum(root);
        std::printf("  %-34s %8.2f s\n", "find | xargs md5sum", ref);
        const TRun warm = b.Sync("BENCH-DEGISMEYEN", root, "Degismeyen", 0, false, false);
        PrintRun("unchanged, warm hash cache", warm);
        const TRun rehash = b.Sync("BENCH-DEGISMEYEN", root, "Degismeyen", 0, false, true);
        PrintRun("unchanged, --rehash", rehash);
        std::printf("  ratios: warm %.3f, rehash %.3f; warm requests %s\n", warm.Secs / ref, rehash.Secs / ref,
                    RequestText(warm.Requests).c_str());
        warmRatios.push_back(warm.Secs / ref);
        rehashRatios.push_back(rehash.Secs / ref);
    }
    std::printf("unchanged / md5sum, median of %d: warm cache %.3f (goal <= 0.1), --rehash %.3f (goal <= 0.6)\n",
                rounds, Median(warmRatios), Median(rehashRatios));
}

// Writes one folder of equal-sized files (minimum equal to maximum) and adds the given latency to
// every request the fake answers.
void BenchFirst(TBench& b, int files, std::int64_t size, int latencyMs, int rounds) {
    const std::string root = b.Dir("ilk");
    WriteTree(root, 1, files, size, size);
    std::printf("\n== first sync: %d files of %lld bytes, %d ms added to every request\n", files,
                static_cast<long long>(size), latencyMs);
    b.D.Google.SetLatencyMs(latencyMs);
    std::vector<double> ratios;
    for (int r = 1; r <= rounds; ++r) {
        std::printf(" round %d/%d\n", r, rounds);
        // Each run gets a fresh plan ID and sub folder, so both the serial and the parallel sync
        // start with nothing uploaded. The serial run passes parallel 1 with a capacity question
        // per file; the parallel run passes 0 without it.
        const TRun serial = b.Sync(Format("BENCH-SERI-%d", r), root, Format("Ilk/seri-%d", r), 1, true, false);
        PrintRun("one at a time, quota per file", serial);
        std::printf("    requests %s\n", RequestText(serial.Requests).c_str());
        const TRun parallel = b.Sync(Format("BENCH-PARALEL-%d", r), root, Format("Ilk/paralel-%d", r), 0, false, false);
        PrintRun("parallel (default), quota once", parallel);
        std::printf("    requests %s\n", RequestText(parallel.Requests).c_str());
        // Below 1 means the parallel sync was faster; the goal is 0.3 or less.
        std::printf("  ratio parallel / serial: %.3f\n", parallel.Secs / serial.Secs);
        ratios.push_back(parallel.Secs / serial.Secs);
    }
    // The latency is reset so that the memory and unchanged benchmarks, which main runs after this
    // one, are not slowed.
    b.D.Google.SetLatencyMs(0);
    std::printf("first sync parallel / serial, median of %d: %.3f (goal <= 0.3)\n", rounds, Median(ratios));
}

// For each count the tree has count/100 folders of 100 files of 1 KiB: 10 folders for 1,000 and
// 100 for 10,000. Three syncs share one plan: the first, a settling one after the 2.5 s pause, and
// the measured unchanged one.
void BenchMemory(TBench& b) {
    std::printf("\n== peak memory of the sync process (VmHWM; files of 1 KiB)\n");
    for (int files : {1000, 10000}) {
        const std::string root = b.Dir(Format("bellek-%d", files));
        WriteTree(root, files / 100, 100, 1024, 1024);
        const std::string id = Format("BENCH-BELLEK-%d", files);
        const TRun first = b.Sync(id, root, Format("Bellek/%d", files), 0, false, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        b.Sync(id, root, Format("Bellek/%d", files), 0, false, false); // settles the hash cache
        const TRun warm = b.Sync(id, root, Format("Bellek/%d", files), 0, false, false);
        std::printf("  %5d files: first sync %.1f MiB (%.1f MiB before the sync), unchanged sync %.1f MiB; %s / %s\n",
                    files, first.PeakKiB / 1024.0, first.StartKiB / 1024.0, warm.PeakKiB / 1024.0,
                    first.Ok ? "ok" : first.Message.c_str(), warm.Ok ? "ok" : warm.Message.c_str());
    }
}

} // namespace

// The child check comes first, so a child never parses the benchmark options.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") return ChildMain(argc, argv);

    std::string mode = "all", keep;
    int folders = 100, perFolder = 100, rounds = 3, files = 1000, latency = 30, firstRounds = 1;
    std::int64_t minSize = 1024, maxSize = 1024 * 1024, size = 16384;
    int i = 1;
    // The mode is optional and counts only as a first argument that does not start with '-'.
    if (argc > 1 && argv[1][0] != '-') mode = argv[i++];
    // Options are read as name/value pairs. A trailing argument without a value ends the loop with
    // i < argc, which the usage check below rejects.
    for (; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--folders") folders = std::atoi(argv[i + 1]);
        else if (opt == "--files-per-folder") perFolder = std::atoi(argv[i + 1]);
        else if (opt == "--min-size") minSize = std::atoll(argv[i + 1]);
        else if (opt == "--max-size") maxSize = std::atoll(argv[i + 1]);
        else if (opt == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (opt == "--files") files = std::atoi(argv[i + 1]);
        else if (opt == "--size") size = std::atoll(argv[i + 1]);
        else if (opt == "--latency-ms") latency = std::atoi(argv[i + 1]);
        else if (opt == "--first-rounds") firstRounds = std::atoi(argv[i + 1]);
        else if (opt == "--keep") keep = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (i < argc || (mode != "all" && mode != "unchanged" && mode != "first" && mode != "memory")) {
        std::fprintf(stderr, "usage: bench_foldersync [unchanged|first|memory|all] [options]\n");
        return 2;
    }

    TBench b(keep);
    // The canonical path of the running binary, used by Sync to start children.
    b.Self = fs::canonical("/proc/self/exe").string();
    std::printf("load average at start: ");
    std::fflush(stdout);
    // The load average is printed at start and at end, so a reader can judge whether other load
    // skewed the timings. cut prints the first three fields of /proc/loadavg.
    if (std::system("cut -d' ' -f1-3 /proc/loadavg") != 0) std::printf("?\n");
    // With "all" the benchmarks run in this order: first, memory, unchanged.
    if (mode == "all" || mode == "first") BenchFirst(b, files, size, latency, firstRounds);
    if (mode == "all" || mode == "memory") BenchMemory(b);
    if (mode == "all" || mode == "unchanged") BenchUnchanged(b, folders, perFolder, minSize, maxSize, rounds);
    std::printf("load average at end: ");
    std::fflush(stdout);
    if (std::system("cut -d' ' -f1-3 /proc/loadavg") != 0) std::printf("?\n");
    return 0;
}
