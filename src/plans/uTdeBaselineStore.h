#pragma once
#include <string>

// Result of comparing a database's current TDE state with its stored baseline.
enum TTdeBaselineResult {
    tbrFirstSeen = 0,
    tbrUnchanged = 1,
    tbrNewlyEnabled = 2,
    tbrCertificateChanged = 3,
    tbrDisabled = 4,
};

// "tdebaseline.json" in the data folder (plain JSON; holds no secret).
std::string GetTdeBaselinePath();

// Thumbprint normal form: trimmed, upper case, "NONE" when empty.
std::string NormalizeTdeThumbprint(const std::string& thumbprint);
// Entry key: lower case of trimmed server + "|" + trimmed database.
std::string TdeBaselineKey(const std::string& server, const std::string& database);

// Compares and records. Suspicious changes (newly enabled, other certificate) are not
// written, so they keep being reported until the operator deletes the file.
// Throws when the file cannot be written.
TTdeBaselineResult CheckTdeBaseline(const std::string& server, const std::string& database,
                                    const std::string& currentThumbprint, std::string& previousThumbprint);
