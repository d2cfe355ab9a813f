// Large transfers through TGoogleDrive against the loopback fake Google (size and MD5 only kept),
// beside the curl program moving the same bytes to and from the same server in the same run.
//
//   bench_transfer [--sizes 256M,1G] [--repeat N] [--only upload|download] [--dir DIR]
//
// Uploads: resumable, 8 MiB chunks. TGoogleDrive::UploadFileResumable against curl doing the
// same protocol (one initiation request, then one PUT with Content-Range per 8 MiB chunk, over one
// kept-alive connection). curl cannot send a region of a file, so its chunks are cut into
// separate files before the clock starts.
// Downloads: TGoogleDrive::DownloadFile against `curl -o` of the same generated Drive file.
//
// Every transfer runs in its own process (this binary started again with --child, or curl), so the
// peak resident memory (VmHWM) is that of the transferring process alone; the fake Google lives in
// this parent. Times are wall clock from start to exit of that process, best of N.
// Every result is checked (size and MD5) outside the timed part.
#include <fcntl.h>
#include <openssl/evp.h>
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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/uDateTime.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "platform/uPlatform.h"
#include "support/FakeGoogle.h"

// The environment passed to posix_spawn, so children inherit this process's variables.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMiB = 1048576;
// The client's own chunk size, so that curl's slices and Content-Range headers match what
// TGoogleDrive sends.
constexpr std::int64_t kChunk = TGoogleDrive::kChunkSize;

// The parent's scratch folder (files of up to twice the largest size), removed on failure too.
std::string gScratch;

// Removes the scratch folder before exiting, so that gigabyte pattern files do not stay behind.
// Children never set gScratch, so a Fail in a child removes nothing.
[[noreturn]] void Fail(const std::string& text) {
    std::fprintf(stderr, "bench_transfer: %s\n", text.c_str());
    if (!gScratch.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(gScratch, ec);
    }
    std::exit(1);
}

// Peak and current resident memory of this process, KiB, from /proc/self/status.
long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key is passed without its colon, and a match requires ':' right after it, so "VmHWM"
    // cannot match a longer key that starts the same. "VmHWM:   5120 kB" gives 5120.
    std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

// Owns an OpenSSL MD5 digest context. Copying is deleted so the context is freed exactly once. Hex
// finalises the digest, so it is called once, after the last Update.
class TMd5 {
public:
    TMd5() : FCtx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(FCtx, EVP_md5(), nullptr); }
    ~TMd5() { EVP_MD_CTX_free(FCtx); }
    TMd5(const TMd5&) = delete;
    TMd5& operator=(const TMd5&) = delete;
    void Update(const void* p, std::size_t n) { EVP_DigestUpdate(FCtx, p, n); }
    // Each digest byte becomes two lowercase hex digits, high nibble first, so 0xA5 gives "a5";
    // the 16 MD5 bytes give 32 characters.
    std::string Hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(FCtx, out, &len);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < len; ++i) {
            s += digits[out[i] >> 4];
            s += digits[out[i] & 15];
        }
        return s;
    }

private:
    EVP_MD_CTX* FCtx;
};

// Reads in 1 MiB blocks, hashing and counting as it goes, so memory stays at one block whatever
// the file size. The size parameter receives the number of bytes read.
std::string FileMd5(const std::string& path, std::int64_t& size) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) Fail("cannot read " + path);
    std::vector<char> buf(kMiB);
    TMd5 md5;
    size = 0;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
        md5.Update(buf.data(), n);
        size += static_cast<std::int64_t>(n);
    }
    return md5.Hex();
}

// Pseudo-random bytes (nothing compresses or repeats), written 1 MiB at a time; returns the MD5.
std::string WritePatternFile(const std::string& path, std::int64_t size, std::uint64_t seed) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) Fail("cannot create " + path);
    std::vector<std::uint64_t> buf(kMiB / 8);
    // An xorshift generator, whose state is the seed xor-ed with a fixed constant, fills each 1
    // MiB buffer afresh. Different seeds give different files.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    TMd5 md5;
    for (std::int64_t done = 0; done < size;) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The last block is cut to what remains: 2.5 MiB is written as 1, 1 and 0.5 MiB. Only the
        // written bytes are hashed, so the MD5 needs no second read.
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kMiB, size - done));
        if (std::fwrite(buf.data(), 1, n, f.get()) != n) Fail("cannot write " + path);
        md5.Update(buf.data(), n);
        done += static_cast<std::int64_t>(n);
    }
    return md5.Hex();
}

// Cuts the file into kChunk-sized files (in-kernel copies); returns their paths in order.
std::vector<std::string> SliceFile(const std::string& path, std::int64_t size, const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<std::string> parts;
    int in = ::open(path.c_str(), O_RDONLY);
    if (in < 0) Fail("cannot read " + path);
    // One part per kChunk: with 8 MiB chunks a 20 MiB file becomes part-0 and part-1 of 8 MiB and
    // part-2 of 4 MiB.
    for (std::int64_t off = 0; off < size; off += kChunk) {
        std::string part = (dir / ("part-" + std::to_string(parts.size()))).string();
        int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) Fail("cannot create " + part);
        loff_t from = off;
        std::int64_t left = std::min(kChunk, size - off);
        while (left > 0) {
            // copy_file_range advances the input offset `from` and writes at the output file's own
            // position. It may copy less than asked, hence the loop. A result of 0 (early end of
            // file) or an error is fatal.
            ssize_t n = ::copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n <= 0) Fail("cannot copy into " + part);
            left -= n;
        }
        ::close(out);
        parts.push_back(part);
    }
    ::close(in);
    return parts;
}

struct TRun {
    // -1 when the process did not exit normally.
    int ExitCode = -1;
    double Seconds = 0;
    long PeakRssKiB = 0;  // VmHWM of the process, polled while it ran
    double CpuSeconds = 0; // user + system time of the process
    std::string Out;      // standard output
};

// VmHWM of another process, KiB; -1 once it has exited.
long PeakOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Starts a program with its standard output captured in a file and waits for it. Its peak
// resident memory is read from /proc while it runs: wait4's ru_maxrss cannot be used, as exec
// folds the spawning process's own peak into it (it would report the fake Google's memory).
TRun Run(const std::vector<std::string>& argv, const fs::path& outFile) {
    // posix_spawn wants a null-terminated array of char*; the strings are only read, never
    // written.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout goes to outFile, truncated on each run; stderr is inherited, so errors
    // stay visible.
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    TRun r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does no PATH search, so argv[0] is the full path of this binary or of the curl
    // found through PATH.
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    // The peak only grows, so a poll every few milliseconds misses at most a rise in the
    // child's last moments; the TGoogleDrive child also reports its own final VmHWM.
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread poller([&] {
        while (!done.load()) {
            long v = PeakOf(pid);
            if (v > peak.load()) peak.store(v);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    int status = 0;
    rusage usage{};
    // The time is taken as soon as wait4 returns, so the poller's last sleep and the join are not
    // timed. wait4 also returns the child's CPU usage.
    pid_t got = ::wait4(pid, &status, 0, &usage);
    r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done.store(true);
    poller.join();
    // The poller is joined before any Fail can end the process.
    if (got != pid) Fail("waitpid failed for " + argv[0]);
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.PeakRssKiB = peak.load();
    // User plus system time, seconds plus microseconds: 1 s 500000 µs with 0 s 700000 µs gives 2.2
    // s.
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

// ---- child side: one transfer through TGoogleDrive ---------------------------------------------

int ChildMain(int argc, char** argv) {
    // --child upload <baseUrl> <token> <localPath>
    // --child download <baseUrl> <token> <fileID> <destPath>
    if (argc < 6) return 2;
    // argv[2] is the mode, argv[3] the fake's base URL, argv[4] the access token. argv[5] is the
    // local path for an upload and the file ID for a download, and argv[6] is the download's
    // destination.
    std::string mode = argv[2], base = argv[3], token = argv[4];
    // The peak before any client object exists; the parent reports it as "peak before the transfer
    // began".
    long startHwm = StatusKiB("VmHWM");
    auto endpoints = TGoogleEndpoints::WithBase(base);
    // The client gets the parent's token directly, with an expiry a day ahead; the client ID and
    // secret are fixed strings.
    TGoogleAuth auth("client", "secret", 0, false, endpoints);
    TTokenData data;
    data.AccessToken = token;
    data.ExpiresAt = IncDay(Now(), 1);
    auth.SetTokenData(data);
    TGoogleDrive drive(auth, endpoints);
    // Any wait for a retry ends the child with an error, so a timed run never contains a retry
    // pause.
    drive.SetSleeper([](int) { Fail("the Drive client waited for a retry; the benchmark needs a clean run"); });
    // This inner time covers only the transfer. The parent parses it but reports the process wall
    // time instead.
    auto start = std::chrono::steady_clock::now();
    std::string result;
    if (mode == "upload") {
        // The file goes into "root". An empty ID makes the child exit with 1, which the parent
        // treats as a failure.
        TDriveFileInfo info = drive.UploadFileResumable(argv[5], "root");
        if (info.FileID.empty()) return 1;
        result = info.FileID;
    } else if (mode == "download" && argc >= 7) {
        if (!drive.DownloadFile(argv[5], argv[6])) return 1;
        result = "ok";
    } else {
        return 2;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Single result line read by TBench: the file ID or "ok", the inner seconds, VmHWM before,
    // VmHWM after.
    std::printf("%s %.6f %ld %ld\n", result.c_str(), seconds, startHwm, StatusKiB("VmHWM"));
    return 0;
}

// ---- parent side --------------------------------------------------------------------------------

std::int64_t ParseSize(const std::string& text) {
    // strtod accepts fractions, and an optional K, M or G suffix (either case) multiplies by a
    // power of 1024; the result is truncated. "256M" gives 268435456 and "1.5G" gives 1610612736.
    // An unknown suffix or a result of 0 or less fails.
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    std::string unit = end ? std::string(end) : "";
    std::int64_t mult = 1;
    if (unit == "K" || unit == "k") mult = 1024;
    else if (unit == "M" || unit == "m") mult = kMiB;
    else if (unit == "G" || unit == "g") mult = 1024 * kMiB;
    else if (!unit.empty()) Fail("size not understood: " + text);
    auto size = static_cast<std::int64_t>(v * static_cast<double>(mult));
    if (size <= 0) Fail("size must be positive: " + text);
    return size;
}

// Uses the largest unit that divides the size exactly: 1073741824 gives "1 GiB", 268435456 gives
// "256 MiB" and 1000 gives "1000 B".
std::string SizeText(std::int64_t size) {
    char buf[32];
    if (size % (1024 * kMiB) == 0) std::snprintf(buf, sizeof buf, "%lld GiB", static_cast<long long>(size / (1024 * kMiB)));
    else if (size % kMiB == 0) std::snprintf(buf, sizeof buf, "%lld MiB", static_cast<long long>(size / kMiB));
    else std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(size));
    return buf;
}

struct TMeasure {
    // Best and Cpu start at 1e100 so that the first Add replaces them. Add keeps the least time
    // and the least CPU independently, so the two may come from different repeats. StartHwmKiB is
    // set by the caller, not by Add.
    double Best = 1e100;     // seconds, best of the repeats
    double Worst = 0;
    long MaxRssKiB = 0;      // the highest of the repeats
    long StartHwmKiB = -1;   // TGoogleDrive child: peak before the transfer began
    double Cpu = 1e100;      // user + system seconds of the transferring process, least of the repeats
    void Add(double s, long rss, double cpu) {
        Cpu = std::min(Cpu, cpu);
        Best = std::min(Best, s);
        Worst = std::max(Worst, s);
        MaxRssKiB = std::max(MaxRssKiB, rss);
    }
};

// One table row: a size and a direction, with the TGoogleDrive and curl measurements side by side.
struct TRow {
    std::int64_t Size = 0;
    std::string Direction;
    TMeasure Drive, Curl;
};

// The fake keeps only size and MD5 (HashOnly), so the check compares those with the pattern
// file's.
void CheckDriveFile(TFakeGoogle& google, const std::string& id, std::int64_t size, const std::string& md5,
                    const char* who) {
    TFakeGoogle::TFile f = google.GetFile(id);
    if (f.Size != size || f.MD5 != md5)
        Fail(std::string(who) + " upload arrived wrong: " + std::to_string(f.Size) + " B, MD5 " + f.MD5 + ", expected " +
             std::to_string(size) + " B, MD5 " + md5);
}

// Rereads the downloaded file and compares its byte count and MD5 with the Drive file's.
void CheckLocalFile(const std::string& path, std::int64_t size, const std::string& md5, const char* who) {
    std::int64_t got = 0;
    std::string sum = FileMd5(path, got);
    if (got != size || sum != md5)
        Fail(std::string(who) + " download arrived wrong: " + std::to_string(got) + " B, MD5 " + sum);
}

// Reads the first quoted string after the key's colon, so {"id":"abc","name":"x"} with key "id"
// gives "abc". A missing key or unclosed quotes give an empty string, which then fails the Drive
// check.
std::string JsonField(const std::string& body, const std::string& key) {
    auto p = body.find("\"" + key + "\"");
    if (p == std::string::npos) return "";
    p = body.find('"', body.find(':', p) + 1);
    auto e = body.find('"', p + 1);
    return p == std::string::npos || e == std::string::npos ? "" : body.substr(p + 1, e - p - 1);
}

// Google is declared first: Token and Self are initialised in declaration order, and Token needs
// the running fake. Curl and Dir are set by ParentMain before any transfer.
struct TBench {
    TFakeGoogle Google{TFakeGoogle::TStorage::HashOnly};
    std::string Token = Google.IssueAccessToken();
    std::string Self = SelfPath();
    std::string Curl;
    fs::path Dir;
    int Repeat = 3;

    // The pattern file is written and sliced once, outside every timing. Each repeat runs one
    // TGoogleDrive upload and then one curl upload of the same bytes, and checks both on the fake.
    // The seed is index + 1, so each size gets a different file.
    TRow Upload(std::int64_t size, int index) {
        TRow row{size, "upload", {}, {}};
        std::string local = (Dir / ("upload-" + std::to_string(index) + ".bin")).string();
        std::string md5 = WritePatternFile(local, size, static_cast<std::uint64_t>(index) + 1);
        auto parts = SliceFile(local, size, Dir / "chunks");
        fs::path out = Dir / "child-out.txt";
        for (int rep = 0; rep < Repeat; ++rep) {
            // TGoogleDrive in its own process
            TRun r = Run({Self, "--child", "upload", Google.BaseUrl(), Token, local}, out);
            std::istringstream line(r.Out);
            std::string id;
            double inner = 0;
            long startHwm = -1, endHwm = -1;
            // The child prints the file ID, the inner seconds and the two VmHWM values. An empty
            // ID or a non-zero exit is fatal.
            line >> id >> inner >> startHwm >> endHwm;
            if (r.ExitCode != 0 || id.empty()) Fail("TGoogleDrive upload failed (exit " + std::to_string(r.ExitCode) + ")");
            CheckDriveFile(Google, id, size, md5, "TGoogleDrive");
            // The peak is the larger of the polled value and the child's own final VmHWM, which
            // covers a rise the 3 ms poll missed.
            row.Drive.Add(r.Seconds, std::max(r.PeakRssKiB, endHwm), r.CpuSeconds);
            // Keeps the highest "before" peak over the repeats.
            row.Drive.StartHwmKiB = std::max(row.Drive.StartHwmKiB, startHwm);

            // curl: initiation, then every chunk over one connection
            fs::path headers = Dir / "curl-headers.txt", resp = Dir / "curl-resp.json";
            // curl's time runs from before the initiation to the end of the last PUT. It covers
            // both processes and the reading of the header file between them.
            auto start = std::chrono::steady_clock::now();
            // The resumable initiation: a POST of the JSON metadata with the content type and
            // length headers. -D writes the response headers to a file, where the Location of the
            // session is read; the body is discarded.
            TRun init = Run({Curl, "-sS", "-X", "POST", "-D", headers.string(), "-o", "/dev/null",
                             "-H", "Authorization: Bearer " + Token,
                             "-H", "Content-Type: application/json; charset=UTF-8",
                             "-H", "X-Upload-Content-Type: application/octet-stream",
                             "-H", "X-Upload-Content-Length: " + std::to_string(size),
                             "--data-binary", "{\"name\":\"curl-" + std::to_string(index) + ".bin\",\"parents\":[\"root\"]}",
                             Google.BaseUrl() + "/upload/drive/v3/files?uploadType=resumable&fields=id,name,size,md5Checksum"},
                            out);
            // Header names are matched without regard to case; the CR of each CRLF and the blanks
            // after the colon are removed. The last Location line read wins.
            std::string location;
            {
                std::ifstream in(headers);
                std::string h;
                while (std::getline(in, h)) {
                    if (!h.empty() && h.back() == '\r') h.pop_back();
                    if (h.size() > 9 && strncasecmp(h.c_str(), "location:", 9) == 0) {
                        location = h.substr(9);
                        location.erase(0, location.find_first_not_of(' '));
                    }
                }
            }
            if (init.ExitCode != 0 || location.empty()) Fail("curl could not open an upload session");
            // One curl command with --next between the per-chunk options, so all PUTs run in one
            // process over one connection. -T sends the part with PUT. The empty "Expect:" header
            // stops curl from waiting for a 100 Continue. With a 20 MiB file, the second chunk
            // says "bytes 8388608-16777215/20971520".
            std::vector<std::string> argv{Curl};
            for (std::size_t i = 0; i < parts.size(); ++i) {
                std::int64_t first = static_cast<std::int64_t>(i) * kChunk;
                std::int64_t last = std::min(first + kChunk, size) - 1;
                if (i > 0) argv.push_back("--next");
                for (const std::string& a :
                     {std::string("-sS"), std::string("-T"), parts[i], std::string("-H"), std::string("Expect:"),
                      std::string("-H"),
                      "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size),
                      std::string("-o"), resp.string(), std::string("-w"), std::string("%{http_code}\\n"), location})
                    argv.push_back(a);
            }
            // -w prints one status code per request, and the response body file is overwritten by
            // each request, so after the last PUT it holds the finished file's metadata.
            TRun put = Run(argv, out);
            double curlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::istringstream codes(put.Out);
            // Whitespace-split status codes, one per chunk. Only the last is required to be 200,
            // which completes the upload.
            std::vector<std::string> statuses{std::istream_iterator<std::string>(codes), {}};
            if (put.ExitCode != 0 || statuses.size() != parts.size() || statuses.back() != "200")
                Fail("curl upload failed (exit " + std::to_string(put.ExitCode) + ", answers: " + put.Out + ")");
            std::ifstream respIn(resp);
            std::string body{std::istreambuf_iterator<char>(respIn), {}};
            // The ID is taken from the final response and checked like the TGoogleDrive upload.
            CheckDriveFile(Google, JsonField(body, "id"), size, md5, "curl");
            // curl's peak is the larger of its two processes, and its CPU the sum of both.
            row.Curl.Add(curlSeconds, std::max(init.PeakRssKiB, put.PeakRssKiB), init.CpuSeconds + put.CpuSeconds);
        }
        // Chunks and the pattern file are removed only after all repeats, which reuse them.
        fs::remove_all(Dir / "chunks");
        fs::remove(local);
        return row;
    }

    // The fake generates the file's content (seed 7 + index) and reports its MD5. Each repeat
    // downloads it through TGoogleDrive and then with curl, into the same destination, which is
    // checked and removed after each.
    TRow Download(std::int64_t size, int index) {
        TRow row{size, "download", {}, {}};
        std::string id = Google.SeedGeneratedFile("generated-" + std::to_string(index) + ".bin", "root", size, 7 + index);
        std::string md5 = Google.GetFile(id).MD5;
        std::string dest = (Dir / "download.bin").string();
        fs::path out = Dir / "child-out.txt";
        for (int rep = 0; rep < Repeat; ++rep) {
            TRun r = Run({Self, "--child", "download", Google.BaseUrl(), Token, id, dest}, out);
            std::istringstream line(r.Out);
            std::string ok;
            double inner = 0;
            long startHwm = -1, endHwm = -1;
            line >> ok >> inner >> startHwm >> endHwm;
            if (r.ExitCode != 0 || ok != "ok") Fail("TGoogleDrive download failed (exit " + std::to_string(r.ExitCode) + ")");
            CheckLocalFile(dest, size, md5, "TGoogleDrive");
            fs::remove(dest);
            row.Drive.Add(r.Seconds, std::max(r.PeakRssKiB, endHwm), r.CpuSeconds);
            row.Drive.StartHwmKiB = std::max(row.Drive.StartHwmKiB, startHwm);

            // -w prints the HTTP code without a newline, so a correct output is exactly "200".
            TRun c = Run({Curl, "-sS", "-H", "Authorization: Bearer " + Token, "-o", dest, "-w", "%{http_code}",
                          Google.BaseUrl() + "/drive/v3/files/" + id + "?alt=media"},
                         out);
            if (c.ExitCode != 0 || c.Out != "200") Fail("curl download failed (exit " + std::to_string(c.ExitCode) + ")");
            CheckLocalFile(dest, size, md5, "curl");
            fs::remove(dest);
            row.Curl.Add(c.Seconds, c.PeakRssKiB, c.CpuSeconds);
        }
        return row;
    }
};

// Throughput in MiB per second for a size moved in s seconds.
double MiBps(std::int64_t size, double s) { return static_cast<double>(size) / kMiB / s; }
double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// TBench is built before the options are read, so the fake server runs even for a usage error. An
// unknown argument returns 2 without Fail, since no scratch folder exists yet.
int ParentMain(int argc, char** argv) {
    std::vector<std::int64_t> sizes{256 * kMiB, 1024 * kMiB};
    TBench bench;
    std::string base = "/tmp";
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--sizes") {
            sizes.clear();
            std::stringstream ss(value());
            for (std::string s; std::getline(ss, s, ',');) sizes.push_back(ParseSize(s));
        } else if (a == "--repeat") {
            bench.Repeat = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--dir") {
            base = value();
        } else if (a == "--only") {
            only = value();
            if (only != "upload" && only != "download") Fail("--only takes upload or download");
        } else {
            std::fprintf(stderr, "usage: bench_transfer [--sizes 256M,1G] [--repeat N] [--only upload|download] [--dir DIR]\n");
            return 2;
        }
    }
    bench.Curl = FindOnPath("curl");
    if (bench.Curl.empty()) Fail("curl not found on PATH");
    std::string tmpl = base + "/qm-bench-transfer-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, and the string's data is writable since
    // C++17. Setting gScratch right after lets any later Fail remove the folder.
    if (!::mkdtemp(tmpl.data())) Fail("cannot create a folder in " + base);
    bench.Dir = tmpl;
    gScratch = tmpl;

    std::printf("Transfers against the loopback fake Google (size and MD5 only kept), %lld MiB chunks, best of %d\n",
                static_cast<long long>(kChunk / kMiB), bench.Repeat);
    std::fflush(stdout);
    std::vector<TRow> rows;
    // For each size the upload runs before the download, and the size's position i names the files
    // and seeds their content.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (only != "download") rows.push_back(bench.Upload(sizes[i], static_cast<int>(i)));
        if (only != "upload") rows.push_back(bench.Download(sizes[i], static_cast<int>(i)));
    }
    // The scratch folder is removed before the tables are printed, since the measurements are
    // already in rows.
    fs::remove_all(bench.Dir);

    std::printf("\n%-9s %-9s %-13s %9s %9s %9s %7s %7s %13s\n", "size", "direction", "client", "best s", "worst s",
                "MiB/s", "ratio", "CPU s", "peak RSS MiB");
    for (auto& r : rows) {
        // Drive throughput over curl throughput, which equals curl's best time over Drive's: curl
        // 2.0 s against Drive 2.4 s gives 0.83.
        double ratio = MiBps(r.Size, r.Drive.Best) / MiBps(r.Size, r.Curl.Best);
        std::printf("%-9s %-9s %-13s %9.3f %9.3f %9.1f %7.2f %7.2f %13.1f\n", SizeText(r.Size).c_str(),
                    r.Direction.c_str(), "TGoogleDrive", r.Drive.Best, r.Drive.Worst, MiBps(r.Size, r.Drive.Best), ratio,
                    r.Drive.Cpu, MiB(r.Drive.MaxRssKiB));
        std::printf("%-9s %-9s %-13s %9.3f %9.3f %9.1f %7s %7.2f %13.1f\n", "", "", "curl", r.Curl.Best, r.Curl.Worst,
                    MiBps(r.Size, r.Curl.Best), "", r.Curl.Cpu, MiB(r.Curl.MaxRssKiB));
    }

    // Goals: throughput within 80% of curl; the client's memory flat across sizes and small.
    std::printf("\nGoals\n");
    bool allMet = true;
    // Per direction, each size must reach 0.8 of curl's throughput. Over the sizes, TGoogleDrive's
    // peak must spread by 4 MiB or less and stay below 64 MiB: peaks of 20.0 and 22.5 MiB give a
    // spread of 2.5, which is met. lo stays -1 when --only left a direction without rows, and that
    // direction is skipped.
    for (const char* dir : {"upload", "download"}) {
        long lo = -1, hi = 0, before = 0;
        for (auto& r : rows) {
            if (r.Direction != dir) continue;
            double ratio = MiBps(r.Size, r.Drive.Best) / MiBps(r.Size, r.Curl.Best);
            bool met = ratio >= 0.8;
            allMet = allMet && met;
            std::printf("  %-8s %-8s throughput ratio %.3f (goal >= 0.800): %s\n", dir, SizeText(r.Size).c_str(), ratio,
                        met ? "met" : "MISSED");
            lo = lo < 0 ? r.Drive.MaxRssKiB : std::min(lo, r.Drive.MaxRssKiB);
            hi = std::max(hi, r.Drive.MaxRssKiB);
            before = std::max(before, r.Drive.StartHwmKiB);
        }
        if (lo < 0) continue;
        bool flat = MiB(hi - lo) <= 4.0, small = MiB(hi) < 64.0;
        allMet = allMet && flat && small;
        std::printf("  %-8s TGoogleDrive peak RSS %.1f..%.1f MiB over the sizes, spread %.1f MiB (goal <= 4): %s; "
                    "below 64 MiB: %s (peak before the transfer began: %.1f MiB)\n",
                    dir, MiB(lo), MiB(hi), MiB(hi - lo), flat ? "met" : "MISSED", small ? "met" : "MISSED", MiB(before));
    }
    std::printf("%s\n", allMet ? "All goals met." : "Some goals MISSED.");
    // Exit code 0 only when every goal was met.
    return allMet ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The child check comes first, so a child never parses the benchmark options.
    if (argc > 1 && std::string(argv[1]) == "--child") return ChildMain(argc, argv);
    return ParentMain(argc, argv);
}
