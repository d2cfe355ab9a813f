#pragma once
#include <string>

// Stored secrets: "dpapi:" + one line of Base64 of a machine-bound protection blob.
std::string ProtectSecret(const std::string& plain);                 // throws Exception on failure
bool TryUnprotectSecret(const std::string& stored, std::string& plain);
std::string UnprotectSecret(const std::string& stored);              // throws "Gizli bilgi okunamadi: Veri gecersiz"
bool IsProtectedSecret(const std::string& value);

// Why a stored secret could not be opened.
enum class TSecretFailure {
    None,
    Malformed,       // "dpapi:" followed by no or invalid Base64
    Damaged,         // the blob is altered or not ours
    KeyNotAvailable, // sealed under a key this account does not hold: not damage
};
bool TryUnprotectSecretEx(const std::string& stored, std::string& plain, TSecretFailure& failure);
// The Turkish reason for a failure ("" for None).
std::string SecretFailureText(TSecretFailure failure);
