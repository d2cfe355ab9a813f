#pragma once

#include <string>

#include "core/uDateTime.h"
#include "drive/uGoogleAuth.h"
#include "FakeGoogle.h"

// The token cache as "quillmark-cli auth" leaves it: tokens the fake Google accepts, valid two
// more hours, written under this machine's key.
inline void SaveFakeGoogleTokens(TFakeGoogle& google, const std::string& path) {
    TGoogleAuth auth("client", "secret", 0, false, google.Endpoints());
    TTokenData token;
    token.AccessToken = google.IssueAccessToken();
    token.RefreshToken = google.IssueRefreshToken();
    token.ExpiresAt = IncHour(Now(), 2);
    auth.SetTokenData(token);
    auth.SaveTokens(path);
}
