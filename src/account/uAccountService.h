#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/uDateTime.h"

// Profile of the installation's account.
struct TAccountProfile {
    std::string DisplayName;         // names the account folder on Drive
    std::string LoginName;           // names the folder when DisplayName is empty
    std::int64_t StorageQuotaMB = 0; // 0 or less: no account quota (the Drive quota applies)
    std::string OAuthClientID;       // empty: the configured client is used
    std::string OAuthClientSecret;   // empty: the configured secret is used
};

// Google tokens the account service keeps for the linked Drive account.
struct TAccountTokens {
    std::string AccessToken;
    std::string RefreshToken;
    TDateTime ExpiresAt = 0;
};

// What the system requires of the central account service. The remote service's client
// implements it; an installation without the service uses TBuiltinAccountService.
class IAccountService {
public:
    virtual ~IAccountService() = default;
    // The active account's profile; false with an error text that callers pass on unchanged.
    virtual bool GetActiveProfile(TAccountProfile& Profile, std::string& Error) = 0;
    // True when the service keeps the Drive tokens and fills the token cache itself; false when
    // the cache is filled by the local authorization flow (and must then be left alone).
    virtual bool ManagesTokens() const = 0;
    // The tokens kept for the account (both strings empty: none). Only asked when ManagesTokens.
    virtual bool GetAccountTokens(TAccountTokens& Tokens, std::string& Error) = 0;
    // Records the finish time of a plan run; false with a reason the caller logs.
    virtual bool ReportLastExecution(TDateTime FinishedAt, std::string& Error) = 0;
};

// The fixed answer of an installation without the service: empty names, no quota, no OAuth
// override, tokens from the local authorization flow, every report accepted. Tests construct
// it with a profile of their own (a quota, an OAuth override).
class TBuiltinAccountService : public IAccountService {
public:
    TBuiltinAccountService() = default;
    explicit TBuiltinAccountService(const TAccountProfile& Profile) : FProfile(Profile) {}
    bool GetActiveProfile(TAccountProfile& Profile, std::string& Error) override;
    bool ManagesTokens() const override { return false; }
    bool GetAccountTokens(TAccountTokens& Tokens, std::string& Error) override;
    bool ReportLastExecution(TDateTime FinishedAt, std::string& Error) override;

private:
    TAccountProfile FProfile;
};

// The OAuth client to use: the profile's values where set, the configured ones otherwise.
// Each of id and secret falls back on its own. Every value is trimmed here, the one place that
// decides the client for the sign-in, the backups and the token provisioning alike.
void ResolveOAuthClient(const TAccountProfile& Profile, const std::string& ConfiguredID,
                        const std::string& ConfiguredSecret, std::string& ClientID, std::string& ClientSecret);
// The same with the service's active profile; a service that cannot answer means no override.
void ResolveActiveOAuthClient(IAccountService& Service, const std::string& ConfiguredID,
                              const std::string& ConfiguredSecret, std::string& ClientID, std::string& ClientSecret);
