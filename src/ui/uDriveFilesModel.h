#pragma once
// What the Drive files and revisions windows show and where their downloads go, without Qt.
#include <cstdint>
#include <string>
#include <vector>

#include "core/uFormatSettings.h"
#include "drive/uGoogleDrive.h"

// "1023 B", "1024,0 KB", "1,0 MB"; gigabytes are the largest unit.
std::string DriveSizeText(std::int64_t bytes, const TFormatSettings& fs);

struct TDriveFileRow {
    std::string File;     // the relative path, else the name
    std::string Size;
    std::string Modified; // dd.mm.yyyy hh:nn or "-"
    std::string Type;     // the extension in upper case, without its dot
    bool operator==(const TDriveFileRow&) const = default;
};
TDriveFileRow DriveFileRow(const TDriveFileInfo& file, const TFormatSettings& fs);

// The Drive path a download recreates below the chosen folder: the relative path, or the
// name when the relative path is blank.
std::string DriveFileTargetName(const TDriveFileInfo& file);
// A free path below DestDir for the file, its folders made; existing files are never replaced
// (db.bak, db_1.bak, ...). Throws Exception with a Turkish message for a name holding ".." or
// an absolute path, the engine's download-name rule.
std::string UniqueTargetPath(const std::string& DestDir, const std::string& RelativeName);

// Newest first; equal times keep the order Drive returned them in.
void SortRevisionsNewestFirst(std::vector<TDriveRevisionInfo>& revisions);

struct TRevisionRow {
    std::string Number; // n - i: the newest row has the highest number
    std::string Date;
    std::string Size;
    std::string RevisionID;
    std::string Kept;
    bool operator==(const TRevisionRow&) const = default;
};
std::vector<TRevisionRow> RevisionRows(const std::vector<TDriveRevisionInfo>& sorted, const TFormatSettings& fs);

// <name>_rev_<yyyymmdd_hhnnss or number><ext>, the save dialog's proposal for one revision.
std::string ProposedRevisionFileName(const std::string& fileName, const TDriveRevisionInfo& revision, int number);
// The extension of a file name with its dot ("" when none).
std::string FileExtensionOf(const std::string& fileName);
