#pragma once
// What the Drive files and revisions windows show and where their downloads go, without Qt.
#include <cstdint>
#include <string>
#include <vector>

#include "core/uDateTime.h"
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

// ---- the Drive files window's tree, its sorting and its name filter ----

enum class TDriveColumn { Name = 0, Size = 1, Modified = 2, Type = 3 };

// One row of the tree: a folder made from the files' relative paths, or a file of the listing.
struct TDriveTreeNode {
    std::string Path;          // relative path ("b/c" or "b/c/readme.txt")
    std::string Name;          // its last part
    int Parent = -1;           // index of the folder node above it, -1 at the top
    bool Folder = false;
    int FileIndex = -1;        // into the listing; -1 for a folder
    std::int64_t Size = 0;     // a folder: its files together
    TDateTime Modified = 0;    // a folder: its newest file
    std::string Type;          // a file's extension in upper case
};
// The tree of a listing: every folder before anything below it, then in the listing's order.
// A flat listing (database plans) gives one top-level row per file.
std::vector<TDriveTreeNode> DriveFileTree(const std::vector<TDriveFileInfo>& Files);

// Lower case, Turkish letters as their plain Latin ones ("Özet Çİzelge" -> "ozet cizelge"), so
// that an operator typing without them still finds a name.
std::string DriveSearchFold(const std::string& Text);

// What a view's sort asks: does A go before B when sorted by Column. Folders stay above files
// in both directions (Descending: the answer for a view that reverses it); sizes and times
// compare as numbers, names and types as DriveSearchFold text; ties go by name.
bool DriveNodeLess(const TDriveTreeNode& A, const TDriveTreeNode& B, TDriveColumn Column, bool Descending);

// Which nodes show under a filter typed into "Ara:": all of them when it is blank; else the
// nodes whose name holds it (DriveSearchFold on both sides), everything below a folder that
// does, and the folders above what shows.
std::vector<bool> DriveTreeVisible(const std::vector<TDriveTreeNode>& Nodes, const std::string& Filter);
