#pragma once
#include <string>

// Stored secrets: "dpapi:" + one line of Base64 of a machine-bound protection blob.
std::string ProtectSecret(const std::string& plain);                 // throws Exception on failure
bool TryUnprotectSecret(const std::string& stored, std::string& plain);
std::string UnprotectSecret(const std::string& stored);              // throws "Gizli bilgi okunamadi: Veri gecersiz"
bool IsProtectedSecret(const std::string& value);
