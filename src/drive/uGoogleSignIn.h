#pragma once
// The interactive Google sign-in that `quillmark-cli auth` and the desktop's "Google Hesabini
// Bagla" share: the authorization flow, the token cache written, the account named.
#include <string>

class TGoogleAuth;

struct TGoogleSignInResult {
    bool Ok = false;
    bool Cancelled = false;     // the operator stopped the wait (Iptal)
    std::string Error;          // that it failed, in Turkish ("" when Ok or Cancelled)
    std::string Detail;         // the flow's last message to the operator (Google's refusal, a busy port)
    std::string AccountEmail;   // "" when Drive did not name the account
    std::string EmailError;     // why the e-mail is missing
};

// Runs auth's sign-in (its services decide how the browser is opened and whether a paste is
// read) and stores the tokens at tokenPath. auth.CancelAuthentication() from another thread
// ends the wait.
TGoogleSignInResult SignInAndStoreTokens(TGoogleAuth& auth, const std::string& tokenPath);

// "Baglantiyi Kes": the token cache at tokenPath is removed; true when it is gone (or was
// never there), else false with the reason.
bool ForgetGoogleSignIn(const std::string& tokenPath, std::string& error);
