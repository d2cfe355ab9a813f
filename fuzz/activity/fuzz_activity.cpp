// The activity file "planactivity.json" in its plain form, through the real load path.
#include <cstdint>
#include <exception>
#include <string>

#include "core/uFileUtil.h"
#include "plans/uPlanActivityStore.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TPlanActivityStore store(FuzzDataFolder());
    FuzzWriteFile(store.FilePath(), FuzzText(data, size));
    try {
        const TPlanActivitySnapshotArray all = store.LoadPlanActivities();
        TPlanActivitySnapshot one;
        if (!all.empty()) store.TryGetPlanActivity(all.front().PlanID, one);
    } catch (const std::exception&) {
    }
    return 0;
}
