/*
 * Runs the interactive Google sign-in and writes its token cache, or removes that cache again.
 * SignInAndStoreTokens checks for a client ID, authenticates, saves the tokens and reports the
 * account e-mail, turning each failure into Turkish text in the result. ForgetGoogleSignIn unlinks
 * the cache file.
 */
#include "drive/uGoogleSignIn.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/uLogger.h"
#include "drive/uGoogleAuth.h"

TGoogleSignInResult SignInAndStoreTokens(TGoogleAuth& auth, const std::string& tokenPath) {
    TGoogleSignInResult r;
    if (!auth.HasClientID()) {
        r.Error = TGoogleAuth::MissingClientMessage();
        return r;
    }
    if (!auth.Authenticate()) {
        // A cancelled wait is reported only through Cancelled, so Error and Detail stay empty.
        r.Cancelled = auth.WasCancelled();
        if (!r.Cancelled) {
            r.Error = "Yetkilendirme basarisiz: Google'dan token alinamadi.";
            r.Detail = auth.LastMessage();
        }
        return r;
    }
    try {
        auth.SaveTokens(tokenPath);
    } catch (const std::exception& e) {
        r.Error = "Token dosyasi kaydedilemedi: " + tokenPath + ": " + e.what();
        return r;
    }
    r.Ok = true;
    r.AccountEmail = auth.TokenData().AccountEmail;
    // The sign-in still counts as Ok without an e-mail, and EmailError then says why.
    if (r.AccountEmail.empty()) r.EmailError = auth.AccountEmailError();
    LogInfoFmt("Google hesabi baglandi: %s", r.AccountEmail.empty() ? "(e-posta okunamadi)" : r.AccountEmail.c_str());
    return r;
}

bool ForgetGoogleSignIn(const std::string& tokenPath, std::string& error) {
    error.clear();
    // The cache lives in the data folder, which only root and the group write: removing the
    // name is all that is asked, nothing behind it is followed.
    if (::unlink(tokenPath.c_str()) != 0 && errno != ENOENT) {
        error = "Token dosyasi silinemedi: " + tokenPath + ": " + std::strerror(errno);
        return false;
    }
    LogInfo("Google baglantisi kesildi; token dosyasi silindi");
    return true;
}
