/*
 * Seals small secrets with AES-256-GCM under a key derived by HKDF-SHA256 from a 32-byte key file
 * and the machine id. MachineProtect asks a process-wide key source for a key, trying the machine
 * key before a per-user key. It then derives the AES key and writes a version-2 blob whose whole
 * header is authenticated as GCM additional data. MachineUnprotectEx parses the header, loads the
 * existing key of the blob's scope, compares key ids when present and decrypts, reporting a
 * missing key separately from damage. Key files are written to a temporary file and linked into
 * place, so racing processes end up sharing one key.
 */
#include "platform/uMachineProtect.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/uSharedAccess.h"

namespace {
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kMagic[3] = {'Q', 'M', 'K'};
// Version 1: magic(3) version(1) scope(1) label length(2, big endian) label nonce cipher tag.
// Version 2 adds the key identifier (8 bytes) after the label, so a blob tells which key sealed
// it without that key. Both are read; new blobs are version 2.
constexpr unsigned char kVersion1 = 1;
constexpr unsigned char kVersion2 = 2;
// Seven bytes: magic 3, version 1, scope 1 and label length 2.
constexpr size_t kFixedHeader = 7;
constexpr size_t kKeyIdSize = 8;

// For example, "/etc/x/machine.key" gives "/etc/x", "/key" gives "/" and "key" gives ".".
std::string DirOf(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

// Creates missing parents first, with mode 0755, and the leaf with the given mode, which the umask
// still narrows. An existing path succeeds only if it is a directory. The final stat decides the
// result, so an EEXIST caused by a racing creator still counts as success.
bool MakeDirs(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string parent = DirOf(dir);
    if (parent != dir && parent != "." && parent != "/") MakeDirs(parent, 0755);
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a key file; exactly kKeySize bytes or it is not a key.
bool ReadKeyFile(const std::string& path, std::string& key, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "Anahtar dosyasi okunamadi: " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    // One byte larger than a key, so a longer file reads 33 bytes and is rejected instead of being
    // cut down to a key.
    unsigned char buf[kKeySize + 1];
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // For example, a file of 31 or 33 bytes is not a key.
    if (got != kKeySize) {
        if (error) *error = "Anahtar dosyasi gecersiz: " + path;
        return false;
    }
    key.assign(reinterpret_cast<const char*>(buf), kKeySize);
    OPENSSL_cleanse(buf, sizeof(buf));
    return true;
}

// Creates a key file once: the key is written to a temporary file and linked into place, so
// a reader never sees a half-written key and two processes racing agree on one key.
// shared: the machine key, whose folder and file the group "quillmark" may read.
bool CreateOrReadKeyFile(const std::string& path, bool shared, std::string& key, std::string& error) {
    // Fast path: a valid key already exists.
    if (ReadKeyFile(path, key, nullptr)) return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
        // Present but unreadable or malformed: never replace it, secrets depend on it.
        return ReadKeyFile(path, key, &error);
    }
    const std::string dir = DirOf(path);
    // Only a folder made by this call gets its rights changed below; a folder that already existed
    // keeps its rights.
    const bool dirExisted = ::stat(dir.c_str(), &st) == 0;
    // Created 0700 first and widened below only for the shared machine key.
    if (!MakeDirs(dir, 0700)) {
        error = "Anahtar klasoru olusturulamadi: " + dir + " (" + std::strerror(errno) + ")";
        return false;
    }
    unsigned gid = 0;
    const bool haveGroup = shared && LookupSharedGroup(gid);
    if (!dirExisted && shared) {
        // Set explicitly: with umask 027 the folder would otherwise shut every other account out.
        if (haveGroup && ::chown(dir.c_str(), static_cast<uid_t>(-1), gid) == 0) {
            if (::chmod(dir.c_str(), 0750) != 0) {
            }
        } else if (::chmod(dir.c_str(), 0755) != 0) {
        }
    }
    // For example, the user key gets 0600, and the machine key gets 0640 with the group or 0644
    // without it.
    const mode_t fileMode = !shared ? 0600 : (haveGroup ? 0640 : 0644);
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof(fresh)) != 1) {
        error = "Rastgele anahtar uretilemedi";
        return false;
    }
    // The PID in the name keeps concurrent processes from using the same temporary file.
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    // A leftover file from an earlier process with the same PID is removed, and creation is tried
    // once more.
    if (fd < 0 && errno == EEXIST) {
        ::unlink(tmp.c_str());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    }
    if (fd < 0) {
        error = "Anahtar dosyasi olusturulamadi: " + path + " (" + std::strerror(errno) + ")";
        OPENSSL_cleanse(fresh, sizeof(fresh));
        return false;
    }
    if (haveGroup && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    }
    ::fchmod(fd, fileMode); // independent of the umask
    // fsync runs before the link, so the name never points at a file whose bytes are not yet on
    // disk.
    bool ok = ::write(fd, fresh, sizeof(fresh)) == static_cast<ssize_t>(sizeof(fresh)) && ::fsync(fd) == 0;
    // errno is saved because close may overwrite it.
    int err = errno;
    ::close(fd);
    OPENSSL_cleanse(fresh, sizeof(fresh));
    if (!ok) {
        ::unlink(tmp.c_str());
        error = "Anahtar dosyasi yazilamadi: " + path + " (" + std::strerror(err) + ")";
        return false;
    }
    // Unlike rename, link fails with EEXIST instead of replacing a key another process placed
    // first. The temporary name is removed in both cases.
    int linked = ::link(tmp.c_str(), path.c_str());
    err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0 && err != EEXIST) {
        error = "Anahtar dosyasi olusturulamadi: " + path + " (" + std::strerror(err) + ")";
        return false;
    }
    // Either ours or the one another process linked first.
    return ReadKeyFile(path, key, &error);
}

// Reads once, up to 256 bytes, and strips leading and trailing bytes at or below space. A missing
// or empty file gives "".
std::string ReadMachineIdFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (n <= 0) return "";
    std::string id(buf, static_cast<size_t>(n));
    while (!id.empty() && static_cast<unsigned char>(id.back()) <= ' ') id.pop_back();
    size_t b = 0;
    while (b < id.size() && static_cast<unsigned char>(id[b]) <= ' ') ++b;
    return id.substr(b);
}

// XDG_CONFIG_HOME is used only when it is absolute. Otherwise HOME is used, then the passwd entry,
// then "/tmp", each followed by "/.config".
std::string UserConfigRoot() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string h = (home && *home) ? home : "";
    if (h.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir ? pw->pw_dir : "";
    }
    if (h.empty()) h = "/tmp";
    return h + "/.config";
}

// The info string differs by scope, so the same key bytes yield different AES keys for machine and
// user scope. The salt carries the machine id, so a key file copied to a machine with another id
// derives a different key. Any failing OpenSSL step returns false.
bool DeriveKey(const std::string& key, const std::string& machineId, TMachineKeyScope scope, unsigned char out[32]) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    if (!ctx) return false;
    const std::string info = std::string("Quillmark secret protection v1/") + (scope == TMachineKeyScope::Machine ? "machine" : "user");
    // The salt must not be empty for every HKDF provider; prefix the machine id with a fixed tag.
    const std::string salt = "machine-id:" + machineId;
    size_t outLen = 32;
    bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()),
                                          static_cast<int>(salt.size())) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                         static_cast<int>(key.size())) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                          static_cast<int>(info.size())) > 0 &&
              EVP_PKEY_derive(ctx, out, &outLen) > 0 && outLen == 32;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Guards gSource and gProtectedDataFolder. It is held only while querying the source, never during
// encryption.
std::mutex gSourceMutex;
std::unique_ptr<IMachineKeySource> gSource;
std::string gProtectedDataFolder;

// The first 8 bytes of SHA-256 over a fixed tag plus the derived AES key. Because the derived key
// is hashed, the id also changes with the machine id and the scope.
void KeyIdOf(const unsigned char derived[32], unsigned char out[kKeyIdSize]) {
    static const char tag[] = "Quillmark key id v2/";
    unsigned char input[sizeof(tag) - 1 + 32];
    std::memcpy(input, tag, sizeof(tag) - 1);
    std::memcpy(input + sizeof(tag) - 1, derived, 32);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input, sizeof(input), digest, &len, EVP_sha256(), nullptr) != 1 || len < kKeyIdSize)
        std::memset(digest, 0, sizeof(digest));
    OPENSSL_cleanse(input, sizeof(input));
    std::memcpy(out, digest, kKeyIdSize);
    OPENSSL_cleanse(digest, sizeof(digest));
}

// The caller must hold gSourceMutex; the production source is created on first use.
IMachineKeySource& SourceLocked() {
    if (!gSource) gSource = CreateDefaultMachineKeySource();
    return *gSource;
}

// Frees the context on every return path. Ctx may be null if allocation failed, so callers check
// it before use.
struct TCipherCtx {
    EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
    ~TCipherCtx() { EVP_CIPHER_CTX_free(Ctx); }
};

struct TKeyBuf {
    unsigned char Bytes[32] = {};
    ~TKeyBuf() { OPENSSL_cleanse(Bytes, sizeof(Bytes)); }
};

// HeaderSize covers everything before the nonce, which is exactly the span authenticated as
// additional data.
struct TBlobView {
    TMachineKeyScope Scope = TMachineKeyScope::Machine;
    std::string Label;
    std::string KeyId; // empty for version 1
    size_t HeaderSize = 0;
};

// Checks the magic, the version, a scope of 0 or 1, and room for header, nonce and tag; the
// ciphertext itself is not examined. Example: a version-2 blob with a 5-byte label has HeaderSize
// 7+5+8=20 and needs at least 20+12+16=48 bytes.
bool ParseHeader(const std::string& blob, TBlobView& view) {
    if (blob.size() < kFixedHeader) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0 || (p[3] != kVersion1 && p[3] != kVersion2)) return false;
    if (p[4] > 1) return false;
    view.Scope = static_cast<TMachineKeyScope>(p[4]);
    size_t labelLen = (static_cast<size_t>(p[5]) << 8) | p[6];
    view.HeaderSize = kFixedHeader + labelLen + (p[3] == kVersion2 ? kKeyIdSize : 0);
    if (blob.size() < view.HeaderSize + kNonceSize + kTagSize) return false;
    view.Label = blob.substr(kFixedHeader, labelLen);
    if (p[3] == kVersion2) view.KeyId = blob.substr(kFixedHeader + labelLen, kKeyIdSize);
    return true;
}

// Two lowercase digits per byte, high nibble first, so an 8-byte key id gives 16 characters.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string r;
    for (unsigned char c : bytes) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}
} // namespace

TFileMachineKeySource::TFileMachineKeySource(std::string machineKeyPath, std::string userKeyPath,
                                             std::string machineIdPath)
    : FMachineKeyPath(std::move(machineKeyPath)), FUserKeyPath(std::move(userKeyPath)),
      FMachineIdPath(std::move(machineIdPath)) {}

// Clears FMachineKeyProblem first so it reflects only this call. A machine-key failure is recorded
// there before the user key is tried. When both fail, the error joins both reasons with "; ".
bool TFileMachineKeySource::GetProtectionKey(TMachineKeyScope& scope, std::string& key, std::string& error) {
    std::string machineError;
    FMachineKeyProblem.clear();
    if (CreateOrReadKeyFile(FMachineKeyPath, true, key, machineError)) {
        scope = TMachineKeyScope::Machine;
        return true;
    }
    FMachineKeyProblem = machineError;
    std::string userError;
    // An empty user key path disables the fallback.
    if (!FUserKeyPath.empty() && CreateOrReadKeyFile(FUserKeyPath, false, key, userError)) {
        scope = TMachineKeyScope::User;
        return true;
    }
    error = machineError + (userError.empty() ? "" : "; " + userError);
    return false;
}

bool TFileMachineKeySource::GetExistingKey(TMachineKeyScope scope, std::string& key) {
    const std::string& path = scope == TMachineKeyScope::Machine ? FMachineKeyPath : FUserKeyPath;
    return !path.empty() && ReadKeyFile(path, key, nullptr);
}

std::string TFileMachineKeySource::GetMachineId() {
    std::string id = ReadMachineIdFile(FMachineIdPath);
    // The second location is tried only for the default path.
    if (id.empty() && FMachineIdPath == "/etc/machine-id") id = ReadMachineIdFile("/var/lib/dbus/machine-id");
    return id;
}

std::string GetMachineKeyDir() {
    const char* dir = std::getenv("QUILLMARK_MACHINE_KEY_DIR");
    // Honoured only when absolute. Trailing slashes are stripped but a lone "/" is kept, so
    // "/tmp/k//" becomes "/tmp/k".
    if (dir && *dir == '/') {
        std::string d = dir;
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }
    return "/etc/quillmark";
}

std::unique_ptr<IMachineKeySource> CreateDefaultMachineKeySource() {
    return std::make_unique<TFileMachineKeySource>(GetMachineKeyDir() + "/machine.key",
                                                   UserConfigRoot() + "/Quillmark/user.key", "/etc/machine-id");
}

void SetMachineKeySource(std::unique_ptr<IMachineKeySource> source) {
    std::lock_guard<std::mutex> lock(gSourceMutex);
    gSource = std::move(source);
}

void SetProtectedDataFolder(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gSourceMutex);
    gProtectedDataFolder = dir;
}

bool MachineProtect(const std::string& data, const std::string& label, std::string& blob, std::string& error) {
    // The label length is stored in two bytes, so 0xFFFF is the most it can hold.
    if (label.size() > 0xFFFF) {
        error = "Etiket cok uzun";
        return false;
    }
    TMachineKeyScope scope = TMachineKeyScope::Machine;
    std::string key, machineId;
    {
        std::lock_guard<std::mutex> lock(gSourceMutex);
        IMachineKeySource& src = SourceLocked();
        if (!src.GetProtectionKey(scope, key, error)) return false;
        if (scope == TMachineKeyScope::User && !gProtectedDataFolder.empty() &&
            IsFolderSharedWithOthers(gProtectedDataFolder)) {
            // Data sealed with this account's own key would look damaged to every other account.
            OPENSSL_cleanse(key.data(), key.size());
            const std::string problem = src.MachineKeyProblem();
            error = "Makine anahtari bu hesap (" + CurrentUserName() + ") tarafindan kullanilamiyor" +
                    (problem.empty() ? std::string() : " (" + problem + ")") + "; veri klasoru " +
                    gProtectedDataFolder +
                    " baska hesaplarla paylasildigi icin kisisel anahtar kullanilmadi. Cozum: hesabi " +
                    GetSharedGroupName() + " grubuna ekleyin (usermod -aG " + GetSharedGroupName() + " " +
                    CurrentUserName() + ", sonra oturumu yeniden acin); anahtar klasoru 0750, anahtar 0640 root:" +
                    GetSharedGroupName() + " olmali.";
            return false;
        }
        // Read under the same lock as the key, so both come from the same source even if it is
        // replaced concurrently.
        machineId = src.GetMachineId();
    }
    TKeyBuf aesKey;
    bool derived = DeriveKey(key, machineId, scope, aesKey.Bytes);
    // The raw key is wiped as soon as the AES key is derived.
    OPENSSL_cleanse(key.data(), key.size());
    if (!derived) {
        error = "Anahtar turetilemedi";
        return false;
    }
    unsigned char keyId[kKeyIdSize];
    KeyIdOf(aesKey.Bytes, keyId);
    std::string out;
    out.append(reinterpret_cast<const char*>(kMagic), sizeof(kMagic));
    out.push_back(static_cast<char>(kVersion2));
    out.push_back(static_cast<char>(scope));
    out.push_back(static_cast<char>((label.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(label.size() & 0xFF));
    out += label;
    out.append(reinterpret_cast<const char*>(keyId), sizeof(keyId));
    // Everything up to here, but not the nonce, is fed as additional data, binding the version,
    // scope, label and key id to the ciphertext.
    const size_t headerSize = out.size();
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        error = "Rastgele deger uretilemedi";
        return false;
    }
    out.append(reinterpret_cast<const char*>(nonce), sizeof(nonce));

    TCipherCtx c;
    int len = 0;
    // GCM output has the same length as the input; the extra 16 bytes are spare room.
    std::string cipher(data.size() + 16, '\0');
    auto* cp = reinterpret_cast<unsigned char*>(cipher.data());
    bool ok = c.Ctx && EVP_EncryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.Ctx, nullptr, nullptr, aesKey.Bytes, nonce) == 1 &&
              EVP_EncryptUpdate(c.Ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()),
                                static_cast<int>(headerSize)) == 1;
    size_t total = 0;
    // Empty data skips this update, so the blob is then just header, nonce and tag.
    if (ok && !data.empty()) {
        ok = EVP_EncryptUpdate(c.Ctx, cp, &len, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size())) == 1;
        total = static_cast<size_t>(len);
    }
    if (ok) {
        ok = EVP_EncryptFinal_ex(c.Ctx, cp + total, &len) == 1;
        total += static_cast<size_t>(len);
    }
    unsigned char tag[kTagSize];
    if (ok) ok = EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok) {
        error = "Sifreleme basarisiz";
        return false;
    }
    // Final layout: header, nonce, ciphertext, tag.
    out.append(cipher.data(), total);
    out.append(reinterpret_cast<const char*>(tag), sizeof(tag));
    blob = std::move(out);
    return true;
}

bool MachineUnprotect(const std::string& blob, std::string& data) {
    return MachineUnprotectEx(blob, data) == TUnprotectStatus::Ok;
}

TUnprotectStatus MachineUnprotectEx(const std::string& blob, std::string& data) {
    // Cleared first so a failure never leaves earlier content in data.
    data.clear();
    TBlobView view;
    if (!ParseHeader(blob, view)) return TUnprotectStatus::Damaged;
    std::string key, machineId;
    {
        std::lock_guard<std::mutex> lock(gSourceMutex);
        IMachineKeySource& src = SourceLocked();
        // No key of the blob's kind at hand: not damage, another account's or machine's blob.
        if (!src.GetExistingKey(view.Scope, key)) return TUnprotectStatus::KeyNotAvailable;
        machineId = src.GetMachineId();
    }
    TKeyBuf aesKey;
    bool derived = DeriveKey(key, machineId, view.Scope, aesKey.Bytes);
    OPENSSL_cleanse(key.data(), key.size());
    if (!derived) return TUnprotectStatus::KeyNotAvailable;
    // With a version-2 id that differs, for example a blob copied from a machine with another id,
    // the blob reports KeyNotAvailable. A version-1 blob has no id, so a wrong key surfaces as
    // Damaged after decryption.
    if (!view.KeyId.empty()) {
        unsigned char ours[kKeyIdSize];
        KeyIdOf(aesKey.Bytes, ours);
        if (std::memcmp(ours, view.KeyId.data(), kKeyIdSize) != 0) return TUnprotectStatus::KeyNotAvailable;
    }

    const auto* base = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = base + view.HeaderSize;
    const unsigned char* cipher = nonce + kNonceSize;
    // Cannot underflow: ParseHeader already required room for header, nonce and tag.
    const size_t cipherLen = blob.size() - view.HeaderSize - kNonceSize - kTagSize;
    unsigned char tag[kTagSize];
    // The tag is the last 16 bytes of the blob.
    std::memcpy(tag, cipher + cipherLen, kTagSize);

    TCipherCtx c;
    int len = 0;
    std::string plain(cipherLen + 16, '\0');
    auto* pp = reinterpret_cast<unsigned char*>(plain.data());
    // The same header span used at sealing is fed as additional data, so any change to it fails
    // the tag check.
    bool ok = c.Ctx && EVP_DecryptInit_ex(c.Ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.Ctx, nullptr, nullptr, aesKey.Bytes, nonce) == 1 &&
              EVP_DecryptUpdate(c.Ctx, nullptr, &len, base, static_cast<int>(view.HeaderSize)) == 1;
    size_t total = 0;
    if (ok && cipherLen > 0) {
        ok = EVP_DecryptUpdate(c.Ctx, pp, &len, cipher, static_cast<int>(cipherLen)) == 1;
        total = static_cast<size_t>(len);
    }
    // The expected tag must be set before DecryptFinal_ex, which compares it against the computed
    // tag.
    if (ok) ok = EVP_CIPHER_CTX_ctrl(c.Ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
    if (ok) {
        ok = EVP_DecryptFinal_ex(c.Ctx, pp + total, &len) > 0;
        total += static_cast<size_t>(len);
    }
    if (!ok) {
        // Partial plaintext is wiped before returning Damaged.
        OPENSSL_cleanse(plain.data(), plain.size());
        return TUnprotectStatus::Damaged;
    }
    plain.resize(total);
    data = std::move(plain);
    return TUnprotectStatus::Ok;
}

// Only the header is parsed, so no key is needed.
bool MachineBlobLabel(const std::string& blob, std::string& label) {
    TBlobView view;
    if (!ParseHeader(blob, view)) return false;
    label = view.Label;
    return true;
}

bool MachineBlobKeyId(const std::string& blob, std::string& keyId) {
    TBlobView view;
    // Version-1 blobs carry no key id and return false here.
    if (!ParseHeader(blob, view) || view.KeyId.empty()) return false;
    keyId = Hex(view.KeyId);
    return true;
}
