/*
 * Registers the "paths" command, which prints the data folder and the fixed file names that are
 * joined onto it. It also prints the token cache path and the Google account text that
 * ConnectedAccountText builds from that cache.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "drive/uGoogleAuth.h"

namespace {
int CmdPaths(TCliContext& ctx) {
    TAppConfig& cfg = ctx.Config();
    const std::string dir = cfg.GetConfigDir();
    ctx.Out << "data: " << dir << "\n";
    ctx.Out << "config: " << PathJoin(dir, "config.ini") << "\n";
    ctx.Out << "plans: " << PathJoin(dir, "backupplans.json") << "\n";
    ctx.Out << "activity: " << PathJoin(dir, "planactivity.json") << "\n";
    ctx.Out << "tdebaseline: " << PathJoin(dir, "tdebaseline.json") << "\n";
    ctx.Out << "tokens: " << cfg.GetGoogleTokenCachePath() << "\n";
    ctx.Out << "google-account: " << ConnectedAccountText(cfg.GetGoogleTokenCachePath()) << "\n";
    ctx.Out << "log: " << PathJoin(dir, "log.txt") << "\n";
    return kExitOk;
}
// With an empty subcommand name, paths is registered with no arguments and no options.
TCliRegistration reg({"paths", {{"", {}, {}, "veri klasoru ve dosya yollari", CmdPaths}}});
} // namespace
