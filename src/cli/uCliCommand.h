#pragma once
#include <iosfwd>
#include <string>
#include <vector>

// Exit codes of quillmark-cli.
enum : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNotFound = 3 };

struct TCliContext {
    std::vector<std::string> Args; // the command's own arguments (command word removed)
    std::ostream& Out;
    std::ostream& Err;
    std::istream& In;
    bool HasFlag(const std::string& flag) const; // e.g. "--json"
    std::vector<std::string> Positional() const; // arguments that are not "--flags"
};

using TCliHandler = int (*)(TCliContext&);

// Each command file registers itself with a static TCliRegistration.
struct TCliRegistration {
    TCliRegistration(const char* name, const char* usage, TCliHandler handler);
};

// Writes text to a stream as UTF-8 JSON helpers and plain lines share.
std::string CliUsageText();
