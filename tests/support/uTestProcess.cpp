#include "uTestProcess.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/uPlatform.h"

namespace fs = std::filesystem;

TTempDir::TTempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    FPath = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
}

void CopyInstallation(const std::string& dir, const std::vector<std::string>& programs, bool withScripts) {
    fs::create_directories(dir);
    for (const auto& p : programs)
        fs::copy_file(std::string(QM_BIN_DIR) + "/" + p, dir + "/" + p, fs::copy_options::overwrite_existing);
    if (withScripts)
        fs::copy(std::string(QM_BIN_DIR) + "/sql", dir + "/sql",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

TCliRun RunCli(const std::string& exe, const std::vector<std::string>& args, const TCliCall& call) {
    TProcessRequest request;
    request.Argv = {exe};
    request.Argv.insert(request.Argv.end(), args.begin(), args.end());
    request.Env = call.Env;
    request.WorkingDir = call.WorkingDir;
    request.CaptureOutput = true;
    request.HasInput = call.HasInput;
    request.Input = call.Input;
    const TProcessResult r = RunProcessCaptured(request);
    TCliRun run{r.ExitCode, r.Out, r.Err};
    if (!r.Started) run.Err = "could not start " + exe + ": " + r.StartError;
    return run;
}

std::string ShowRun(const TCliRun& run) {
    return "exit " + std::to_string(run.ExitCode) + "\n" + run.Out + run.Err;
}
