/*
 * Turns secrets into stored text and back. ProtectSecret seals the plain text with MachineProtect
 * under a fixed label and stores the prefix plus Base64 of the blob. TryUnprotectSecretEx strips
 * the prefix and blanks, decodes the Base64 strictly, opens the blob with MachineUnprotectEx and
 * reports why it failed. An empty secret is stored as empty text, and stored text without the
 * prefix is read back as it stands. The throwing and Boolean forms wrap the Ex form.
 */
#include "core/uSecureString.h"

#include <openssl/evp.h>

#include "core/uErrors.h"
#include "platform/uMachineProtect.h"

namespace {
constexpr const char* kPrefix = "dpapi:";
constexpr size_t kPrefixLen = 6;
constexpr const char* kLabel = "NorluneCloudBackupPlanSecret";

std::string Base64Encode(const std::string& in) {
    // EVP_EncodeBlock writes four characters per started group of three bytes, plus a closing NUL.
    // 5 bytes need 4*2 + 1 = 9 bytes of room, and the resize then drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool IsBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard Base64 with padding: anything else is a decoding error. OpenSSL's decoder
// alone would skip blanks around the text and take '=' inside it.
bool Base64Decode(const std::string& in, std::string& out) {
    out.clear();
    if (in.size() % 4 != 0) return false;
    size_t padding = 0;
    // Only the last two places may hold '='. An '=' anywhere else fails the letter check below.
    if (!in.empty() && in.back() == '=') padding = in[in.size() - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i + padding < in.size(); ++i)
        if (!IsBase64Letter(in[i])) return false;
    // Empty input is valid and yields no bytes; the caller then treats that empty blob as
    // malformed.
    if (in.empty()) return true;
    std::string decoded(in.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The decoder counts the padding as zero bytes.
    if (n < 0 || static_cast<size_t>(n) < padding) return false;
    // For "QQ==" the decoder writes three bytes and padding is 2, leaving one byte. Eight
    // characters without padding give six bytes.
    decoded.resize(static_cast<size_t>(n) - padding);
    out = std::move(decoded);
    return true;
}
} // namespace

// A value shorter than the prefix never matches, since compare sees only the shorter text.
bool IsProtectedSecret(const std::string& value) { return value.compare(0, kPrefixLen, kPrefix) == 0; }

std::string ProtectSecret(const std::string& plain) {
    if (plain.empty()) return "";
    std::string blob, error;
    if (!MachineProtect(plain, kLabel, blob, error)) throw Exception("Gizli bilgi sifrelenemedi: " + error);
    // Our encoder never wraps lines, so the value is already a single line.
    return std::string(kPrefix) + Base64Encode(blob);
}

bool TryUnprotectSecret(const std::string& stored, std::string& plain) {
    TSecretFailure failure = TSecretFailure::None;
    return TryUnprotectSecretEx(stored, plain, failure);
}

std::string SecretFailureText(TSecretFailure failure) {
    switch (failure) {
    case TSecretFailure::None: return "";
    case TSecretFailure::Malformed: return "deger gecerli bir sifreli metin degil";
    case TSecretFailure::Damaged: return "sifreli veri bozuk";
    case TSecretFailure::KeyNotAvailable:
        return "anahtar bu hesap icin kullanilamiyor (baska bir hesabin ya da makinenin anahtariyla sifrelenmis)";
    }
    return "";
}

bool TryUnprotectSecretEx(const std::string& stored, std::string& plain, TSecretFailure& failure) {
    plain.clear();
    failure = TSecretFailure::None;
    if (stored.empty()) return true;
    // Text without the prefix is taken as a plain secret as it stands.
    if (!IsProtectedSecret(stored)) {
        plain = stored;
        return true;
    }
    // Tolerate values wrapped or indented by hand.
    std::string text;
    text.reserve(stored.size() - kPrefixLen);
    for (size_t i = kPrefixLen; i < stored.size(); ++i) {
        char c = stored[i];
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text += c;
    }
    std::string blob;
    if (!Base64Decode(text, blob) || blob.empty()) {
        failure = TSecretFailure::Malformed;
        return false;
    }
    std::string data;
    switch (MachineUnprotectEx(blob, data)) {
    case TUnprotectStatus::Ok: break;
    case TUnprotectStatus::KeyNotAvailable: failure = TSecretFailure::KeyNotAvailable; return false;
    case TUnprotectStatus::Damaged: failure = TSecretFailure::Damaged; return false;
    }
    plain = std::move(data);
    return true;
}

std::string UnprotectSecret(const std::string& stored) {
    std::string plain;
    if (!TryUnprotectSecret(stored, plain)) throw Exception("Gizli bilgi okunamadi: Veri gecersiz");
    return plain;
}
