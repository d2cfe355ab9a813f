#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uText.h"

namespace {
constexpr const char* kUsage = "config get|set <Bolum.Anahtar> [deger]  ayar oku / yaz (yazilan deger korunur)";

const TAppConfig::TKeyInfo* FindKey(const std::string& name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return nullptr;
    const std::string section = name.substr(0, dot), key = name.substr(dot + 1);
    for (const auto& k : TAppConfig::Keys())
        if (SameText(section, k.Section) && SameText(key, k.Key)) return &k;
    return nullptr;
}

// The value in effect, defaults and trimming included, as the program itself reads it.
std::string EffectiveValue(TAppConfig& cfg, const TAppConfig::TKeyInfo& k) {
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
    const TFirebirdBackupConfig c = cfg.GetFirebirdBackupConfig();
    if (key == "Enabled") return c.Enabled ? "true" : "false";
    if (key == "Server") return c.Server;
    if (key == "Port") return IntToStr(c.Port);
    if (key == "UserName") return c.UserName;
    if (key == "Password") return c.Password;
    if (key == "GBackPath") return c.GBackPath;
    return c.BackupOutputDir;
}

int CmdConfig(TCliContext& ctx) {
    const auto& a = ctx.Args;
    if (a.size() < 2 || (a[0] != "get" && a[0] != "set") || (a[0] == "get" && a.size() != 2) ||
        (a[0] == "set" && a.size() != 3)) {
        ctx.Err << "Kullanim: " << kUsage << "\n";
        return kExitUsage;
    }
    const TAppConfig::TKeyInfo* k = FindKey(a[1]);
    if (!k) {
        ctx.Err << "Bilinmeyen ayar anahtari: " << a[1] << " (ornek: Google.ClientID, MSSQLBackup.Server, FirebirdBackup.Port, ReportMail.Server)\n";
        return kExitUsage;
    }
    TAppConfig& cfg = TAppConfig::Instance();
    if (a[0] == "get") {
        ctx.Out << EffectiveValue(cfg, *k) << "\n";
        return kExitOk;
    }
    std::string value = a[2];
    if (SameText(k->Section, "ReportMail") && SameText(k->Key, "Security") && !value.empty()) {
        value = LowerAscii(Trim(value));
        if (value != "starttls" && value != "tls" && value != "none") {
            ctx.Err << "Gecersiz deger: " << a[2] << " (starttls, tls ya da none olmali)\n";
            return kExitUsage;
        }
    }
    if (!value.empty() && k->Kind == 'i') {
        int port = 0;
        if (!TryStrToInt(value, port) || port < 1 || port > 65535) {
            ctx.Err << "Gecersiz port: " << value << " (1 ile 65535 arasinda bir sayi olmali)\n";
            return kExitUsage;
        }
        value = IntToStr(port);
    } else if (!value.empty() && k->Kind == 'b') {
        if (SameText(value, "true") || value == "1") value = "true";
        else if (SameText(value, "false") || value == "0") value = "false";
        else {
            ctx.Err << "Gecersiz deger: " << value << " (true ya da false olmali)\n";
            return kExitUsage;
        }
    }
    cfg.WriteString(k->Section, k->Key, value);
    ctx.Out << "Ayar kaydedildi: " << k->Section << "." << k->Key << "\n";
    return kExitOk;
}

TCliRegistration reg("config", kUsage, CmdConfig);
} // namespace
