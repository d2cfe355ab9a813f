#pragma once
#include <array>
#include <string>
#include <vector>

// What a run left out and why: a run that skipped anything ends "Uyarilarla tamamlandi" (a
// success for the runner and retention). The reasons are fixed words so that people and
// filters can count them; names are kept for the report mail, the first kMaxNames of them.
enum class TSkipReason {
    Permission,        // "izin yok": open refused for permission
    Locked,            // "acik dosya": held by another program, and the snapshot copy failed too
    Special,           // "ozel dosya": FIFO, device, socket
    OutsideLink,       // "baglanti disi sembolik baglanti": a link out of the tree or to another owner's file
    UnreadableFolder,  // "okunamayan alt klasor"
    ReadError,         // "okuma hatasi": read failed (EIO) with the file unchanged
    Changed,           // "okunurken degisti": shrank or grew while read or uploaded
};

inline constexpr std::array<const char*, 7> kSkipReasonTexts = {
    "izin yok", "acik dosya", "ozel dosya", "baglanti disi sembolik baglanti", "okunamayan alt klasor",
    "okuma hatasi", "okunurken degisti"};

inline const char* SkipReasonText(TSkipReason Reason) { return kSkipReasonTexts[static_cast<size_t>(Reason)]; }

struct TRunWarnings {
    static constexpr size_t kMaxNames = 20;
    std::array<int, kSkipReasonTexts.size()> Counts{};
    std::vector<std::string> Names;  // "<relative path> (<reason>)", the first kMaxNames
    int Total = 0;

    bool Any() const { return Total > 0; }
    void Add(TSkipReason Reason, const std::string& Name) {
        ++Counts[static_cast<size_t>(Reason)];
        ++Total;
        if (Names.size() < kMaxNames) Names.push_back(Name + " (" + SkipReasonText(Reason) + ")");
    }
    // "3 oge atlandi (izin yok: 1, ozel dosya: 2)." in the fixed order of the reasons; "" when none.
    std::string Summary() const {
        if (Total == 0) return "";
        std::string parts;
        for (size_t i = 0; i < Counts.size(); ++i) {
            if (Counts[i] == 0) continue;
            if (!parts.empty()) parts += ", ";
            parts += std::string(kSkipReasonTexts[i]) + ": " + std::to_string(Counts[i]);
        }
        return std::to_string(Total) + " oge atlandi (" + parts + ").";
    }
};
