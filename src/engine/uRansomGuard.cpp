/*
 * Decides, before a folder sync uploads anything, whether this run may overwrite files on Drive.
 * Evaluate finds each walked file's Drive counterpart through the sync's lookup and samples
 * entropy for new files. It then gets MD5s for the files Drive already holds in one batch, counts
 * the changed ones and those that rose to near-random content. Those counts and the stored state
 * (released, tripped) decide a trip, which pins Drive revisions and stores the trip.
 * FailureMessage and HoldsOverwrites read what Evaluate left; Completed saves the samples and
 * re-arms after a release.
 */
#include "engine/uRansomGuard.h"

#include <array>
#include <cmath>
#include <fstream>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"
#include "engine/uCloudBackup.h"
#include "plans/uRansomGuardStore.h"

namespace {

// Plain content (text, most documents) stays well below this; compressed or encrypted content
// sits near 8 bits per byte.
constexpr double kHighEntropy = 7.2;
// The minimum rise over a file's stored sample, in bits per byte, for a changed file to count as
// encrypted: a stored 4.6 rising to 7.9 counts, a stored 6.9 rising to 7.3 does not.
constexpr double kMarkedGrowth = 1.5;

} // namespace

TRansomGuard::TRansomGuard(IRunServices& Engine, const TBackupPlan& Plan) : FEngine(Engine), FPlan(Plan) {
    // A disabled guard makes Evaluate and Completed return at once, so HoldsOverwrites stays
    // false.
    FEnabled = Plan.RansomGuardPercent > 0;
}

double TRansomGuard::SampleEntropy(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) throw EFOpenError("Dosya acilamadi: " + Path, 0);
    std::string buffer(kSampleBytes, '\0');
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    // An empty file yields 0; a shorter file is measured on its gcount bytes only.
    if (n <= 0) return 0;
    std::array<std::size_t, 256> counts{};
    // The unsigned char cast keeps bytes above 127 at indexes 128 to 255 instead of negative ones.
    for (std::streamsize i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(buffer[static_cast<size_t>(i)])];
    double entropy = 0;
    for (std::size_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / static_cast<double>(n);
        // Sum of -p log2 p: two byte values each filling half the sample give 1 bit, all 256
        // equally often give 8.
        entropy -= p * std::log2(p);
    }
    return entropy;
}

std::string TRansomGuard::FolderOf(const std::string& Target, const std::string& RelDir) {
    // Files at the root of the relative tree sit directly in Target.
    if (RelDir.empty() || RelDir == ".") return Target;
    auto it = FFolders.find(RelDir);
    if (it != FFolders.end()) return it->second;
    // The sync makes the same folders right after (new files go up even when the guard trips);
    // the Drive client remembers them, so this costs no extra request.
    const std::string id = FEngine.GoogleDrive().EnsureFolderPath(Target, RelDir);
    // An empty ID is cached as well, so every file of that folder is then treated as new.
    FFolders[RelDir] = id;
    return id;
}

void TRansomGuard::Evaluate(const std::vector<std::string>& Files, const std::string& Root, const std::string& Target,
                            const TFindOnDrive& Find, const TMD5Of& MD5Of) {
    if (!FEnabled) return;
    TRansomGuardStore store(FEngine.Context().Config().GetConfigDir());
    const TRansomGuardState state = store.GetState(FPlan.ID);
    // Read once per run: a released guard only logs, and Completed re-arms it.
    FReleased = state.State == "released";
    const std::map<std::string, double> known = store.LoadEntropies(FPlan.ID);

    // A file nobody can read now is the sync's to report (snapshot, skipped); the guard counts
    // what it can read.
    auto unreadable = [](const std::string& rel, const char* why) {
        LogWarnFmt("Fidye korumasi dosyayi okuyamadi, sayima katilmadi: %s | %s", rel.c_str(), why);
    };
    // Only what the count needs: a whole listing entry per file would grow with the tree.
    struct TOnDrive {
        std::string Rel, FileID, MD5;
    };
    std::vector<TOnDrive> onDrive;
    std::vector<std::string> onDrivePaths;
    for (const std::string& full : Files) {
        // A file outside Root is keyed by its bare name.
        const std::string rel = StartsWith(full, Root) ? full.substr(Root.size()) : ExtractFileName(full);
        try {
            const std::string folder = FolderOf(Target, ExtractFileDir(rel));
            const TDriveFileInfo existing = folder.empty() ? TDriveFileInfo() : Find(folder, ExtractFileName(rel));
            if (existing.FileID.empty()) {
                // New files go into both maps: FNewFiles is saved on a trip, FNewEntropy on
                // completion.
                FNewEntropy[rel] = FNewFiles[rel] = SampleEntropy(full);
                continue;
            }
            onDrive.push_back({rel, existing.FileID, existing.MD5});
            onDrivePaths.push_back(full);
        } catch (const EDriveError&) {
            // Drive errors abort the evaluation; any other failure, such as an unreadable file, is
            // only logged and left out of the counts.
            throw;
        } catch (const std::exception& e) {
            unreadable(rel, e.what());
        }
    }

    // The share rule's denominator includes files whose MD5 later turns out unreadable.
    FOnDrive = static_cast<int>(onDrive.size());
    const std::vector<std::string> md5s = MD5Of(onDrivePaths);
    std::vector<std::string> changedIDs;
    for (size_t k = 0; k < onDrive.size(); ++k) {
        const std::string& full = onDrivePaths[k];
        const std::string& rel = onDrive[k].Rel;
        const TOnDrive& existing = onDrive[k];
        // A shorter MD5 result leaves the remaining files unreadable rather than indexing past it.
        const std::string md5 = k < md5s.size() ? md5s[k] : std::string();
        if (md5.empty()) {
            unreadable(rel, "okunamadi");
            continue;
        }
        try {
            const auto old = known.find(rel);
            const bool changed = existing.MD5.empty() || !SameText(existing.MD5, md5);
            if (!changed) {
                // An unchanged file without a stored sample gets one, so a later change can be
                // compared.
                if (old == known.end()) FNewEntropy[rel] = SampleEntropy(full);
                continue;
            }
            ++FChanged;
            changedIDs.push_back(existing.FileID);
            const double now = SampleEntropy(full);
            FNewEntropy[rel] = now;
            // Without a stored sample a changed file counts as changed but never as encrypted.
            if (old != known.end() && now >= kHighEntropy && now - old->second >= kMarkedGrowth) ++FEncrypted;
        } catch (const std::exception& e) {
            unreadable(rel, e.what());
        }
    }

    const int percent = FPlan.RansomGuardPercent;
    // With percent 30, 20 files on Drive and 7 changed: 700 > 600 and 7 ≥ 5, so it trips; 64-bit
    // products keep large counts from overflowing.
    const bool tooMany = FOnDrive > 0 && FChanged >= kMinOverwriteFiles && static_cast<long long>(FChanged) * 100 > static_cast<long long>(percent) * FOnDrive;
    // With 4 changed files, 3 encrypted trips (6 > 4) and 2 does not.
    const bool encrypted = FChanged >= kMinEntropyFiles && FEncrypted * 2 > FChanged;
    if (FReleased) {
        if (tooMany || encrypted)
            LogWarnFmt("Fidye yazilimi korumasi operator tarafindan kaldirildi; %d dosyanin ustune yaziliyor: %s",
                       FChanged, FPlan.Name.c_str());
        return;
    }
    // A trip not yet released trips again even when this run's counts are clean.
    const bool sticky = state.State == "tripped";
    if (!tooMany && !encrypted && !sticky) return;

    FTripped = true;
    std::vector<std::string> reasons;
    if (tooMany)
        reasons.push_back(Format("Drive'daki %d dosyanin %d tanesinin (%%%d) ustune yazilacakti (sinir %%%d)", FOnDrive,
                                 FChanged, static_cast<int>(static_cast<long long>(FChanged) * 100 / FOnDrive), percent));
    if (encrypted)
        reasons.push_back(Format("degisen %d dosyanin %d tanesinde icerik sifrelenmis ya da sikistirilmis gorunuyor",
                                 FChanged, FEncrypted));
    if (reasons.empty()) reasons.push_back("koruma daha once tetiklendi ve henuz kaldirilmadi");
    FReason = JoinStrings(reasons, "; ");

    // The content Drive holds now is the last good one: it must survive Drive's revision pruning.
    TGoogleDrive& drive = FEngine.GoogleDrive();
    for (const std::string& id : changedIDs) {
        try {
            const auto revisions = drive.ListFileRevisions(id);
            if (revisions.empty()) continue;
            // The last listed revision is taken as the content Drive holds now.
            const TDriveRevisionInfo& head = revisions.back();
            // A revision already kept forever counts as pinned without a request.
            if (head.KeepForever || drive.SetRevisionKeepForever(id, head.RevisionID, true)) ++FPinned;
            else LogWarnFmt("Drive surumu kalici isaretlenemedi: %s", id.c_str());
        } catch (const std::exception& e) {
            LogException("Drive surumu kalici isaretlenemedi: " + id, &e);
        }
    }
    const std::string message = kWarningPrefix + FReason + ".";
    LogWarn("FIDYE YAZILIMI KORUMASI: " + FPlan.Name + " | " + message);
    FEngine.RecordStage(FPlan, "Fidye Uyari", message, false, "");
    // Stores "tripped", which makes later runs sticky until a release.
    store.Trip(FPlan.ID, message);
    // New files still go up; their samples are the reference for later runs. The held files
    // keep their old samples, so the comparison stands until the guard is released.
    store.SaveEntropies(FPlan.ID, FNewFiles);
}

// FReason and FPinned come from a tripped Evaluate.
std::string TRansomGuard::FailureMessage(int Uploaded, int Held) const {
    return std::string(kWarningPrefix) + FReason + ". Bu bir fidye yazilimi saldirisinin belirtisi olabilir: " +
           Format("%d dosyanin ustune yazilmadi, Drive'daki %d onceki surum kalici (keepForever) isaretlendi, "
                  "%d yeni dosya yuklendi. Degisiklikler bilincliyse korumayi 'quillmark-cli guard release %s' ile "
                  "kaldirin; sonraki calisma dosyalari yukler.",
                  Held, FPinned, Uploaded, FPlan.ID.c_str());
}

void TRansomGuard::Completed() {
    if (!FEnabled) return;
    TRansomGuardStore store(FEngine.Context().Config().GetConfigDir());
    store.SaveEntropies(FPlan.ID, FNewEntropy);
    // Only a run after a release re-arms; the saved samples become the reference for the next run.
    if (FReleased) store.Rearm(FPlan.ID);
}
