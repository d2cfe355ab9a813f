/*
 * Sets up a throw-away root folder once per process, under /dev/shm when it is writable and under
 * the system temp folder otherwise, with bin/config and tmp beneath it. TMPDIR and the
 * executable-folder override point into the root, and a key source that returns a fixed key is
 * installed. The first call of FuzzConfig or FuzzDataFolder runs this setup, because
 * FuzzDataFolder asks FuzzConfig and FuzzConfig asks FuzzRoot. The root is removed at process
 * exit.
 */
#include "uFuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/uAppConfig.h"
#include "platform/uMachineProtect.h"
#include "platform/uPlatform.h"

namespace {

// Answers every key request with the machine scope and the same key. GetExistingKey refuses any
// scope other than Machine.
class TFixedKeySource : public IMachineKeySource {
public:
    bool GetProtectionKey(TMachineKeyScope& scope, std::string& key, std::string&) override {
        scope = TMachineKeyScope::Machine;
        key = Key();
        return true;
    }
    bool GetExistingKey(TMachineKeyScope scope, std::string& key) override {
        if (scope != TMachineKeyScope::Machine) return false;
        key = Key();
        return true;
    }
    std::string GetMachineId() override { return "0123456789abcdef0123456789abcdef"; }

private:
    // A constant 32-byte key, identical in every call and every process, so protected files
    // written by one run can be read by the next.
    static std::string Key() { return std::string(32, '\x5a'); }
};

// Stays empty until mkdtemp succeeds, so the exit handler deletes nothing if the setup failed
// before that point.
std::string gRoot;

void RemoveRoot() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal during exit does not throw.
    if (!gRoot.empty()) std::filesystem::remove_all(gRoot, ec);
}

// The throw-away root, made once.
const std::string& FuzzRoot() {
    // A static local is initialized once. If the lambda throws, initialization is tried again on
    // the next call.
    static const std::string root = [] {
        // The stores flush every replacement to disk; in memory that costs nothing, so more
        // inputs run in the same time.
        const bool shm = ::access("/dev/shm", W_OK) == 0;
        std::string tmpl = (shm ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
                           "/qm-fuzz-XXXXXX";
        // mkdtemp fills in the XXXXXX in tmpl's own buffer, so afterwards tmpl holds the name of
        // the folder it created.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        gRoot = tmpl;
        std::atexit(RemoveRoot);
        std::filesystem::create_directories(gRoot + "/bin/config");
        std::filesystem::create_directories(gRoot + "/tmp");
        ::setenv("TMPDIR", (gRoot + "/tmp").c_str(), 1);
        SetExecutableDirOverride(gRoot + "/bin");
        SetMachineKeySource(std::make_unique<TFixedKeySource>());
        return gRoot;
    }();
    return root;
}

} // namespace

const std::string& FuzzDataFolder() {
    static const std::string folder = FuzzConfig()->GetConfigDir();
    return folder;
}

const std::shared_ptr<TAppConfig>& FuzzConfig() {
    static const std::shared_ptr<TAppConfig> config = [] {
        const std::string& root = FuzzRoot();
        TAppConfigRoots roots;
        roots.ExecutableDir = root + "/bin";
        roots.ProgramDataRoot = root + "/programdata";
        roots.UserConfigRoot = root + "/userconfig";
        return std::make_shared<TAppConfig>(roots);
    }();
    return config;
}

// The file is truncated and its content replaced whole. A failed open or write throws, and the
// entry points call this outside their try blocks.
void FuzzWriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f) throw std::runtime_error("cannot write " + path);
}
