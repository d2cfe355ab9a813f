// QuillmarkService: runs the plans on their schedules, unattended, until SIGTERM.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "drive/uGoogleEndpoints.h"
#include "engine/uEngineContext.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uRestoreDrillRunner.h"
#include "service/uPlanScheduler.h"

namespace {

// Printed for --help and again after every argument error, which then exits with code 2.
const char* const kUsage =
    "Kullanim: QuillmarkService [--google-endpoint URL] [--minute-seconds N]\n"
    "  --google-endpoint URL  Google adresleri yerine yerel bir emulator\n"
    "  --minute-seconds N     zamanlama dakikasini N saniye sayar (yalnizca testler icin)\n";

// Only the flag: the upload notices it at its next chunk, the scheduler at its next poll.
extern "C" void OnStopSignal(int) { RequestStop(); }

// SIGHUP (systemctl reload): the settings and plans are read again at the next round; a run
// in progress goes on. Until the scheduler exists the request is only remembered.
std::atomic<TPlanScheduler*> gScheduler{nullptr};
// Holds a SIGHUP that arrives before the scheduler is published in gScheduler; main hands it to
// the scheduler right after publishing, so a reload asked for during startup is not lost.
std::atomic<bool> gEarlyReload{false};
// A signal handler may only touch lock-free atomics; a lock-based atomic could deadlock if the
// signal interrupts the main thread while it holds that lock.
static_assert(std::atomic<TPlanScheduler*>::is_always_lock_free, "read from a signal handler");

extern "C" void OnReloadSignal(int) {
    if (TPlanScheduler* s = gScheduler.load()) s->RequestReload();
    else gEarlyReload.store(true);
}

// SA_RESTART makes system calls that a signal interrupts resume instead of failing with EINTR.
// Both SIGTERM and SIGINT only set the stop flag.
void InstallSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction hup {};
    hup.sa_handler = OnReloadSignal;
    sigemptyset(&hup.sa_mask);
    hup.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hup, nullptr);
}

} // namespace

// Exit codes: 0 for --help and --version, 2 for a bad argument, 1 when setup or the scheduler
// throws, and 0 after a normal stop.
int main(int argc, char** argv) {
    InstallSignalHandlers();
    std::vector<std::string> args(argv + 1, argv + argc);
    TSchedulerOptions options;
    TGoogleEndpoints endpoints;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--version") {
            std::cout << "QuillmarkService " << QM_VERSION << "\n";
            return 0;
        }
        // Checked before args[++i] is read, so an option given as the last argument reports an
        // error instead of reading past the end.
        if ((a == "--google-endpoint" || a == "--minute-seconds") && i + 1 >= args.size()) {
            std::cerr << a << " bir deger bekliyor.\n" << kUsage;
            return 2;
        }
        if (a == "--google-endpoint") {
            endpoints = TGoogleEndpoints::WithBase(args[++i]);
        } else if (a == "--minute-seconds") {
            int seconds = 0;
            // Both "abc" and "0" are rejected here; 1 is the smallest minute length accepted.
            if (!TryStrToInt(args[++i], seconds) || seconds < 1) {
                std::cerr << "--minute-seconds 1 veya daha buyuk bir tam sayi bekliyor.\n";
                return 2;
            }
            options.MinuteSeconds = seconds;
            // The reread interval is never longer than a shortened minute: for example,
            // --minute-seconds 5 gives RereadSeconds = min(60, 5) = 5.
            options.RereadSeconds = std::min(options.RereadSeconds, seconds);
        } else {
            std::cerr << "Bilinmeyen secenek: " << a << "\n" << kUsage;
            return 2;
        }
    }

    // Called once before any context or transfer exists. The matching cleanup comes after the try
    // block, so it runs after an exception too.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = 0;
    try {
        // The lambdas below capture context by reference. It is declared before the scheduler in
        // this scope, so it outlives the scheduler.
        TEngineContext context(std::make_shared<TAppConfig>());
        context.SetEndpoints(endpoints);
        const std::string configDir = context.Config().GetConfigDir();
        InitLogger(configDir);
        SetLogLevel(context.Config().GetLogLevel());
        for (const auto& w : context.Config().TakeStartWarnings()) LogWarn(w);
        LogInfoFmt("QuillmarkService basladi (surum %s), veri klasoru: %s", QM_VERSION, configDir.c_str());
        RemoveOrphanedTempFiles(configDir);
        TPlanScheduler scheduler(configDir, options, {},
                                 [&context](TBackupPlan& plan) { return RunBackupPlan(context, plan); });
        scheduler.SetDrill([&context](TBackupPlan& plan) {
            TRestoreDrillResult result;
            // The drill's detailed result is dropped; the scheduler uses only the boolean.
            return RunRestoreDrill(context, plan, result);
        });
        // config.ini is read wherever a setting is used; reading it now reports a broken file
        // at once instead of at the next run.
        scheduler.SetOnReload([&context] {
            try {
                context.Config().GetMaxParallelUploads();
                context.Config().GetFirebirdBackupConfig();
                LogInfoFmt("Ayarlar yeniden okundu: %s", context.Config().GetConfigFilePath().c_str());
            } catch (const std::exception& e) {
                LogException("Ayarlar yeniden okunamadi", &e);
            }
        });
        // Declared after the scheduler, so it is destroyed first. gScheduler is therefore null
        // again before the scheduler's destructor runs, even when Run throws.
        struct TPublished { // the handler never sees a scheduler that is gone
            explicit TPublished(TPlanScheduler& s) { gScheduler.store(&s); }
            ~TPublished() { gScheduler.store(nullptr); }
        } published(scheduler);
        // Any SIGHUP after the store above goes straight to RequestReload. One that came earlier
        // was parked in gEarlyReload, and exchange clears it so it is passed on only once.
        if (gEarlyReload.exchange(false)) scheduler.RequestReload();
        scheduler.Run();
        LogInfo("QuillmarkService durduruldu.");
    } catch (const std::exception& e) {
        LogException("QuillmarkService hatasi", &e);
        std::cerr << "Hata: " << e.what() << "\n";
        rc = 1;
    }
    // Runs after the catch, so the exception logged above is still written before the logger
    // closes.
    ShutdownLogger();
    curl_global_cleanup();
    return rc;
}
