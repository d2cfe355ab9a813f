#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "cli/uCliCommand.h"
#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleEndpoints.h"
#include "engine/uEngineContext.h"
#include "reporting/uBackupPlanRunner.h"

// Entry point. It moves the first "--service-op" and its operation word to the front and handles
// the global options. It then checks the command name and, for every command except the service
// operation, builds the engine context, log and configuration. It runs the command through
// RunCliCommand. Exceptions become an error line with kExitFailed. The logger and curl are shut
// down after every command that reaches the try block.
int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> args(argv + 1, argv + argc);
    // "--service-op <op>" counts wherever it stands and in any letter case; only its first
    // occurrence does. Without an operation word after it, the command line runs as usual.
    for (size_t i = 0; i < args.size(); ++i) {
        if (!SameText(args[i], "--service-op")) continue;
        // A blank or missing next word means there is no operation.
        const bool hasOperation = i + 1 < args.size() && !Trim(args[i + 1]).empty();
        if (hasOperation) {
            // The spelling is normalized here, so the exact comparisons at 276 and 296 match any
            // letter case. Example: "backup --SERVICE-OP start x" becomes "--service-op start
            // backup x".
            std::vector<std::string> op{"--service-op", args[i + 1]};
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
            args.insert(args.begin(), op.begin(), op.end());
        } else {
            // A bare "--service-op" without an operation is dropped, and the rest runs as an
            // ordinary command line.
            args.erase(args.begin() + static_cast<long>(i));
        }
        break;
    }
    std::vector<std::string> rest;
    TGoogleEndpoints endpoints;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help and version are honoured anywhere on the line, even after the command word, and end
        // the program before any command runs.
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
            // The ++i consumes the address word; when given twice, the last one counts.
            endpoints = TGoogleEndpoints::WithBase(args[++i]);
            continue;
        }
        // Only a leading "--service-op" becomes the command word.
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
    if (!IsCliCommand(rest[0])) {
        std::cerr << "Bilinmeyen komut: " << rest[0] << "\n" << CliUsageText();
        return kExitUsage;
    }
    int rc = kExitFailed;
    try {
        // Every command opens the configuration (migration, re-protection) and the log, except
        // the one-shot service operation, which runs before anything else exists.
        std::unique_ptr<TEngineContext> engine;
        // No configuration, log or engine is built for the service operation, so its handler gets
        // a null Engine.
        if (rest[0] != "--service-op") {
            engine = std::make_unique<TEngineContext>(std::make_shared<TAppConfig>());
            engine->SetEndpoints(endpoints);
            InitLogger(engine->Config().GetConfigDir());
            SetLogLevel(engine->Config().GetLogLevel());
            // Warnings are taken after InitLogger, so they reach the log file as well as standard
            // error, and only once.
            for (const auto& w : engine->Config().TakeStartWarnings()) {
                LogWarn(w);
                std::cerr << "Uyari: " << w << "\n";
            }
        }
        // The service operation passes an empty folder here because it has no configuration.
        RemoveOrphanedTempFiles(engine ? engine->Config().GetConfigDir() : std::string());
        rc = RunCliCommand(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()), std::cout, std::cerr,
                           std::cin, engine.get());
    } catch (const std::exception& e) {
        std::cerr << "Hata: " << e.what() << "\n";
        rc = kExitFailed;
    }
    ShutdownLogger();
    curl_global_cleanup();
    return rc;
}
