// The token cache: its plain text form ("Key=value" lines) and the file as an older version
// left it, through TGoogleAuth's real load path.
#include <cstdint>
#include <exception>
#include <string>

#include "core/uFormatSettings.h"
#include "drive/uGoogleAuth.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = FuzzDataFolder() + "/syc.dat";
    const std::string text = FuzzText(data, size);
    const TTokenData parsed = TGoogleAuth::ParseTokenText(text, TFormatSettings::Turkish(), 45000.5);
    parsed.IsExpiredAt(45000.5);
    // What the cache writes, it reads back.
    const TTokenData again = TGoogleAuth::ParseTokenText(
        TGoogleAuth::FormatTokenText(parsed, TFormatSettings::Turkish()), TFormatSettings::Turkish(), 45000.5);
    if (again.AccessToken != parsed.AccessToken || again.RefreshToken != parsed.RefreshToken ||
        again.AccountEmail != parsed.AccountEmail)
        __builtin_trap();

    FuzzWriteFile(path, text);
    try {
        TGoogleAuth auth("client", "secret", 8080, false);
        auth.LoadTokens(path);
    } catch (const std::exception&) {
    }
    return 0;
}
