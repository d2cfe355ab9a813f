#include "core/uSecureString.h"

#include "core/uErrors.h"
#include "platform/uMachineProtect.h"

namespace {
constexpr const char* kPrefix = "dpapi:";
constexpr size_t kPrefixLen = 6;
constexpr const char* kLabel = "NorluneCloudBackupPlanSecret";
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        unsigned v = p[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

int DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard Base64 with padding: anything else is a decoding error.
bool Base64Decode(const std::string& in, std::string& out) {
    out.clear();
    if (in.size() % 4 != 0) return false;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int a = DecodeChar(in[i]), b = DecodeChar(in[i + 1]);
        if (a < 0 || b < 0) return false;
        unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12);
        if (in[i + 2] == '=') {
            if (!last || in[i + 3] != '=') return false;
            out += static_cast<char>((v >> 16) & 0xFF);
            continue;
        }
        int c = DecodeChar(in[i + 2]);
        if (c < 0) return false;
        v |= static_cast<unsigned>(c) << 6;
        if (in[i + 3] == '=') {
            if (!last) return false;
            out += static_cast<char>((v >> 16) & 0xFF);
            out += static_cast<char>((v >> 8) & 0xFF);
            continue;
        }
        int d = DecodeChar(in[i + 3]);
        if (d < 0) return false;
        v |= static_cast<unsigned>(d);
        out += static_cast<char>((v >> 16) & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    return true;
}
} // namespace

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
