/*
 * The auth command signs in. It resolves the OAuth client through the engine context, wires
 * TGoogleAuth's callbacks to the CLI's streams, and lets SignInAndStoreTokens write the token
 * cache. The auth status command loads that cache and prints the linked account's e-mail. When the
 * cache has no e-mail, it reads the address once and saves the cache again.
 */
#include <istream>
#include <ostream>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleSignIn.h"
#include "engine/uEngineContext.h"

namespace {
// The same prompt is used by both paste paths: the plain one without the listener and the one that
// waits beside it.
constexpr const char* kPastePrompt = "Yonlendirilen adresi (veya yalnizca code degerini) yapistirip Enter'a basin:\n";

int CmdAuth(TCliContext& ctx) {
    TAppConfig& cfg = ctx.Config();
    std::string clientID, clientSecret;
    ctx.EngineContext().ResolveOAuthClient(clientID, clientSecret);

    TGoogleAuthServices services;
    // The address is always printed to the operator's own terminal: on a server it is opened on
    // another machine. The browser program here only ever gets an address without secrets.
    services.ShowAuthorizationUrl = [&ctx](const std::string& url) {
        ctx.Out << "Asagidaki adresi bir tarayicida acin ve Google hesabiyla izin verin:\n" << url << "\n";
        ctx.Out.flush();
    };
    // The "opening" line is printed only when OpenInBrowser reports success. The stream is flushed
    // in either case.
    services.OpenBrowser = [&ctx](const std::string& url) {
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
    // WaitPastedText can be called more than once during one sign-in. The flag is captured by
    // reference so the prompt is printed only on the first call.
    bool prompted = false;
    services.WaitPastedText = [&ctx, &prompted](std::string& text, int cancelFd) {
        if (!prompted) {
            ctx.Out << "Tarayicinin donusu bekleniyor. " << kPastePrompt;
            ctx.Out.flush();
            prompted = true;
        }
        // cancelFd is passed on to WaitStdinLine unchanged.
        return TGoogleAuth::WaitStdinLine(text, cancelFd);
    };
    services.ShowMessage = [&ctx](const std::string& text) {
        // Each CR LF pair in the message becomes a single LF before it goes to the error stream.
        ctx.Err << ReplaceAll(text, "\r\n", "\n") << "\n";
        ctx.Err.flush();
    };

    TGoogleAuth auth(clientID, clientSecret, cfg.GetAuthPort(), true, ctx.EngineContext().Endpoints(), services);
    const std::string path = cfg.GetGoogleTokenCachePath();
    const TGoogleSignInResult result = SignInAndStoreTokens(auth, path);
    if (!result.Ok) {
        // An empty error text is reported as cancellation.
        ctx.Err << (result.Error.empty() ? std::string("Yetkilendirme iptal edildi.") : result.Error) << "\n";
        return kExitFailed;
    }
    ctx.Out << "Token kaydedildi: " << path << "\n";
    // The sign-in counts as successful even when the e-mail could not be read. The user is pointed
    // to auth status, which fetches the e-mail later.
    if (!result.AccountEmail.empty()) {
        ctx.Out << "Baglanan hesap: " << result.AccountEmail << "\n";
    } else {
        ctx.Err << "Baglanan hesabin e-postasi okunamadi: " << result.EmailError
                << ". Daha sonra 'quillmark-cli auth status' ile bakin.\n";
    }
    return kExitOk;
}

// Which Google account the backups go to. An older cache without the e-mail is completed from
// Drive once and kept.
int CmdAuthStatus(TCliContext& ctx) {
    TAppConfig& cfg = ctx.Config();
    std::string clientID, clientSecret;
    ctx.EngineContext().ResolveOAuthClient(clientID, clientSecret);
    TGoogleAuth auth(clientID, clientSecret, cfg.GetAuthPort(), false, ctx.EngineContext().Endpoints());
    const std::string path = cfg.GetGoogleTokenCachePath();
    try {
        // A cache that cannot be read throws here, and the message goes to the user with a failure
        // exit.
        auth.LoadTokens(path);
    } catch (const std::exception& e) {
        ctx.Err << e.what() << "\n";
        return kExitFailed;
    }
    TTokenData tokens;
    if (!auth.TryGetTokenData(tokens)) {
        ctx.Err << "Google hesabi bagli degil. Baglamak icin: quillmark-cli auth\n";
        return kExitFailed;
    }
    if (tokens.AccountEmail.empty()) {
        std::string error;
        // Without a client ID, ReadAccountEmail is never called because of the short circuit. The
        // error is then replaced with the missing-client message.
        if (!auth.HasClientID() || !auth.ReadAccountEmail(error)) {
            if (!auth.HasClientID()) error = TGoogleAuth::MissingClientMessage();
            ctx.Out << "Baglanan hesap: bilinmiyor\n";
            ctx.Err << "Hesabin e-postasi okunamadi: " << error << "\n";
            return kExitFailed;
        }
        try {
            // A failed save is only reported. The e-mail is already known in memory, so the
            // command still succeeds.
            auth.SaveTokens(path);
        } catch (const std::exception& e) {
            ctx.Err << "Token dosyasi kaydedilemedi: " << path << ": " << e.what() << "\n";
        }
    }
    // The e-mail is read from auth rather than from tokens. The local copy was taken before
    // ReadAccountEmail and would still hold the empty e-mail.
    ctx.Out << "Baglanan hesap: " << auth.TokenData().AccountEmail << "\n";
    ctx.Out << "Token dosyasi: " << path << "\n";
    return kExitOk;
}
TCliRegistration reg({"auth",
                      {{"", {}, {}, "yetkilendirme: tarayicinin donusunu 127.0.0.1:<AuthPort> uzerinde bekler, "
                                    "yapistirilan adresi veya kodu da okur",
                        CmdAuth},
                       {"status", {}, {}, "yedeklerin gittigi Google hesabi (e-posta)", CmdAuthStatus}}});
} // namespace
