#pragma once
#include <string>

#include "plans/uBackupPlans.h"

class IRunServices;

// TDE anomaly detection: each SQL Server run compares the database's Transparent Data
// Encryption state (and the produced backup's header) with the stored baseline. Encryption newly
// switched on or another certificate is an anomaly: the run fails and retention is frozen.
class TTdeCheck {
public:
    // Engine: the SQL Server script and its last result, the server name, the data folder's
    // baseline store.
    explicit TTdeCheck(IRunServices& Engine) : FEngine(Engine) {}

    // Asks the SQL Server script for the database's TDE state and compares it with the baseline.
    // Returns whether the state could be verified; never throws for a failed query, but does
    // for a baseline file that cannot be written.
    bool CheckTdeStatus(const TBackupPlan& Plan, std::string& Thumbprint, std::string& Information,
                        std::string& AnomalyText, bool& Anomaly);
    // true when the observation is an anomaly (encryption newly on, other certificate).
    bool EvaluateTdeBaseline(const TBackupPlan& Plan, const std::string& Thumbprint, const std::string& CertName,
                             std::string& Information, std::string& AnomalyText);
    // Looks at the encryption in the header of the backup just produced (last script result).
    void CheckBackupHeaderTde(const TBackupPlan& Plan, bool Verified, const std::string& StatusThumbprint,
                              bool& Anomaly, std::string& AnomalyText, std::string& Information);

private:
    IRunServices& FEngine;
};
