#include <ostream>

#include "cli/uCliCommand.h"
#include "reporting/uBackupReportMailer.h"

namespace {
constexpr const char* kUsage = "mail test <adres>                      rapor maili ayarlarini dener (kisa bir test maili)";

int CmdMail(TCliContext& ctx) {
    const auto& a = ctx.Args;
    if (a.size() != 2 || a[0] != "test") {
        ctx.Err << "Kullanim: " << kUsage << "\n";
        return kExitUsage;
    }
    std::string answer;
    if (!SendTestMail(a[1], answer)) {
        ctx.Err << "Hata: " << answer << "\n";
        return kExitFailed;
    }
    ctx.Out << "Test maili gonderildi. Sunucu yaniti: " << answer << "\n";
    return kExitOk;
}

TCliRegistration reg("mail", kUsage, CmdMail);
} // namespace
