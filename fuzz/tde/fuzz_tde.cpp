// The TDE baseline file "tdebaseline.json": read, compared and rewritten by the real check.
#include <cstdint>
#include <exception>
#include <string>

#include "plans/uTdeBaselineStore.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TTdeBaselineStore store(FuzzDataFolder());
    FuzzWriteFile(store.FilePath(), FuzzText(data, size));
    std::string previous;
    try {
        store.CheckTdeBaseline("SQL01", "Muhasebe", "AB12CD", previous);
        store.CheckTdeBaseline("sql01 ", " Muhasebe", "", previous);
    } catch (const std::exception&) {
    }
    return 0;
}
