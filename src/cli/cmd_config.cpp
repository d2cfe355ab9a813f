/*
 * The config get and config set commands name a setting as Section.Key, matched without regard to
 * case against TAppConfig::Keys(). get prints the value through the program's own typed getters.
 * set normalizes the value before writing it as a string: security mode, ports, and booleans are
 * checked. It also refuses a gbak path that another account could change.
 */
#include <ostream>

#include "cli/uCliCommand.h"
#include <unistd.h>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "platform/uPlatform.h"
#include "platform/uSharedAccess.h"

namespace {
const TAppConfig::TKeyInfo* FindKey(const std::string& name) {
    // The name is split at the first dot. For example, "Google.ClientID" gives section "Google"
    // and key "ClientID". A name without a dot matches nothing.
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return nullptr;
    const std::string section = name.substr(0, dot), key = name.substr(dot + 1);
    for (const auto& k : TAppConfig::Keys())
        if (SameText(section, k.Section) && SameText(key, k.Key)) return &k;
    return nullptr;
}

const TAppConfig::TKeyInfo* FindKeyOrSay(TCliContext& ctx, const std::string& name) {
    const TAppConfig::TKeyInfo* k = FindKey(name);
    if (!k)
        ctx.Err << "Bilinmeyen ayar anahtari: " << name
                << " (ornek: Google.ClientID, MSSQLBackup.Server, FirebirdBackup.Port, ReportMail.Server)\n";
    return k;
}

// The value in effect, defaults and trimming included, as the program itself reads it.
std::string EffectiveValue(TAppConfig& cfg, const TAppConfig::TKeyInfo& k) {
    // These comparisons are exact, which works because k comes from Keys() with its own spelling.
    // In each section, the last return covers whichever key is left after the others are tested.
    const std::string section = k.Section, key = k.Key;
    if (section == "Google") {
        if (key == "ClientID") return cfg.GetClientID();
        if (key == "ClientSecret") return cfg.GetClientSecret();
        if (key == "RootFolderID") return cfg.GetRootFolderID();
        return IntToStr(cfg.GetAuthPort());
    }
    if (section == "MSSQLBackup") {
        const TMSSQLBackupConfig c = cfg.GetMSSQLBackupConfig();
        if (key == "Enabled") return c.Enabled ? "true" : "false";
        if (key == "Server") return c.Server;
        if (key == "UserName") return c.UserName;
        if (key == "Password") return c.Password;
        if (key == "TrustServerCertificate") return c.TrustServerCertificate ? "true" : "false";
        return c.BackupOutputDir;
    }
    if (section == "ReportMail") {
        const TReportMailSettings m = cfg.GetReportMailSettings();
        if (key == "Enabled") return m.Enabled ? "true" : "false";
        if (key == "Server") return m.Server;
        if (key == "Port") return IntToStr(m.Port);
        if (key == "Security") return m.Security;
        if (key == "UserName") return m.UserName;
        if (key == "Password") return m.Password;
        if (key == "From") return m.From;
        if (key == "SupportAddress") return m.SupportAddress;
        if (key == "PopBeforeSmtpServer") return m.PopBeforeSmtpServer;
        return IntToStr(m.PopBeforeSmtpPort);
    }
    // Log and Transfer are answered by section alone, and any section not tested above is read as
    // FirebirdBackup.
    if (section == "Log") return cfg.GetLogLevel();
    if (section == "Transfer") return IntToStr(cfg.GetMaxParallelUploads());
    const TFirebirdBackupConfig c = cfg.GetFirebirdBackupConfig();
    if (key == "Enabled") return c.Enabled ? "true" : "false";
    if (key == "Server") return c.Server;
    if (key == "Port") return IntToStr(c.Port);
    if (key == "UserName") return c.UserName;
    if (key == "Password") return c.Password;
    if (key == "GBackPath") return c.GBackPath;
    return c.BackupOutputDir;
}

// A program a setting names runs as the service's account (root) and gets the database
// password: one that another account could change is refused at once, with the fix. The check
// when it runs is the binding one; a file that is not there yet passes here.
bool RefuseUntrustedTool(TCliContext& ctx, const std::string& value) {
    std::string path = Trim(value);
    // An empty value clears the setting, so there is nothing to check.
    if (path.empty()) return true;
    // A folder is taken to hold the gbak program.
    if (DirectoryExists(path)) path = PathJoin(path, "gbak");
    if (!FileExists(path)) return true;
    // In a data folder shared with the service only root may own it; alone, this account may.
    const unsigned trusted = IsFolderSharedWithOthers(ctx.Config().GetConfigDir()) ? 0 : ::geteuid();
    std::string real, error;
    if (CheckTrustedProgramFor(trusted, path, real, error)) return true;
    ctx.Err << "Ayar kaydedilmedi: FirebirdBackup.GBackPath. " << error << "\n";
    return false;
}

int ConfigGet(TCliContext& ctx) {
    const TAppConfig::TKeyInfo* k = FindKeyOrSay(ctx, ctx.Args[0]);
    if (!k) return kExitUsage;
    ctx.Out << EffectiveValue(ctx.Config(), *k) << "\n";
    return kExitOk;
}

int ConfigSet(TCliContext& ctx) {
    const TAppConfig::TKeyInfo* k = FindKeyOrSay(ctx, ctx.Args[0]);
    if (!k) return kExitUsage;
    TAppConfig& cfg = ctx.Config();
    std::string value = ctx.Args[1];
    // Only a non-empty Security value is checked, and the value written is the trimmed lowercase
    // form. For example, " STARTTLS" is stored as "starttls".
    if (SameText(k->Section, "ReportMail") && SameText(k->Key, "Security") && !value.empty()) {
        value = LowerAscii(Trim(value));
        if (value != "starttls" && value != "tls" && value != "none") {
            ctx.Err << "Gecersiz deger: " << ctx.Args[1] << " (starttls, tls ya da none olmali)\n";
            return kExitUsage;
        }
    }
    // Every key of kind 'i' is held to the port range 1..65535. The accepted number is written
    // back in IntToStr's form.
    if (!value.empty() && k->Kind == 'i') {
        int port = 0;
        if (!TryStrToInt(value, port) || port < 1 || port > 65535) {
            ctx.Err << "Gecersiz port: " << value << " (1 ile 65535 arasinda bir sayi olmali)\n";
            return kExitUsage;
        }
        value = IntToStr(port);
    } else if (!value.empty() && k->Kind == 'b') {
        // "TRUE", "True", or "1" is stored as "true", and the false forms likewise as "false".
        // Anything else is refused.
        if (SameText(value, "true") || value == "1") value = "true";
        else if (SameText(value, "false") || value == "0") value = "false";
        else {
            ctx.Err << "Gecersiz deger: " << value << " (true ya da false olmali)\n";
            return kExitUsage;
        }
    }
    // The check sees the value after normalization and applies only to FirebirdBackup.GBackPath.
    if (SameText(k->Section, "FirebirdBackup") && SameText(k->Key, "GBackPath") && !RefuseUntrustedTool(ctx, value))
        return kExitFailed;
    cfg.WriteString(k->Section, k->Key, value);
    ctx.Out << "Ayar kaydedildi: " << k->Section << "." << k->Key << "\n";
    return kExitOk;
}

TCliRegistration reg({"config",
                      {{"get", {"<Bolum.Anahtar>"}, {}, "ayar oku / yaz (yazilan deger korunur)", ConfigGet},
                       {"set", {"<Bolum.Anahtar>", "<deger>"}, {}, "", ConfigSet}}});
} // namespace
