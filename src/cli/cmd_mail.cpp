/*
 * Registers "mail test <address>", which sends a short test mail using the report mail settings.
 * It prints the server's answer, or on failure the error text that SendTestMail left in answer,
 * and then exits with kExitFailed.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "reporting/uBackupReportMailer.h"

namespace {
int CmdMail(TCliContext& ctx) {
    std::string answer;
    if (!SendTestMail(ctx.Config(), ctx.Args[0], answer)) {
        ctx.Err << "Hata: " << answer << "\n";
        return kExitFailed;
    }
    ctx.Out << "Test maili gonderildi. Sunucu yaniti: " << answer << "\n";
    return kExitOk;
}

TCliRegistration reg({"mail", {{"test", {"<adres>"}, {}, "rapor maili ayarlarini dener (kisa bir test maili)", CmdMail}}});
} // namespace
