#pragma once
// Temporary folders, installation copies and command-line runs shared by every suite.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A folder of its own under ${TMPDIR:-/tmp}, removed with everything in it when it goes.
class TTempDir {
public:
    explicit TTempDir(const std::string& Prefix = "qm-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string Path(const std::string& Relative) const { return FPath + "/" + Relative; }

private:
    std::string FPath;
};

// Copies the built programs (and the shipped sql/ scripts) into Dir, the way an operator installs
// them: the data folder rule then finds Dir/config for the copy.
void CopyInstallation(const std::string& Dir, const std::vector<std::string>& Programs = {"quillmark-cli"},
                      bool WithScripts = true);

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

// Runs Exe with Args and waits; output and error captured apart. A program that cannot be
// started reports the reason in Err.
TCliRun RunCli(const std::string& Exe, const std::vector<std::string>& Args, const TCliCall& Call = {});

// "exit N" and both streams, for assertion messages.
std::string ShowRun(const TCliRun& Run);

// How a TStartedProgram starts, besides its arguments and the variables it adds.
struct TStartOptions {
    bool OwnGroup = false;            // a process group of its own, so KillGroup reaches the scripts it started
    bool PipeInput = false;           // standard input from a pipe the test writes (WriteInput); else /dev/null
    std::vector<std::string> Unset{}; // inherited variables the program does not get
    std::string WorkingDir{};         // "" keeps ours
};

// A program left running while the test goes on (the scheduler service, a run to be killed, a
// sign-in that waits for its browser): output and error into files (one file when both name
// them). Env adds "NAME=value" to the inherited environment. The destructor closes the input and
// kills and reaps what still runs.
class TStartedProgram {
public:
    // OwnGroup: a process group of its own, so KillGroup reaches the scripts it started.
    TStartedProgram(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                    const std::string& OutFile, const std::string& ErrFile, bool OwnGroup = false);
    TStartedProgram(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
                    const std::string& OutFile, const std::string& ErrFile, const TStartOptions& Options);
    ~TStartedProgram();
    TStartedProgram(const TStartedProgram&) = delete;
    TStartedProgram& operator=(const TStartedProgram&) = delete;

    bool Started() const { return FPid > 0; }
    void Signal(int Signal) const;
    // Standard input (PipeInput): false when the text could not all be written (input closed, or
    // the program gone).
    bool WriteInput(const std::string& Text);
    void CloseInput();
    // The exit code once it has ended (-1: ended by a signal); nullopt while it still runs.
    std::optional<int> WaitFor(std::chrono::milliseconds Limit);
    int Wait();
    // SIGKILL to its whole group, reaping every member; true when the program itself was still
    // running and died of it.
    bool KillGroup();

private:
    int FPid = -1;
    int FInput = -1;
    bool FOwnGroup = false;
    std::optional<int> FExit;
};
