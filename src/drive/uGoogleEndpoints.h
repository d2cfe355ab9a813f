#pragma once
#include <string>

// Every Google address the system talks to. Production values are fixed; one base address
// (a local emulator or the test fake) replaces all hosts at once.
struct TGoogleEndpoints {
    std::string AuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string TokenUrl = "https://oauth2.googleapis.com/token";
    std::string DriveUrl = "https://www.googleapis.com/drive/v3";
    std::string UploadUrl = "https://www.googleapis.com/upload/drive/v3";

    static TGoogleEndpoints Production() { return TGoogleEndpoints(); }
    // base "http://127.0.0.1:PORT" gives base + "/o/oauth2/v2/auth", base + "/token",
    // base + "/drive/v3", base + "/upload/drive/v3".
    static TGoogleEndpoints WithBase(const std::string& base) {
        std::string b = base;
        while (!b.empty() && b.back() == '/') b.pop_back();
        TGoogleEndpoints e;
        e.AuthUrl = b + "/o/oauth2/v2/auth";
        e.TokenUrl = b + "/token";
        e.DriveUrl = b + "/drive/v3";
        e.UploadUrl = b + "/upload/drive/v3";
        return e;
    }
};
