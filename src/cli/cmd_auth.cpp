#include <istream>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "engine/uEngineContext.h"

namespace {
constexpr const char* kPastePrompt = "Yonlendirilen adresi (veya yalnizca code degerini) yapistirip Enter'a basin:\n";

int CmdAuth(TCliContext& ctx) {
    TAppConfig& cfg = ctx.Config();
    std::string clientID, clientSecret;
    ctx.EngineContext().ResolveOAuthClient(clientID, clientSecret);

    TGoogleAuthServices services;
    // The address is always printed: on a server the operator opens it on another machine.
    services.OpenBrowser = [&ctx](const std::string& url) {
        ctx.Out << "Asagidaki adresi bir tarayicida acin ve Google hesabiyla izin verin:\n" << url << "\n";
        if (OpenInBrowser(url)) ctx.Out << "Tarayici aciliyor...\n";
        ctx.Out.flush();
    };
    // Without the redirect listener (port taken) the pasted line is the only way.
    services.ReadPastedText = [&ctx]() {
        ctx.Out << kPastePrompt;
        ctx.Out.flush();
        std::string line;
        std::getline(ctx.In, line);
        return line;
    };
    // With it, standard input is read beside the listener (the default reader), after the prompt.
    services.ListenForRedirect = true;
    bool prompted = false;
    services.WaitPastedText = [&ctx, &prompted](std::string& text, int cancelFd) {
        if (!prompted) {
            ctx.Out << "Tarayicinin donusu bekleniyor. " << kPastePrompt;
            ctx.Out.flush();
            prompted = true;
        }
        return TGoogleAuth::WaitStdinLine(text, cancelFd);
    };
    services.ShowMessage = [&ctx](const std::string& text) {
        ctx.Err << ReplaceAll(text, "\r\n", "\n") << "\n";
        ctx.Err.flush();
    };

    TGoogleAuth auth(clientID, clientSecret, cfg.GetAuthPort(), true, ctx.EngineContext().Endpoints(), services);
    if (!auth.HasClientID()) {
        ctx.Err << TGoogleAuth::MissingClientMessage() << "\n";
        return kExitFailed;
    }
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
TCliRegistration reg({"auth",
                      {{"", {}, {}, "yetkilendirme: tarayicinin donusunu 127.0.0.1:<AuthPort> uzerinde bekler, "
                                    "yapistirilan adresi veya kodu da okur",
                        CmdAuth}}});
} // namespace
