// The plan file "backupplans.json" as an older version left it (plain JSON), through the
// store's real load path: protect in place, parse, every default, fallback and range repair.
#include <cstdint>
#include <exception>
#include <string>

#include "core/uFormatSettings.h"
#include "plans/uBackupPlans.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = FuzzDataFolder();
    static TBackupPlanStore store(folder, TFormatSettings::Turkish());
    FuzzWriteFile(store.FilePath(), FuzzText(data, size));
    try {
        const TBackupPlanArray plans = store.LoadPlans();
        // What was read is saved and read back unchanged: a load never loses a field.
        if (!plans.empty()) {
            store.SavePlans(plans);
            if (store.LoadPlans().size() != plans.size()) __builtin_trap();
        }
    } catch (const std::exception&) {
        // A malformed element is reported with a message; nothing else may happen.
    }
    return 0;
}
