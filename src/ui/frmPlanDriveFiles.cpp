/*
 * Provides the Drive windows: a shared frame with a dark header (title, status line), one tree
 * list and a bottom row of buttons with a progress bar, plus two windows built on it, one for a
 * plan's backup files and one for a single file's revisions. Every Drive job goes through
 * RunDriveWork, which builds its own TCloudBackupService on a worker thread, sends status and
 * progress back as queued calls that run only while the window lives, and then, on the UI thread,
 * clears the busy state and hands the result to the job's done step. The files window lists the
 * plan's backups, turns them into a tree and filters it as the user types. From there the user can
 * download one file or all of them, open the revisions window, the restore dialog or a restore
 * drill. The revisions window lists a file's revisions newest first and saves the chosen one to a
 * path the user picks.
 */
#include "ui/frmPlanDriveFiles.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "reporting/uRestoreDrillRunner.h"
#include "ui/frmRestore.h"
#include "ui/uDriveFilesModel.h"
#include "ui/uMainWindowModel.h"
#include "ui/uRestoreModel.h"
#include "ui/uUiShared.h"

namespace {

// Keeps only the part after the last '/', and returns the whole string when there is none:
// "a/b/c.bak" gives "c.bak".
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One result type for every job in these windows; each job fills only the fields it needs. When
// the worker catches an exception, a default-built value is returned, so Ok is false and Message
// holds the exception text.
struct TWorkResult {
    bool Ok = false;
    std::string Message;
    std::string Target;
    std::vector<TDriveFileInfo> Files;
    std::vector<TDriveRevisionInfo> Revisions;
    int Succeeded = 0;
    int Failed = 0;
    TBackupPlan Plan; // a drill: the stored plan with its result
    bool Retry = false; // Google could not be asked: the refresh button says "Tekrar Dene"
};

// A row of the Drive tree: sorts by the node's values (sizes and times as numbers), folders first.
class TDriveTreeItem : public QTreeWidgetItem {
public:
    explicit TDriveTreeItem(const TDriveTreeNode& node) : QTreeWidgetItem(QTreeWidgetItem::UserType), Node(node) {}
    // When the other row is not a TDriveTreeItem or the row is not in a view, Qt's own text
    // comparison is used. Otherwise DriveNodeLess compares the stored nodes by the view's sort
    // column, and it is also told whether the view sorts descending.
    bool operator<(const QTreeWidgetItem& other) const override {
        const auto* o = dynamic_cast<const TDriveTreeItem*>(&other);
        const QTreeWidget* view = treeWidget();
        if (!o || !view) return QTreeWidgetItem::operator<(other);
        return DriveNodeLess(Node, o->Node, static_cast<TDriveColumn>(view->sortColumn()),
                             view->header()->sortIndicatorOrder() == Qt::DescendingOrder);
    }
    // A copy of the node from FNodes. Its Parent is an index into the owning form's FNodes, which
    // SelectedFolder reads.
    TDriveTreeNode Node;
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
    FitToScreen(this, size);
    CloseOnEscape(this); // what the close button does; the window holds no input
    SetBackground(this, 0xF8F5F3);
    setFont(UiFont(13));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    FHeaderPanel = new QWidget;
    FHeaderPanel->setObjectName("FHeaderPanel");
    FHeaderPanel->setFixedHeight(86);
    SetBackground(FHeaderPanel, 0x222F3E);
    // Title at x 24, y 18 in the 86-pixel header; the status line below it starts at y 52.
    FInfoLabel = MakeLabel(FHeaderPanel, "FInfoLabel", title, 24, 18);
    FInfoLabel->setFont(UiFont(25, true));
    FInfoLabel->adjustSize();
    SetTextColor(FInfoLabel, 0xFFFFFF);
    FStatusLabel = MakeLabel(FHeaderPanel, "FStatusLabel", "", 26, 52);
    FStatusLabel->setFont(UiFont(14));
    // 26 pixels of margin on each side; resizeEvent keeps the same width rule as the window
    // changes size.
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
    // Progress is measured in tenths of a percent (0 to 1000), which ShowProgress relies on.
    FProgress->setRange(0, 1000);
    FProgress->setTextVisible(false);
    // Stays hidden until SetBusy(true) shows it.
    FProgress->hide();
    root->addWidget(FBottomPanel);

}

// Closed while its work still runs: the answer will find no window, so the busy cursor goes now.
TDriveWindowBase::~TDriveWindowBase() {
    // SetBusy(true) pushes exactly one override cursor, and a finished job pops it in
    // SetBusy(false). When the window dies first, that pop never comes, so it is done here.
    if (FBusy) QApplication::restoreOverrideCursor();
}

// Reads the label's tooltip when it has one and the visible text otherwise. RefreshFiles keeps
// this value so that clearing the filter can put it back.
QString TDriveWindowBase::StatusText() const { return FStatusLabel->toolTip().isEmpty() ? FStatusLabel->text() : FStatusLabel->toolTip(); }

void TDriveWindowBase::SetStatus(const QString& text) { SetFittedText(FStatusLabel, text); }

// Every button sits at y 18 with height 36 in the 76-pixel bottom panel; left and width are the
// caller's fixed positions.
QPushButton* TDriveWindowBase::AddButton(const char* name, const QString& caption, int left, int width) {
    QPushButton* b = MakeButton(FBottomPanel, name, caption, left, 18, width, 36);
    b->setFont(UiFont(14));
    return b;
}

// The offset is stored so resizeEvent can keep the same distance from the right edge. With a
// 1040-pixel window and offset 130, the 110-wide button starts at x 910 and leaves a 20-pixel
// margin.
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
    // The rightmost edge of all buttons other than Close. In the files window the Verify button at
    // 640, width 100, gives right() = 739. The bar then starts at 759 and runs 910 - 20 - 759 =
    // 131 pixels.
    int right = 0;
    for (QPushButton* b : FBottomPanel->findChildren<QPushButton*>())
        if (b != FCloseButton) right = std::max(right, b->geometry().right());
    const int left = right + 20;
    FProgress->setGeometry(left, 30, std::max(0, FCloseButton->x() - 20 - left), 12);
}

// A download or a drill never goes on in a window that is gone: closing asks, and on Evet stops
// it at the next piece and closes once it has ended.
void TDriveWindowBase::closeEvent(QCloseEvent* event) {
    // Nothing is running, or the running job cannot be stopped (the listings): the window closes
    // at once, and the destructor restores the cursor.
    if (!FBusy || !FStop) {
        QWidget::closeEvent(event);
        return;
    }
    // The window stays open until the job has ended; the done step closes it.
    event->ignore();
    // A second close while a stop is already pending is ignored without asking again.
    if (FCloseWhenDone) return;
    if (ShowMessageBox(this, QMessageBox::Question, windowTitle(),
                       FStoppable + " devam ediyor.\nDurdurulsun ve pencere kapatilsin mi?",
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The modal question runs its own event loop, so the job's done step can already have run and
    // cleared FBusy by the time the user answers.
    if (!FBusy) { // ended while the question was open
        close();
        return;
    }
    // The flag is set before the stop so that, when the job ends, the done step closes the window
    // instead of showing a result.
    FCloseWhenDone = true;
    FStop->store(true);
    SetStatus("Durduruluyor...");
}

// Returns the first selected row's UserRole value. In the files window that is the file's index in
// FFiles, and the code treats a negative value as a folder row. In the revisions window it is the
// row's index in FRevisions. Returns -1 when nothing is selected.
int TDriveWindowBase::SelectedRow() const {
    const QList<QTreeWidgetItem*> items = FListView->selectedItems();
    return items.isEmpty() ? -1 : items.first()->data(0, Qt::UserRole).toInt();
}

// A stoppable job (download, drill) gets the range 0..0, which Qt shows as a moving busy bar until
// ShowProgress sets a real range. A listing gets 0..1000 held at 0.
void TDriveWindowBase::SetBusy(bool busy) {
    FBusy = busy;
    // Downloads report the finished file only: until a size comes the bar just shows that one runs.
    FProgress->setRange(0, busy && FStop ? 0 : 1000);
    FProgress->setValue(0);
    FProgress->setVisible(busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
    // Disables or enables the actions to match the new busy state.
    UpdateButtons();
}

// Example: 30 MB sent of 120 MB gives 30·1000/120 = 250, a quarter of the bar. A total of zero or
// less shows 0, and the result is clamped into 0..1000.
void TDriveWindowBase::ShowProgress(std::int64_t sent, std::int64_t total) {
    FProgress->setRange(0, 1000);
    FProgress->setValue(total > 0 ? static_cast<int>(std::clamp<std::int64_t>(sent * 1000 / total, 0, 1000)) : 0);
}

template <class R>
void TDriveWindowBase::RunDriveWork(
    std::function<R(TCloudBackupService&, const std::function<void(const QString&)>&)> work,
    std::function<void(R)> done, const char* stoppable) {
    // Only stoppable jobs get a stop flag; closeEvent asks before closing only when one exists.
    // FStoppable names the job in that question.
    FStop = stoppable ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    FStoppable = stoppable ? QString(stoppable) : QString();
    FCloseWhenDone = false;
    SetBusy(true);
    // Lets queued calls and the worker's posts find out whether the window still exists.
    QPointer<TDriveWindowBase> guard(this);
    // Copies are taken here so the worker never reads this window's members, which the UI thread
    // may change or destroy.
    const std::shared_ptr<std::atomic<bool>> stop = FStop;
    const TEngineContext context = FContext;
    const TMSSQLBackupConfig config = FSqlConfig;
    const TFormatSettings regional = FRegional;
    // Queues f to the UI thread on the application object rather than the window, so the call is
    // still delivered after the window is gone. The guard then skips it.
    auto post = [guard](std::function<void(TDriveWindowBase*)> f) {
        // Without an application instance the report is dropped.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [guard, f = std::move(f)] {
                    if (guard) f(guard.data());
                },
                Qt::QueuedConnection);
    };
    RunInBackground<R>(
        this,
        [context, config, regional, work = std::move(work), post, stop]() -> R {
            // This window's stop, not the process's: other windows' work goes on.
            const std::atomic<bool> never{false};
            // For a job without a stop flag, the scope gets a local flag that is never set.
            const TStopScope scope(stop ? *stop : never);
            try {
                // A fresh engine is built on the worker for each job, from the copied context, SQL
                // settings and regional settings.
                TCloudBackupService engine(context, config);
                engine.SetRegionalSettings(regional);
                // Each download report becomes one queued ShowProgress call on the UI thread.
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
                // Default-built result: Ok false, with the exception text as Message.
                R r;
                r.Message = e.what();
                return r;
            }
        },
        [this, done = std::move(done)](R r) {
            // Runs on the UI thread. Busy is cleared first, so buttons and cursor are restored
            // before done opens a modal message box.
            SetBusy(false);
            // Dropping the flag means a later close no longer asks whether to stop anything.
            FStop.reset();
            // A close was waiting: the job's result is not shown. close() now passes closeEvent
            // because FBusy is false.
            if (FCloseWhenDone) {
                FCloseWhenDone = false;
                emit WorkFinished();
                close();
                return;
            }
            done(std::move(r));
            emit WorkFinished();
        });
}

// ---------------------------------------------------------------------------------------------
// The plan's files

TPlanDriveFilesForm* TPlanDriveFilesForm::OpenForPlan(const TEngineContext& context, const TBackupPlan& plan,
                                                      const TFormatSettings& regional) {
    // The window has no parent and deletes itself when closed, so the returned pointer is valid
    // only while it is open.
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
    // The column order matches TDriveColumn, which TDriveTreeItem casts the sort column to.
    SetupReportList(FListView, {{"Dosya", 470}, {"Boyut", 110}, {"Degistirilme", 160}, {"Tip", 80}});
    FListView->header()->setStretchLastSection(true);
    FListView->setAccessibleName("Bulut Yedek Dosyalari");
    // A folder plan's tree; database plans are one level of files.
    FListView->setRootIsDecorated(IsFolderPlan(plan));
    // Sorting goes through TDriveTreeItem::operator<, so sizes and times sort as numbers.
    FListView->setSortingEnabled(true);
    FListView->header()->setSortIndicatorShown(true);
    FListView->header()->setSectionsClickable(true);
    // Database plans newest first, folder plans by name.
    if (IsFolderPlan(plan))
        FListView->sortByColumn(static_cast<int>(TDriveColumn::Name), Qt::AscendingOrder);
    else
        FListView->sortByColumn(static_cast<int>(TDriveColumn::Modified), Qt::DescendingOrder);

    // x 0 is temporary; resizeEvent places the label beside the field.
    FFilterLabel = MakeLabel(FHeaderPanel, "FFilterLabel", "Ara:", 0, 18);
    FFilterLabel->setFont(UiFont(14));
    SetTextColor(FFilterLabel, 0xFFFFFF);
    FFilterLabel->adjustSize();
    FFilterEdit = new QLineEdit(FHeaderPanel);
    FFilterEdit->setObjectName("FFilterEdit");
    FFilterEdit->setFont(UiFont(13));
    FFilterEdit->setPlaceholderText("dosya ya da klasor adi");
    FFilterEdit->setClearButtonEnabled(true);
    FFilterEdit->setAccessibleName("Ada gore suz");
    FFilterLabel->setBuddy(FFilterEdit);
    // Every keystroke reapplies the filter to the whole tree.
    connect(FFilterEdit, &QLineEdit::textChanged, this, &TPlanDriveFilesForm::ApplyFilter);
    // Enter in the filter goes to the first row it shows.
    connect(FFilterEdit, &QLineEdit::returnPressed, this, [this] {
        // Goes to the first row that is not hidden, in the view's current order; when nothing is
        // shown, Enter does nothing.
        QTreeWidgetItemIterator it(FListView, QTreeWidgetItemIterator::NotHidden);
        if (!*it) return;
        FListView->setCurrentItem(*it);
        FListView->setFocus();
    });

    // Fixed positions with 10-pixel gaps: 20+130 ends at 150, and the next button starts at 160.
    FDownloadButton = AddButton("FDownloadButton", "Secileni Indir", 20, 130);
    FDownloadAllButton = AddButton("FDownloadAllButton", "Tumunu Indir", 160, 120);
    FRevisionsButton = AddButton("FRevisionsButton", "Surumler...", 290, 110);
    FRefreshButton = AddButton("FRefreshButton", "Yenile", 410, 90);
    FRestoreButton = AddButton("FRestoreButton", "Geri Yukle...", 510, 120);
    FRestoreButton->setToolTip("Planin yedegini bir zamandaki haliyle geri yukle (secili klasor)");
    FVerifyButton = AddButton("FVerifyButton", "Dogrula", 640, 100);
    FVerifyButton->setToolTip("Geri yukleme dogrulamasi: en yeni yedegi simdi indirip geri yuklenebildigini sina");
    AddCloseButton(130);
    connect(FDownloadButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::DownloadSelectedClick);
    connect(FDownloadAllButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::DownloadAllClick);
    connect(FRevisionsButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RevisionsClick);
    connect(FRefreshButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RefreshFiles);
    connect(FRestoreButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::RestoreClick);
    connect(FVerifyButton, &QPushButton::clicked, this, &TPlanDriveFilesForm::VerifyClick);
    connect(FListView, &QTreeWidget::itemSelectionChanged, this, &TPlanDriveFilesForm::UpdateButtons);
    // A folder row opens on a double click; a file row downloads.
    connect(FListView, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // Only rows with a file index of zero or more download; folder rows are left to the tree's
        // own expand and collapse.
        if (item && item->data(0, Qt::UserRole).toInt() >= 0) DownloadSelectedClick();
    });
    setTabOrder(FFilterEdit, FListView);
    FFilterEdit->setFocus();
    UpdateButtons();
    // The listing starts at once, so the window opens busy.
    RefreshFiles();
}

// "Ara:" and its field sit at the header's right edge.
void TPlanDriveFilesForm::resizeEvent(QResizeEvent* event) {
    TDriveWindowBase::resizeEvent(event);
    // The field takes a quarter of the window, clamped to 180..300 pixels. At 1040 wide it is 260
    // pixels and starts at 1040 - 24 - 260 = 756. The label sits 8 pixels to its left, centred on
    // it vertically.
    const int fieldWidth = std::clamp(width() / 4, 180, 300);
    FFilterEdit->setGeometry(width() - 24 - fieldWidth, 16, fieldWidth, 28);
    FFilterLabel->move(FFilterEdit->x() - 8 - FFilterLabel->width(),
                       FFilterEdit->y() + (FFilterEdit->height() - FFilterLabel->height()) / 2);
}

// setText fires textChanged, which runs ApplyFilter.
void TPlanDriveFilesForm::SetFilter(const QString& text) { FFilterEdit->setText(text); }

void TPlanDriveFilesForm::UpdateButtons() {
    // A folder row selects nothing downloadable, because SelectedRow returns its negative file
    // index.
    const bool selected = SelectedRow() >= 0;
    FDownloadButton->setEnabled(!FBusy && selected);
    FRevisionsButton->setEnabled(!FBusy && selected);
    FDownloadAllButton->setEnabled(!FBusy && !FFiles.empty());
    FRefreshButton->setEnabled(!FBusy);
    FRestoreButton->setEnabled(!FBusy);
    FVerifyButton->setEnabled(!FBusy);
}

// A folder row gives its own path and a file row gives its parent folder's path. A top-level file
// or an empty selection gives an empty string. FNodes matches the items because FillList rebuilds
// both together.
std::string TPlanDriveFilesForm::SelectedFolder() const {
    const QList<QTreeWidgetItem*> items = FListView->selectedItems();
    const auto* item = items.isEmpty() ? nullptr : dynamic_cast<const TDriveTreeItem*>(items.first());
    if (!item) return {};
    if (item->Node.Folder) return item->Node.Path;
    return item->Node.Parent >= 0 ? FNodes[static_cast<size_t>(item->Node.Parent)].Path : std::string();
}

void TPlanDriveFilesForm::RestoreClick() {
    if (FBusy) return;
    // The restore dialog gets a one-plan list with this plan at index 0.
    TRestoreForm* form = TRestoreForm::Open(FContext, {FPlan}, 0, FRegional, this);
    if (IsFolderPlan(FPlan)) form->SetSubFolder(SelectedFolder());
}

void TPlanDriveFilesForm::VerifyClick() {
    if (FBusy) return;
    SetStatus(QStr("Geri yukleme dogrulamasi calisiyor: " + GetPlanDisplayName(FPlan) +
                   " (en yeni yedek indirilip sinaniyor)..."));
    const TBackupPlan plan = FPlan;
    const TEngineContext context = FContext;
    RunDriveWork<TWorkResult>(
        [plan, context](TCloudBackupService&, const auto&) {
            TWorkResult r;
            r.Plan = plan;
            TRestoreDrillResult drill;
            // What `quillmark-cli verify` runs: the run lock, the stages, the stored result.
            r.Ok = RunRestoreDrill(context, r.Plan, drill);
            r.Message = drill.Message;
            return r;
        },
        [this](TWorkResult r) {
            // After an exception the result holds a default plan with an empty ID, so the window
            // keeps its own copy of the plan.
            if (!r.Plan.ID.empty()) FPlan = r.Plan;
            SetStatus(QStr((r.Ok ? "Dogrulama basarili: " : "Dogrulama basarisiz: ") + r.Message));
            // Sent on failure as well as on success, with the outcome as its argument.
            emit PlanVerified(QStr(FPlan.ID), r.Ok);
            ShowMessageBox(this, r.Ok ? QMessageBox::Information : QMessageBox::Warning, windowTitle(),
                           QStr(r.Message));
        },
        "Dogrulama");
}

void TPlanDriveFilesForm::RefreshFiles() {
    if (FBusy) return;
    SetStatus("Bulut dosyalari okunuyor...");
    const TBackupPlan plan = FPlan;
    // The probe request is built on the UI thread from the window's context and copied to the
    // worker.
    TDriveCardRequest probe = DriveCardRequestFromContext(FContext);
    RunDriveWork<TWorkResult>(
        [plan, probe](TCloudBackupService& engine, const auto&) {
            TWorkResult r;
            // An unreachable Google or a refused sign-in is said within seconds, not after
            // the listing's retries.
            const TDriveCardView reach = ProbeGoogle(probe);
            // Only a refused sign-in or an unreachable service cuts the job short; any other state
            // goes on to the listing.
            if (reach.State == TDriveCardState::AuthInvalid || reach.State == TDriveCardState::Unreachable) {
                r.Message = reach.Text;
                r.Retry = true;
                return r;
            }
            r.Ok = engine.ListPlanDriveBackups(plan, r.Files, r.Message);
            return r;
        },
        [this](TWorkResult r) {
            FRefreshButton->setText(r.Retry ? "Tekrar Dene" : "Yenile");
            // A failed listing empties the list, so stale rows are never shown beside an error.
            FFiles = r.Ok ? std::move(r.Files) : std::vector<TDriveFileInfo>{};
            // A successful listing that still returns a message shows that message instead of the
            // file count.
            if (!r.Ok || !r.Message.empty())
                SetStatus(QStr(r.Message));
            else
                SetStatus(QStr(Format("%d dosya bulundu. Cift tiklayarak indirebilirsiniz.",
                                      static_cast<int>(FFiles.size()))));
            // The listing's status is saved so that ApplyFilter can restore it when the filter is
            // cleared.
            FListedStatus = StatusText();
            FFiltered = false;
            FillList();
        });
}

void TPlanDriveFilesForm::FillList() {
    FListView->setUpdatesEnabled(false);
    FListView->clear();
    // Parents must come before their children in FNodes, because a child row is added to
    // items[Parent], which has to exist already.
    FNodes = DriveFileTree(FFiles);
    std::vector<QTreeWidgetItem*> items(FNodes.size(), nullptr);
    QList<QTreeWidgetItem*> top;
    for (size_t i = 0; i < FNodes.size(); ++i) {
        const TDriveTreeNode& n = FNodes[i];
        auto* item = new TDriveTreeItem(n);
        item->setText(0, QStr(EscapeControlChars(n.Name)));
        item->setText(1, QStr(DriveSizeText(n.Size, FRegional)));
        item->setText(2, QStr(n.Modified > 0 ? FormatDateTime("dd.mm.yyyy hh:nn", n.Modified, FRegional) : "-"));
        item->setText(3, n.Folder ? QString("Klasor") : QStr(n.Type));
        item->setToolTip(0, QStr(EscapeControlChars(n.Path)));
        // UserRole holds the file's index in FFiles, which SelectedRow and the download code read.
        // UserRole+1 holds the node index, which ApplyFilter and SelectedFolder rely on.
        item->setData(0, Qt::UserRole, n.FileIndex);
        item->setData(0, Qt::UserRole + 1, static_cast<int>(i));
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        if (n.Folder) {
            QFont bold = item->font(0);
            bold.setBold(true);
            item->setFont(0, bold);
        }
        items[i] = item;
        if (n.Parent >= 0)
            items[static_cast<size_t>(n.Parent)]->addChild(item);
        else
            top.append(item);
    }
    FListView->addTopLevelItems(top);
    // Sorts again by the indicator the user last chose, so that order survives a refresh.
    FListView->sortByColumn(FListView->header()->sortIndicatorSection(), FListView->header()->sortIndicatorOrder());
    // A small tree opens whole; a large one shows its first level.
    if (FNodes.size() <= 500) FListView->expandAll();
    FListView->setUpdatesEnabled(true);
    // The current filter text also applies to the new rows.
    ApplyFilter();
    UpdateButtons();
}

// Rows hide and show as the operator types; the tree opens where something matched.
void TPlanDriveFilesForm::ApplyFilter() {
    const std::string filter = Trim(StdStr(FFilterEdit->text()));
    // One flag per node in FNodes; a node outside that vector is treated as hidden.
    const std::vector<bool> shown = DriveTreeVisible(FNodes, filter);
    int files = 0, shownFiles = 0;
    FListView->setUpdatesEnabled(false);
    for (QTreeWidgetItemIterator all(FListView); *all; ++all) {
        auto* item = dynamic_cast<TDriveTreeItem*>(*all);
        if (!item) continue;
        const int node = item->data(0, Qt::UserRole + 1).toInt();
        const bool visible = node >= 0 && static_cast<size_t>(node) < shown.size() && shown[static_cast<size_t>(node)];
        item->setHidden(!visible);
        // Only file rows are counted, so folders do not change the "shown / total" numbers.
        if (!item->Node.Folder) {
            ++files;
            if (visible) ++shownFiles;
        }
        // Matching folders are expanded only while a filter is set. Clearing the filter leaves
        // them open.
        if (visible && item->Node.Folder && !filter.empty()) item->setExpanded(true);
    }
    FListView->setUpdatesEnabled(true);
    // Example: filter "log" matching 3 of 40 files shows "\"log\" icin 3 / 40 dosya gosteriliyor."
    if (!filter.empty())
        SetStatus(QStr(Format("\"%s\" icin %d / %d dosya gosteriliyor.", filter.c_str(), shownFiles, files)));
    else if (FFiltered)
        SetStatus(FListedStatus);
    FFiltered = !filter.empty();
    UpdateButtons();
}

void TPlanDriveFilesForm::DownloadSelectedClick() {
    if (FBusy) return;
    const int row = SelectedRow();
    // A folder row or an empty selection gives a negative row; both end here.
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
        // The target path is worked out on the UI thread. If this throws, no job starts.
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
            // The file name shown is the one actually written, which can differ from the name on
            // Drive.
            SetStatus(r.Ok ? QStr("Indirildi: " + FileNameOf(r.Target)) : QString("Indirme basarisiz."));
            ShowMessageBox(this, r.Ok ? QMessageBox::Information : QMessageBox::Critical, windowTitle(),
                           QStr(r.Message));
        },
        "Indirme");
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
    // The worker gets its own copy of the list, so a refresh cannot change it during the loop.
    const std::vector<TDriveFileInfo> files = FFiles;
    const std::string dest = StdStr(dir);
    RunDriveWork<TWorkResult>(
        [files, dest](TCloudBackupService& engine, const std::function<void(const QString&)>& status) {
            TWorkResult r;
            const int n = static_cast<int>(files.size());
            std::string lastFailure;
            // The stop flag is checked before each file. After a stop, only the files already
            // finished are counted, and the rest appear in neither count.
            for (int i = 0; i < n && !StopRequested(); ++i) {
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
                    // Only the last non-empty failure message is kept for the final message box.
                    if (!message.empty()) lastFailure = message;
                }
            }
            r.Ok = r.Failed == 0;
            r.Message = lastFailure;
            return r;
        },
        [this](TWorkResult r) {
            if (r.Failed > 0) {
                // Example: 5 files with 2 failures show "3 dosya indirildi, 2 dosya basarisiz."
                // with a warning, followed by the last failure text.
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
        },
        "Indirme");
}

void TPlanDriveFilesForm::RevisionsClick() {
    // Has no busy check of its own; the button is disabled while busy, and the revisions window
    // runs its own Drive jobs.
    const int row = SelectedRow();
    if (row < 0 || static_cast<size_t>(row) >= FFiles.size()) {
        ShowMessageBox(this, QMessageBox::Information, windowTitle(), "Surumlerini gormek icin bir dosya secin.");
        return;
    }
    // Opens a separate window that deletes itself on close; it shares no state with this one after
    // it opens.
    TDriveFileRevisionsForm::OpenForFile(FContext, FFiles[static_cast<size_t>(row)], FRegional,
                                         PlanStartFolder(FPlan, FSqlConfig.BackupOutputDir));
}

// ---------------------------------------------------------------------------------------------
// A file's revisions

TDriveFileRevisionsForm* TDriveFileRevisionsForm::OpenForFile(const TEngineContext& context,
                                                              const TDriveFileInfo& fileInfo,
                                                              const TFormatSettings& regional,
                                                              const std::string& startDir) {
    // Same ownership as OpenForPlan: no parent, deleted on close.
    auto* form = new TDriveFileRevisionsForm(context, fileInfo, regional, startDir);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    return form;
}

TDriveFileRevisionsForm::TDriveFileRevisionsForm(const TEngineContext& context, const TDriveFileInfo& fileInfo,
                                                 const TFormatSettings& regional, const std::string& startDir)
    : TDriveWindowBase(context, regional, QStr("Bulut Surumleri - " + fileInfo.Name), QSize(820, 540),
                       "Dosya Surumleri", QStr(fileInfo.Name + " icin sürümler listeleniyor.")),
      FFileInfo(fileInfo), FStartDir(startDir) {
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
    // A double click on any revision row downloads it.
    connect(FListView, &QTreeWidget::itemDoubleClicked, this, &TDriveFileRevisionsForm::DownloadRevisionClick);
    UpdateButtons();
    // The listing starts at once, so the window opens busy.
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
            // A failed listing empties the list.
            FRevisions = r.Ok ? std::move(r.Revisions) : std::vector<TDriveRevisionInfo>{};
            if (!r.Ok || !r.Message.empty())
                SetStatus(QStr(r.Message));
            else
                SetStatus(QStr(Format("%d surum bulundu. En yenisi en uste yerlestirildi.",
                                      static_cast<int>(FRevisions.size()))));
            // Sorted after the status is set and before FillList, so row i of the view is
            // FRevisions[i] as long as RevisionRows keeps the order of its input.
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
        // Items are added in order; sorting is not enabled here, so row positions stay the same as
        // the vector indexes.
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
    // Revisions are numbered from oldest to newest: with 5 revisions, row 0 (the newest) is number
    // 5 and the last row is number 1.
    const int number = static_cast<int>(FRevisions.size()) - row;
    const std::string ext = FileExtensionOf(FFileInfo.Name);
    TFileDialogCall call;
    call.Save = true;
    call.Title = "Surumun kaydedilecegi konumu secin";
    call.ProposedName = QStr(ProposedRevisionFileName(FFileInfo.Name, revision, number));
    call.StartDir = QStr(FStartDir);
    // The leading character of the extension is dropped for the dialog's default suffix: ".bak"
    // becomes "bak". An extension that trims to empty gives no default suffix.
    if (!Trim(ext).empty()) call.DefaultSuffix = QStr(ext.substr(1));
    const QString path = ShowFileDialog(this, call);
    // A cancelled dialog gives an empty path, and nothing starts.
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
        },
        "Indirme");
}
