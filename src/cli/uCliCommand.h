#pragma once
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// Exit codes of quillmark-cli.
enum : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitNotFound = 3 };

class TAppConfig;
class TEngineContext;

// What the parser hands a command: its positional arguments (the verb removed) and its options.
struct TCliContext {
    std::vector<std::string> Args{};
    std::map<std::string, std::string> Options{}; // declared options given; a flag maps to ""
    std::ostream& Out;
    std::ostream& Err;
    std::istream& In;
    bool HasFlag(const std::string& name) const { return Options.count(name) != 0; }
    std::string OptionValue(const std::string& name) const;
    // Writes why (when not empty) and the usage text of the form that ran; returns kExitUsage.
    int UsageError(const std::string& why) const;
    // The operation's message on standard output when it succeeded, else on standard error.
    int Finish(bool ok, const std::string& message) const;
    std::string Usage{}; // filled in by the parser
    const TEngineContext* Engine = nullptr; // built once by main; none for the service operation
    const TEngineContext& EngineContext() const;
    TAppConfig& Config() const; // the data folder's configuration of EngineContext()
};

using TCliHandler = int (*)(TCliContext&);

// An option of a form: a flag ("--json") or, with a ValueName, an option that takes the next
// word ("--unit-dir DIR"). ValueWhat names the value in the error for a missing one
// ("--unit-dir bir klasor bekliyor.").
struct TCliOption {
    std::string Name{};
    std::string ValueName{};
    std::string ValueWhat{};
    bool Required = false;
};

// One way to call a command, declared once: the parser checks the input against it and the
// usage texts are written from it.
struct TCliForm {
    std::string Verb{};              // first word after the command; "" for none
    std::vector<std::string> Args{}; // placeholders: "<id>" required, "[<id>]" optional, "X..." one or more
    std::vector<TCliOption> Options{};
    std::string Summary{};           // the overview's description; "" continues the line above
    TCliHandler Handler = nullptr;
    std::string WrongArgs{};         // said instead of the generic text when arguments are missing or extra
    // The rest of the line belongs to another use of the program ("--service-op" counts wherever
    // it stands): words and options beyond the declared ones are ignored instead of refused.
    bool IgnoresRest = false;
};

struct TCliCommand {
    std::string Name{};
    std::vector<TCliForm> Forms{};
};

// Each command file registers itself with a static TCliRegistration.
struct TCliRegistration {
    explicit TCliRegistration(TCliCommand command);
};

// The whole program's usage: global options and one line per form of every command.
std::string CliUsageText();

bool IsCliCommand(const std::string& name);
// Parses a registered command's arguments against its forms and runs the matching one; unknown
// options, missing and extra arguments are refused with the usage text (kExitUsage).
// Engine: the context main built (null for the service operation).
int RunCliCommand(const std::string& name, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err, std::istream& in, const TEngineContext* Engine);
