/*
 * Holds the registry of command declarations and the parser that runs them. Each command file's
 * static TCliRegistration adds its command before main runs. RunCliCommand picks the form by its
 * verb and splits the words into options and positional arguments. It checks argument counts and
 * required options against that form and then calls its handler. CliUsageText and the per-form
 * usage errors are written from the same declarations.
 */
#include "cli/uCliCommand.h"

#include <ostream>

#include "core/uErrors.h"
#include "engine/uEngineContext.h"

namespace {
std::map<std::string, TCliCommand>& Registry() {
    // A function-local static exists before the first registration in any file uses it; the
    // ordered map also makes CliUsageText list commands alphabetically.
    static std::map<std::string, TCliCommand> r;
    return r;
}

// The largest size_t, used both for "no verb word" and for an argument count without an upper
// limit.
constexpr size_t kUnbounded = static_cast<size_t>(-1);

bool IsOptional(const std::string& placeholder) { return placeholder.size() > 1 && placeholder.front() == '['; }
// The size check needs more than "..." itself, so a bare "..." is not counted as repeating.
bool Repeats(const std::string& placeholder) {
    return placeholder.size() > 3 && placeholder.compare(placeholder.size() - 3, 3, "...") == 0;
}

// Example: {"<id>", "[<name>]"} gives least 1, most 2; {"FILE..."} gives least 1 and an unbounded
// most; once most is unbounded it stays so.
void ArgCounts(const TCliForm& form, size_t& least, size_t& most) {
    least = most = 0;
    for (const auto& a : form.Args) {
        if (!IsOptional(a)) ++least;
        most = Repeats(a) || most == kUnbounded ? kUnbounded : most + 1;
    }
}

// Exact, case-sensitive match on the full option name; returns null when the form does not declare
// it.
const TCliOption* FindOption(const TCliForm& form, const std::string& name) {
    for (const auto& o : form.Options)
        if (o.Name == name) return &o;
    return nullptr;
}

// "plans show <id> [--json]"
std::string Synopsis(const TCliCommand& command, const TCliForm& form) {
    std::string s = command.Name;
    if (!form.Verb.empty()) s += " " + form.Verb;
    for (const auto& a : form.Args) s += " " + a;
    for (const auto& o : form.Options) {
        const std::string text = o.ValueName.empty() ? o.Name : o.Name + " " + o.ValueName;
        // Required options print without brackets; options with a value show its name, as in
        // "--unit-dir DIR".
        s += o.Required ? " " + text : " [" + text + "]";
    }
    return s;
}

std::string UsageLines(const TCliCommand& command, const std::vector<const TCliForm*>& forms) {
    std::string text;
    for (size_t i = 0; i < forms.size(); ++i)
        text += std::string(i == 0 ? "Kullanim: " : "          ") + "quillmark-cli " + Synopsis(command, *forms[i]) + "\n";
    return text;
}

// Writes the reason only when there is one, then the usage text, and always returns kExitUsage.
int Refuse(std::ostream& err, const std::string& why, const std::string& usage) {
    if (!why.empty()) err << why << "\n";
    err << usage;
    return kExitUsage;
}
} // namespace

// A flag and an absent option both give an empty string; HasFlag tells them apart.
std::string TCliContext::OptionValue(const std::string& name) const {
    const auto it = Options.find(name);
    return it == Options.end() ? std::string() : it->second;
}

const TEngineContext& TCliContext::EngineContext() const {
    // Throws when main built no context, which is the case for the service operation.
    if (!Engine) throw Exception("Yapilandirma acilmadi.");
    return *Engine;
}

// Goes through EngineContext, so it throws in the same case.
TAppConfig& TCliContext::Config() const { return EngineContext().Config(); }

int TCliContext::UsageError(const std::string& why) const { return Refuse(Err, why, Usage); }

int TCliContext::Finish(bool ok, const std::string& message) const {
    (ok ? Out : Err) << message << "\n";
    return ok ? kExitOk : kExitFailed;
}

TCliRegistration::TCliRegistration(TCliCommand command) {
    // The name is copied before the command is moved; registering a name again replaces the
    // earlier command.
    const std::string name = command.Name;
    Registry()[name] = std::move(command);
}

std::string CliUsageText() {
    std::string t = "Kullanim: quillmark-cli [--google-endpoint URL] <komut> [argumanlar]\n"
                    "Genel secenekler: --help, --version, --google-endpoint URL\n\nKomutlar:\n";
    constexpr size_t kColumn = 38;
    for (const auto& [name, command] : Registry()) {
        for (const auto& form : command.Forms) {
            std::string line = "  " + Synopsis(command, form);
            // Summaries start at column 40: a 20-character line gets 18 padding spaces plus two,
            // and a line of 38 or more gets only the two.
            if (!form.Summary.empty()) line += std::string(line.size() < kColumn ? kColumn - line.size() : 0, ' ') + "  " + form.Summary;
            t += line + "\n";
        }
    }
    return t;
}

bool IsCliCommand(const std::string& name) { return Registry().count(name) != 0; }

int RunCliCommand(const std::string& name, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err, std::istream& in, const TEngineContext* engine) {
    // Throws for an unregistered name; main checks IsCliCommand first.
    const TCliCommand& command = Registry().at(name);
    std::vector<const TCliForm*> all;
    for (const auto& f : command.Forms) all.push_back(&f);

    // The verb is the first word that is not an option.
    const TCliForm* form = nullptr;
    size_t verbAt = kUnbounded;
    // A lone verbless form takes every word, and verbAt stays unbounded so no word is skipped.
    if (command.Forms.size() == 1 && command.Forms[0].Verb.empty()) {
        form = &command.Forms[0];
    } else {
        for (size_t i = 0; i < args.size() && verbAt == kUnbounded; ++i) {
            if (args[i] == "--") {
                // After "--", the next word is the verb; a trailing "--" leaves no verb.
                if (i + 1 < args.size()) verbAt = i + 1;
                break;
            }
            // This is a prefix test: the first word not starting with "--" is the verb, and a
            // single "-x" counts as a word.
            if (args[i].rfind("--", 0) != 0) verbAt = i;
        }
        for (const auto& f : command.Forms)
            if (verbAt != kUnbounded && f.Verb == args[verbAt]) form = &f;
        // A form without a verb ("auth" beside "auth status") takes the words that name no verb
        // as its arguments.
        for (const auto& f : command.Forms)
            if (!form && f.Verb.empty()) {
                form = &f;
                // Resetting verbAt keeps the unmatched word as a positional argument: "auth foo"
                // runs the bare "auth" form with Args {"foo"}.
                verbAt = kUnbounded;
            }
        // Nothing matched and no verbless form exists, so the usage lines of all forms are printed
        // with no reason line.
        if (!form) return Refuse(err, "", UsageLines(command, all));
    }
    // The context's usage lists only the chosen form.
    TCliContext ctx{{}, {}, out, err, in, UsageLines(command, {form}), engine};

    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i == verbAt) continue;
        const std::string& a = args[i];
        // Only the first "--" ends the options; any later "--" is kept as a positional argument.
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || a.rfind("--", 0) != 0) {
            ctx.Args.push_back(a);
            continue;
        }
        const size_t eq = a.find('=');
        // A word like "--name=value" is split at the first '='; without '=' the whole word is the
        // name.
        const TCliOption* option = FindOption(*form, a.substr(0, eq));
        if (!option || (eq != std::string::npos && option->ValueName.empty())) {
            if (form->IgnoresRest) continue;
            return ctx.UsageError("Bilinmeyen secenek: " + a);
        }
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (!option->ValueName.empty()) {
            // The value may be neither missing nor the verb word: "--unit-dir" as the last word is
            // refused with the option's ValueWhat.
            if (i + 1 >= args.size() || i + 1 == verbAt)
                return ctx.UsageError(option->Name + " " + option->ValueWhat + " bekliyor.");
            value = args[++i];
        }
        ctx.Options[option->Name] = value; // given twice: the last one counts
    }

    size_t least = 0, most = 0;
    ArgCounts(*form, least, most);
    // Example: "--service-op start backup x" yields Args {"start", "backup", "x"}; with most 1
    // only {"start"} is kept.
    if (form->IgnoresRest && ctx.Args.size() > most) ctx.Args.resize(most);
    if (ctx.Args.size() < least || ctx.Args.size() > most) {
        if (!form->WrongArgs.empty()) return ctx.UsageError(form->WrongArgs);
        if (ctx.Args.size() > most) return ctx.UsageError("Beklenmeyen arguman: " + ctx.Args[most]);
        // Indexing is valid here because the count is below least, which never exceeds the number
        // of placeholders.
        return ctx.UsageError("Eksik arguman: " + form->Args[ctx.Args.size()]);
    }
    // Required options are checked only after the argument counts passed.
    for (const auto& o : form->Options) {
        if (o.Required && !ctx.HasFlag(o.Name))
            return ctx.UsageError(!form->WrongArgs.empty() ? form->WrongArgs : o.Name + " " + o.ValueWhat + " bekliyor.");
    }
    return form->Handler(ctx);
}
