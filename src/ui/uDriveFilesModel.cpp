/*
 * Turns Drive listings and revision lists into the text rows, folder tree, sort order and filter
 * results that the files and revisions windows display, and picks the local path a download lands
 * on. DriveFileTree builds one flat node array in which each folder comes before everything below
 * it. DriveNodeLess and DriveTreeVisible both work over that array, and DriveTreeVisible depends
 * on its parent-first order. Names are sorted and searched only after DriveSearchFold, so sorting
 * and filtering agree on one folded form.
 */
#include "ui/uDriveFilesModel.h"

#include <algorithm>
#include <functional>
#include <map>

#include "core/uText.h"
#include "engine/uDriveListing.h"

// Picks the largest unit the value reaches and prints one decimal in the regional format. The byte
// case is tested after the megabyte one, so anything below 1024 prints as whole bytes. Example:
// 1536 is neither ≥ kMB nor < kKB, so it becomes 1536/1024 = 1.5, shown as "1,5 KB" with a comma
// decimal separator.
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

// Only the part after the last '/' is searched, so a dot in a folder name never counts, and a
// leading dot (".bashrc") means no extension. Example: "a.b/c" gives "" and "x/db.bak" gives
// ".bak".
std::string FileExtensionOf(const std::string& fileName) {
    const size_t slash = fileName.find_last_of('/');
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
}

// Type drops the extension's dot and upper-cases the rest, so "db.bak" shows "BAK". A zero or
// negative time shows "-".
TDriveFileRow DriveFileRow(const TDriveFileInfo& f, const TFormatSettings& fs) {
    TDriveFileRow r;
    r.File = DriveFileTargetName(f);
    r.Size = DriveSizeText(f.Size, fs);
    r.Modified = f.ModifiedTime > 0 ? FormatDateTime("dd.mm.yyyy hh:nn", f.ModifiedTime, fs) : "-";
    const std::string ext = FileExtensionOf(f.Name);
    r.Type = ext.empty() ? std::string() : UpperAscii(ext.substr(1));
    return r;
}

// Trim only decides whether the path is blank; a non-blank relative path is returned untrimmed.
std::string DriveFileTargetName(const TDriveFileInfo& f) { return Trim(f.RelativePath).empty() ? f.Name : f.RelativePath; }

std::string UniqueTargetPath(const std::string& DestDir, const std::string& RelativeName) {
    return TDriveListing::GetUniqueLocalTargetPath(DestDir, RelativeName);
}

void SortRevisionsNewestFirst(std::vector<TDriveRevisionInfo>& revisions) {
    std::stable_sort(revisions.begin(), revisions.end(),
                     [](const TDriveRevisionInfo& a, const TDriveRevisionInfo& b) { return a.ModifiedTime > b.ModifiedTime; });
}

// The input must already be sorted newest first. Example: three revisions give the numbers 3, 2,
// 1, and a revision without a time shows "-" as its date.
std::vector<TRevisionRow> RevisionRows(const std::vector<TDriveRevisionInfo>& sorted, const TFormatSettings& fs) {
    std::vector<TRevisionRow> rows;
    const int n = static_cast<int>(sorted.size());
    for (int i = 0; i < n; ++i) {
        const TDriveRevisionInfo& r = sorted[static_cast<size_t>(i)];
        rows.push_back({IntToStr(n - i),
                        r.ModifiedTime > 0 ? FormatDateTime("dd.mm.yyyy hh:nn:ss", r.ModifiedTime, fs) : "-",
                        DriveSizeText(r.Size, fs), r.RevisionID, r.KeepForever ? "Evet" : "Hayir"});
    }
    return rows;
}

// The invariant format keeps regional separators out of the stamp, so it can sit in a file name.
// number is used only when the revision has no time. Example: "db.bak" with no time and number 2
// gives "db_rev_2.bak".
std::string ProposedRevisionFileName(const std::string& fileName, const TDriveRevisionInfo& revision, int number) {
    const std::string ext = FileExtensionOf(fileName);
    const std::string base = fileName.substr(0, fileName.size() - ext.size());
    const TFormatSettings fs = TFormatSettings::Invariant();
    const std::string stamp =
        revision.ModifiedTime > 0 ? FormatDateTime("yyyymmdd_hhnnss", revision.ModifiedTime, fs) : IntToStr(number);
    return base + "_rev_" + stamp + ext;
}

std::vector<TDriveTreeNode> DriveFileTree(const std::vector<TDriveFileInfo>& files) {
    std::vector<TDriveTreeNode> nodes;
    // Maps each folder path to its node index, so a folder shared by many files is created only
    // once.
    std::map<std::string, int> folders;
    // The folder node of a path, made with the ones above it when missing.
    std::function<int(const std::string&)> folderOf = [&](const std::string& path) -> int {
        // An empty path is the top level, index -1.
        if (path.empty()) return -1;
        if (auto it = folders.find(path); it != folders.end()) return it->second;
        const size_t slash = path.rfind('/');
        // Recursing on the parent first pushes the ancestors before this folder, which keeps every
        // folder ahead of its contents in nodes. Example "b/c": "b" is made at index 0, then "b/c"
        // at index 1 with Parent 0.
        const int parent = slash == std::string::npos ? -1 : folderOf(path.substr(0, slash));
        TDriveTreeNode n;
        n.Path = path;
        n.Name = slash == std::string::npos ? path : path.substr(slash + 1);
        n.Parent = parent;
        n.Folder = true;
        nodes.push_back(n);
        return folders[path] = static_cast<int>(nodes.size()) - 1;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        const TDriveFileInfo& f = files[i];
        const std::string path = DriveFileTargetName(f);
        // A folder entry from the listing only ensures that its folder node exists; it gets no
        // file node and adds no size.
        if (f.MimeType == TGoogleDrive::kFolderMimeType) {
            folderOf(path);
            continue;
        }
        const size_t slash = path.rfind('/');
        TDriveTreeNode n;
        n.Path = path;
        n.Name = slash == std::string::npos ? path : path.substr(slash + 1);
        n.Parent = slash == std::string::npos ? -1 : folderOf(path.substr(0, slash));
        n.FileIndex = static_cast<int>(i);
        n.Size = f.Size;
        n.Modified = f.ModifiedTime;
        const std::string ext = FileExtensionOf(f.Name);
        n.Type = ext.empty() ? std::string() : UpperAscii(ext.substr(1));
        nodes.push_back(n);
        // Walks up the whole Parent chain, adding the file's size and raising Modified. Each
        // folder therefore totals every file beneath it at any depth, not just its direct
        // children.
        for (int p = n.Parent; p >= 0; p = nodes[static_cast<size_t>(p)].Parent) {
            TDriveTreeNode& up = nodes[static_cast<size_t>(p)];
            up.Size += n.Size;
            up.Modified = std::max(up.Modified, n.Modified);
        }
    }
    return nodes;
}

std::string DriveSearchFold(const std::string& text) {
    static const std::map<std::string, char> turkish = {
        {"\xC3\x87", 'c'}, {"\xC3\xA7", 'c'}, {"\xC4\x9E", 'g'}, {"\xC4\x9F", 'g'}, {"\xC4\xB0", 'i'},
        {"\xC4\xB1", 'i'}, {"\xC3\x96", 'o'}, {"\xC3\xB6", 'o'}, {"\xC5\x9E", 's'}, {"\xC5\x9F", 's'},
        {"\xC3\x9C", 'u'}, {"\xC3\xBC", 'u'}};
    std::string out;
    out.reserve(text.size());
    // Each two-byte sequence found in the table becomes one ASCII letter, and both bytes are
    // consumed. Every other byte passes through, and only ASCII A–Z are lowered, so other
    // multi-byte characters stay as they are.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 1 < text.size()) {
            if (auto it = turkish.find(text.substr(i, 2)); it != turkish.end()) {
                out += it->second;
                ++i;
                continue;
            }
        }
        const char c = text[i];
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool DriveNodeLess(const TDriveTreeNode& a, const TDriveTreeNode& b, TDriveColumn column, bool descending) {
    // The view reverses the answer for a descending sort; folders must come first all the same.
    if (a.Folder != b.Folder) return descending ? b.Folder : a.Folder;
    // Both names are folded up front because any column can end in the name tiebreak.
    const std::string an = DriveSearchFold(a.Name), bn = DriveSearchFold(b.Name);
    switch (column) {
    case TDriveColumn::Size:
        if (a.Size != b.Size) return a.Size < b.Size;
        break;
    case TDriveColumn::Modified:
        if (a.Modified != b.Modified) return a.Modified < b.Modified;
        break;
    case TDriveColumn::Type:
        if (a.Type != b.Type) return DriveSearchFold(a.Type) < DriveSearchFold(b.Type);
        break;
    case TDriveColumn::Name:
        break;
    }
    // Equal keys in the chosen column fall through to the folded names. Names that fold alike are
    // ordered by their raw bytes, so the order stays deterministic.
    return an != bn ? an < bn : a.Name < b.Name;
}

std::vector<bool> DriveTreeVisible(const std::vector<TDriveTreeNode>& nodes, const std::string& filter) {
    const std::string needle = DriveSearchFold(Trim(filter));
    // A blank filter marks every node visible and returns at once.
    std::vector<bool> shown(nodes.size(), needle.empty());
    if (needle.empty()) return shown;
    // Parents come before their children: one pass down marks matches and what lies below a
    // matching folder, one pass up opens the folders above.
    std::vector<bool> below(nodes.size(), false);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const TDriveTreeNode& n = nodes[i];
        const bool inherited = n.Parent >= 0 && below[static_cast<size_t>(n.Parent)];
        // Example: with filter "rap", folder "a/rapor" matches, its file "a/rapor/x.txt" inherits
        // through below, and the upward pass then shows folder "a".
        const bool match = DriveSearchFold(n.Name).find(needle) != std::string::npos;
        shown[i] = match || inherited;
        // Only folders pass their visibility down; a matching file marks nothing else.
        below[i] = n.Folder && (match || inherited);
    }
    // Running backwards handles a child before its parent, so a single pass carries a mark up
    // through several levels.
    for (size_t i = nodes.size(); i-- > 0;)
        if (shown[i] && nodes[i].Parent >= 0) shown[static_cast<size_t>(nodes[i].Parent)] = true;
    return shown;
}
