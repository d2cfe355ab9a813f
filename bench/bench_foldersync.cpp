// Folder synchronisation of a large tree against the loopback fake Google.
//
//   bench_foldersync [--folders N] [--files-per-folder M] [--min-size B] [--max-size B] [--keep DIR]
//
// Defaults: 100 folders x 100 files, sizes spread evenly from 1 KiB to 1 MiB (about 5 GB).
// Prints the first run (everything new): wall time and Drive requests; the second run (nothing
// changed): wall time beside `find | xargs md5sum` over the same tree in the same process, the
// ratio, and its Drive requests (goal: one listing page per folder plus the folder look-ups).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "engine/uFolderSync.h"
#include "support/uDriveEngineTestEnv.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct TRequestSummary {
    int Total = 0;
    int ContentListings = 0; // folder content pages (ListFiles)
    int FolderLookups = 0;   // folder searches by name (FindSubFolder)
    int FolderCreates = 0;
    int Uploads = 0;
    int Updates = 0;
    int Quota = 0;
    int Other = 0;
};

TRequestSummary Summarise(const TFakeGoogle& google) {
    TRequestSummary s;
    for (const auto& r : google.Requests()) {
        ++s.Total;
        if (r.Route == "files.list") {
            auto q = r.Params.find("q");
            if (q != r.Params.end() && q->second.find("mimeType") != std::string::npos)
                ++s.FolderLookups;
            else
                ++s.ContentListings;
        } else if (r.Route == "files.create") {
            ++s.FolderCreates;
        } else if (r.Route == "upload.multipart" || r.Route == "upload.init" || r.Route == "upload.chunk") {
            ++s.Uploads;
        } else if (r.Route == "upload.media") {
            ++s.Updates;
        } else if (r.Route == "about") {
            ++s.Quota;
        } else {
            ++s.Other;
        }
    }
    return s;
}

void PrintRequests(const char* title, const TRequestSummary& s) {
    std::printf("  %s requests: %d total = %d content listings + %d folder look-ups + %d folder creations + "
                "%d uploads + %d updates + %d quota + %d other\n",
                title, s.Total, s.ContentListings, s.FolderLookups, s.FolderCreates, s.Uploads, s.Updates, s.Quota,
                s.Other);
}

// Deterministic content: every file differs, so no two share an MD5.
void WriteTree(const std::string& root, int folders, int perFolder, std::int64_t minSize, std::int64_t maxSize,
               std::int64_t& totalBytes) {
    std::mt19937_64 rng(20261212);
    std::uniform_int_distribution<std::int64_t> sizeDist(minSize, maxSize);
    std::vector<char> block(static_cast<size_t>(maxSize));
    for (auto& c : block) c = static_cast<char>(rng());
    totalBytes = 0;
    for (int f = 0; f < folders; ++f) {
        const std::string dir = Format("%s/klasor_%03d", root.c_str(), f);
        fs::create_directories(dir);
        for (int i = 0; i < perFolder; ++i) {
            const std::int64_t size = sizeDist(rng);
            const std::string header = Format("%d/%d|", f, i);
            std::ofstream out(Format("%s/dosya_%04d.bin", dir.c_str(), i), std::ios::binary | std::ios::trunc);
            out.write(header.data(), static_cast<std::streamsize>(header.size()));
            const size_t start = static_cast<size_t>(rng() % 4096);
            out.write(block.data() + start % static_cast<size_t>(maxSize - size + 1),
                      static_cast<std::streamsize>(size - static_cast<std::int64_t>(header.size())));
            totalBytes += size;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    int folders = 100, perFolder = 100;
    std::int64_t minSize = 1024, maxSize = 1024 * 1024;
    std::string keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--folders") folders = std::atoi(argv[i + 1]);
        else if (opt == "--files-per-folder") perFolder = std::atoi(argv[i + 1]);
        else if (opt == "--min-size") minSize = std::atoll(argv[i + 1]);
        else if (opt == "--max-size") maxSize = std::atoll(argv[i + 1]);
        else if (opt == "--keep") keep = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }

    // Content is kept as size and MD5 only, so the fake holds gigabytes without the memory.
    TDriveEngineTestEnv d(TFakeGoogle::TStorage::HashOnly);
    const std::string root = keep.empty() ? d.Env.Path("kaynak") : keep;
    std::int64_t totalBytes = 0;
    auto t = std::chrono::steady_clock::now();
    WriteTree(root, folders, perFolder, minSize, maxSize, totalBytes);
    const int files = folders * perFolder;
    std::printf("tree: %d files in %d folders, %.1f MiB (written in %.1f s)\n", files, folders,
                totalBytes / 1048576.0, Seconds(t));

    TBackupPlan plan;
    plan.ID = "BENCH";
    plan.Name = "Bench";
    plan.BackupType = "Folder";
    plan.SourceFolder = root;
    plan.DriveSubFolder = "Bench";

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto runSync = [&](const char* title) {
        d.Google.ClearRequests();
        auto engine = d.MakeEngine();
        std::string path, msg;
        const auto start = std::chrono::steady_clock::now();
        const bool ok = TFolderSync(*engine).Sync(plan, path, msg);
        const double secs = Seconds(start);
        std::printf("%s: %.2f s, %s: %s\n", title, secs, ok ? "ok" : "FAILED", msg.c_str());
        const TRequestSummary s = Summarise(d.Google);
        PrintRequests(title, s);
        return std::make_pair(secs, s);
    };

    auto md5sum = [&]() {
        const std::string cmd = "find '" + root + "' -type f -print0 | xargs -0 md5sum > /dev/null";
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        const double secs = Seconds(start);
        if (rc != 0) std::printf("md5sum reference exited with %d\n", rc);
        return secs;
    };

    runSync("first run (all new)");
    // Warm both sides alike: the reference reads the tree once before anything is measured.
    // The machine may be shared, so reference and run alternate and the median ratio counts.
    md5sum();
    const int rounds = 3;
    std::vector<double> ratios;
    std::pair<double, TRequestSummary> second;
    for (int r = 1; r <= rounds; ++r) {
        const double ref = md5sum();
        second = runSync(Format("second run %d/%d (unchanged)", r, rounds).c_str());
        std::printf("  reference find | xargs md5sum: %.2f s; ratio %.2f\n", ref, second.first / ref);
        ratios.push_back(second.first / ref);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("unchanged run / md5sum, median of %d: %.2f (goal <= 1.5)\n", rounds, ratios[rounds / 2]);
    std::printf("unchanged run content listings: %d for %d folders holding files (goal <= 1 page per folder); "
                "folder look-ups: %d\n",
                second.second.ContentListings, folders, second.second.FolderLookups);
    return 0;
}
