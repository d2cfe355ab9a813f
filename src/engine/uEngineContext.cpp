/*
 * Holds what the engine takes from outside: the shared configuration, an account service, Google
 * endpoints, a scripts folder, and optional clock and sleeper functions that replace real time and
 * waits when set. The constructor refuses a null configuration and starts with the built-in
 * account service. The setters return the context so calls chain, and an empty scripts folder,
 * clock or sleeper falls back to its default each time it is used, not when it is set.
 */
#include "engine/uEngineContext.h"

#include "account/uAccountService.h"
#include "core/uAppConfig.h"
#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uStopRequest.h"
#include "platform/uPlatform.h"

TEngineContext::TEngineContext(std::shared_ptr<TAppConfig> Config)
    : FConfig(std::move(Config)), FAccountService(std::make_shared<TBuiltinAccountService>()) {
    if (!FConfig) throw Exception("Yapilandirma yok.");
}

std::string TEngineContext::ScriptsDir() const {
    if (!FScriptsDir.empty()) return FScriptsDir;
    return PathJoin(GetExecutableDir(), "sql");
}

TDateTime TEngineContext::CurrentTime() const { return FClock ? FClock() : Now(); }

// The stop check runs both before and after the wait, so a stop requested during an injected
// sleeper still ends the run once it returns; with no sleeper, a wait of zero or less only checks.
void TEngineContext::Sleep(int Milliseconds) const {
    ThrowIfStopRequested();
    if (FSleeper)
        FSleeper(Milliseconds);
    else if (Milliseconds > 0)
        SleepUnlessStopped(Milliseconds);
    ThrowIfStopRequested();
}

void TEngineContext::ResolveOAuthClient(std::string& ClientID, std::string& ClientSecret) const {
    ResolveActiveOAuthClient(*FAccountService, FConfig->GetClientID(), FConfig->GetClientSecret(), ClientID,
                             ClientSecret);
}

TEngineContext& TEngineContext::SetAccountService(std::shared_ptr<IAccountService> Service) {
    // A null service is replaced by a new built-in one, so AccountService always has an object to
    // dereference.
    FAccountService = Service ? std::move(Service) : std::make_shared<TBuiltinAccountService>();
    return *this;
}

TEngineContext& TEngineContext::SetEndpoints(const TGoogleEndpoints& Endpoints) {
    FEndpoints = Endpoints;
    return *this;
}

TEngineContext& TEngineContext::SetScriptsDir(const std::string& Dir) {
    FScriptsDir = Dir;
    return *this;
}

TEngineContext& TEngineContext::SetClock(TEngineClock Clock) {
    FClock = std::move(Clock);
    return *this;
}

TEngineContext& TEngineContext::SetSleeper(TEngineSleeper Sleeper) {
    FSleeper = std::move(Sleeper);
    return *this;
}
