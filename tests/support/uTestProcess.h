#pragma once
// Temporary folders, installation copies and command-line runs shared by every suite.
#include <string>
#include <vector>

// A folder of its own under ${TMPDIR:-/tmp}, removed with everything in it when it goes.
class TTempDir {
public:
    explicit TTempDir(const std::string& prefix = "qm-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string Path(const std::string& relative) const { return FPath + "/" + relative; }

private:
    std::string FPath;
};

// Copies the built programs (and the shipped sql/ scripts) into dir, the way an operator installs
// them: the data folder rule then finds dir/config for the copy.
void CopyInstallation(const std::string& dir, const std::vector<std::string>& programs = {"quillmark-cli"},
                      bool withScripts = true);

struct TCliRun {
    int ExitCode = -1; // -1: could not start, or ended by a signal
    std::string Out;
    std::string Err;
};

// One command-line run: extra environment ("NAME=value", replacing inherited ones), the text fed
// to standard input (none: /dev/null) and the working folder ("" keeps ours).
struct TCliCall {
    std::vector<std::string> Env{};
    bool HasInput = false;
    std::string Input{};
    std::string WorkingDir{};
};

// Runs exe with args and waits; output and error captured apart. A program that cannot be
// started reports the reason in Err.
TCliRun RunCli(const std::string& exe, const std::vector<std::string>& args, const TCliCall& call = {});

// "exit N" and both streams, for assertion messages.
std::string ShowRun(const TCliRun& run);
