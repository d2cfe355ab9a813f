#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uText.h"
#include "reporting/uServiceManager.h"

namespace {

// "--unit-dir DIR" places the unit file elsewhere (staging trees, tests); systemctl comes from PATH.
bool TakeUnitDirOption(std::vector<std::string>& args, TCliContext& ctx) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--unit-dir") continue;
        if (i + 1 >= args.size()) {
            ctx.Err << "--unit-dir bir klasor bekliyor.\n";
            return false;
        }
        TServiceControlSettings s = GetServiceControlSettings();
        s.UnitDir = args[i + 1];
        SetServiceControlSettings(s);
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        --i;
    }
    return true;
}

int CmdService(TCliContext& ctx) {
    std::vector<std::string> args = ctx.Args;
    if (!TakeUnitDirOption(args, ctx)) return kExitUsage;
    if (args.size() != 1) {
        ctx.Err << "Kullanim: quillmark-cli service install|uninstall|start|stop|status [--unit-dir DIR]\n";
        return kExitUsage;
    }
    const std::string op = LowerAscii(args[0]);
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
        ctx.Err << "Bilinmeyen servis islemi: " << args[0] << "\n";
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
    std::vector<std::string> args = ctx.Args;
    if (!TakeUnitDirOption(args, ctx)) return kExitUsage;
    args.insert(args.begin(), "--service-op");
    std::string message;
    int exitCode = kExitFailed;
    if (!HandleServiceOpCommandLine(args, message, exitCode)) {
        ctx.Err << "--service-op bir islem bekliyor: install, uninstall, start veya stop.\n";
        return kExitUsage;
    }
    (exitCode == 0 ? ctx.Out : ctx.Err) << message << "\n";
    return exitCode;
}

TCliRegistration reg("service", "service install|uninstall|start|stop|status  zamanlama servisinin denetimi",
                     CmdService);
TCliRegistration regOp("--service-op", "--service-op install|uninstall|start|stop  tek servis islemi (cikis kodu 0/1)",
                       CmdServiceOp);

} // namespace
