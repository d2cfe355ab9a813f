/*
 * Computes the MD5 of a file's contents with OpenSSL's EVP interface and returns it as lower-case
 * hex. ComputeFileMD5 opens the path read-only and hands the descriptor to ComputeFdMD5, which
 * reads from offset 0 with pread in 256 KiB blocks. TFdCloser closes the descriptor when
 * ComputeFileMD5 returns or throws, and the digest context is freed by its unique_ptr on every
 * path.
 */
#include "engine/uFileHasher.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/uErrors.h"

namespace {

// Larger than a page: the hash of an unchanged tree is the whole cost of a second folder
// synchronisation, and a few syscalls per megabyte keep it close to md5sum.
constexpr size_t kBlockSize = 256 * 1024;

struct TFdCloser {
    int Fd;
    ~TFdCloser() {
        if (Fd >= 0) ::close(Fd);
    }
};

struct TMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

std::string ComputeFileMD5(const std::string& Path) {
    struct stat st {};
    // The stat only sorts out a missing file or path part early; any other stat failure falls
    // through to open, which reports it.
    if (::stat(Path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        throw Exception("Dosya bulunamadı: " + Path);

    // Other processes keep reading and writing; POSIX opens share by default.
    TFdCloser fd{::open(Path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.Fd < 0) {
        if (errno == ENOENT) throw Exception("Dosya bulunamadı: " + Path);
        const int err = errno;
        throw EFOpenError("Dosya acilamadi: " + Path + " (" + std::strerror(err) + ")", err);
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd.Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    return ComputeFdMD5(fd.Fd, Path);
}

std::string ComputeFdMD5(int Fd, const std::string& Path) {
    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw Exception("MD5 hesaplanamadi: " + Path);

    std::vector<unsigned char> buffer(kBlockSize);
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(Fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            // A read interrupted by a signal is retried at the same offset.
            if (errno == EINTR) continue;
            const int err = errno;
            throw EReadError("Dosya okunamadi: " + Path + " (" + std::strerror(err) + ")", err);
        }
        if (n == 0) break;
        // pread does not move the descriptor's own offset, so the position is tracked here; a
        // short read simply advances by n.
        offset += n;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw Exception("MD5 hesaplanamadi: " + Path);
    // Each byte becomes two digits, high nibble first, so 0x3a gives "3a" and MD5's 16 bytes give
    // 32 characters.
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}
