#pragma once
// Temporary folders, installation copies and command-line runs shared by every suite.
#include <chrono>
#include <optional>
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

// A program left running while the test goes on (the scheduler service, a run to be killed):
// standard input /dev/null, output and error into files (one file when both name it). Env adds
// "NAME=value" to the inherited environment. The destructor kills and reaps what still runs.
class TStartedProgram {
public:
    // ownGroup: a process group of its own, so KillGroup reaches the scripts it started.
    TStartedProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& outFile, const std::string& errFile, bool ownGroup = false);
    ~TStartedProgram();
    TStartedProgram(const TStartedProgram&) = delete;
    TStartedProgram& operator=(const TStartedProgram&) = delete;

    bool Started() const { return FPid > 0; }
    void Signal(int signal) const;
    // The exit code once it has ended (-1: ended by a signal); nullopt while it still runs.
    std::optional<int> WaitFor(std::chrono::milliseconds limit);
    int Wait();
    // SIGKILL to its whole group, reaping every member; true when the program itself was still
    // running and died of it.
    bool KillGroup();

private:
    int FPid = -1;
    bool FOwnGroup = false;
    std::optional<int> FExit;
};
