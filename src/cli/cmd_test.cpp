/*
 * Two connection checks under "test", one for SQL Server and one for Firebird. Each builds an
 * engine from the command line's context, runs that engine's test and lets Finish choose the
 * stream and exit code.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include "cli/uCliEngine.h"
#include "engine/uCloudBackup.h"

namespace {
int TestSql(TCliContext& ctx) {
    std::string message;
    const bool ok = MakeCliEngine(ctx)->TestConnection(message);
    // An engine that succeeds without a message still gets a success line printed.
    if (ok && message.empty()) message = "Baglanti basarili.";
    return ctx.Finish(ok, message);
}

int TestFirebird(TCliContext& ctx) {
    std::string message;
    const bool ok = MakeCliEngine(ctx)->TestFirebirdConnection(message);
    if (ok && message.empty()) message = "Baglanti basarili.";
    return ctx.Finish(ok, message);
}

// The firebird form has an empty summary, so its usage line continues the sql line above it.
TCliRegistration reg({"test", {{"sql", {}, {}, "baglanti testleri", TestSql}, {"firebird", {}, {}, "", TestFirebird}}});
} // namespace
