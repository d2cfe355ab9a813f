#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FakeGoogle.h"
#include "core/uDateTime.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "uTestProcess.h"

// A fake Google, an auth object holding a valid token for it, a Drive client whose waits are
// recorded instead of slept, and a private temporary folder.
struct TDriveTestEnv {
    TFakeGoogle Google;
    std::unique_ptr<TGoogleAuth> Auth;
    std::unique_ptr<TGoogleDrive> Drive;
    std::vector<int> Waits;
    TTempDir FTemp{"qm-drive"};
    std::filesystem::path Dir = FTemp.Path();

    explicit TDriveTestEnv(TFakeGoogle::TStorage storage = TFakeGoogle::TStorage::Memory) : Google(storage) {
        Auth = std::make_unique<TGoogleAuth>("client", "secret", 0, false, Google.Endpoints());
        TTokenData token;
        token.AccessToken = Google.IssueAccessToken();
        token.ExpiresAt = IncDay(Now(), 1);
        Auth->SetTokenData(token);
        Drive = std::make_unique<TGoogleDrive>(*Auth, Google.Endpoints());
        Drive->SetSleeper([this](int ms) { Waits.push_back(ms); });
    }

    std::string WriteLocal(const std::string& name, const std::string& content) const {
        auto p = Dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    static std::string ReadLocal(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Enough answers of one status to outlast every retry of one request (TDriveRetryPolicy).
inline std::vector<int> FailuresOutlastingRetries(int status) {
    return std::vector<int>(static_cast<std::size_t>(TDriveRetryPolicy().MaxAttempts), status);
}

// Deterministic bytes whose every 8 MiB chunk differs (so a misplaced chunk changes the MD5).
inline std::string PatternBytes(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}
