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

// Thumbprint normal form: trimmed, upper case, "NONE" when empty.
std::string NormalizeTdeThumbprint(const std::string& Thumbprint);
// Entry key: lower case of trimmed server + "|" + trimmed database.
std::string TdeBaselineKey(const std::string& Server, const std::string& Database);

// The TDE state first seen per database: "tdebaseline.json" in the data folder it is given
// (plain JSON; holds no secret).
class TTdeBaselineStore {
public:
    explicit TTdeBaselineStore(const std::string& ConfigDir);
    const std::string& FilePath() const { return FFilePath; }

    // Compares and records. Suspicious changes (newly enabled, other certificate) are not
    // written, so they keep being reported until the operator deletes the file.
    // Throws when the file cannot be written.
    TTdeBaselineResult CheckTdeBaseline(const std::string& Server, const std::string& Database,
                                        const std::string& CurrentThumbprint, std::string& PreviousThumbprint);

private:
    std::string FFilePath;
};
