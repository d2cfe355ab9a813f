// The one process starter: streams, environment, working folder, stop forwarding with pipes open.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/uStopRequest.h"
#include "platform/uPlatform.h"

namespace {

// Runs a shell script through /bin/sh -c and captures by default.
TProcessResult Sh(const std::string& script, bool capture = true) {
    TProcessRequest request;
    request.Argv = {"/bin/sh", "-c", script};
    request.CaptureOutput = capture;
    return RunProcessCaptured(request);
}

TEST(RunProcessCaptured, KeepsOutputAndErrorApartAndReportsTheExitCode) {
    // Three separate facts from one run: what went to stdout, what went to stderr, and exit code
    // 3.
    const TProcessResult r = Sh("printf 'out\\n'; printf 'err\\n' >&2; exit 3");
    EXPECT_TRUE(r.Started);
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Out, "out\n");
    EXPECT_EQ(r.Err, "err\n");
}

TEST(RunProcessCaptured, WithoutCaptureTheStreamsGoNowhere) {
    // "read x" must not wait for input, so the child's input has to end at once. Without capture
    // the echoed text must not show up in Out or Err.
    const TProcessResult r = Sh("echo lost; echo lost >&2; read x; exit 0", false);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "");
}

// Both pipes far beyond their buffers at once: reading one stream only would hang.
TEST(RunProcessCaptured, LargeOutputOnBothStreamsDoesNotStall) {
    // Two producers run at once: 1,000,000 'a' bytes to stdout and 700,000 'b' bytes to stderr,
    // both far above a usual pipe buffer. A starter that drains one pipe until end of file while
    // the other fills would deadlock.
    const TProcessResult r = Sh("head -c 1000000 /dev/zero | tr '\\0' a & head -c 700000 /dev/zero | tr '\\0' b >&2; wait");
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, std::string(1000000, 'a'));
    EXPECT_EQ(r.Err, std::string(700000, 'b'));
}

TEST(RunProcessCaptured, FeedsInputAndSurvivesAChildThatStopsReading) {
    TProcessRequest request;
    // Reads only the first line, then drains the rest, so all input is consumed and the child
    // exits 0.
    request.Argv = {"/bin/sh", "-c", "read first; echo \"got $first\"; cat >/dev/null"};
    request.CaptureOutput = true;
    request.HasInput = true;
    request.Input = "line one\nline two\n";
    TProcessResult r = RunProcessCaptured(request);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "got line one\n");

    // The child exits before taking 4 MiB: the write fails with EPIPE, never a SIGPIPE here.
    request.Argv = {"/bin/sh", "-c", "exit 4"};
    // 4 << 20 is 4,194,304 bytes. The child exits without reading them. A SIGPIPE here would end
    // the test process rather than return exit code 4.
    request.Input = std::string(4 << 20, 'x');
    r = RunProcessCaptured(request);
    EXPECT_EQ(r.ExitCode, 4);
}

// Overrides replace inherited variables, and a later override of one name wins.
TEST(RunProcessCaptured, EnvironmentOverridesReplaceInheritedVariablesAndWorkingDirApplies) {
    ::setenv("QM_PROCESS_TEST", "inherited", 1);
    TProcessRequest request;
    request.Argv = {"/bin/sh", "-c", "printf '%s|%s|%s' \"$QM_PROCESS_TEST\" \"$QM_PROCESS_NEW\" \"$(pwd)\""};
    // QM_PROCESS_NEW appears twice. The later value "added" is the one the child must see.
    request.Env = {"QM_PROCESS_TEST=replaced", "QM_PROCESS_NEW=first", "QM_PROCESS_NEW=added"};
    request.WorkingDir = "/usr";
    request.CaptureOutput = true;
    const TProcessResult r = RunProcessCaptured(request);
    ::unsetenv("QM_PROCESS_TEST");
    // Expected output, field by field: the overridden inherited value, the last override, and the
    // working folder.
    EXPECT_EQ(r.Out, "replaced|added|/usr");
}

// Each case must fail before anything runs: a missing path, a name not found on PATH, an empty
// name, and an existing file without execute rights. The reason text is the system's error message
// for the failed start.
TEST(RunProcessCaptured, StartFailuresCarryTheSystemsReason) {
    struct Case {
        std::vector<std::string> Argv;
        std::string Error;
    } cases[] = {
        {{"/nonexistent/program"}, "No such file or directory"},
        {{"qm-no-such-program-on-path"}, "No such file or directory"},
        {{""}, "No such file or directory"},
        {{std::string(QM_SOURCE_DIR) + "/README.md"}, "Permission denied"},
    };
    for (const auto& c : cases) {
        TProcessRequest request;
        request.Argv = c.Argv;
        request.CaptureOutput = true;
        const TProcessResult r = RunProcessCaptured(request);
        EXPECT_FALSE(r.Started) << c.Argv[0];
        EXPECT_EQ(r.ExitCode, -1) << c.Argv[0];
        EXPECT_EQ(r.StartError, c.Error) << c.Argv[0];
    }
    // RunProcess gives -1 when the start fails and the child's exit code otherwise. "sh" is found
    // by name.
    EXPECT_EQ(RunProcess({"/nonexistent/program"}), -1);
    EXPECT_EQ(RunProcess({"sh", "-c", "exit 6"}), 6);
}

// The stop reaches a child whose output we are still reading, not only one we merely wait for.
TEST(RunProcessCaptured, StopIsPassedOnWhileOutputIsCaptured) {
    // Raises the stop request 300 ms in, while the child is still running and its output pipe is
    // open.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    // exec replaces the shell with sleep, so the stop has to reach the sleeping program itself,
    // not a shell that has already ended.
    const TProcessResult r = Sh("echo started; exec sleep 30");
    stopper.join();
    // Clears the request so it does not stay raised for the tests that follow.
    ClearStopRequest();
    // Well under the 30 s sleep: the stop ended the child, not the sleep running out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.Out, "started\n");
    // Output written before the stop is kept. A stopped child reports -1 as its exit code.
    EXPECT_EQ(r.ExitCode, -1);
}

} // namespace
