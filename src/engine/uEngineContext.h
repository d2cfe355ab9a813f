#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/uDateTime.h"
#include "drive/uGoogleEndpoints.h"

class TAppConfig;
class IAccountService;

// Waits in milliseconds and the current local time, injectable so tests need not sleep.
using TEngineSleeper = std::function<void(int Milliseconds)>;
using TEngineClock = std::function<TDateTime()>;

// What the engine and the layers above it take from their surroundings, handed in at
// construction: the data folder's configuration, the account service, the Google addresses,
// time, waits and the folder of the shipped scripts. Each executable builds one at its start;
// tests build their own. Copies share the configuration and the account service.
class TEngineContext {
public:
    // The built-in account service, production Google, real time and waits, "sql" beside
    // the executable.
    explicit TEngineContext(std::shared_ptr<TAppConfig> Config);

    TAppConfig& Config() const { return *FConfig; }
    const std::shared_ptr<TAppConfig>& SharedConfig() const { return FConfig; }
    IAccountService& AccountService() const { return *FAccountService; }
    const std::shared_ptr<IAccountService>& SharedAccountService() const { return FAccountService; }
    const TGoogleEndpoints& Endpoints() const { return FEndpoints; }
    // The folder holding BackupDatabase.sh, BackupFirebird.sh, CopyLockedFile.sh, SendBackupReport.sh.
    std::string ScriptsDir() const;
    TDateTime CurrentTime() const;
    // Waits; ends the run instead (throws EStopRequested) once the service is stopping.
    void Sleep(int Milliseconds) const;

    // The OAuth client for sign-in and backups alike: the account profile's values over the
    // configured ones, each trimmed (ResolveOAuthClient).
    void ResolveOAuthClient(std::string& ClientID, std::string& ClientSecret) const;

    TEngineContext& SetAccountService(std::shared_ptr<IAccountService> Service);
    TEngineContext& SetEndpoints(const TGoogleEndpoints& Endpoints);
    TEngineContext& SetScriptsDir(const std::string& Dir); // "" restores the default
    TEngineContext& SetClock(TEngineClock Clock);          // empty restores Now()
    TEngineContext& SetSleeper(TEngineSleeper Sleeper);    // empty restores real waits

private:
    std::shared_ptr<TAppConfig> FConfig;
    std::shared_ptr<IAccountService> FAccountService;
    TGoogleEndpoints FEndpoints;
    std::string FScriptsDir;
    TEngineClock FClock;
    TEngineSleeper FSleeper;
};
