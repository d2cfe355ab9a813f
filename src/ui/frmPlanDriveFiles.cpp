#include "ui/frmPlanDriveFiles.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>
#include <memory>

#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "ui/frmRestore.h"
#include "ui/uDriveFilesModel.h"
#include "ui/uRestoreModel.h"
#include "ui/uUiShared.h"

namespace {

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct TWorkResult {
    bool Ok = false;
    std::string Message;
    std::string Target;
    std::vector<TDriveFileInfo> Files;
    std::vector<TDriveRevisionInfo> Revisions;
    int Succeeded = 0;
    int Failed = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The shared frame

TDriveWindowBase::TDriveWindowBase(const TEngineContext& context, const TFormatSettings& regional,
                                   const QString& caption, const QSize& size, const QString& title,
                                   const QString& initialStatus)
    : QWidget(nullptr, Qt::Window), FContext(context), FRegional(regional),
      FSqlConfig(context.Config().GetMSSQLBackupConfig()) {
    setWindowTitle(caption);
    resize(size);
    SetBackground(this, 0xF8F5F3);
    setFont(UiFont(13));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    FHeaderPanel = new QWidget;
    FHeaderPanel->setObjectName("FHeaderPanel");
    FHeaderPanel->setFixedHeight(86);
    SetBackground(FHeaderPanel, 0x222F3E);
    FInfoLabel = MakeLabel(FHeaderPanel, "FInfoLabel", title, 24, 18);
    FInfoLabel->setFont(UiFont(25, true));
    FInfoLabel->adjustSize();
    SetTextColor(FInfoLabel, 0xFFFFFF);
    FStatusLabel = MakeLabel(FHeaderPanel, "FStatusLabel", "", 26, 52);
    FStatusLabel->setFont(UiFont(14));
    FStatusLabel->resize(size.width() - 52, 22);
    SetTextColor(FStatusLabel, 0xD1D8E1);
    SetStatus(initialStatus);
    root->addWidget(FHeaderPanel);

    FListView = new QTreeWidget;
    FListView->setObjectName("FListView");
    FListView->setFont(UiFont(15));
    root->addWidget(FListView, 1);

    FBottomPanel = new QWidget;
    FBottomPanel->setObjectName("FBottomPanel");
    FBottomPanel->setFixedHeight(76);
    SetBackground(FBottomPanel, 0xFFFFFF);
    FProgress = new QProgressBar(FBottomPanel);
    FProgress->setObjectName("FProgress");
    FProgress->setRange(0, 1000);
    FProgress->setTextVisible(false);
    FProgress->hide();
    root->addWidget(FBottomPanel);
}

// Closed while its work still runs: the answer will find no window, so the busy cursor goes now.
TDriveWindowBase::~TDriveWindowBase() {
    if (FBusy) QApplication::restoreOverrideCursor();
}

QString TDriveWindowBase::StatusText() const { return FStatusLabel->toolTip().isEmpty() ? FStatusLabel->text() : FStatusLabel->toolTip(); }

void TDriveWindowBase::SetStatus(const QString& text) { SetFittedText(FStatusLabel, text); }

QPushButton* TDriveWindowBase::AddButton(const char* name, const QString& caption, int left, int width) {
    QPushButton* b = MakeButton(FBottomPanel, name, caption, left, 18, width, 36);
    b->setFont(UiFont(14));
    return b;
}

void TDriveWindowBase::AddCloseButton(int rightOffset) {
    FCloseRightOffset = rightOffset;
    FCloseButton = AddButton("FCloseButton", "Kapat", width() - rightOffset, 110);
    connect(FCloseButton, &QPushButton::clicked, this, &QWidget::close);
}

// The close button keeps its distance to the right edge; the progress bar fills the room
// between the last action button and it.
void TDriveWindowBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FStatusLabel->resize(std::max(0, width() - 52), FStatusLabel->height());
    if (!FCloseButton) return;
    FCloseButton->move(width() - FCloseRightOffset, 18);
    int right = 0;
    for (QPushButton* b : FBottomPanel->findChildren<QPushButton*>())
        if (b != FCloseButton) right = std::max(right, b->geometry().right());
    const int left = right + 20;
    FProgress->setGeometry(left, 30, std::max(0, FCloseButton->x() - 20 - left), 12);
}

int TDriveWindowBase::SelectedRow() const {
    const QList<QTreeWidgetItem*> items = FListView->selectedItems();
    return items.isEmpty() ? -1 : items.first()->data(0, Qt::UserRole).toInt();
}

void TDriveWindowBase::SetBusy(bool busy) {
    FBusy = busy;
    FProgress->setValue(0);
    FProgress->setVisible(busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
    UpdateButtons();
}

void TDriveWindowBase::ShowProgress(std::int64_t sent, std::int64_t total) {
    FProgress->setValue(total > 0 ? static_cast<int>(std::clamp<std::int64_t>(sent * 1000 / total, 0, 1000)) : 0);
}

template <class R>
void TDriveWindowBase::RunDriveWork(
    std::function<R(TCloudBackupService&, const std::function<void(const QString&)>&)> work,
    std::function<void(R)> done) {
    SetBusy(true);
    QPointer<TDriveWindowBase> guard(this);
    const TEngineContext context = FContext;
    const TMSSQLBackupConfig config = FSqlConfig;
    const TFormatSettings regional = FRegional;
    auto post = [guard](std::function<void(TDriveWindowBase*)> f) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [guard, f = std::move(f)] {
                    if (guard) f(guard.data());
                },
                Qt::QueuedConnection);
    };
    RunInBackground<R>(
        this,
        [context, config, regional, work = std::move(work), post]() -> R {
            try {
                TCloudBackupService engine(context, config);
                engine.SetRegionalSettings(regional);
                engine.SetOnDownloadProgress([post](std::int64_t sent, std::int64_t total) {
                    post([sent, total](TDriveWindowBase* w) { w->ShowProgress(sent, total); });
                });
                const std::function<void(const QString&)> status = [post](const QString& text) {
                    post([text](TDriveWindowBase* w) { w->SetStatus(text); });
                };
                return work(engine, status);
            } catch (const std::exception& e) {
                // A worker must never let an exception go.
                LogException("Drive penceresi islemi", &e);
                R r;
                r.Message = e.what();
                return r;
            }
        },
        [this, done = std::move(done)](R r) {
            SetBusy(false);
            done(std::move(r));
            emit WorkFinished();
        });
}

// ---------------------------------------------------------------------------------------------
// The plan's files

TPlanDriveFilesForm* TPlanDriveFilesForm::OpenForPlan(const TEngineContext& context, const TBackupPlan& plan,
                                                      const TFormatSettings& regional) {
    auto* form = new TPlanDriveFilesForm(context, plan, regional);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    return form;
}

TPlanDriveFilesForm::TPlanDriveFilesForm(const TEngineContext& context, const TBackupPlan& plan,
                                         const TFormatSettings& regional)
    : TDriveWindowBase(context, regional, QStr("Bulut Yedek Dosyalari - " + plan.Name), QSize(1040, 700),
                       "Bulut Yedek Dosyalari",
                       QStr(GetPlanDisplayName(plan) + " icin bulut yedekleri listeleniyor.")),
      FPlan(plan) {
    setObjectName("PlanDriveFilesForm");
    SetupReportList(FListView, {{"Dosya", 520}, {"Boyut", 130}, {"Degistirilme", 190}, {"Tip", 110}});
    FListView->header()->setStretchLastSection(true);
    FListView->setAccessibleName("Bulut Yedek Dosyalari");
    FDownloadButton = AddButton("FDownloadButton", "Secileni Indir", 20, 150);
    FDownloadAllButton = AddButton("FDownloadAllButton", "Tumunu Indir", 180, 140);
    FRevisionsButton = AddButton("FRevisionsButton", "Surumler...", 330, 140);
    FRefreshButton = AddButton("FRefreshButton", "Yenile", 480, 110);
    FRestoreButton = AddButton("FRestoreButton", "Geri Yukle...", 600, 140);
    FRestoreButton->setToolTip("Planin yedegini bir zamandaki haliyle geri yukle");
    AddCloseButton(160);
    connect(FDownloadButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::DownloadSelectedClick);
    connect(FDownloadAllButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::DownloadAllClick);
    connect(FRevisionsButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RevisionsClick);
    connect(FRefreshButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RefreshFiles);
    connect(FRestoreButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RestoreClick);
    connect(FListView, &QTreeWidget::itemSelectionChanged, this, &TPlanDriveFilesForm::UpdateButtons);
    connect(FListView, &QTreeWidget::itemDoubleClicked, this, &TPlanDriveFilesForm::DownloadSelectedClick);
    UpdateButtons();
    RefreshFiles();
}

void TPlanDriveFilesForm::UpdateButtons() {
    const bool selected = SelectedRow() >= 0;
    FDownloadButton->setEnabled(!FBusy && selected);
    FRevisionsButton->setEnabled(!FBusy && selected);
    FDownloadAllButton->setEnabled(!FBusy && !FFiles.empty());
    FRefreshButton->setEnabled(!FBusy);
    FRestoreButton->setEnabled(!FBusy);
}

void TPlanDriveFilesForm::RestoreClick() {
    if (FBusy) return;
    TRestoreForm::Open(FContext, {FPlan}, 0, FRegional, this);
}

void TPlanDriveFilesForm::RefreshFiles() {
    if (FBusy) return;
    SetStatus("Bulut dosyalari okunuyor...");
    const TBackupPlan plan = FPlan;
    RunDriveWork<TWorkResult>(
        [plan](TCloudBackupService& engine, const auto&) {
            TWorkResult r;
            r.Ok = engine.ListPlanDriveBackups(plan, r.Files, r.Message);
            return r;
        },
        [this](TWorkResult r) {
            FFiles = r.Ok ? std::move(r.Files) : std::vector<TDriveFileInfo>{};
            if (!r.Ok || !r.Message.empty())
                SetStatus(QStr(r.Message));
            else
                SetStatus(QStr(Format("%d dosya bulundu. Cift tiklayarak indirebilirsiniz.",
                                      static_cast<int>(FFiles.size()))));
            FillList();
        });
}

void TPlanDriveFilesForm::FillList() {
    FListView->setUpdatesEnabled(false);
    FListView->clear();
    for (size_t i = 0; i < FFiles.size(); ++i) {
        const TDriveFileRow row = DriveFileRow(FFiles[i], FRegional);
        auto* item = new QTreeWidgetItem(FListView, QStringList{QStr(row.File), QStr(row.Size), QStr(row.Modified),
                                                                QStr(row.Type)});
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    }
    FListView->setUpdatesEnabled(true);
    UpdateButtons();
}

void TPlanDriveFilesForm::DownloadSelectedClick() {
    if (FBusy) return;
    const int row = SelectedRow();
    if (row < 0 || static_cast<size_t>(row) >= FFiles.size()) {
        ShowMessageBox(this, QMessageBox::Information, windowTitle(), "Indirmek icin bir dosya secin.");
        return;
    }
    const QString dir =
        ShowFolderPicker(this, "Dosyalarin indirilecegi klasoru secin",
                         QStr(PlanStartFolder(FPlan, FSqlConfig.BackupOutputDir)))
            .trimmed();
    if (dir.isEmpty()) return;
    const TDriveFileInfo file = FFiles[static_cast<size_t>(row)];
    std::string target;
    try {
        target = UniqueTargetPath(StdStr(dir), DriveFileTargetName(file));
    } catch (const std::exception& e) {
        SetStatus("Indirme basarisiz.");
        ShowMessageBox(this, QMessageBox::Warning, windowTitle(), QStr(e.what()));
        return;
    }
    SetStatus(QStr("Indiriliyor: " + file.Name));
    RunDriveWork<TWorkResult>(
        [file, target](TCloudBackupService& engine, const auto&) {
            TWorkResult r;
            r.Target = target;
            r.Ok = engine.DownloadDriveBackupFile(file, target, r.Message);
            return r;
        },
        [this](TWorkResult r) {
            SetStatus(r.Ok ? QStr("Indirildi: " + FileNameOf(r.Target)) : QString("Indirme basarisiz."));
            ShowMessageBox(this, r.Ok ? QMessageBox::Information : QMessageBox::Critical, windowTitle(),
                           QStr(r.Message));
        });
}

void TPlanDriveFilesForm::DownloadAllClick() {
    if (FBusy) return;
    if (FFiles.empty()) {
        ShowMessageBox(this, QMessageBox::Information, windowTitle(), "Indirilecek dosya bulunamadi.");
        return;
    }
    const QString dir =
        ShowFolderPicker(this, "Dosyalarin indirilecegi klasoru secin",
                         QStr(PlanStartFolder(FPlan, FSqlConfig.BackupOutputDir)))
            .trimmed();
    if (dir.isEmpty()) return;
    const std::vector<TDriveFileInfo> files = FFiles;
    const std::string dest = StdStr(dir);
    RunDriveWork<TWorkResult>(
        [files, dest](TCloudBackupService& engine, const std::function<void(const QString&)>& status) {
            TWorkResult r;
            const int n = static_cast<int>(files.size());
            std::string lastFailure;
            for (int i = 0; i < n; ++i) {
                const TDriveFileInfo& file = files[static_cast<size_t>(i)];
                status(QStr(Format("Indiriliyor (%d/%d): %s", i + 1, n, file.Name.c_str())));
                std::string message;
                bool ok = false;
                try {
                    // A folder plan's tree keeps its folders; a refused name counts as a failure.
                    ok = engine.DownloadDriveBackupFile(file, UniqueTargetPath(dest, DriveFileTargetName(file)),
                                                        message);
                } catch (const std::exception& e) {
                    message = e.what();
                }
                if (ok) {
                    ++r.Succeeded;
                } else {
                    ++r.Failed;
                    if (!message.empty()) lastFailure = message;
                }
            }
            r.Ok = r.Failed == 0;
            r.Message = lastFailure;
            return r;
        },
        [this](TWorkResult r) {
            if (r.Failed > 0) {
                const std::string summary = Format("%d dosya indirildi, %d dosya basarisiz.", r.Succeeded, r.Failed);
                SetStatus(QStr(summary));
                // Some files came down: a warning; none: a failure.
                ShowMessageBox(this, r.Succeeded > 0 ? QMessageBox::Warning : QMessageBox::Critical, windowTitle(),
                               QStr(r.Message.empty() ? summary : summary + "\n" + r.Message));
            } else {
                SetStatus(QStr(Format("%d dosya indirildi.", r.Succeeded)));
                ShowMessageBox(this, QMessageBox::Information, windowTitle(),
                               QStr(Format("%d dosya basariyla indirildi.", r.Succeeded)));
            }
        });
}

void TPlanDriveFilesForm::RevisionsClick() {
    const int row = SelectedRow();
    if (row < 0 || static_cast<size_t>(row) >= FFiles.size()) {
        ShowMessageBox(this, QMessageBox::Information, windowTitle(), "Surumlerini gormek icin bir dosya secin.");
        return;
    }
    TDriveFileRevisionsForm::OpenForFile(FContext, FFiles[static_cast<size_t>(row)], FRegional);
}

// ---------------------------------------------------------------------------------------------
// A file's revisions

TDriveFileRevisionsForm* TDriveFileRevisionsForm::OpenForFile(const TEngineContext& context,
                                                              const TDriveFileInfo& fileInfo,
                                                              const TFormatSettings& regional) {
    auto* form = new TDriveFileRevisionsForm(context, fileInfo, regional);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    return form;
}

TDriveFileRevisionsForm::TDriveFileRevisionsForm(const TEngineContext& context, const TDriveFileInfo& fileInfo,
                                                 const TFormatSettings& regional)
    : TDriveWindowBase(context, regional, QStr("Bulut Surumleri - " + fileInfo.Name), QSize(820, 540),
                       "Dosya Surumleri", QStr(fileInfo.Name + " icin sürümler listeleniyor.")),
      FFileInfo(fileInfo) {
    setObjectName("DriveFileRevisionsForm");
    SetupReportList(FListView,
                    {{"#", 50}, {"Tarih", 200}, {"Boyut", 130}, {"Surum Kimligi", 220}, {"Saklanan", 100}});
    FListView->header()->setStretchLastSection(true);
    FListView->setAccessibleName("Dosya Surumleri");
    FDownloadButton = AddButton("FDownloadButton", "Bu Surumu Indir", 20, 170);
    FRefreshButton = AddButton("FRefreshButton", "Yenile", 200, 110);
    AddCloseButton(140);
    connect(FDownloadButton, &QPushButton::clicked, this, &TDriveFileRevisionsForm::DownloadRevisionClick);
    connect(FRefreshButton, &QPushButton::clicked, this, &TDriveFileRevisionsForm::RefreshRevisions);
    connect(FListView, &QTreeWidget::itemSelectionChanged, this, &TDriveFileRevisionsForm::UpdateButtons);
    connect(FListView, &QTreeWidget::itemDoubleClicked, this, &TDriveFileRevisionsForm::DownloadRevisionClick);
    UpdateButtons();
    RefreshRevisions();
}

void TDriveFileRevisionsForm::UpdateButtons() {
    FDownloadButton->setEnabled(!FBusy && SelectedRow() >= 0);
    FRefreshButton->setEnabled(!FBusy);
}

void TDriveFileRevisionsForm::RefreshRevisions() {
    if (FBusy) return;
    SetStatus("Surumler okunuyor...");
    const std::string fileID = FFileInfo.FileID;
    RunDriveWork<TWorkResult>(
        [fileID](TCloudBackupService& engine, const auto&) {
            TWorkResult r;
            r.Ok = engine.ListDriveFileRevisions(fileID, r.Revisions, r.Message);
            return r;
        },
        [this](TWorkResult r) {
            FRevisions = r.Ok ? std::move(r.Revisions) : std::vector<TDriveRevisionInfo>{};
            if (!r.Ok || !r.Message.empty())
                SetStatus(QStr(r.Message));
            else
                SetStatus(QStr(Format("%d surum bulundu. En yenisi en uste yerlestirildi.",
                                      static_cast<int>(FRevisions.size()))));
            SortRevisionsNewestFirst(FRevisions);
            FillList();
        });
}

void TDriveFileRevisionsForm::FillList() {
    FListView->setUpdatesEnabled(false);
    FListView->clear();
    const auto rows = RevisionRows(FRevisions, FRegional);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TRevisionRow& r = rows[i];
        auto* item = new QTreeWidgetItem(
            FListView, QStringList{QStr(r.Number), QStr(r.Date), QStr(r.Size), QStr(r.RevisionID), QStr(r.Kept)});
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    }
    FListView->setUpdatesEnabled(true);
    UpdateButtons();
}

void TDriveFileRevisionsForm::DownloadRevisionClick() {
    if (FBusy) return;
    const int row = SelectedRow();
    if (row < 0 || static_cast<size_t>(row) >= FRevisions.size()) {
        ShowMessageBox(this, QMessageBox::Information, windowTitle(), "Indirmek icin bir surum secin.");
        return;
    }
    const TDriveRevisionInfo revision = FRevisions[static_cast<size_t>(row)];
    const int number = static_cast<int>(FRevisions.size()) - row;
    const std::string ext = FileExtensionOf(FFileInfo.Name);
    TFileDialogCall call;
    call.Save = true;
    call.Title = "Surumun kaydedilecegi konumu secin";
    call.ProposedName = QStr(ProposedRevisionFileName(FFileInfo.Name, revision, number));
    if (!Trim(ext).empty()) call.DefaultSuffix = QStr(ext.substr(1));
    const QString path = ShowFileDialog(this, call);
    if (path.trimmed().isEmpty()) return;
    SetStatus("Surum indiriliyor...");
    const std::string fileID = FFileInfo.FileID;
    const std::string target = StdStr(path);
    RunDriveWork<TWorkResult>(
        [fileID, revision, target](TCloudBackupService& engine, const auto&) {
            TWorkResult r;
            r.Target = target;
            r.Ok = engine.DownloadDriveFileRevision(fileID, revision.RevisionID, target, r.Message);
            return r;
        },
        [this](TWorkResult r) {
            SetStatus(r.Ok ? QStr("Surum indirildi: " + FileNameOf(r.Target)) : QString("Surum indirilemedi."));
            ShowMessageBox(this, r.Ok ? QMessageBox::Information : QMessageBox::Critical, windowTitle(),
                           QStr(r.Message));
        });
}
