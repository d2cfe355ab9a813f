#pragma once
// The engine, service and runner calls the dialogs make. Each may block for a long time (a
// script, systemctl, a whole backup run), so the windows run them on a worker; none raises.
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "engine/uEngineContext.h"

struct TOperationResult {
    bool Ok = false;
    std::string Message;            // the text the window shows
    std::vector<std::string> Names; // the database list
};

// ListDatabases with these settings; Message holds the engine's error on failure.
TOperationResult ListSqlDatabases(const TEngineContext& Context, const TMSSQLBackupConfig& Config);
// "Baglanti basarili: " / "Baglanti hatasi: " + the engine's message.
TOperationResult TestSqlConnectionText(const TEngineContext& Context, const TMSSQLBackupConfig& Config);
// The Firebird settings stored in the configuration, tested through an engine made with the
// stored SQL Server settings: "Firebird baglanti basarili: " / "Firebird baglanti hatasi: " + message.
TOperationResult TestFirebirdConnectionText(const TEngineContext& Context);

enum class TServiceAction { Install, Uninstall, Start, Stop };
// "Servis kuruldu: " ... or "Hata: " + message.
TOperationResult RunServiceActionText(TServiceAction action);
// The state text, or "Hata: " + the error.
TOperationResult ServiceStatusText();

// The plan runner on one plan: "Yedekleme baslatildi: " / "Hata: " + the runner's message.
TOperationResult RunPlanNowText(const TEngineContext& Context, const std::string& PlanID);

// The report mail's test message through the stored [ReportMail] settings.
TOperationResult SendTestMailText(const TEngineContext& Context, const std::string& Address);
