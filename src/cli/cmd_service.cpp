#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uText.h"
#include "reporting/uServiceManager.h"

namespace {

// "--unit-dir DIR" places the unit file elsewhere (staging trees, tests); systemctl comes from PATH.
const TCliOption kUnitDirOption{"--unit-dir", "DIR", "bir klasor"};
// "--package-unit-dir DIR": where a packaged unit is looked for instead of /lib and /usr/lib (tests).
const TCliOption kPackageUnitDirOption{"--package-unit-dir", "DIR", "bir klasor"};
constexpr const char* kNoOperation = "--service-op bir islem bekliyor: install, uninstall, start veya stop.";

void ApplyUnitDirOption(const TCliContext& ctx) {
    TServiceControlSettings s = GetServiceControlSettings();
    if (ctx.HasFlag("--unit-dir")) s.UnitDir = ctx.OptionValue("--unit-dir");
    if (ctx.HasFlag("--package-unit-dir")) s.PackagedUnitDirs = {ctx.OptionValue("--package-unit-dir")};
    SetServiceControlSettings(s);
}

int CmdService(TCliContext& ctx) {
    ApplyUnitDirOption(ctx);
    const std::string op = LowerAscii(ctx.Args[0]);
    if (op == "status") {
        TBackupServiceState state = TBackupServiceState::Unknown;
        std::string text;
        if (!QueryBackupServiceStatus(state, text)) {
            ctx.Err << "Hata: " << text << "\n";
            return kExitFailed;
        }
        ctx.Out << text << "\n";
        return kExitOk;
    }
    const char* done = op == "install" ? "Servis kuruldu."
                       : op == "uninstall" ? "Servis kaldirildi."
                       : op == "start" ? "Servis baslatildi."
                       : op == "stop" ? "Servis durduruldu."
                                      : nullptr;
    if (!done) {
        ctx.Err << "Bilinmeyen servis islemi: " << ctx.Args[0] << "\n";
        return kExitUsage;
    }
    std::string message;
    if (!RunServiceOperation(op, message)) {
        ctx.Err << "Hata: " << message << "\n";
        return kExitFailed;
    }
    ctx.Out << done << "\n";
    return kExitOk;
}

// The desktop program's "--service-op <op>" mode: one operation, its message, exit 0 or 1.
int CmdServiceOp(TCliContext& ctx) {
    ApplyUnitDirOption(ctx);
    std::string message;
    int exitCode = kExitFailed;
    if (!HandleServiceOpCommandLine({"--service-op", ctx.Args[0]}, message, exitCode)) return ctx.UsageError(kNoOperation);
    (exitCode == 0 ? ctx.Out : ctx.Err) << message << "\n";
    return exitCode;
}

TCliRegistration reg({"service",
                      {{"", {"install|uninstall|start|stop|status"}, {kUnitDirOption, kPackageUnitDirOption}, "zamanlama servisinin denetimi",
                        CmdService}}});
// Only its operation word counts; the rest of the line is another use of the program.
TCliRegistration regOp({"--service-op",
                        {{"", {"install|uninstall|start|stop"}, {kUnitDirOption, kPackageUnitDirOption}, "tek servis islemi (cikis kodu 0/1)",
                          CmdServiceOp, kNoOperation, true}}});

} // namespace
