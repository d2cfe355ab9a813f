#include <istream>
#include <ostream>

#include "account/uAccountService.h"
#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"

namespace {
int CmdAuth(TCliContext& ctx) {
    if (!ctx.Positional().empty()) {
        ctx.Err << "Kullanim: quillmark-cli [--google-endpoint URL] auth\n";
        return kExitUsage;
    }
    TAppConfig& cfg = TAppConfig::Instance();
    TAccountProfile profile;
    std::string profileError;
    if (!GetAccountService().GetActiveProfile(profile, profileError)) profile = TAccountProfile();
    std::string clientID, clientSecret;
    ResolveOAuthClient(profile, cfg.GetClientID(), cfg.GetClientSecret(), clientID, clientSecret);

    TGoogleAuthServices services;
    // A server has no browser: the address is printed for the operator to open anywhere.
    services.OpenBrowser = [&ctx](const std::string& url) {
        ctx.Out << "Asagidaki adresi bir tarayicida acin ve Google hesabiyla izin verin:\n" << url << "\n";
        ctx.Out.flush();
    };
    services.ReadPastedText = [&ctx]() {
        ctx.Out << "Yonlendirilen adresi (veya yalnizca code degerini) yapistirip Enter'a basin:\n";
        ctx.Out.flush();
        std::string line;
        std::getline(ctx.In, line);
        return line;
    };
    services.ShowMessage = [&ctx](const std::string& text) { ctx.Err << ReplaceAll(text, "\r\n", "\n") << "\n"; };

    TGoogleAuth auth(clientID, clientSecret, cfg.GetAuthPort(), true, GetGoogleEndpoints(), services);
    if (!auth.Authenticate()) {
        ctx.Err << "Yetkilendirme basarisiz: Google'dan token alinamadi.\n";
        return kExitFailed;
    }
    const std::string path = cfg.GetGoogleTokenCachePath();
    try {
        auth.SaveTokens(path);
    } catch (const std::exception& e) {
        ctx.Err << "Token dosyasi kaydedilemedi: " << path << ": " << e.what() << "\n";
        return kExitFailed;
    }
    ctx.Out << "Token kaydedildi: " << path << "\n";
    return kExitOk;
}
TCliRegistration reg("auth", "auth                                   yetkilendirme: adresi yazar, yapistirilan adresi veya kodu okur", CmdAuth);
} // namespace
