// Drive's answers: a files.list page, a revisions.list page, an upload answer or its
// {"error": ...} object, the status/body classification every retry decision asks, and the
// reason read from an error answer for the user's message.
#include <cstdint>
#include <string>
#include <vector>

#include "core/uFormatSettings.h"
#include "drive/uGoogleDrive.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TFormatSettings turkish = TFormatSettings::Turkish();
    const std::string body = FuzzText(data, size);
    std::string next;
    std::vector<TDriveFileInfo> files;
    TGoogleDrive::ParseFileListPage(body, files, next, turkish);
    for (const auto& f : files) TGoogleDrive::NormalizeDrivePath(f.Name);
    std::vector<TDriveRevisionInfo> revisions;
    TGoogleDrive::ParseRevisionListPage(body, revisions, next);
    TDriveFileInfo info;
    bool isError = false;
    TGoogleDrive::ParseUploadAnswer(body, info, isError);
    for (long status : {200L, 308L, 401L, 403L, 404L, 429L, 503L}) ClassifyHttpOutcome(status, body);
    WithFailure("Drive yukleme basarisiz.", TDriveFailure::FromAnswer(403, body));
    // The time text alone, as listings and revisions carry it.
    TGoogleDrive::ParseDriveTime(body, turkish);
    return 0;
}
