#pragma once
// Real second accounts for the tests that play two roles: the account tools run one at a time,
// programs run with exactly the environment given.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/uTestProcess.h"

// Runs a program with exactly the given environment and nothing inherited.
inline TCliRun RunWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& program,
                          const TCliCall& call = {}) {
    std::vector<std::string> args{"-i"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), program.begin(), program.end());
    return RunCli("/usr/bin/env", args, call);
}

inline int RunTool(const std::vector<std::string>& args) {
    return RunWithEnv({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, args).ExitCode;
}

// groupadd, useradd and userdel of test processes running side by side, one at a time: two
// groupadd runs for a group not there yet can both create it, the later rewriting /etc/group
// under a new GID after the first test took the old one (seen on a fresh machine).
inline int RunAccountTool(const std::vector<std::string>& args) {
    const int fd = ::open("/tmp/quillmark-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    const int code = RunTool(args);
    if (fd >= 0) ::close(fd);
    return code;
}
