// The "Range" header of a resumable upload's 308 answer: how far Drive says it got.
#include <cstdint>
#include <string>

#include "drive/uGoogleDrive.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::int64_t next = -1;
    if (TGoogleDrive::ParseUploadRange(FuzzText(data, size), next) && next < 1) __builtin_trap();
    return 0;
}
