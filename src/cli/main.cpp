#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleEndpoints.h"
#include "reporting/uBackupPlanRunner.h"

namespace {
struct TEntry {
    std::string Usage;
    TCliHandler Handler;
};

std::map<std::string, TEntry>& Registry() {
    static std::map<std::string, TEntry> r;
    return r;
}
} // namespace

TCliRegistration::TCliRegistration(const char* name, const char* usage, TCliHandler handler) {
    Registry()[name] = TEntry{usage, handler};
}

bool TCliContext::HasFlag(const std::string& flag) const {
    for (const auto& a : Args)
        if (a == flag) return true;
    return false;
}

std::vector<std::string> TCliContext::Positional() const {
    std::vector<std::string> r;
    for (const auto& a : Args)
        if (a.rfind("--", 0) != 0) r.push_back(a);
    return r;
}

std::string CliUsageText() {
    std::string t = "Kullanim: quillmark-cli [--google-endpoint URL] <komut> [argumanlar]\n"
                    "Genel secenekler: --help, --version, --google-endpoint URL\n\nKomutlar:\n";
    for (const auto& [name, entry] : Registry()) t += "  " + entry.Usage + "\n";
    return t;
}

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> args(argv + 1, argv + argc);
    // "--service-op <op>" counts wherever it stands and in any letter case; only its first
    // occurrence does. Without an operation word after it, the command line runs as usual.
    for (size_t i = 0; i < args.size(); ++i) {
        if (!SameText(args[i], "--service-op")) continue;
        const bool hasOperation = i + 1 < args.size() && !Trim(args[i + 1]).empty();
        if (hasOperation) {
            std::vector<std::string> op{"--service-op", args[i + 1]};
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            args.insert(args.begin(), op.begin(), op.end());
        } else {
            args.erase(args.begin() + static_cast<long>(i));
        }
        break;
    }
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << CliUsageText();
            return kExitOk;
        }
        if (a == "--version") {
            std::cout << "quillmark-cli " << QM_VERSION << "\n";
            return kExitOk;
        }
        if (a == "--google-endpoint") {
            if (i + 1 >= args.size()) {
                std::cerr << "--google-endpoint bir adres bekliyor.\n";
                return kExitUsage;
            }
            SetGoogleEndpoints(TGoogleEndpoints::WithBase(args[++i]));
            continue;
        }
        if (rest.empty() && a == "--service-op") {
            // handled by the service command, which reads the operation word itself
            rest.push_back("--service-op");
            continue;
        }
        rest.push_back(a);
    }
    if (rest.empty()) {
        std::cerr << CliUsageText();
        return kExitUsage;
    }
    auto it = Registry().find(rest[0]);
    if (it == Registry().end()) {
        std::cerr << "Bilinmeyen komut: " << rest[0] << "\n" << CliUsageText();
        return kExitUsage;
    }
    int rc = kExitFailed;
    try {
        // Every command opens the configuration (migration, re-protection) and the log, except
        // the one-shot service operation, which runs before anything else exists.
        if (rest[0] != "--service-op") {
            InitLogger(TAppConfig::Instance().GetConfigDir());
            for (const auto& w : TAppConfig::TakeStartWarnings()) {
                LogWarn(w);
                std::cerr << "Uyari: " << w << "\n";
            }
        }
        RemoveOrphanedTempFiles();
        TCliContext ctx{std::vector<std::string>(rest.begin() + 1, rest.end()), std::cout, std::cerr, std::cin};
        rc = it->second.Handler(ctx);
    } catch (const std::exception& e) {
        std::cerr << "Hata: " << e.what() << "\n";
        rc = kExitFailed;
    }
    ShutdownLogger();
    curl_global_cleanup();
    return rc;
}
