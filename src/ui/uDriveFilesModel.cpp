#include "ui/uDriveFilesModel.h"

#include <algorithm>

#include "core/uText.h"
#include "engine/uDriveListing.h"
#include "ui/uMainWindowModel.h"

std::string DriveSizeText(std::int64_t n, const TFormatSettings& fs) {
    constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
    auto scaled = [&](std::int64_t unit, const char* name) {
        return FormatFixed(static_cast<double>(n) / static_cast<double>(unit), 1, fs) + " " + name;
    };
    if (n >= kGB) return scaled(kGB, "GB");
    if (n >= kMB) return scaled(kMB, "MB");
    if (n < kKB) return IntToStr(n) + " B";
    return scaled(kKB, "KB");
}

std::string FileExtensionOf(const std::string& fileName) {
    const size_t slash = fileName.find_last_of('/');
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

TDriveFileRow DriveFileRow(const TDriveFileInfo& f, const TFormatSettings& fs) {
    TDriveFileRow r;
    r.File = DriveFileTargetName(f);
    r.Size = DriveSizeText(f.Size, fs);
    r.Modified = f.ModifiedTime > 0 ? DisplayDateTimeText(f.ModifiedTime) : "-";
    const std::string ext = FileExtensionOf(f.Name);
    r.Type = ext.empty() ? std::string() : UpperAscii(ext.substr(1));
    return r;
}

std::string DriveFileTargetName(const TDriveFileInfo& f) { return Trim(f.RelativePath).empty() ? f.Name : f.RelativePath; }

std::string UniqueTargetPath(const std::string& DestDir, const std::string& RelativeName) {
    return TDriveListing::GetUniqueLocalTargetPath(DestDir, RelativeName);
}

void SortRevisionsNewestFirst(std::vector<TDriveRevisionInfo>& revisions) {
    std::stable_sort(revisions.begin(), revisions.end(),
                     [](const TDriveRevisionInfo& a, const TDriveRevisionInfo& b) { return a.ModifiedTime > b.ModifiedTime; });
}

std::vector<TRevisionRow> RevisionRows(const std::vector<TDriveRevisionInfo>& sorted, const TFormatSettings& fs) {
    std::vector<TRevisionRow> rows;
    const int n = static_cast<int>(sorted.size());
    for (int i = 0; i < n; ++i) {
        const TDriveRevisionInfo& r = sorted[static_cast<size_t>(i)];
        rows.push_back({IntToStr(n - i),
                        r.ModifiedTime > 0 ? DisplayDateTimeText(r.ModifiedTime) : "-",
                        DriveSizeText(r.Size, fs), r.RevisionID, r.KeepForever ? "Evet" : "Hayir"});
    }
    return rows;
}

std::string ProposedRevisionFileName(const std::string& fileName, const TDriveRevisionInfo& revision, int number) {
    const std::string ext = FileExtensionOf(fileName);
    const std::string base = fileName.substr(0, fileName.size() - ext.size());
    const TFormatSettings fs = TFormatSettings::Invariant();
    const std::string stamp =
        revision.ModifiedTime > 0 ? FormatDateTime("yyyymmdd_hhnnss", revision.ModifiedTime, fs) : IntToStr(number);
    return base + "_rev_" + stamp + ext;
}
