/*
 * A modal dialog that restores one backup plan from its Drive copies, with a dry-run preview
 * first. Choosing a plan in PlanChanged shows the controls for that plan's kind (folder, Firebird
 * or other database) and starts a background listing of restore times and subfolders. Choices and
 * BuildOptions turn the controls into TRestoreOptions. Start runs the preview or the restore on a
 * worker, which posts batched items and throttled progress back through PostTo to AddItems,
 * ShowProgress and Finish. FBusy guards every entry point while a run is out, CancelClick sets
 * that run's FStop flag, and a restore with the same PreviewKey as the last preview reuses its
 * rows.
 */
#include "ui/frmRestore.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "ui/uDriveFilesModel.h"
#include "ui/uUiShared.h"

namespace {

// The list keeps the first rows of a very large tree; the summary still counts every file.
constexpr int kMaxListedItems = 5000;

// The answer to one listing request. Serial ties the answer to the request that asked for it, so
// StartListing can drop stale ones.
struct TListing {
    int Serial = 0;
    bool Ok = false;
    std::string Message;
    std::vector<std::string> Points;
    std::vector<std::string> Folders;
};

// Carries the worker's result back to the UI thread, where it is passed to Finish.
struct TRunOutcome {
    TRestoreResult Result;
};

// What makes a preview's rows the rows of a restore: the same plan and options, dry run aside.
std::string PreviewKey(const std::string& planID, const TRestoreOptions& o) {
    // dryRun is not part of the key, so a preview and the restore that follows it with unchanged
    // choices produce equal keys. Changing only the conflict rule from 0 to 1, for example,
    // changes the key, and the restore then starts with an empty list.
    return Format("%s|%d|%.8f|%s|%s|%s|%s|%d|%d", planID.c_str(), o.HasAt, o.At, o.SubPath.c_str(), o.To.c_str(),
                  o.AsName.c_str(), o.Database.c_str(), static_cast<int>(o.Conflict), o.Replace);
}

// The third column, "Durum", which holds each row's restore state.
constexpr int kStateColumn = 2;

// Posts to the form on the UI thread, dropped once the form is gone.
void PostTo(const QPointer<TRestoreForm>& form, std::function<void(TRestoreForm*)> f) {
    // The call is queued on the application object, not on the form, so a worker can post even
    // after the form is gone. The QPointer is checked when the call runs on the UI thread, and a
    // deleted form drops f. With no application instance, nothing is posted.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [form, f = std::move(f)] {
                if (form) f(form.data());
            },
            Qt::QueuedConnection);
}

} // namespace

// The dialog is application-modal and deletes itself on close, so the returned pointer is valid
// only while it is open.
TRestoreForm* TRestoreForm::Open(const TEngineContext& context, const TBackupPlanArray& plans, int selectedIndex,
                                 const TFormatSettings& regional, QWidget* parent) {
    auto* form = new TRestoreForm(context, plans, selectedIndex, regional, parent);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowModality(Qt::ApplicationModal);
    form->show();
    return form;
}

// The plan combo is filled with signals blocked and connected only afterwards, so PlanChanged runs
// exactly once, explicitly. An out-of-range selectedIndex leaves the first plan current.
TRestoreForm::TRestoreForm(const TEngineContext& context, const TBackupPlanArray& plans, int selectedIndex,
                           const TFormatSettings& regional, QWidget* parent)
    : QDialog(parent), FContext(context), FSqlConfig(context.Config().GetMSSQLBackupConfig()), FPlans(plans),
      FRegional(regional) {
    setObjectName("RestoreForm");
    setWindowTitle("Geri Yukle");
    setFont(UiFont(13));
    BuildLayout();
    {
        const QSignalBlocker block(cbPlan);
        for (const auto& p : FPlans) cbPlan->addItem(QStr(p.Name));
        if (selectedIndex >= 0 && selectedIndex < cbPlan->count()) cbPlan->setCurrentIndex(selectedIndex);
    }
    connect(cbPlan, &QComboBox::currentIndexChanged, this, &TRestoreForm::PlanChanged);
    PlanChanged();
}

// Gone while its work still runs (the program ending): the busy cursor goes now; the worker's
// answers find no form.
TRestoreForm::~TRestoreForm() {
    // Balances the setOverrideCursor in Start when Finish never gets to restore it.
    if (FBusy) QApplication::restoreOverrideCursor();
}

void TRestoreForm::BuildLayout() {
    // Never taller than the screen (1024x600 too): the file list takes what is left.
    FitToScreen(this, QSize(960, 660));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 12, 14, 12);
    root->setSpacing(8);

    auto* top = new QGridLayout;
    top->setHorizontalSpacing(8);
    auto* lblPlan = new QLabel("Plan:");
    cbPlan = new QComboBox;
    cbPlan->setObjectName("cbPlan");
    cbPlan->setAccessibleName("Plan");
    lblPlan->setBuddy(cbPlan);
    auto* lblPoint = new QLabel("Zaman:");
    cbPoint = new QComboBox;
    cbPoint->setObjectName("cbPoint");
    // Editable with NoInsert: a typed time is read from the edit text and is never added to the
    // list.
    cbPoint->setEditable(true);
    cbPoint->setInsertPolicy(QComboBox::NoInsert);
    cbPoint->setAccessibleName("Geri yukleme zamani");
    cbPoint->setToolTip("Drive'daki yedek zamanlarindan birini secin ya da \"gg.aa.yyyy ss:dd\" yazin.");
    cbPoint->setMinimumContentsLength(19);
    lblPoint->setBuddy(cbPoint);
    lblListing = new QLabel;
    lblListing->setObjectName("lblListing");
    top->addWidget(lblPlan, 0, 0);
    top->addWidget(cbPlan, 0, 1);
    top->addWidget(lblPoint, 0, 2);
    top->addWidget(cbPoint, 0, 3);
    top->addWidget(lblListing, 1, 1, 1, 3);
    top->setColumnStretch(1, 3);
    top->setColumnStretch(3, 2);
    root->addLayout(top);

    auto* groups = new QHBoxLayout;
    gbWhat = new QGroupBox("Ne geri yuklenecek");
    gbWhat->setObjectName("gbWhat");
    auto* what = new QGridLayout(gbWhat);
    rbWhole = new QRadioButton("Planin tamami");
    rbWhole->setObjectName("rbWhole");
    rbSubFolder = new QRadioButton("Alt klasor:");
    rbSubFolder->setObjectName("rbSubFolder");
    cbSubFolder = new QComboBox;
    cbSubFolder->setObjectName("cbSubFolder");
    cbSubFolder->setEditable(true);
    cbSubFolder->setInsertPolicy(QComboBox::NoInsert);
    cbSubFolder->setAccessibleName("Alt klasor");
    cbSubFolder->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbSubFolder->setMinimumContentsLength(12);
    rbDatabase = new QRadioButton("Veritabani:");
    rbDatabase->setObjectName("rbDatabase");
    cbDatabase = new QComboBox;
    cbDatabase->setObjectName("cbDatabase");
    btnPickFolder = new QPushButton("...");
    btnPickFolder->setObjectName("btnPickFolder");
    btnPickFolder->setToolTip("Alt klasoru Drive'daki klasor agacindan secin");
    btnPickFolder->setAccessibleName("Alt klasoru agactan sec");
    btnPickFolder->setFixedWidth(32);
    // Without this, Enter in the dialog could press the button.
    btnPickFolder->setAutoDefault(false);
    connect(btnPickFolder, &QPushButton::clicked, this, &TRestoreForm::PickFolderClick);
    what->addWidget(rbWhole, 0, 0, 1, 3);
    what->addWidget(rbSubFolder, 1, 0);
    what->addWidget(cbSubFolder, 1, 1);
    what->addWidget(btnPickFolder, 1, 2);
    what->addWidget(rbDatabase, 2, 0);
    what->addWidget(cbDatabase, 2, 1, 1, 2);
    what->setColumnStretch(1, 1);
    // activated fires only on a user's choice, so refilling the combo in PlanChanged does not
    // switch the radio.
    connect(cbDatabase, &QComboBox::activated, this, [this] { rbDatabase->setChecked(true); });
    auto* whatGroup = new QButtonGroup(this);
    // The button group keeps the three choices exclusive, including while some of them are hidden.
    for (QRadioButton* r : {rbWhole, rbSubFolder, rbDatabase}) whatGroup->addButton(r);
    rbWhole->setChecked(true);
    // Typing or picking a folder means the subfolder.
    connect(cbSubFolder, &QComboBox::editTextChanged, this, [this](const QString& t) {
        // Blank or whitespace-only text does not switch the radio. setEditText from SetSubFolder
        // also goes through here, which is how a picked folder checks the subfolder choice.
        if (!t.trimmed().isEmpty()) rbSubFolder->setChecked(true);
    });

    gbWhere = new QGroupBox("Nereye");
    gbWhere->setObjectName("gbWhere");
    auto* where = new QGridLayout(gbWhere);
    rbNewFolder = new QRadioButton("Yeni klasor (kaynagin yaninda, <kaynak>_geri_<zaman>)");
    rbNewFolder->setObjectName("rbNewFolder");
    rbOriginal = new QRadioButton("Ozgun yer");
    rbOriginal->setObjectName("rbOriginal");
    rbOtherFolder = new QRadioButton("Baska klasor:");
    rbOtherFolder->setObjectName("rbOtherFolder");
    edFolder = new QLineEdit;
    edFolder->setObjectName("edFolder");
    edFolder->setAccessibleName("Hedef klasor");
    btnBrowse = new QPushButton("Gozat...");
    btnBrowse->setObjectName("btnBrowse");
    rbNewDatabase = new QRadioButton("Yeni veritabani adi:");
    rbNewDatabase->setObjectName("rbNewDatabase");
    edNewDatabase = new QLineEdit;
    edNewDatabase->setObjectName("edNewDatabase");
    edNewDatabase->setAccessibleName("Yeni veritabani adi");
    where->addWidget(rbNewFolder, 0, 0, 1, 3);
    where->addWidget(rbOriginal, 1, 0, 1, 3);
    where->addWidget(rbOtherFolder, 2, 0);
    where->addWidget(edFolder, 2, 1);
    where->addWidget(btnBrowse, 2, 2);
    where->addWidget(rbNewDatabase, 3, 0);
    where->addWidget(edNewDatabase, 3, 1, 1, 2);
    where->setColumnStretch(1, 1);
    auto* whereGroup = new QButtonGroup(this);
    for (QRadioButton* r : {rbNewFolder, rbOriginal, rbOtherFolder, rbNewDatabase}) whereGroup->addButton(r);
    rbNewFolder->setChecked(true);
    // Typing a place chooses it.
    connect(edFolder, &QLineEdit::textEdited, this, [this] { rbOtherFolder->setChecked(true); });
    connect(edNewDatabase, &QLineEdit::textEdited, this, [this] { rbNewDatabase->setChecked(true); });
    connect(btnBrowse, &QPushButton::clicked, this, &TRestoreForm::BrowseClick);
    groups->addWidget(gbWhat, 2);
    groups->addWidget(gbWhere, 3);
    root->addLayout(groups);

    auto* policy = new QHBoxLayout;
    lblConflict = new QLabel("Hedefte ayni adli dosya varsa:");
    cbConflict = new QComboBox;
    cbConflict->setObjectName("cbConflict");
    cbConflict->setAccessibleName("Cakisma kurali");
    // Each item carries its enum value as an int, which Choices reads back through currentData.
    cbConflict->addItem("Ayni icerikse atla, farkliysa ikisini de tut", static_cast<int>(TRestoreConflict::SkipIdentical));
    cbConflict->addItem("Uzerine yaz", static_cast<int>(TRestoreConflict::Overwrite));
    cbConflict->addItem("Ikisini de tut (yeni ad)", static_cast<int>(TRestoreConflict::KeepBoth));
    lblConflict->setBuddy(cbConflict);
    chkReplace = new QCheckBox("Var olan veritabaninin yerine yaz");
    chkReplace->setObjectName("chkReplace");
    policy->addWidget(lblConflict);
    policy->addWidget(cbConflict);
    policy->addSpacing(16);
    policy->addWidget(chkReplace);
    policy->addStretch(1);
    root->addLayout(policy);

    lvItems = new QTreeWidget;
    lvItems->setObjectName("lvItems");
    lvItems->setAccessibleName("Geri yuklenecek dosyalar");
    SetupReportList(lvItems,
                    {{"Dosya", 280}, {"Islem", 120}, {"Durum", 80}, {"Boyut", 80}, {"Hedef ve neden", 340}});
    lvItems->header()->setStretchLastSection(true);
    root->addWidget(lvItems, 1);

    lblSummary = new QLabel("Onizle, Drive'dan neyin yazilacagini, atlanacagini ve degisecegini hicbir seyi "
                            "degistirmeden listeler.");
    lblSummary->setObjectName("lblSummary");
    lblSummary->setWordWrap(true);
    lblSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(lblSummary);

    auto* progress = new QHBoxLayout;
    pbRestore = new QProgressBar;
    pbRestore->setObjectName("pbRestore");
    // Positions run from 0 to 1000; Finish sets 1000 when a restore succeeds.
    pbRestore->setRange(0, 1000);
    pbRestore->setTextVisible(false);
    pbRestore->setFixedHeight(14);
    lblProgress = new QLabel;
    lblProgress->setObjectName("lblProgress");
    progress->addWidget(pbRestore, 1);
    progress->addWidget(lblProgress, 2);
    root->addLayout(progress);

    auto* buttons = new QHBoxLayout;
    btnPreview = new QPushButton("Onizle");
    btnPreview->setObjectName("btnPreview");
    btnRestore = new QPushButton("Geri Yukle");
    btnRestore->setObjectName("btnRestore");
    btnCancel = new QPushButton("Iptal");
    btnCancel->setObjectName("btnCancel");
    btnCancel->setToolTip("Geri yuklemeyi siradaki dosyada ya da parcada durdurur.");
    btnClose = new QPushButton("Kapat");
    btnClose->setObjectName("btnClose");
    for (QPushButton* b : {btnPreview, btnRestore, btnCancel, btnClose}) {
        b->setMinimumSize(110, 32);
        b->setAutoDefault(false);
    }
    buttons->addWidget(btnPreview);
    buttons->addStretch(1);
    buttons->addWidget(btnRestore);
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnClose);
    root->addLayout(buttons);
    connect(btnPreview, &QPushButton::clicked, this, &TRestoreForm::PreviewClick);
    connect(btnRestore, &QPushButton::clicked, this, &TRestoreForm::RestoreClick);
    connect(btnCancel, &QPushButton::clicked, this, &TRestoreForm::CancelClick);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);

    setTabOrder(cbPlan, cbPoint);
}

// Returns a pointer into FPlans, or null when there are no plans or the combo has no current item.
const TBackupPlan* TRestoreForm::CurrentPlan() const {
    const int i = cbPlan->currentIndex();
    return i >= 0 && i < static_cast<int>(FPlans.size()) ? &FPlans[static_cast<size_t>(i)] : nullptr;
}

// The controls follow the plan's kind: a folder plan restores files into folders, a database
// plan a database under a new name or path.
void TRestoreForm::PlanChanged() {
    const TBackupPlan* plan = CurrentPlan();
    const bool folder = plan && IsFolderPlan(*plan);
    const bool firebird = plan && IsFirebirdPlan(*plan);
    // Anything that is neither a folder plan nor a Firebird plan is treated as the other database
    // kind. With no plan at all, all three flags are false.
    const bool sql = plan && !folder && !firebird;
    rbSubFolder->setVisible(folder);
    cbSubFolder->setVisible(folder);
    btnPickFolder->setVisible(folder);
    rbDatabase->setVisible(sql);
    cbDatabase->setVisible(sql);
    cbSubFolder->clear();
    cbDatabase->clear();
    if (sql)
        for (const auto& name : GetPlanDatabaseNames(*plan)) cbDatabase->addItem(QStr(name));
    rbWhole->setText(sql ? "Planin veritabani (tek veritabani)" : "Planin tamami");
    // A database plan with more than one database hides the "whole" choice, which leaves the
    // database radio checked below.
    rbWhole->setVisible(!sql || cbDatabase->count() <= 1);
    if (sql && cbDatabase->count() > 1) rbDatabase->setChecked(true);
    else rbWhole->setChecked(true);

    rbNewFolder->setVisible(folder);
    rbOriginal->setVisible(folder);
    rbOtherFolder->setVisible(folder || firebird);
    edFolder->setVisible(folder || firebird);
    btnBrowse->setVisible(folder || firebird);
    rbNewDatabase->setVisible(sql);
    edNewDatabase->setVisible(sql);
    rbOtherFolder->setText(firebird ? "Veritabani yolu:" : "Baska klasor:");
    edFolder->clear();
    edNewDatabase->clear();
    if (folder) {
        // A long source path must not widen the dialog past a small screen: its middle goes.
        const QString source = QStr(Trim(plan->SourceFolder));
        rbOriginal->setText("Ozgun yer: " + rbOriginal->fontMetrics().elidedText(source, Qt::ElideMiddle, 380));
        rbOriginal->setToolTip(source);
        rbNewFolder->setChecked(true);
    } else if (firebird) {
        rbOtherFolder->setChecked(true);
        edFolder->setPlaceholderText("sunucudaki yeni veritabani dosyasi, ornek /var/lib/firebird/data/geri.fdb");
    } else {
        rbNewDatabase->setChecked(true);
        edNewDatabase->setPlaceholderText("bos: <veritabani>_geri_<zaman>");
    }
    lblConflict->setVisible(folder);
    cbConflict->setVisible(folder);
    // The replace box shows only for database plans, and never when no plan is selected.
    chkReplace->setVisible(!folder && plan);
    chkReplace->setChecked(false);
    // The old list, preview key and paths belong to the previous plan; clearing them stops a
    // restore of this plan from reusing them.
    lvItems->clear();
    FShownItems = 0;
    FPreviewKey.clear();
    FPreviewPaths.clear();
    pbRestore->setValue(0);
    lblProgress->clear();
    UpdateControls();
    // The listing is started last, after the controls already show the new plan's kind.
    StartListing();
}

// The Cancel button is enabled only while a run is out and no stop has been asked yet; the listing
// does not count as busy.
void TRestoreForm::UpdateControls() {
    const bool idle = !FBusy;
    for (QWidget* w : std::initializer_list<QWidget*>{cbPlan, cbPoint, gbWhat, gbWhere, cbConflict, chkReplace})
        w->setEnabled(idle);
    btnPreview->setEnabled(idle && CurrentPlan());
    btnRestore->setEnabled(idle && CurrentPlan());
    btnCancel->setEnabled(FBusy && !FStopAsked);
    btnClose->setEnabled(idle);
}

// The points in time and the folders come from the plan's Drive listing, read on a worker; an
// answer for a plan no longer chosen is dropped.
void TRestoreForm::StartListing() {
    // The point combo first holds only the "current" or "newest" entry until the listing answers.
    const TBackupPlan* current = CurrentPlan();
    cbPoint->clear();
    if (!current) {
        lblListing->setText("Geri yuklenecek plan yok.");
        return;
    }
    // The worker gets its own copies of the plan, context, config and regional settings, so it
    // never touches the form's data.
    const TBackupPlan plan = *current;
    cbPoint->addItem(IsFolderPlan(plan) ? kRestorePointCurrent : kRestorePointNewest);
    lblListing->setText("Drive'daki yedek zamanlari okunuyor...");
    FListing = true;
    // Every request gets a new serial. If serial 3 is still out when the user picks another plan,
    // serial 4 is started and the answer to 3 is dropped at the check below.
    const int serial = ++FListingSerial;
    const TEngineContext context = FContext;
    const TMSSQLBackupConfig config = FSqlConfig;
    const TFormatSettings regional = FRegional;
    RunInBackground<TListing>(
        this,
        [=]() {
            TListing r;
            r.Serial = serial;
            try {
                TCloudBackupService engine(context, config);
                engine.SetRegionalSettings(regional);
                std::vector<TDriveFileInfo> files;
                // Points and Folders are built from whatever files holds, even when the listing
                // reports a failure.
                r.Ok = engine.ListPlanDriveBackups(plan, files, r.Message);
                r.Points = RestorePoints(plan, files);
                if (IsFolderPlan(plan)) r.Folders = RestoreSubFolders(files);
            } catch (const std::exception& e) {
                LogException("Geri yukleme listesi", &e);
                r.Ok = false;
                r.Message = e.what();
            }
            return r;
        },
        [this](TListing r) {
            if (r.Serial != FListingSerial) return;
            FListing = false;
            // A time typed meanwhile stays.
            const QString typed = cbPoint->currentText().trimmed();
            // Only a time the user typed is kept; text equal to the first entry counts as nothing
            // typed.
            const bool keep = !typed.isEmpty() && typed != cbPoint->itemText(0);
            cbPoint->clear();
            for (const auto& p : r.Points) cbPoint->addItem(QStr(p));
            // Selecting the first entry and then putting back the typed text keeps the operator's
            // time over the fresh list.
            cbPoint->setCurrentIndex(0);
            if (keep) cbPoint->setEditText(typed);
            const QString sub = cbSubFolder->currentText();
            {
                // Blocked so that putting back the old text does not fire editTextChanged and
                // check the subfolder radio on the user's behalf.
                const QSignalBlocker block(cbSubFolder);
                cbSubFolder->clear();
                for (const auto& f : r.Folders) cbSubFolder->addItem(QStr(f));
                cbSubFolder->setEditText(sub);
            }
            if (!r.Ok)
                SetFittedText(lblListing, QStr("Drive okunamadi: " + r.Message));
            else
                SetFittedText(lblListing, QStr(Format("Drive'da %d yedek zamani bulundu.",
                                                      static_cast<int>(r.Points.size()) - 1)));
            emit ListingFinished();
        });
}

// Reads every control, hidden ones too; when no matching radio is checked, What and Where keep the
// TRestoreChoices defaults.
TRestoreChoices TRestoreForm::Choices() const {
    TRestoreChoices c;
    const TBackupPlan* plan = CurrentPlan();
    const bool folder = plan && IsFolderPlan(*plan);
    const bool sql = plan && !folder && !IsFirebirdPlan(*plan);
    c.Point = StdStr(cbPoint->currentText());
    if (folder && rbSubFolder->isChecked()) c.What = TRestoreWhat::SubFolder;
    else if (sql && rbDatabase->isChecked()) c.What = TRestoreWhat::Database;
    c.SubFolder = StdStr(cbSubFolder->currentText());
    // The database name counts only when the database choice is taken.
    if (c.What == TRestoreWhat::Database) c.Database = StdStr(cbDatabase->currentText());
    if (rbOriginal->isChecked()) c.Where = TRestoreWhere::Original;
    else if (rbOtherFolder->isChecked()) c.Where = TRestoreWhere::OtherFolder;
    else if (rbNewDatabase->isChecked()) c.Where = TRestoreWhere::NewDatabase;
    c.Folder = StdStr(edFolder->text());
    c.NewDatabase = StdStr(edNewDatabase->text());
    c.Conflict = static_cast<TRestoreConflict>(cbConflict->currentData().toInt());
    c.Replace = chkReplace->isChecked();
    return c;
}

bool TRestoreForm::BuildOptions(bool dryRun, TRestoreOptions& options, std::string& error) const {
    const TBackupPlan* plan = CurrentPlan();
    if (!plan) {
        error = "Geri yuklemek icin bir plan secin.";
        return false;
    }
    // A hidden control of another plan kind never adds to the options.
    TRestoreChoices c = Choices();
    // The subfolder text counts only for a folder plan.
    if (!IsFolderPlan(*plan)) c.SubFolder.clear();
    return BuildRestoreOptions(*plan, c, dryRun, options, error);
}

void TRestoreForm::SetSubFolder(const std::string& path) {
    const TBackupPlan* plan = CurrentPlan();
    // A blank path, a non-folder plan, or no plan at all leaves the combo unchanged.
    if (!plan || !IsFolderPlan(*plan) || Trim(path).empty()) return;
    cbSubFolder->setEditText(QStr(path)); // checks "Alt klasor"
}

// The folders of the Drive listing as a tree; the one picked becomes the subfolder.
void TRestoreForm::PickFolderClick() {
    // The tree is built from the combo's items, which come from the last listing; an empty combo
    // gives an empty tree.
    std::vector<TDriveFileInfo> folders;
    for (int i = 0; i < cbSubFolder->count(); ++i) {
        TDriveFileInfo f;
        f.RelativePath = StdStr(cbSubFolder->itemText(i));
        f.MimeType = TGoogleDrive::kFolderMimeType;
        folders.push_back(f);
    }
    auto* dialog = new QDialog(this);
    dialog->setObjectName("FolderPicker");
    dialog->setWindowTitle("Alt Klasor Sec");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->resize(420, 420);
    auto* layout = new QVBoxLayout(dialog);
    auto* tree = new QTreeWidget;
    tree->setObjectName("tvFolders");
    tree->setHeaderHidden(true);
    tree->setAccessibleName("Drive klasorleri");
    const std::vector<TDriveTreeNode> nodes = DriveFileTree(folders);
    std::vector<QTreeWidgetItem*> items;
    const QString current = cbSubFolder->currentText().trimmed();
    for (const auto& n : nodes) {
        // This relies on each node's parent coming earlier in nodes, so that items already holds
        // the parent when its child is built.
        auto* item = n.Parent >= 0 ? new QTreeWidgetItem(items[static_cast<size_t>(n.Parent)])
                                   : new QTreeWidgetItem(tree);
        // The shown name has its control characters escaped, while the raw path is kept in
        // UserRole for SetSubFolder.
        item->setText(0, QStr(EscapeControlChars(n.Name)));
        item->setData(0, Qt::UserRole, QStr(n.Path));
        items.push_back(item);
        if (QStr(n.Path) == current) tree->setCurrentItem(item);
    }
    tree->expandAll();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(tree, 1);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(tree, &QTreeWidget::itemDoubleClicked, dialog, &QDialog::accept);
    // The tree is still alive when accepted is emitted, because the dialog deletes itself only
    // after closing.
    connect(dialog, &QDialog::accepted, this, [this, tree] {
        if (QTreeWidgetItem* item = tree->currentItem()) SetSubFolder(StdStr(item->data(0, Qt::UserRole).toString()));
    });
    // open() is window-modal and returns at once; the choice arrives later through the accepted
    // connection.
    dialog->open();
}

void TRestoreForm::BrowseClick() {
    const TBackupPlan* plan = CurrentPlan();
    if (!plan) return;
    TFileDialogCall call;
    // A typed folder first, else the plan's own folder.
    const std::string typed = Trim(StdStr(edFolder->text()));
    // A typed folder is used as the start only for folder plans; Firebird and other database plans
    // always start from PlanStartFolder.
    call.StartDir = QStr(!typed.empty() && IsFolderPlan(*plan) ? typed
                                                              : PlanStartFolder(*plan, FSqlConfig.BackupOutputDir));
    if (IsFirebirdPlan(*plan)) {
        // A save dialog, because the Firebird target is a new database file.
        call.Save = true;
        call.Title = "Geri yuklenecek veritabani dosyasini secin";
        call.Filter = "Firebird veritabani (*.fdb);;Tum dosyalar (*)";
        call.DefaultSuffix = "fdb";
    } else {
        call.PickFolder = true;
        call.Title = "Geri yuklemenin yapilacagi klasoru secin";
    }
    const QString path = ShowFileDialog(this, call).trimmed();
    if (path.isEmpty()) return;
    edFolder->setText(path);
    rbOtherFolder->setChecked(true);
}

void TRestoreForm::PreviewClick() { Start(true); }

// The options are built here only to show options.To in the confirmation; Start builds them again
// itself.
void TRestoreForm::RestoreClick() {
    if (FBusy) return;
    TRestoreOptions options;
    std::string error;
    if (!BuildOptions(false, options, error)) {
        ShowMessageBox(this, QMessageBox::Warning, windowTitle(), QStr(error));
        return;
    }
    // Into the source itself only when the operator means it.
    const TBackupPlan* plan = CurrentPlan();
    // Only a restore into the plan's original folder asks for confirmation, and any answer other
    // than Yes cancels it.
    if (IsFolderPlan(*plan) && rbOriginal->isChecked() &&
        ShowMessageBox(this, QMessageBox::Question, windowTitle(),
                       QStr("Dosyalar planin ozgun klasorune geri yuklenecek:\n" + options.To +
                            "\nDevam edilsin mi?"),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    Start(false);
}

// Checks the options before changing any state, so a bad choice leaves the form idle and its list
// untouched.
void TRestoreForm::Start(bool dryRun) {
    if (FBusy) return;
    TRestoreOptions options;
    std::string error;
    if (!BuildOptions(dryRun, options, error)) {
        ShowMessageBox(this, QMessageBox::Warning, windowTitle(), QStr(error));
        return;
    }
    const TBackupPlan plan = *CurrentPlan();
    FBusy = true;
    FStopAsked = false;
    FDryRun = dryRun;
    // Each run gets its own stop flag, so a stop asked for an earlier run cannot reach this one.
    FStop = std::make_shared<std::atomic<bool>>(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    // A restore right after its preview keeps the preview's rows, each waiting for its file.
    const std::string key = PreviewKey(plan.ID, options);
    // For example, a 3-file preview followed by a restore with the same key keeps the 3 rows and
    // marks each Waiting. A preview cut at 5000 rows, or a list whose row count no longer matches
    // the stored paths, gets a fresh list.
    const bool keepRows = !dryRun && key == FPreviewKey && FShownItems <= kMaxListedItems &&
                          lvItems->topLevelItemCount() == static_cast<int>(FPreviewPaths.size());
    // Only a preview sets the key, so a restore clears it and a second restore cannot reuse rows
    // the first one already changed.
    FPreviewKey = dryRun ? key : std::string();
    // -1 means no row is highlighted as being written.
    FWritingRow = -1;
    if (keepRows) {
        FRows.Start(FPreviewPaths);
        for (int i = 0; i < lvItems->topLevelItemCount(); ++i) SetRowState(i, TRestoreRowState::Waiting);
    } else {
        lvItems->clear();
        FShownItems = 0;
        FRows.Start({});
    }
    FPreviewPaths.clear();
    pbRestore->setValue(0);
    lblProgress->setText(dryRun ? "Onizleme hazirlaniyor..." : "Geri yukleme basliyor...");
    lblSummary->setText(dryRun ? "Onizleme: Drive okunuyor, hicbir sey degismiyor." : "Geri yukleniyor...");
    UpdateControls();
    // Started here so that ShowProgress can report the time since this run began.
    FClock.start();

    // Every post from the worker goes through this guard, so posts that arrive after the form is
    // gone are dropped.
    const QPointer<TRestoreForm> guard(this);
    const TEngineContext context = FContext;
    const TMSSQLBackupConfig config = FSqlConfig;
    const TFormatSettings regional = FRegional;
    const std::shared_ptr<std::atomic<bool>> stop = FStop;
    RunInBackground<TRunOutcome>(
        this,
        [=]() {
            TRunOutcome out;
            // Iptal stops this restore only, not the process's other work.
            const TStopScope scope(*stop);
            // Items go over in batches and progress at most every tenth of a second: a tree of many
            // small files must not flood the UI thread.
            std::vector<TRestoreItem> batch;
            // Starts at the clock's epoch, so the first progress report is always posted.
            std::chrono::steady_clock::time_point lastPost{};
            TRestoreProgress last;
            bool progressed = false;
            auto flush = [&] {
                if (batch.empty()) return;
                // The batch is moved into the posted call, and clear() leaves the moved-from
                // vector empty and ready for reuse.
                PostTo(guard, [items = std::move(batch)](TRestoreForm* f) { f->AddItems(items); });
                batch.clear();
            };
            try {
                TCloudBackupService engine(context, config);
                engine.SetRegionalSettings(regional);
                TRestore restore(engine);
                restore.SetOnItem([&](const TRestoreItem& item) {
                    batch.push_back(item);
                    // Items are posted 200 at a time; the rest go out with the next progress post
                    // or the final flush.
                    if (batch.size() >= 200) flush();
                });
                restore.SetOnProgress([&](const TRestoreProgress& p) {
                    last = p;
                    progressed = true;
                    const auto now = std::chrono::steady_clock::now();
                    // With reports every 30 ms, for example, about one in four is posted. The
                    // skipped ones are still kept in last.
                    if (now - lastPost < std::chrono::milliseconds(100)) return;
                    lastPost = now;
                    flush();
                    PostTo(guard, [p](TRestoreForm* f) { f->ShowProgress(p); });
                });
                // The item and progress callbacks run on this worker thread and touch only this
                // lambda's locals; the form sees their work only through PostTo.
                restore.Run(plan, options, out.Result);
            } catch (const std::exception& e) {
                // A worker must never let an exception go.
                LogException("Geri yukleme", &e);
                out.Result.Ok = false;
                out.Result.Message = std::string("Geri yukleme basarisiz: ") + e.what();
            }
            // The final flush and the last progress report keep the items and progress that the
            // batching and throttle held back from being lost.
            flush();
            if (progressed) PostTo(guard, [last](TRestoreForm* f) { f->ShowProgress(last); });
            return out;
        },
        [this, dryRun](TRunOutcome r) { Finish(dryRun, r.Result); });
}

// In a preview, each item becomes a new row. In a restore, FRows.Finish maps the item to its
// preview row, or to an index past the end that calls for a new row.
void TRestoreForm::AddItems(const std::vector<TRestoreItem>& items) {
    lvItems->setUpdatesEnabled(false);
    for (const auto& item : items) {
        const TRestoreItemRow row = RestoreItemRow(item, FRegional);
        QTreeWidgetItem* w = nullptr;
        if (FDryRun) {
            // FShownItems counts every item, listed or not, which is how Finish and Start know the
            // list was cut at kMaxListedItems.
            if (FShownItems++ >= kMaxListedItems) continue;
            FPreviewPaths.push_back(item.RelativePath);
        } else {
            // The preview's row of this file, or a new one.
            const int index = FRows.Finish(item);
            // An index past the current rows means a file the preview did not list; it gets a new
            // row and counts against the limit.
            if (index < lvItems->topLevelItemCount()) {
                w = lvItems->topLevelItem(index);
            } else if (FShownItems++ >= kMaxListedItems) {
                continue;
            }
        }
        if (!w) w = new QTreeWidgetItem(lvItems);
        w->setText(0, QStr(row.Path));
        w->setText(1, QStr(row.Action));
        w->setText(3, QStr(row.Size));
        w->setText(4, QStr(row.Detail));
        w->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        w->setToolTip(4, QStr(row.Detail));
        // The state column is written only during a restore; preview rows leave it empty.
        if (!FDryRun) SetRowState(lvItems->indexOfTopLevelItem(w), RestoreRowStateOf(item.Action));
        if (item.Action == TRestoreItem::TAction::Failed || item.Action == TRestoreItem::TAction::Refused)
            for (int c = 0; c < lvItems->columnCount(); ++c) w->setForeground(c, RgbColor(0xB3261E));
    }
    lvItems->setUpdatesEnabled(true);
    if (!FDryRun) ShowWritingRow();
}

void TRestoreForm::SetRowState(int row, TRestoreRowState state) {
    QTreeWidgetItem* w = lvItems->topLevelItem(row);
    if (!w) return;
    w->setText(kStateColumn, RestoreRowStateText(state));
    // The colours are indexed by the state's integer value.
    static const std::uint32_t colours[] = {0x6B7280, 0x1D4ED8, 0x15803D, 0x6B7280, 0xB3261E};
    w->setForeground(kStateColumn, RgbColor(colours[static_cast<int>(state)]));
}

// The first row still waiting is the file on its way; the list follows it.
void TRestoreForm::ShowWritingRow() {
    // -1 once the run is no longer busy, which is how Finish clears the highlight.
    const int writing = FBusy ? FRows.Writing() : -1;
    if (writing == FWritingRow) return;
    // The previous row goes back to Waiting only if it is still waiting; a finished row keeps the
    // state AddItems gave it.
    if (FWritingRow >= 0 && FRows.State(FWritingRow) == TRestoreRowState::Waiting)
        SetRowState(FWritingRow, TRestoreRowState::Waiting);
    FWritingRow = writing;
    if (writing < 0) return;
    SetRowState(writing, TRestoreRowState::Writing);
    if (QTreeWidgetItem* w = lvItems->topLevelItem(writing)) lvItems->scrollToItem(w);
}

void TRestoreForm::ShowProgress(const TRestoreProgress& p) {
    // Seconds since Start began this run, taken from FClock.
    const double seconds = static_cast<double>(FClock.elapsed()) / 1000.0;
    // While a stop is pending, each progress line is prefixed so the stop stays visible.
    const QString text = FStopAsked ? QString("Durduruluyor... ") + QStr(RestoreProgressText(p, seconds, FRegional))
                                    : QStr(RestoreProgressText(p, seconds, FRegional));
    const int position = RestoreProgressPosition(p);
    pbRestore->setValue(position);
    SetFittedText(lblProgress, text);
    if (!FDryRun) ShowWritingRow();
    emit ProgressShown(text, position);
}

void TRestoreForm::Finish(bool dryRun, const TRestoreResult& result) {
    FBusy = false;
    QApplication::restoreOverrideCursor();
    FStopAsked = false;
    FStop.reset();
    FLastResult = result;
    // Only a successful restore fills the bar; a preview or a failed run leaves it where the last
    // progress put it.
    if (result.Ok && !dryRun) pbRestore->setValue(1000);
    // Because FBusy is already false, ShowWritingRow finds no writing row and clears the
    // highlight.
    if (!dryRun) ShowWritingRow(); // no row is being written any more
    // After a failed run, the next restore cannot reuse these rows.
    if (!result.Ok) FPreviewKey.clear();
    std::string summary = result.Message;
    if (FShownItems > kMaxListedItems)
        summary += Format(" (listede ilk %d dosya gosteriliyor)", kMaxListedItems);
    if (!dryRun) summary += "\nDosyalar: " + FRows.Summary();
    lblSummary->setText(QStr(summary));
    lblProgress->setText(dryRun ? "Onizleme bitti." : result.Stopped ? "Durduruldu." : result.Ok ? "Bitti." : "Hata.");
    UpdateControls();
    emit WorkFinished(dryRun, result.Ok);
    // A close asked for during the run happens now, and the result box is skipped. close() goes
    // through, because FBusy is already false.
    if (FCloseWhenDone) {
        close();
        return;
    }
    if (!dryRun)
        ShowMessageBox(this,
                       result.Ok        ? QMessageBox::Information
                       : result.Stopped ? QMessageBox::Warning
                                        : QMessageBox::Critical,
                       windowTitle(), QStr(result.Message));
}

// The engine checks this restore's stop between two files and two pieces of one.
void TRestoreForm::CancelClick() {
    // Only the first request counts, and only while a run is out.
    if (!FBusy || FStopAsked) return;
    FStopAsked = true;
    if (FStop) FStop->store(true);
    lblProgress->setText("Durduruluyor...");
    UpdateControls();
}

// Escape while busy goes through closeEvent, so the user is asked before anything stops.
void TRestoreForm::reject() {
    if (FBusy) {
        close(); // closeEvent asks
        return;
    }
    QDialog::reject();
}

// While busy, the close is always ignored. A Yes answer stops the run and sets FCloseWhenDone, so
// Finish closes the window once the worker has returned.
void TRestoreForm::closeEvent(QCloseEvent* event) {
    if (!FBusy) {
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    // A close already arranged for the end of the run does not ask again.
    if (FCloseWhenDone) return;
    if (ShowMessageBox(this, QMessageBox::Question, windowTitle(),
                       "Geri yukleme devam ediyor.\nDurdurulsun ve pencere kapatilsin mi?",
                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
        FCloseWhenDone = true;
        CancelClick();
    }
}
