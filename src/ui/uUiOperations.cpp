/*
 * Wraps the engine, service and mail calls that the windows start into TOperationResult values
 * with Turkish messages. Each wrapper runs its body through Guarded, so an exception becomes a
 * failed result instead of leaving the thread. Success and failure get their own message prefixes.
 * Only ListSqlDatabases fills the third field, the name list.
 */
#include "ui/uUiOperations.h"

#include <exception>

#include "core/uLogger.h"
#include "engine/uCloudBackup.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uBackupReportMailer.h"
#include "reporting/uServiceManager.h"

namespace {

// A worker thread must never let an exception go: it would end the program.
template <class F>
TOperationResult Guarded(const char* what, F body) {
    // A std::exception is logged and its text shown. Anything else is not logged, and only the
    // operation's label is shown.
    try {
        return body();
    } catch (const std::exception& e) {
        LogException(what, &e);
        return {false, std::string("Hata: ") + e.what(), {}};
    } catch (...) {
        return {false, std::string("Hata: ") + what, {}};
    }
}

} // namespace

TOperationResult ListSqlDatabases(const TEngineContext& context, const TMSSQLBackupConfig& config) {
    // The body runs before Guarded returns, so capturing by reference is enough.
    return Guarded("Veritabani listesi alinamadi", [&] {
        TOperationResult r;
        TCloudBackupService engine(context, config);
        // ListDatabases fills the result's name list and message directly.
        r.Ok = engine.ListDatabases(r.Names, r.Message);
        return r;
    });
}

TOperationResult TestSqlConnectionText(const TEngineContext& context, const TMSSQLBackupConfig& config) {
    return Guarded("SQL baglanti testi", [&] {
        std::string message;
        TCloudBackupService engine(context, config);
        const bool ok = engine.TestConnection(message);
        return TOperationResult{ok, (ok ? "Baglanti basarili: " : "Baglanti hatasi: ") + message, {}};
    });
}

TOperationResult TestFirebirdConnectionText(const TEngineContext& context) {
    return Guarded("Firebird baglanti testi", [&] {
        std::string message;
        // The engine is built with the stored SQL Server settings because its constructor takes a
        // config; only the Firebird test is run.
        TCloudBackupService engine(context, context.Config().GetMSSQLBackupConfig());
        const bool ok = engine.TestFirebirdConnection(message);
        return TOperationResult{ok, (ok ? "Firebird baglanti basarili: " : "Firebird baglanti hatasi: ") + message, {}};
    });
}

TOperationResult RunServiceActionText(TServiceAction action) {
    return Guarded("Servis islemi", [&] {
        std::string message;
        bool ok = false;
        // An action outside the four cases leaves ok false, so the result reads "Hata: " followed
        // by an empty message.
        const char* done = "";
        switch (action) {
        case TServiceAction::Install:
            ok = InstallBackupService(message);
            done = "Servis kuruldu: ";
            break;
        case TServiceAction::Uninstall:
            ok = UninstallBackupService(message);
            done = "Servis kaldirildi: ";
            break;
        case TServiceAction::Start:
            ok = StartBackupService(message);
            done = "Servis baslatildi: ";
            break;
        case TServiceAction::Stop:
            ok = StopBackupService(message);
            done = "Servis durduruldu: ";
            break;
        }
        return TOperationResult{ok, (ok ? done : "Hata: ") + message, {}};
    });
}

TOperationResult ServiceStatusText() {
    return Guarded("Servis durumu", [&] {
        TBackupServiceState state = TBackupServiceState::Unknown;
        std::string text;
        // A NoSystemd state shows its text without the error prefix even when the query fails.
        const bool ok = QueryBackupServiceStatus(state, text);
        // Without systemd the advice is shown as it is, not as an error of systemctl.
        return TOperationResult{ok, ok || state == TBackupServiceState::NoSystemd ? text : "Hata: " + text, {}};
    });
}

TOperationResult RunPlanNowText(const TEngineContext& context, const std::string& planID) {
    return Guarded("Plan calistirilamadi", [&] {
        std::string message;
        const bool ok = RunBackupPlanByID(context, planID, message);
        // A failure's message gets the "Hata: " prefix, and a success reads as a started backup.
        return TOperationResult{ok, (ok ? "Yedekleme baslatildi: " : "Hata: ") + message, {}};
    });
}

TOperationResult SendTestMailText(const TEngineContext& context, const std::string& address) {
    return Guarded("Test maili", [&] {
        std::string answer;
        // The server's answer is shown in both cases, after either the success text or the error
        // prefix.
        const bool ok = SendTestMail(context.Config(), address, answer);
        return TOperationResult{ok, (ok ? "Test maili gonderildi. Sunucu yaniti: " : "Hata: ") + answer, {}};
    });
}
