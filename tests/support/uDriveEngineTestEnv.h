#pragma once
// An engine wired to the in-process fake Google: its own data and temporary folders
// (TEngineTestEnv), the endpoints pointing at the fake, and a valid token in the token cache,
// so that TCloudBackupService talks real HTTP over loopback through the real client.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "drive/uGoogleDrive.h"
#include "core/uAppConfig.h"
#include "drive/uGoogleAuth.h"
#include "engine/uCloudBackup.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"

class TDriveEngineTestEnv {
public:
    explicit TDriveEngineTestEnv(TFakeGoogle::TStorage storage = TFakeGoogle::TStorage::Memory) : Google(storage) {
        Env.Context.SetEndpoints(Google.Endpoints()).SetScriptsDir(Env.Path("sql")).SetSleeper([](int) {});
        Env.Config().SetClientID(TFakeGoogle::kTestClientID);
        Env.Config().SetClientSecret(TFakeGoogle::kTestClientSecret);
        StoreToken(Google.IssueAccessToken());
    }
    TDriveEngineTestEnv(const TDriveEngineTestEnv&) = delete;
    TDriveEngineTestEnv& operator=(const TDriveEngineTestEnv&) = delete;

    // Writes the token cache the engine loads at construction ("" = a cache without a token).
    void StoreToken(const std::string& accessToken) {
        TGoogleAuth auth("client", "secret", 8080, false, Google.Endpoints());
        TTokenData data;
        data.AccessToken = accessToken;
        data.ExpiresAt = IncDay(Now(), 1);
        auth.SetTokenData(data);
        auth.SaveTokens(Env.Config().GetGoogleTokenCachePath());
    }

    std::unique_ptr<TCloudBackupService> MakeEngine() {
        TMSSQLBackupConfig cfg;
        auto engine = std::make_unique<TCloudBackupService>(Env.Context, cfg);
        // The Drive client's own retry pauses are recorded, not slept.
        engine->GoogleDrive().SetSleeper([this](int ms) { DriveWaits.push_back(ms); });
        return engine;
    }

    // The built-in account has no names, so its folder is "Hesap" below Drive's root.
    std::string DriveFolder(const std::string& subPath) const {
        return Google.FindPath(subPath.empty() ? std::string("Hesap") : "Hesap/" + subPath);
    }

    std::vector<int> DriveWaits;
    TEngineTestEnv Env; // first: its data folder must exist before the token cache is written
    TFakeGoogle Google;
};

// Runs `body` on a thread of its own that has lost the root's right to read any file
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH). Capabilities are per thread on Linux, so the rest of
// the test process (the fake Google's threads, gtest) keeps them. A file with mode 0000 then
// really cannot be opened by the engine: open() fails with EACCES from the kernel, the same
// path a file held by another program takes. With `childrenToo`, the rights also leave the
// bounding set, so scripts the engine starts (the snapshot copy) cannot read the file either.
// Returns false when the kernel refused to drop the rights (the caller skips the test).
inline bool RunWithoutFileReadOverride(bool childrenToo, const std::function<void()>& body, std::string& why) {
    bool dropped = false;
    std::exception_ptr error;
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) {
            why = "capget failed";
            return;
        }
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if (childrenToo && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
            why = "bounding set cannot be changed (no CAP_SETPCAP)";
            return;
        }
        data[0].effective &= ~mask;
        if (::syscall(SYS_capset, &header, data) != 0) {
            why = "capset failed";
            return;
        }
        dropped = true;
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
    return dropped;
}
