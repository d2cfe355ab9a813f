/*
 * Keeps one Drive capacity answer for a whole run. Check judges a request against the kept status
 * plus the bytes added since it was fetched. It queries again only when no answer is held or that
 * local judgement refuses. Added grows the local count and saturates at the int64 maximum.
 */
#include "engine/uUploadCapacity.h"

#include <limits>

TUploadCapacityBudget::TUploadCapacityBudget(TQuery Query, const TFormatSettings& Settings)
    : FQuery(std::move(Query)), FSettings(Settings) {}

bool TUploadCapacityBudget::Ask(std::string& ErrorText) {
    ++FQueries;
    // Cleared before the query, so a failed query leaves nothing known and the next Check asks
    // again.
    FKnown = false;
    FAdded = 0;
    TDriveCapacityStatus status;
    if (!FQuery(status, ErrorText)) return false;
    FStatus = status;
    FKnown = true;
    return true;
}

bool TUploadCapacityBudget::Check(std::int64_t RequiredBytes, std::string& ErrorText,
                                  const std::function<void()>& BeforeFreshQuery) {
    ErrorText.clear();
    if (RequiredBytes <= 0) return true;
    if (!FKnown) {
        if (!Ask(ErrorText)) return false;
        return EvaluateDriveCapacity(FStatus, RequiredBytes, FSettings, ErrorText);
    }
    TDriveCapacityStatus local = FStatus;
    // Widened to 128 bits so the sum cannot overflow before it is clamped; e.g. 900 used with 50
    // added is judged as 950 used.
    const __int128 used = static_cast<__int128>(local.UsedBytes) + FAdded;
    local.UsedBytes = used > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                                       : static_cast<std::int64_t>(used);
    std::string localText;
    if (EvaluateDriveCapacity(local, RequiredBytes, FSettings, localText)) return true;
    // The kept figure says no: only Drive's own answer may refuse.
    if (BeforeFreshQuery) BeforeFreshQuery();
    if (!Ask(ErrorText)) return false;
    return EvaluateDriveCapacity(FStatus, RequiredBytes, FSettings, ErrorText);
}

void TUploadCapacityBudget::Added(std::int64_t Bytes) {
    if (Bytes > 0) FAdded = Bytes > std::numeric_limits<std::int64_t>::max() - FAdded
                                ? std::numeric_limits<std::int64_t>::max()
                                : FAdded + Bytes;
}
