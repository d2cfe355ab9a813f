#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/uFormatSettings.h"
#include "drive/uDriveQuotaManager.h"

// The capacity question of a run that uploads many files, asked once instead of before every
// file: the answer is kept, every byte this run sends is added to its used figure, and Drive is
// asked again only when that figure would refuse a file. Since the kept figure never counts
// less than Drive would (whole file sizes are added, also for updates), a file the kept figure
// lets through would pass a fresh question too, and a refusal always comes from a fresh
// answer: the outcome and its text are those of asking before each file.
class TUploadCapacityBudget {
public:
    // Query: the current status, or false with the reason (GetDriveCapacityStatus).
    using TQuery = std::function<bool(TDriveCapacityStatus& Status, std::string& ErrorText)>;

    TUploadCapacityBudget(TQuery Query, const TFormatSettings& Settings);

    // true when RequiredBytes more may go up; false with the refusal or the reason the status
    // could not be read. BeforeFreshQuery runs before Drive is asked again (a caller with
    // transfers in flight lets them finish, so the answer counts them as asking later would).
    bool Check(std::int64_t RequiredBytes, std::string& ErrorText, const std::function<void()>& BeforeFreshQuery = {});
    // Bytes sent (or about to be sent) since: the whole size of a new or replaced content.
    void Added(std::int64_t Bytes);

    int QueryCount() const { return FQueries; }

private:
    bool Ask(std::string& ErrorText);

    TQuery FQuery;
    TFormatSettings FSettings;
    bool FKnown = false;
    TDriveCapacityStatus FStatus;
    std::int64_t FAdded = 0;
    int FQueries = 0;
};
