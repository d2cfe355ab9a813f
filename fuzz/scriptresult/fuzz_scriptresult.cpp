// The result file a shipped script writes ({"success":..,"message":..,"backupFilePath":..,
// "databases":[..]}), read by the engine after a real script run: the stand-in script copies
// the input into the result path it is given.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "engine/uCloudBackup.h"
#include "engine/uEngineContext.h"
#include "engine/uEngineScripts.h"
#include "uFuzzSupport.h"

namespace {

// The script installed as BackupDatabase.sh takes the value after -ResultPath from its arguments.
// It exits with code 3 when the file named by QM_FUZZ_RESULT is missing or empty. Otherwise it
// copies that file to the result path, so the engine parses the fuzz input as the script's result.
const char* kScript = R"(#!/bin/sh
result=
while [ $# -gt 0 ]; do
  [ "$1" = -ResultPath ] && result=$2
  shift
done
[ -s "$QM_FUZZ_RESULT" ] || exit 3
exec cp "$QM_FUZZ_RESULT" "$result"
)";

// Built once per process as a static in the entry point. Context is declared before Engine and
// Scripts, so it is destroyed after both of the objects that hold a reference to it.
struct TSetup {
    std::string Input;
    std::unique_ptr<TEngineContext> Context;
    std::unique_ptr<TCloudBackupService> Engine;
    std::unique_ptr<TEngineScripts> Scripts;
    TSetup() {
        const std::string folder = FuzzDataFolder();
        const std::string scripts = folder + "/fuzzscripts";
        ::mkdir(scripts.c_str(), 0700);
        FuzzWriteFile(scripts + "/BackupDatabase.sh", kScript);
        ::chmod((scripts + "/BackupDatabase.sh").c_str(), 0700);
        Input = folder + "/fuzz-result.json";
        ::setenv("QM_FUZZ_RESULT", Input.c_str(), 1);
        TMSSQLBackupConfig config;
        config.Enabled = true;
        config.Server = "127.0.0.1";
        config.UserName = "sa";
        config.Password = "x";
        config.BackupOutputDir = folder;
        Context = std::make_unique<TEngineContext>(FuzzConfig());
        Context->SetScriptsDir(scripts);
        Engine = std::make_unique<TCloudBackupService>(*Context, config);
        Scripts = std::make_unique<TEngineScripts>(*Context, config);
    }
};

} // namespace

// Each input overwrites the result file before the run, so every run of the script copies the
// current input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TSetup setup;
    FuzzWriteFile(setup.Input, FuzzText(data, size));
    try {
        std::string path, message;
        setup.Scripts->RunSqlScript("backup", nullptr, path, message);
        // These two calls read named values back after RunSqlScript has parsed the result. They
        // sit inside the try, so a std::exception from any of the three calls is ignored.
        setup.Scripts->GetLastScriptString("thumbprint");
        setup.Scripts->GetLastScriptFlag("encrypted");
    } catch (const std::exception&) {
    }
    std::vector<std::string> databases;
    std::string error;
    // ListDatabases is outside the try, so an exception it throws is not caught here and ends the
    // process.
    setup.Engine->ListDatabases(databases, error);
    return 0;
}
