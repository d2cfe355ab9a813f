/*
 * Edits one backup plan of three kinds (list index 0 SQL, 1 folder, 2 Firebird) on a fixed-size
 * page inside a scroll area, with a fixed button row below it. Execute fills the controls with
 * LoadPlan, runs the dialog modally and, only when it is accepted, writes the controls back with
 * SaveToPlan. ApplyBackupTypeUI and ScheduleTypeChange re-run after each change of type,
 * encryption, differential, schedule type or automatic run, and decide which controls are shown
 * and enabled. FLoaded holds the plan as the controls read it just after loading, and reject
 * compares a fresh CurrentPlan against it before discarding edits. FBusy is set while the SQL
 * database listing runs in the background, and it blocks saving, closing and a second listing.
 */
#include "ui/frmSQLTaskEdit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "core/uAppConfig.h"
#include "core/uText.h"
#include "ui/uPlanEditorModel.h"
#include "ui/uUiOperations.h"
#include "ui/uUiShared.h"

namespace {

// Height of every single-line edit and drop-down list on the page, so that the edits and lists in
// a row line up.
constexpr int kEditHeight = 23;
constexpr std::uint32_t kHintColor = 0x808080;

// Index 0 is empty so that indices 1 to 7, the ones FDayChecks and the week-day encoding use, can
// index this array directly.
const char* const kDayCaptions[8] = {"", "Paz", "Pzt", "Sal", "Car", "Per", "Cum", "Cmt"};

// Places a bold section caption at the shared left edge of 24. adjustSize runs after the font
// change so the label fits the wider bold text.
QLabel* MakeHeading(QWidget* parent, const QString& text, int top) {
    QLabel* l = MakeLabel(parent, nullptr, text, 24, top);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    l->adjustSize();
    return l;
}

// Builds a fixed-position drop-down with the given items and the shared edit height.
QComboBox* MakeList(QWidget* parent, const char* name, const QStringList& items, int left, int top, int width) {
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->setEditable(false); // drop-down lists accept only their items
    c->addItems(items);
    c->setGeometry(left, top, width, kEditHeight);
    return c;
}

} // namespace

TSQLTaskEditForm::TSQLTaskEditForm(const TEngineContext& context, QWidget* owner)
    : QDialog(owner), FContext(context) {
    setObjectName("SQLTaskEditForm");
    setWindowTitle("Yedekleme Gorevi");
    setFont(UiFont(12));
    SetBackground(this, 0xFFFFFF);
    setSizeGripEnabled(true);
    BuildControls();
    // Both lists start on their first item and both adaptations run, so a new plan opens as the
    // SQL type with a periodic schedule and matching controls.
    cmbScheduleType->setCurrentIndex(0);
    cmbBackupType->setCurrentIndex(0);
    ApplyBackupTypeUI();
    ScheduleTypeChange();
    // The given size and minimum, but never more than the screen offers: the scroll box shows
    // the rest, the button row below it stays in view.
    FitToScreen(this, QSize(1150, 950), QSize(1080, 900));
    // Taken last, after every default is in place, so Modified stays false until the user changes
    // something.
    FLoaded = CurrentPlan();
}

TSQLTaskEditForm::~TSQLTaskEditForm() = default;

// The form lives on the stack with no parent. A cancelled dialog leaves the plan untouched. On
// acceptance, SaveToPlan writes over the caller's plan, and fields it does not assign keep their
// previous values.
bool TSQLTaskEditForm::Execute(const TEngineContext& context, TBackupPlan& plan) {
    TSQLTaskEditForm form(context, nullptr);
    form.LoadPlan(plan);
    form.setWindowState(form.windowState() | Qt::WindowMaximized);
    if (form.exec() != QDialog::Accepted) return false;
    form.SaveToPlan(plan);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Layout

void TSQLTaskEditForm::BuildControls() {
    // No margins: the scroll area and the button row fill the dialog edge to edge, one above the
    // other.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    FScrollBox = new QScrollArea(this);
    FScrollBox->setObjectName("ScrollBox");
    FScrollBox->setFrameShape(QFrame::NoFrame);
    // The content keeps the fixed size set below. A window smaller than that gets scroll bars
    // instead of squeezing the controls, which are placed at absolute positions.
    FScrollBox->setWidgetResizable(false);
    FScrollBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FScrollBox->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(FScrollBox);

    QWidget* c = FContent = new QWidget;
    c->setObjectName("ScrollContent");
    SetBackground(c, 0xFFFFFF);
    // As wide as the controls: a 1024-pixel screen shows them without a sideways scroll bar.
    c->setFixedSize(1006, 1236);

    // Controls are placed at absolute pixel positions: the left column starts at 24 and the right
    // column at 514.
    lblTitle = MakeLabel(c, "lblTitle", "SQL Yedekleme Gorevi", 24, 18, 980);
    lblTitle->setFont(UiFont(20, true));
    lblTitle->resize(980, 30);
    lblHint = MakeLabel(c, "lblHint",
                        "SQL veritabani veya klasor kaynagini secip zamanlama ve bulut hedefini tek ekranda yonetin.",
                        24, 58, 980);
    SetTextColor(lblHint, kHintColor);

    MakeHeading(c, "1. Gorev Bilgileri", 104);
    MakeLabel(c, "lblName", "Gorev Adi", 24, 142);
    edtName = MakeEdit(c, "edtName", 24, 170, 450, kEditHeight);
    lblBackupType = MakeLabel(c, "lblBackupType", "Backup Turu", 514, 142);
    cmbBackupType = MakeList(c, "cmbBackupType", {"SQL", "Klasor", "Firebird"}, 514, 170, 220);
    MakeLabel(c, "lblDescription", "Aciklama", 24, 218);
    memDescription = new QPlainTextEdit(c);
    memDescription->setObjectName("memDescription");
    memDescription->setGeometry(24, 246, 980, 86);
    memDescription->setTabChangesFocus(true); // Tab moves on; a description needs no tab characters

    MakeHeading(c, "2. Kaynak / Yerel Klasor", 376);
    // The caption is empty here. ApplyBackupTypeUI fills it for each type, and does the same for
    // lblDataSource.
    lblTempDirInfo = MakeLabel(c, "lblTempDirInfo", "", 24, 414, 810);
    edtTempDir = MakeEdit(c, "edtTempDir", 24, 442, 810, kEditHeight);
    btnBrowse = MakeButton(c, "btnBrowse", "Gozat", 850, 440, 154);

    MakeHeading(c, "3. Kaynak ve Hedef", 506);
    lblDataSource = MakeLabel(c, "lblDataSource", "", 24, 544, 470);
    lblDataSource->setWordWrap(true);
    // edtDatabase and clbDatabases share the same spot at 24,572. ApplyBackupTypeUI shows only one
    // of them: the edit for Firebird, the list for the other types.
    edtDatabase = MakeEdit(c, "edtDatabase", 24, 572, 450, kEditHeight);
    clbDatabases = new QListWidget(c);
    clbDatabases->setObjectName("clbDatabases");
    clbDatabases->setGeometry(24, 572, 450, 118);
    btnLoadDatabases = MakeButton(c, "btnLoadDatabases", "DB Listele", 24, 700, 140);
    btnSelectAllDatabases = MakeButton(c, "btnSelectAllDatabases", "Tümünü Seç", 174, 700, 140);
    MakeLabel(c, "lblDriveFolder", "Bulut Alt Klasoru", 514, 544);
    edtDriveFolder = MakeEdit(c, "edtDriveFolder", 514, 572, 490, kEditHeight);
    lblReportEmails = MakeLabel(c, "lblReportEmails", "Rapor Mail Alicilari", 514, 624);
    edtReportEmails = MakeEdit(c, "edtReportEmails", 514, 652, 490, kEditHeight);
    edtReportEmails->setPlaceholderText("bt@firma.com; yonetim@firma.com");

    MakeHeading(c, "4. İşlem Ayarları", 760);
    chkEnabled = MakeCheck(c, "chkEnabled", "Etkin", 24, 800, 100);
    chkCompression = MakeCheck(c, "chkCompression", "SQL Sıkıştırma", 130, 800, 150);
    chkDifferential = MakeCheck(c, "chkDifferential", "Fark Yedek", 290, 800, 130);
    chkDeleteLocal = MakeCheck(c, "chkDeleteLocal", "Yereli Sil", 430, 800, 120);
    chkRarEncryption = MakeCheck(c, "chkRarEncryption", "RAR Sıfrele", 560, 800, 130);
    lblFullInterval = MakeLabel(c, "lblFullInterval", "Tam Yedek Periyodu:", 290, 830);
    edtFullInterval = MakeEdit(c, "edtFullInterval", 415, 827, 40, kEditHeight);
    // A new plan's full-backup period defaults to 30 with the third unit selected. These two
    // controls stay disabled until differential backups are turned on.
    edtFullInterval->setText("30");
    cmbFullIntervalUnit = MakeList(c, "cmbFullIntervalUnit", {"Dakika", "Saat", "Gün"}, 460, 827, 85);
    cmbFullIntervalUnit->setCurrentIndex(2);
    lblRarPassword = MakeLabel(c, "lblRarPassword", "RAR Sıfresi", 820, 800);
    edtRarPassword = MakeEdit(c, "edtRarPassword", 820, 827, 184, kEditHeight);
    MaskWithStars(edtRarPassword);

    MakeLabel(c, "lblUploadRetry", "Ek upload deneme sayisi", 24, 854);
    edtUploadRetry = MakeEdit(c, "edtUploadRetry", 24, 882, 140, kEditHeight);
    MakeLabel(c, "lblLocalRetention", "Yerel saklama (gun)", 284, 854);
    edtLocalRetention = MakeEdit(c, "edtLocalRetention", 284, 882, 140, kEditHeight);
    MakeLabel(c, "lblFailedRetention", "Temizlik suresi (saat)", 584, 854);
    edtFailedRetention = MakeEdit(c, "edtFailedRetention", 584, 882, 140, kEditHeight);
    chkCleanupFailed = MakeCheck(c, "chkCleanupFailed", "Basarisiz .bak dosyalarini temizle", 24, 936, 420);

    MakeHeading(c, "5. Zamanlama", 1010);
    chkAutoRun = MakeCheck(c, "chkAutoRun", "Otomatik olarak calistir", 24, 1050, 220);
    chkRunOnStart = MakeCheck(c, "chkRunOnStart", "Servis acilisinda calistir", 284, 1050, 300);
    MakeLabel(c, "lblScheduleType", "Zamanlama Tipi", 24, 1104);
    cmbScheduleType = MakeList(c, "cmbScheduleType", {"Periyodik", "Gunluk", "Haftalik"}, 24, 1132, 220);
    MakeLabel(c, "lblInterval", "Periyot (dakika)", 284, 1104);
    edtInterval = MakeEdit(c, "edtInterval", 284, 1132, 140, kEditHeight);
    MakeLabel(c, "lblScheduleTime", "Calisma Saati", 474, 1104);
    timePicker = new QTimeEdit(c);
    timePicker->setObjectName("timePicker");
    timePicker->setDisplayFormat("HH:mm");
    timePicker->setTime(QTime(2, 0));
    timePicker->setGeometry(474, 1132, 150, kEditHeight);
    // Day boxes sit 138 pixels apart: day 1 at x 24 and day 7 at 24 + 138 × 6 = 852. With a width
    // of 98, day 7 ends at 950, inside the 1006-pixel content width. FDayChecks[0] is never set.
    for (int n = 1; n <= 7; ++n) {
        const QByteArray name = "chkDay" + QByteArray::number(n);
        FDayChecks[static_cast<size_t>(n)] =
            MakeCheck(c, name.constData(), kDayCaptions[n], 24 + 138 * (n - 1), 1194, 98);
    }
    // Kaydet and Iptal sit below the scroll box, in view at every window size.
    auto* buttons = new QWidget(this);
    buttons->setObjectName("PanelButtons");
    SetBackground(buttons, 0xF3F3F3);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(24, 8, 24, 8);
    row->addStretch(1);
    btnOK = MakeButton(buttons, "btnOK", "Kaydet", 0, 0, 110);
    btnOK->setMinimumWidth(110);
    btnOK->setDefault(true); // Enter in an edit saves, after the checks
    btnCancel = MakeButton(buttons, "btnCancel", "Iptal", 0, 0, 90);
    btnCancel->setMinimumWidth(90);
    row->addWidget(btnOK);
    row->addWidget(btnCancel);
    outer->addWidget(buttons);

    // Screen readers name each control after its caption; captions that change with the type
    // get a fixed name.
    const std::pair<const char*, QWidget*> buddies[] = {
        {"lblName", edtName},
        {"lblBackupType", cmbBackupType},
        {"lblDescription", memDescription},
        {"lblDriveFolder", edtDriveFolder},
        {"lblReportEmails", edtReportEmails},
        {"lblFullInterval", edtFullInterval},
        {"lblRarPassword", edtRarPassword},
        {"lblUploadRetry", edtUploadRetry},
        {"lblLocalRetention", edtLocalRetention},
        {"lblFailedRetention", edtFailedRetention},
        {"lblScheduleType", cmbScheduleType},
        {"lblInterval", edtInterval},
        {"lblScheduleTime", timePicker},
    };
    // Each label is found by the objectName it was given above. The colon is removed from its
    // text, so "Tam Yedek Periyodu:" becomes the accessible name of edtFullInterval without the
    // trailing colon.
    for (const auto& [label, control] : buddies) {
        auto* l = c->findChild<QLabel*>(label);
        l->setBuddy(control);
        control->setAccessibleName(l->text().remove(':'));
    }
    // These controls have no fixed caption of their own, or one whose text changes with the type,
    // so they are named directly.
    edtTempDir->setAccessibleName("Yerel klasor");
    edtDatabase->setAccessibleName("Firebird veritabani yolu");
    clbDatabases->setAccessibleName("Veritabanlari");
    cmbFullIntervalUnit->setAccessibleName("Tam yedek periyodu birimi");

    // Set only after every child exists. The scroll area takes ownership of the content widget
    // from here on.
    FScrollBox->setWidget(c);
    // Live scrolling: the content follows the thumb while it is dragged.
    FScrollBox->verticalScrollBar()->setTracking(true);

    // clicked fires only on user clicks, not on setChecked. The programmatic changes in LoadPlan
    // therefore do not trigger these handlers, and LoadPlan runs the adaptations itself at the
    // end.
    connect(cmbBackupType, &QComboBox::currentIndexChanged, this, [this] { ApplyBackupTypeUI(); });
    connect(chkRarEncryption, &QCheckBox::clicked, this, [this] { ApplyBackupTypeUI(); });
    connect(chkDifferential, &QCheckBox::clicked, this, [this] { ApplyBackupTypeUI(); });
    connect(cmbScheduleType, &QComboBox::currentIndexChanged, this, [this] { ScheduleTypeChange(); });
    // The period, time and day controls follow the automatic-run box at once too, so the days of a
    // weekly schedule can be chosen without changing the schedule type first.
    connect(chkAutoRun, &QCheckBox::clicked, this, [this] { ScheduleTypeChange(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] { BrowseClick(); });
    connect(btnLoadDatabases, &QPushButton::clicked, this, [this] { LoadDatabasesClick(); });
    connect(btnSelectAllDatabases, &QPushButton::clicked, this, [this] { SelectAllDatabasesClick(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { OkClick(); });
    // Cancel goes through the overridden reject, so it gets the busy check and the unsaved-changes
    // question.
    connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
}

// ---------------------------------------------------------------------------------------------
// Adaptations

void TSQLTaskEditForm::ApplyBackupTypeUI() {
    // Any index other than 1 or 2, including -1 for no selection, takes the SQL branch below.
    const int type = cmbBackupType->currentIndex();
    // Shared by the folder and Firebird branches. It disables the database-list buttons, unchecks
    // and disables the SQL-only options, and clears both the typed password and the stored
    // passwords.
    auto switchOffSqlOnly = [this] {
        clbDatabases->setEnabled(false);
        btnLoadDatabases->setEnabled(false);
        btnSelectAllDatabases->setEnabled(false);
        lblReportEmails->setEnabled(true);
        edtReportEmails->setEnabled(true);
        for (QCheckBox* box : {chkCompression, chkDifferential, chkRarEncryption}) {
            box->setEnabled(false);
            box->setChecked(false);
        }
        lblFullInterval->setEnabled(false);
        edtFullInterval->setEnabled(false);
        cmbFullIntervalUnit->setEnabled(false);
        lblRarPassword->setEnabled(false);
        edtRarPassword->setEnabled(false);
        edtRarPassword->clear();
        // Leaving the SQL type drops the password with the encryption, the stored one too.
        FStoredRarPassword.clear();
        // Once cleared, HasStoredRarPassword is false. Switching back to SQL during the same
        // session does not bring the stored password back.
        FStoredUnreadableRarPassword.clear();
    };
    // For the folder type, edtTempDir holds the source folder itself. Deleting the local copy is
    // switched off and unchecked.
    if (type == 1) {
        lblTitle->setText("Klasor Yedekleme Gorevi");
        lblTempDirInfo->setText("Buluta oldugu gibi yuklenecek kaynak klasor");
        lblDataSource->setText("Kaynak Ozeti");
        edtDatabase->setVisible(false);
        clbDatabases->setVisible(true);
        switchOffSqlOnly();
        chkDeleteLocal->setEnabled(false);
        chkDeleteLocal->setChecked(false);
    } else if (type == 2) {
        lblTitle->setText("Firebird Yedekleme Gorevi");
        lblTempDirInfo->setText(".fbk dosyalarinin olusacagi klasor");
        lblDataSource->setText("Firebird Veritabani Yolu veya Klasoru (klasor girilirse icindeki tum .fdb/.gdb/.ib "
                               "dosyalari yedeklenir)");
        edtDatabase->setVisible(true);
        edtDatabase->setEnabled(true);
        clbDatabases->setVisible(false);
        switchOffSqlOnly();
        chkDeleteLocal->setEnabled(true);
    } else {
        lblTitle->setText("SQL Yedekleme Gorevi");
        lblTempDirInfo->setText(".bak dosyalarinin olusacagi klasor");
        lblDataSource->setText("Veritabanlari");
        edtDatabase->setVisible(false);
        clbDatabases->setVisible(true);
        clbDatabases->setEnabled(true);
        // The list buttons stay disabled while a listing runs. SetBusy re-runs this adaptation
        // when the listing ends.
        btnLoadDatabases->setEnabled(!FBusy);
        btnSelectAllDatabases->setEnabled(!FBusy);
        for (QWidget* w : std::initializer_list<QWidget*>{lblReportEmails, edtReportEmails, chkCompression,
                                                         chkDifferential, chkRarEncryption, chkDeleteLocal})
            w->setEnabled(true);
        // The full-interval controls follow the differential box, and the password controls follow
        // the encryption box. The boxes' clicked handlers re-run this method to keep them in step.
        const bool differential = chkDifferential->isChecked();
        lblFullInterval->setEnabled(differential);
        edtFullInterval->setEnabled(differential);
        cmbFullIntervalUnit->setEnabled(differential);
        const bool rar = chkRarEncryption->isChecked();
        lblRarPassword->setEnabled(rar);
        edtRarPassword->setEnabled(rar);
    }
    // Failed .bak files come from database plans only.
    for (QWidget* w : {static_cast<QWidget*>(chkCleanupFailed), FContent->findChild<QWidget*>("lblFailedRetention"),
                       static_cast<QWidget*>(edtFailedRetention)})
        w->setVisible(type != 1);
    // The Firebird caption is long: it wraps within the left column and grows upwards, so it
    // neither runs into "Bulut Alt Klasoru" nor covers the edit below it.
    const int captionHeight = lblDataSource->heightForWidth(470);
    lblDataSource->setGeometry(24, std::min(544, 570 - captionHeight), 470, captionHeight);
    // The hint appears only when a stored password exists and encryption is on. It tells the user
    // that leaving the edit empty keeps the stored password, which is how SaveToPlan treats it.
    edtRarPassword->setPlaceholderText(HasStoredRarPassword() && chkRarEncryption->isChecked()
                                           ? "Kayitli sifre korunuyor"
                                           : QString());
}

// The interval edit applies only to periodic schedules (0), the time picker to daily and weekly (1
// and 2), and the day boxes to weekly (2). All of them are enabled only while automatic run is
// checked, and SaveToPlan reads their values in every case.
void TSQLTaskEditForm::ScheduleTypeChange() {
    const int type = cmbScheduleType->currentIndex();
    const bool automatic = chkAutoRun->isChecked();
    edtInterval->setEnabled(type == 0 && automatic);
    timePicker->setEnabled((type == 1 || type == 2) && automatic);
    for (int n = 1; n <= 7; ++n) FDayChecks[static_cast<size_t>(n)]->setEnabled(type == 2 && automatic);
}

// Either stored form counts, so a password that cannot be read still counts as one to keep.
bool TSQLTaskEditForm::HasStoredRarPassword() const {
    return !FStoredRarPassword.empty() || !FStoredUnreadableRarPassword.empty();
}

// ---------------------------------------------------------------------------------------------
// Week days and database selection

void TSQLTaskEditForm::ApplyWeeklyDays(const std::string& text) {
    const TWeekDayChecks checks = DecodeWeekDayChecks(text);
    for (int n = 1; n <= 7; ++n) FDayChecks[static_cast<size_t>(n)]->setChecked(checks[static_cast<size_t>(n)]);
}

std::string TSQLTaskEditForm::EncodeWeeklyDays() const {
    // Value-initialised, so index 0 and any day not set below are false.
    TWeekDayChecks checks{};
    for (int n = 1; n <= 7; ++n) checks[static_cast<size_t>(n)] = FDayChecks[static_cast<size_t>(n)]->isChecked();
    return ::EncodeWeeklyDays(checks);
}

namespace {
// Returns the item texts in row order. The selection helpers pair them with check flags of the
// same index.
std::vector<std::string> ListItems(const QListWidget* list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->count(); ++i) items.push_back(StdStr(list->item(i)->text()));
    return items;
}
} // namespace

void TSQLTaskEditForm::ApplyDatabaseSelection(const std::string& text) {
    const std::vector<bool> checks = DatabaseSelectionChecks(ListItems(clbDatabases), text);
    for (int i = 0; i < clbDatabases->count(); ++i)
        clbDatabases->item(i)->setCheckState(checks[static_cast<size_t>(i)] ? Qt::Checked : Qt::Unchecked);
}

std::string TSQLTaskEditForm::SelectedDatabasesText() const {
    std::vector<bool> checks;
    // Flags are collected in the same row order as ListItems. The Firebird path edit is passed
    // along with them.
    for (int i = 0; i < clbDatabases->count(); ++i) checks.push_back(clbDatabases->item(i)->checkState() == Qt::Checked);
    return ::SelectedDatabasesText(ListItems(clbDatabases), checks, StdStr(edtDatabase->text()));
}

// Repainting is paused during the rebuild. clear deletes the old items, and each new item is
// checkable and starts unchecked. The caller applies any selection afterwards.
void TSQLTaskEditForm::SetDatabaseItems(const std::vector<std::string>& names) {
    clbDatabases->setUpdatesEnabled(false);
    clbDatabases->clear();
    for (const std::string& name : names) {
        auto* item = new QListWidgetItem(QStr(name), clbDatabases);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(Qt::Unchecked);
    }
    clbDatabases->setUpdatesEnabled(true);
}

// ---------------------------------------------------------------------------------------------
// Plan <-> controls

void TSQLTaskEditForm::LoadPlan(const TBackupPlan& plan) {
    // No control shows the ID. It is kept here only so SaveToPlan can write it back.
    FPlanID = plan.ID;
    const int type = BackupTypeIndex(plan.BackupType);
    {
        // The adaptation runs once at the end, with every control filled.
        const QSignalBlocker block(cmbBackupType);
        cmbBackupType->setCurrentIndex(type);
    }
    edtName->setText(QStr(plan.Name));
    memDescription->setPlainText(QStr(plan.Description));

    // For folder plans, the shared edit shows SourceFolder, and the database controls are emptied.
    if (type == 1) {
        edtTempDir->setText(QStr(plan.SourceFolder));
        edtDatabase->clear();
        clbDatabases->clear();
    } else {
        edtTempDir->setText(QStr(plan.TempDirectory));
        edtDatabase->setText(QStr(plan.DatabaseName));
        clbDatabases->clear();
        // Only an SQL plan with stored names gets a list here. The list is built from the stored
        // text, not from the server, and then checked from the same text. An empty DatabaseName
        // leaves the list empty until DB Listele is pressed.
        if (type == 0 && !plan.DatabaseName.empty()) {
            SetDatabaseItems(StoredDatabaseItems(plan.DatabaseName));
            ApplyDatabaseSelection(plan.DatabaseName);
        }
    }

    edtDriveFolder->setText(QStr(plan.DriveSubFolder));
    edtReportEmails->setText(QStr(plan.ReportEmailAddresses));
    chkEnabled->setChecked(plan.Enabled);
    chkAutoRun->setChecked(plan.AutoRun);
    chkRunOnStart->setChecked(plan.RunOnServiceStart);
    chkCompression->setChecked(plan.UseCompression);
    chkDifferential->setChecked(plan.EnableDifferential);

    // The stored minutes are split into a number and a unit index, the reverse of
    // FullIntervalToMinutes in SaveToPlan.
    const TFullInterval full = FullIntervalFromMinutes(plan.FullBackupIntervalMinutes);
    edtFullInterval->setText(QString::number(full.Number));
    cmbFullIntervalUnit->setCurrentIndex(full.UnitIndex);

    chkRarEncryption->setChecked(plan.UseRarEncryption);
    // The edit never shows a stored password; left empty, the stored one is kept.
    edtRarPassword->clear();
    FStoredRarPassword = plan.RarPassword;
    FStoredUnreadableRarPassword = plan.UnreadableRarPassword;
    chkDeleteLocal->setChecked(plan.DeleteLocalAfterUpload);

    // Out-of-range stored numbers are shown with defaults: a negative retention as 0, a negative
    // retry count as 2 (for example, -1 is shown as "2"), and a failed-file retention of zero or
    // less as 24.
    edtLocalRetention->setText(QString::number(plan.LocalBackupRetentionDays < 0 ? 0 : plan.LocalBackupRetentionDays));
    edtUploadRetry->setText(QString::number(plan.UploadRetryCount < 0 ? 2 : plan.UploadRetryCount));
    chkCleanupFailed->setChecked(plan.CleanupFailedFiles);
    edtFailedRetention->setText(QString::number(plan.FailedFileRetentionHours > 0 ? plan.FailedFileRetentionHours : 24));

    {
        // The schedule index is set without signals. ScheduleTypeChange runs once at the end.
        const QSignalBlocker block(cmbScheduleType);
        cmbScheduleType->setCurrentIndex(ScheduleTypeIndex(plan.ScheduleType));
    }
    edtInterval->setText(QString::number(plan.IntervalMinutes));
    // Hour and minute start at 02:00, the constructor's default, before ScheduleTimeFromText reads
    // the stored text.
    int hour = 2, minute = 0;
    ScheduleTimeFromText(plan.ScheduleTime, hour, minute);
    timePicker->setTime(QTime(hour, minute));
    ApplyWeeklyDays(plan.WeeklyDays);

    // A type adaptation away from SQL forgets the stored password; a plan of another type has none.
    ApplyBackupTypeUI();
    // FLoaded is taken after both adaptations. Anything they change, such as SQL-only fields
    // cleared for another type, belongs to the baseline and does not count as an edit.
    ScheduleTypeChange();
    FLoaded = CurrentPlan();
}

// Starts from a default TBackupPlan. FLoaded and every later comparison come from this same path,
// so fields SaveToPlan leaves unassigned match on both sides.
TBackupPlan TSQLTaskEditForm::CurrentPlan() const {
    TBackupPlan plan;
    SaveToPlan(plan);
    return plan;
}

bool TSQLTaskEditForm::Modified() const { return CurrentPlan() != FLoaded; }

// Writes into the given plan without clearing it first. For example, a folder plan's
// EnableDifferential and FullBackupIntervalMinutes are not assigned and keep their previous
// values.
void TSQLTaskEditForm::SaveToPlan(TBackupPlan& plan) const {
    plan.ID = FPlanID;
    const int type = cmbBackupType->currentIndex();
    plan.BackupType = BackupTypeFromIndex(type);
    plan.Name = Trim(StdStr(edtName->text()));
    plan.Description = Trim(StdStr(memDescription->toPlainText()));

    const std::string tempDir = Trim(StdStr(edtTempDir->text()));
    const std::string recipients = Trim(StdStr(edtReportEmails->text()));
    // For folder plans, the shared edit's text becomes SourceFolder. The database, password,
    // recipient and SQL option fields are cleared or set false.
    if (type == 1) {
        plan.SourceFolder = tempDir;
        plan.DatabaseName.clear();
        plan.TempDirectory.clear();
        plan.RarPassword.clear();
        plan.UnreadableRarPassword.clear();
        plan.ReportEmailAddresses.clear();
        plan.UseCompression = false;
        plan.UseRarEncryption = false;
        plan.DeleteLocalAfterUpload = false;
    } else if (type == 2) {
        plan.TempDirectory = tempDir;
        plan.DatabaseName = Trim(StdStr(edtDatabase->text()));
        plan.SourceFolder.clear();
        plan.RarPassword.clear();
        plan.UnreadableRarPassword.clear();
        plan.UseCompression = false;
        plan.UseRarEncryption = false;
        plan.EnableDifferential = false;
        plan.ReportEmailAddresses = recipients;
        plan.DeleteLocalAfterUpload = chkDeleteLocal->isChecked();
    } else {
        plan.TempDirectory = tempDir;
        plan.DatabaseName = SelectedDatabasesText();
        plan.SourceFolder.clear();
        plan.ReportEmailAddresses = recipients;
    }

    plan.DriveSubFolder = Trim(StdStr(edtDriveFolder->text()));
    plan.Enabled = chkEnabled->isChecked();
    plan.AutoRun = chkAutoRun->isChecked();
    plan.RunOnServiceStart = chkRunOnStart->isChecked();

    // Only index 0 reads the SQL option boxes. The other types keep the values forced in their
    // branches above.
    if (type == 0) {
        plan.UseCompression = chkCompression->isChecked();
        plan.EnableDifferential = chkDifferential->isChecked();
        plan.FullBackupIntervalMinutes =
            FullIntervalToMinutes(StdStr(edtFullInterval->text()), cmbFullIntervalUnit->currentIndex());
        plan.UseRarEncryption = chkRarEncryption->isChecked();
        const std::string typed = StdStr(edtRarPassword->text());
        // Encryption off clears both stored forms. A typed password replaces them and drops the
        // unreadable one. An empty edit with encryption on keeps the stored pair from LoadPlan
        // unchanged.
        if (!plan.UseRarEncryption) {
            plan.RarPassword.clear();
            plan.UnreadableRarPassword.clear();
        } else if (!typed.empty()) {
            plan.RarPassword = typed; // untrimmed
            plan.UnreadableRarPassword.clear();
        } else {
            plan.RarPassword = FStoredRarPassword;
            plan.UnreadableRarPassword = FStoredUnreadableRarPassword;
        }
        plan.DeleteLocalAfterUpload = chkDeleteLocal->isChecked();
    }

    // The defaults passed to EditInt match the ones LoadPlan shows for out-of-range stored values:
    // 0, 2 and 24. The interval uses 60.
    plan.LocalBackupRetentionDays = EditInt(StdStr(edtLocalRetention->text()), 0);
    plan.UploadRetryCount = EditInt(StdStr(edtUploadRetry->text()), 2);
    plan.CleanupFailedFiles = chkCleanupFailed->isChecked();
    plan.FailedFileRetentionHours = EditInt(StdStr(edtFailedRetention->text()), 24);

    // Schedule values are saved whatever the schedule type and even with automatic run off, so
    // switching types later does not lose them.
    plan.ScheduleType = ScheduleTypeFromIndex(cmbScheduleType->currentIndex());
    plan.IntervalMinutes = EditInt(StdStr(edtInterval->text()), 60);
    plan.ScheduleTime = ScheduleTimeText(timePicker->time().hour(), timePicker->time().minute());
    plan.WeeklyDays = EncodeWeeklyDays();
}

// ---------------------------------------------------------------------------------------------
// Events

void TSQLTaskEditForm::OkClick() {
    // Saving waits until the database listing has finished.
    if (FBusy) return;
    TPlanEditorInput in;
    // A list with no selection is validated as type 0.
    in.TypeIndex = cmbBackupType->currentIndex() < 0 ? 0 : cmbBackupType->currentIndex();
    in.Name = StdStr(edtName->text());
    in.SelectedDatabases = SelectedDatabasesText();
    in.RarEncryption = chkRarEncryption->isChecked();
    in.RarPassword = StdStr(edtRarPassword->text());
    in.HasStoredRarPassword = HasStoredRarPassword();
    in.TempDir = StdStr(edtTempDir->text());
    in.Database = StdStr(edtDatabase->text());
    in.ReportEmails = StdStr(edtReportEmails->text());
    in.Differential = chkDifferential->isChecked();
    in.FullInterval = StdStr(edtFullInterval->text());
    in.FullIntervalUnit = cmbFullIntervalUnit->currentIndex();
    in.ScheduleIndex = cmbScheduleType->currentIndex();
    in.Interval = StdStr(edtInterval->text());
    in.LocalRetention = StdStr(edtLocalRetention->text());
    in.UploadRetry = StdStr(edtUploadRetry->text());
    in.CleanupFailed = chkCleanupFailed->isChecked();
    in.FailedRetention = StdStr(edtFailedRetention->text());
    // True as soon as any of the seven day boxes is checked.
    for (int n = 1; n <= 7; ++n) in.AnyDayChecked = in.AnyDayChecked || FDayChecks[static_cast<size_t>(n)]->isChecked();
    const std::string problem = ValidatePlanEditor(in);
    // A one-line problem is shown as it is. A multi-line one gets a heading that asks for
    // corrections before saving.
    if (!problem.empty()) {
        ShowMessageBox(this, QMessageBox::Warning, "Uyari",
                       problem.find('\n') == std::string::npos ? QStr(problem)
                                                                : "Kaydetmeden once duzeltin:\n\n" + QStr(problem));
        return;
    }
    // Reached only after validation passes. Execute then copies the controls into the plan.
    accept();
}

// Escape, Iptal and the window's close button all come here.
void TSQLTaskEditForm::reject() {
    if (FBusy) return; // the database listing is still running; its answer needs the dialog
    // The question appears only when the controls differ from FLoaded. No is the default, so Enter
    // keeps the dialog open.
    if (Modified() &&
        ShowMessageBox(this, QMessageBox::Question, windowTitle(),
                       "Kaydedilmemis degisiklikler var.\nDegisiklikler kaydedilmeden kapatilsin mi?",
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QDialog::reject();
}

// The folder picker starts from the current path if one is typed. An empty result, as on cancel,
// leaves the edit unchanged.
void TSQLTaskEditForm::BrowseClick() {
    TFileDialogCall call;
    call.PickFolder = true;
    call.Title = "Backup klasorunu secin";
    const QString current = edtTempDir->text().trimmed();
    if (!current.isEmpty()) call.StartDir = current;
    const QString chosen = ShowFileDialog(this, call);
    if (!chosen.isEmpty()) edtTempDir->setText(chosen);
}

void TSQLTaskEditForm::SelectAllDatabasesClick() {
    // Checks every row, including rows checked already.
    for (int i = 0; i < clbDatabases->count(); ++i) clbDatabases->item(i)->setCheckState(Qt::Checked);
}

void TSQLTaskEditForm::SetBusy(bool busy) {
    FBusy = busy;
    // findChildren searches recursively, so this covers Kaydet and Iptal in the button row as well
    // as the buttons in the scroll content.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setEnabled(!busy);
    btnLoadDatabases->setText(busy ? "Okunuyor..." : "DB Listele");
    // The list buttons belong to the SQL type only.
    if (!busy) ApplyBackupTypeUI();
}

void TSQLTaskEditForm::LoadDatabasesClick() {
    if (FBusy) return;
    // The current selection is captured before the list is replaced and applied to the new names
    // once they arrive.
    const std::string remembered = SelectedDatabasesText();
    // The configuration is read on the GUI thread. The worker gets copies of it and of the
    // context, so it touches no member of the form.
    const TMSSQLBackupConfig config = FContext.Config().GetMSSQLBackupConfig();
    SetBusy(true);
    RunInBackground<TOperationResult>(
        this, [context = FContext, config] { return ListSqlDatabases(context, config); },
        [this, remembered](TOperationResult result) {
            // The busy state is cleared before any message box, so the buttons are usable again
            // when it closes.
            SetBusy(false);
            if (!result.Ok) {
                ShowMessageBox(this, QMessageBox::Critical, windowTitle(), QStr(result.Message));
            } else {
                SetDatabaseItems(result.Names);
                ApplyDatabaseSelection(remembered);
                if (clbDatabases->count() == 0)
                    ShowMessageBox(this, QMessageBox::Information, windowTitle(),
                                   "SQL Server uzerinde kullanici veritabani bulunamadi.");
            }
            // Emitted after success and failure alike, once the dialog is no longer busy.
            emit DatabasesListed();
        });
}
