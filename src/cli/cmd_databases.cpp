/*
 * The databases command lists the SQL Server databases through the CLI engine, one per line. On
 * failure it finishes with the engine's message.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include "cli/uCliEngine.h"
#include "engine/uCloudBackup.h"

namespace {
int CmdDatabases(TCliContext& ctx) {
    std::vector<std::string> databases;
    std::string message;
    if (!MakeCliEngine(ctx)->ListDatabases(databases, message)) return ctx.Finish(false, message);
    for (const auto& d : databases) ctx.Out << d << "\n";
    return kExitOk;
}

TCliRegistration reg({"databases", {{"", {}, {}, "SQL Server veritabanlari", CmdDatabases}}});
} // namespace
