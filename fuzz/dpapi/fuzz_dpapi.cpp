// Stored secrets: "dpapi:" + Base64 of a protection blob, and the blob itself.
#include <cstdint>
#include <string>

#include "core/uSecureString.h"
#include "platform/uMachineProtect.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzDataFolder();
    const std::string input = FuzzText(data, size);
    std::string plain, label;
    TryUnprotectSecret(input, plain);
    IsProtectedSecret(input);
    MachineUnprotect(input, plain);
    MachineBlobLabel(input, label);
    return 0;
}
