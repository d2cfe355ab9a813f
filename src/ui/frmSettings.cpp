/*
 * The settings dialog: it builds six tabs of controls at fixed positions, fills them from the
 * engine context's configuration and plan store, and writes the configuration back when Tamam is
 * clicked. Slow work such as connection tests, service actions and plan runs goes through RunBusy,
 * which disables every button through SetBusy while the work runs and restores them through
 * ApplyEnableRules afterwards. The service status query has its own flag, FStatusBusy, and so do
 * the Drive usage query (FAccountBusy) and the Google sign-in (FSignIn). While FSignIn is set,
 * Tamam, Escape and the OAuth client edits are held back. Plan edits are applied to the store's
 * current contents through UpdatePlans rather than to the list read when the dialog opened.
 */
#include "ui/frmSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QUrl>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleSignIn.h"
#include "reporting/uServiceManager.h"
#include "ui/uMainWindowModel.h"
#include "ui/uSettingsModel.h"
#include "ui/uUiShared.h"

namespace {

// Height shared by every single-line edit and by the mail security combo, so that rows of controls
// line up.
constexpr int kEditHeight = 21;
// Text colour passed to SetTextColor for the explanatory labels and the sign-in progress label.
constexpr std::uint32_t kGrey = 0x808080;

// The object name given here is reused by ScrollTabPages to name the scroll area it wraps the page
// in, for example "TabPlans" becomes "TabPlansScroll".
QWidget* MakeTab(const char* name) {
    auto* w = new QWidget;
    w->setObjectName(name);
    return w;
}

// The plan list: a click on empty space clears the selection (item index -1), as the list's
// click handler expects.
class TPlanListBox : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    // A null itemAt means the press landed on empty space. Clearing the selection there emits
    // itemSelectionChanged, so PlanListClick sees no selection, sets FSelectedPlanIndex to -1 and
    // ShowPlan empties the editor.
    void mousePressEvent(QMouseEvent* e) override {
        if (!itemAt(e->position().toPoint())) {
            clearSelection();
            setCurrentRow(-1);
        }
        // The base handler still runs, so a press on an item selects it as usual.
        QListWidget::mousePressEvent(e);
    }
};

// Screen readers name each edit after the caption above it.
void NameAfterCaptions(QWidget* tab, std::initializer_list<std::pair<const char*, QWidget*>> pairs) {
    for (const auto& [label, control] : pairs) {
        // findChild searches recursively by default, so captions inside the Google group box on
        // the cloud tab are found from the tab widget as well.
        auto* l = tab->findChild<QLabel*>(label);
        // A caption that cannot be found is skipped, and its control is left without an accessible
        // name.
        if (!l) continue;
        // Setting the buddy makes the caption's mnemonic move focus to the control.
        l->setBuddy(control);
        // Every colon is removed, so the caption "Client ID:" becomes the accessible name "Client
        // ID".
        control->setAccessibleName(l->text().remove(':'));
    }
}
} // namespace

// FRegional is kept for number and date formatting in the plan store, the last-run text and the
// Drive usage card.
TSettingsForm::TSettingsForm(const TEngineContext& context, QWidget* owner, const TFormatSettings& regional)
    : QDialog(owner), FContext(context), FRegional(regional) {
    setObjectName("SettingsForm");
    setWindowTitle("Ayarlar");
    setFont(UiFont(11));

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");
    // The position and width passed here are overridden once the buttons are placed in the layout
    // below.
    btnOK = MakeButton(this, "btnOK", "Tamam", 650, 608, 75);
    btnCancel = MakeButton(this, "btnCancel", "İptal", 735, 608, 75);
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    // The tabs above, Tamam and Iptal below them: the buttons stay in view at every size.
    auto* layout = new QVBoxLayout(this);
    // Margins are left 0, top 0, right 10 and bottom 10: the tabs touch the dialog's left and top
    // edges, and the buttons keep 10 pixels from the right and bottom edges.
    layout->setContentsMargins(0, 0, 10, 10);
    layout->setSpacing(10);
    // A stretch factor of 1 gives all extra height to the tabs, so the button row keeps its own
    // height.
    layout->addWidget(PageControl1, 1);
    auto* buttons = new QHBoxLayout;
    // The stretch pushes Tamam and Iptal to the right end of their row.
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);
    // FormCreate must run first, because ScrollTabPages wraps the pages that FormCreate adds.
    FormCreate();
    ScrollTabPages();
    // This runs last, so it sees the scroll-wrapped pages. Those no longer force the dialog to be
    // as large as the biggest page.
    FitToScreen(this, QSize(820, 640), QSize(560, 360));
}

// The tabs place their controls at fixed points: each page scrolls inside its tab when the
// dialog is smaller than the page (a 1024x600 screen).
void TSettingsForm::ScrollTabPages() {
    // Removing and reinserting tabs moves the current index, which would emit currentChanged for
    // each page; the blocker keeps those signals back.
    const QSignalBlocker block(PageControl1);
    // The current tab is remembered here and restored after the loop.
    const int current = PageControl1->currentIndex();
    for (int i = 0; i < PageControl1->count(); ++i) {
        QWidget* page = PageControl1->widget(i);
        // Pages that are already scroll areas are skipped, so a second call does not wrap a page
        // twice.
        if (qobject_cast<QScrollArea*>(page)) continue;
        const QString caption = PageControl1->tabText(i);
        // removeTab does not delete the page; setWidget below takes it over.
        PageControl1->removeTab(i);
        // childrenRect is the box around the page's child widgets.
        QRect used = page->childrenRect();
        // QRect::right() is left + width - 1. For example, a child ending at right 639 and bottom
        // 394 gives a minimum size of 651x406. Because the scroll area is widget-resizable, it
        // stretches the page to fill the view but never below this size, and shows scroll bars
        // instead.
        page->setMinimumSize(used.right() + 12, used.bottom() + 12);
        auto* scroll = new QScrollArea;
        scroll->setObjectName(page->objectName() + "Scroll");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setWidget(page);
        // Reinserting at the same index with the saved caption keeps the tab order unchanged.
        PageControl1->insertTab(i, scroll, caption);
    }
    PageControl1->setCurrentIndex(current);
}

TSettingsForm::~TSettingsForm() = default;

// ---------------------------------------------------------------------------------------------
// Creation and layout

void TSettingsForm::FormCreate() {
    // FConfig points into the context's configuration and must be set before the fill steps below,
    // which read from it.
    FConfig = &FContext.Config();
    PageControl1->addTab(FCloudTab = BuildCloudTab(), "Bulut Yedekleme");
    // The cloud tab is filled right after it is built. The configured port replaces the "8080"
    // that BuildCloudTab put into edAuthPort.
    edClientID->setText(QStr(FConfig->GetClientID()));
    edClientSecret->setText(QStr(FConfig->GetClientSecret()));
    edRootFolderID->setText(QStr(FConfig->GetRootFolderID()));
    edAuthPort->setText(QString::number(FConfig->GetAuthPort()));

    PageControl1->addTab(FBackupTab = BuildSqlTab(), "SQL Backup");
    PageControl1->addTab(FFirebirdTab = BuildFirebirdTab(), "Firebird Backup");
    PageControl1->addTab(FPlansTab = BuildPlansTab(), "Yedekleme Planlari");
    PageControl1->addTab(FServiceTab = BuildServiceTab(), "Servis (systemd)");
    PageControl1->addTab(FMailTab = BuildMailTab(), "Rapor Maili");
    PageControl1->setCurrentIndex(0);
    // This runs only after all tabs are built, because every edit pointer in these pairs must
    // already exist. The service tab has no edits to name.
    NameAfterCaptions(FCloudTab, {{"lblRootFolderID", edRootFolderID},
                                  {"LabelPort", edAuthPort},
                                  {"lblClientID", edClientID},
                                  {"lblClientSecret", edClientSecret}});
    NameAfterCaptions(FBackupTab, {{"lblServer", edServer},
                                   {"lblUserName", edUserName},
                                   {"lblPassword", edPassword},
                                   {"lblBackupDir", edBackupDir}});
    NameAfterCaptions(FFirebirdTab, {{"lblFBServer", edFBServer},
                                     {"lblFBPort", edFBPort},
                                     {"lblFBUserName", edFBUserName},
                                     {"lblFBPassword", edFBPassword},
                                     {"lblFBGBackPath", edFBGBackPath},
                                     {"lblFBBackupDir", edFBBackupDir}});
    NameAfterCaptions(FPlansTab, {{"lblPlanName", edPlanName},
                                  {"lblPlanDrive", edPlanDrive},
                                  {"lblPlanInterval", edPlanInterval},
                                  {"lblPlanRetention", edPlanRetention}});
    NameAfterCaptions(FMailTab, {{"lblMailServer", edMailServer},
                                 {"lblMailPort", edMailPort},
                                 {"lblMailSecurity", cmbMailSecurity},
                                 {"lblMailUserName", edMailUserName},
                                 {"lblMailPassword", edMailPassword},
                                 {"lblMailFrom", edMailFrom},
                                 {"lblMailSupport", edMailSupport},
                                 {"lblPopServer", edPopServer},
                                 {"lblPopPort", edPopPort},
                                 {"lblTestMailTo", edTestMailTo}});
    // The plan list has no caption, and the caption above edPlanDb changes between database and
    // folder in ShowPlan, so both get fixed accessible names instead.
    lbPlans->setAccessibleName("Planlar");
    edPlanDb->setAccessibleName("Veritabani adi veya kaynak klasor");

    // The plan store needs FConfig's directory. LoadPlans below depends on it being created here.
    FPlanStore = std::make_unique<TBackupPlanStore>(FConfig->GetConfigDir(), FRegional);

    const TMSSQLBackupConfig sql = FConfig->GetMSSQLBackupConfig();
    chkEnableBackup->setChecked(sql.Enabled);
    edServer->setText(QStr(sql.Server));
    edUserName->setText(QStr(sql.UserName));
    edPassword->setText(QStr(sql.Password));
    edBackupDir->setText(QStr(sql.BackupOutputDir));
    // The TrustServerCertificate box is filled together with the other SQL fields. Its enabled
    // state follows chkEnableBackup in ApplyEnableRules.
    chkTrustServerCertificate->setChecked(sql.TrustServerCertificate);

    const TFirebirdBackupConfig fb = FConfig->GetFirebirdBackupConfig();
    chkEnableFirebird->setChecked(fb.Enabled);
    edFBServer->setText(QStr(fb.Server));
    // The numeric port is shown as text. ReadFirebirdSettings passes the text back unparsed.
    edFBPort->setText(QString::number(fb.Port));
    edFBUserName->setText(QStr(fb.UserName));
    edFBPassword->setText(QStr(fb.Password));
    edFBGBackPath->setText(QStr(fb.GBackPath));
    edFBBackupDir->setText(QStr(fb.BackupOutputDir));

    const TReportMailSettings mail = FConfig->GetReportMailSettings();
    chkMailEnabled->setChecked(mail.Enabled);
    edMailServer->setText(QStr(mail.Server));
    edMailPort->setText(QString::number(mail.Port));
    // MailSecurityIndex maps the stored setting to a row of cmbMailSecurity. ReadMailSettings
    // hands the row back as SecurityIndex, so the item order in BuildMailTab must match both.
    cmbMailSecurity->setCurrentIndex(MailSecurityIndex(mail.Security));
    edMailUserName->setText(QStr(mail.UserName));
    edMailPassword->setText(QStr(mail.Password));
    edMailFrom->setText(QStr(mail.From));
    edMailSupport->setText(QStr(mail.SupportAddress));
    edPopServer->setText(QStr(mail.PopBeforeSmtpServer));
    edPopPort->setText(QString::number(mail.PopBeforeSmtpPort));
    // The enable checkboxes are wired to the clicked signal, which setChecked does not emit. The
    // rules are therefore applied once here, after the loaded values are in place.
    ApplyEnableRules();

    // LoadPlans and RefreshGoogleAccount read their sources at once. RefreshServiceStatus starts a
    // background query whose answer arrives later.
    LoadPlans();
    RefreshServiceStatus();
    RefreshGoogleAccount();
}

QWidget* TSettingsForm::BuildCloudTab() {
    QWidget* t = MakeTab("TabCloud");
    // The OAuth client and the sign-in, as `quillmark-cli auth` does it.
    grpGoogle = new QGroupBox("Google Hesabi", t);
    grpGoogle->setObjectName("grpGoogle");
    // The group box ends at y 274, which is why the Root Folder ID caption below starts at 292.
    grpGoogle->setGeometry(16, 12, 780, 262);
    MakeLabel(grpGoogle, "lblClientID", "Client ID:", 16, 34);
    edClientID = MakeEdit(grpGoogle, "edClientID", 140, 31, 620, kEditHeight);
    edClientID->setPlaceholderText("1234-abc.apps.googleusercontent.com");
    MakeLabel(grpGoogle, "lblClientSecret", "Client Secret:", 16, 64);
    edClientSecret = MakeEdit(grpGoogle, "edClientSecret", 140, 61, 300, kEditHeight);
    MaskWithStars(edClientSecret);
    MakeLabel(grpGoogle, "LabelPort", "Yetki Portu:", 16, 94);
    edAuthPort = MakeEdit(grpGoogle, "edAuthPort", 140, 91, 60, kEditHeight);
    // This default is overwritten in FormCreate by the configured port.
    edAuthPort->setText("8080");
    MakeLabel(grpGoogle, "lblGoogleAccount", "Bagli hesap:", 16, 128);
    // "Okunuyor..." stays until RefreshGoogleAccount replaces it at the end of FormCreate.
    lblGoogleAccountValue = MakeLabel(grpGoogle, "lblGoogleAccountValue", "Okunuyor...", 140, 128, 620);
    lblGoogleAccountValue->setFont(UiFont(11, true));
    MakeLabel(grpGoogle, "lblGoogleUsage", "Drive kullanimi:", 16, 154);
    lblGoogleUsageValue = MakeLabel(grpGoogle, "lblGoogleUsageValue", "-", 140, 154, 620);
    btnGoogleConnect = MakeButton(grpGoogle, "btnGoogleConnect", "Google Hesabini Bagla", 16, 186, 200, 30);
    btnGoogleDisconnect = MakeButton(grpGoogle, "btnGoogleDisconnect", "Baglantiyi Kes", 226, 186, 140, 30);
    // The Cancel button has the same geometry as Disconnect. ShowSignInState shows exactly one of
    // the two at a time.
    btnGoogleCancel = MakeButton(grpGoogle, "btnGoogleCancel", "Iptal", 226, 186, 140, 30);
    btnGoogleCancel->hide();
    lblGoogleSignIn = MakeLabel(grpGoogle, "lblGoogleSignIn", "", 16, 226, 748);
    lblGoogleSignIn->setWordWrap(true);
    // The fixed 748x30 box keeps the wrapped sign-in messages inside the group box: the label
    // starts at y 226 and ends at 256, below the group's height of 262.
    lblGoogleSignIn->resize(748, 30);
    SetTextColor(lblGoogleSignIn, kGrey);
    connect(btnGoogleConnect, &QPushButton::clicked, this, [this] { GoogleConnectClick(); });
    connect(btnGoogleCancel, &QPushButton::clicked, this, [this] { GoogleCancelClick(); });
    connect(btnGoogleDisconnect, &QPushButton::clicked, this, [this] { GoogleDisconnectClick(); });

    MakeLabel(t, "lblRootFolderID", "Root Folder ID:", 20, 292);
    edRootFolderID = MakeEdit(t, "edRootFolderID", 20, 312, 450, kEditHeight);
    btnOpenLog = MakeButton(t, "btnOpenLog", "Log Dosyasini Ac", 20, 352, 150, 35);
    connect(btnOpenLog, &QPushButton::clicked, this, [this] { btnOpenLogClick(); });
    return t;
}

QWidget* TSettingsForm::BuildSqlTab() {
    QWidget* t = MakeTab("TabSqlBackup");
    chkEnableBackup = MakeCheck(t, "chkEnableBackup", "MSSQL backup ozelligini etkinlestir", 20, 20, 260);
    QLabel* info = MakeLabel(t, "lblBackupInfo",
                             "Buradaki baglanti bilgisi SQL Server'a BACKUP DATABASE komutu gondermek icin kullanilir.",
                             20, 48, 540);
    SetTextColor(info, kGrey);
    // The doubled backslash is a C++ escape; the caption shows a single backslash between server
    // and instance.
    MakeLabel(t, "lblServer", "SQL Server Adresi (Sunucu\\Instance)", 20, 80);
    edServer = MakeEdit(t, "edServer", 20, 100, 250, kEditHeight);
    chkTrustServerCertificate =
        MakeCheck(t, "chkTrustServerCertificate", "Sunucu sertifikasina guven (TrustServerCertificate)", 290, 101, 380);
    chkTrustServerCertificate->setToolTip(
        "Sunucunun sertifikasi dogrulanmadan sifreli baglanti kurulur (sqlcmd -C). Kendi imzali sertifika kullanan "
        "sunucular icin gereklidir.");
    MakeLabel(t, "lblUserName", "Kullanici Adi (sa vb.)", 20, 135);
    edUserName = MakeEdit(t, "edUserName", 20, 155, 250, kEditHeight);
    MakeLabel(t, "lblPassword", "Sifre", 20, 190);
    edPassword = MakeEdit(t, "edPassword", 20, 210, 250, kEditHeight);
    MaskWithStars(edPassword);
    MakeLabel(t, "lblBackupDir", "Varsayilan Yedekleme Klasoru (Sunucu Tarafi)", 20, 245);
    edBackupDir = MakeEdit(t, "edBackupDir", 20, 265, 350, kEditHeight);
    btnTestBackup = MakeButton(t, "btnTestBackup", "Baglantiyi Test Et", 20, 310, 150);
    // clicked fires only on user interaction, so programmatic setChecked calls must be followed by
    // an explicit ApplyEnableRules.
    connect(chkEnableBackup, &QCheckBox::clicked, this, [this] { ApplyEnableRules(); });
    connect(btnTestBackup, &QPushButton::clicked, this, [this] { TestSqlClick(); });
    return t;
}

QWidget* TSettingsForm::BuildFirebirdTab() {
    QWidget* t = MakeTab("TabFirebirdBackup");
    chkEnableFirebird = MakeCheck(t, "chkEnableFirebird", "Firebird backup ozelligini etkinlestir", 20, 20, 300);
    QLabel* info = MakeLabel(t, "lblFBInfo",
                             "gbak ile Firebird veritabani yedegi alir ve bulut yedekleme alanina yukler.", 20, 48,
                             540);
    SetTextColor(info, kGrey);
    MakeLabel(t, "lblFBServer", "Sunucu Adresi", 20, 80);
    edFBServer = MakeEdit(t, "edFBServer", 20, 100, 200, kEditHeight);
    edFBServer->setPlaceholderText("localhost");
    MakeLabel(t, "lblFBPort", "Port", 240, 80);
    edFBPort = MakeEdit(t, "edFBPort", 240, 100, 60, kEditHeight);
    // This default is replaced in FormCreate by the port stored in the Firebird configuration.
    edFBPort->setText("3050");
    MakeLabel(t, "lblFBUserName", "Kullanici Adi", 20, 135);
    edFBUserName = MakeEdit(t, "edFBUserName", 20, 155, 200, kEditHeight);
    edFBUserName->setPlaceholderText("SYSDBA");
    MakeLabel(t, "lblFBPassword", "Sifre", 20, 190);
    edFBPassword = MakeEdit(t, "edFBPassword", 20, 210, 200, kEditHeight);
    MaskWithStars(edFBPassword);
    MakeLabel(t, "lblFBGBackPath", "gbak Yolu (bos birakilirsa otomatik aranir)", 20, 245);
    edFBGBackPath = MakeEdit(t, "edFBGBackPath", 20, 265, 340, kEditHeight);
    // Where Debian's Firebird tools put it.
    edFBGBackPath->setPlaceholderText("/usr/bin/gbak");
    // The browse button starts 8 pixels to the right of the path edit, which ends at x 360.
    btnBrowseFBGBackPath = MakeButton(t, "btnBrowseFBGBackPath", "Gozat...", 368, 263, 80);
    MakeLabel(t, "lblFBBackupDir", "Varsayilan Yedekleme Klasoru", 20, 300);
    edFBBackupDir = MakeEdit(t, "edFBBackupDir", 20, 320, 400, kEditHeight);
    btnTestFirebird = MakeButton(t, "btnTestFirebird", "Baglantiyi Test Et", 20, 365, 160);
    connect(chkEnableFirebird, &QCheckBox::clicked, this, [this] { ApplyEnableRules(); });
    connect(btnBrowseFBGBackPath, &QPushButton::clicked, this, [this] { BrowseGbakClick(); });
    connect(btnTestFirebird, &QPushButton::clicked, this, [this] { TestFirebirdClick(); });
    return t;
}

QWidget* TSettingsForm::BuildPlansTab() {
    QWidget* t = MakeTab("TabPlans");
    // TPlanListBox is used so that a click on empty space also clears the selection.
    lbPlans = new TPlanListBox(t);
    lbPlans->setObjectName("lbPlans");
    lbPlans->setGeometry(10, 10, 250, 380);
    btnNewPlan = MakeButton(t, "btnNewPlan", "Yeni SQL Yedekleme Plani Ekle", 10, 400, 250);
    btnDeletePlan = MakeButton(t, "btnDeletePlan", "Secili Plani Sil", 10, 432, 250);
    MakeLabel(t, "lblPlanName", "Plan Adi:", 280, 20);
    edPlanName = MakeEdit(t, "edPlanName", 280, 38, 200, kEditHeight);
    lblPlanDb = MakeLabel(t, "lblPlanDb", "Veritabani Adi:", 500, 20, 200);
    edPlanDb = MakeEdit(t, "edPlanDb", 500, 38, 140, kEditHeight);
    MakeLabel(t, "lblPlanDrive", "Bulut Alt Klasoru:", 280, 72);
    edPlanDrive = MakeEdit(t, "edPlanDrive", 280, 90, 200, kEditHeight);
    MakeLabel(t, "lblPlanInterval", "Aralik (dk):", 500, 72);
    edPlanInterval = MakeEdit(t, "edPlanInterval", 500, 90, 110, kEditHeight);
    MakeLabel(t, "lblPlanRetention", "Yerel saklama (gun):", 500, 124);
    edPlanRetention = MakeEdit(t, "edPlanRetention", 500, 142, 110, kEditHeight);
    // ClearPlanEditor sets the same "0" again whenever the list is refilled.
    edPlanRetention->setText("0");
    chkPlanEnabled = MakeCheck(t, "chkPlanEnabled", "Etkin", 280, 180, 75);
    chkPlanRunOnStart = MakeCheck(t, "chkPlanRunOnStart", "Servis acilisinda calistir", 360, 180, 250);
    chkPlanCompression = MakeCheck(t, "chkPlanCompression", "SQL Compression kullan", 280, 206, 175);
    chkPlanDeleteLocal = MakeCheck(t, "chkPlanDeleteLocal", "Yukleme sonrasi yereli sil", 460, 206, 200);
    btnSavePlan = MakeButton(t, "btnSavePlan", "Plani Kaydet", 280, 238, 120);
    btnRunPlan = MakeButton(t, "btnRunPlan", "Simdi Calistir", 420, 238, 120);
    lblPlanLastRun = MakeLabel(t, "lblPlanLastRun", "Son calisma: -", 280, 280, 350);
    lblPlanLastStatus = MakeLabel(t, "lblPlanLastStatus", "Durum: -", 280, 302, 350);
    lblPlanLastFile = MakeLabel(t, "lblPlanLastFile", "Son dosya: -", 280, 324, 350);
    memPlanMessage = new QPlainTextEdit(t);
    memPlanMessage->setObjectName("memPlanMessage");
    memPlanMessage->setGeometry(280, 350, 360, 45);
    memPlanMessage->setReadOnly(true);

    // itemSelectionChanged also covers keyboard selection. FillPlanList and ClearPlanEditor block
    // this signal, so their own selection changes do not call PlanListClick.
    connect(lbPlans, &QListWidget::itemSelectionChanged, this, [this] { PlanListClick(); });
    connect(btnNewPlan, &QPushButton::clicked, this, [this] { NewPlanClick(); });
    connect(btnDeletePlan, &QPushButton::clicked, this, [this] { DeleteSelectedPlanClick(); });
    connect(btnSavePlan, &QPushButton::clicked, this, [this] { SavePlanClick(); });
    connect(btnRunPlan, &QPushButton::clicked, this, [this] { RunPlanClick(); });
    return t;
}

QWidget* TSettingsForm::BuildServiceTab() {
    QWidget* t = MakeTab("TabService");
    MakeLabel(t, "lblServiceStatusTitle", "Servis Durumu:", 20, 20);
    lblServiceStatusValue = MakeLabel(t, "lblServiceStatusValue", "-", 120, 20, 680);
    QFont bold = lblServiceStatusValue->font();
    bold.setBold(true);
    lblServiceStatusValue->setFont(bold);
    // Without systemd the advice is a sentence: two lines above the path.
    lblServiceStatusValue->setWordWrap(true);
    // With top alignment, the first line of a wrapped status stays level with the "Servis Durumu:"
    // caption.
    lblServiceStatusValue->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A height of 34 leaves room for two wrapped lines: the label runs from y 20 to 54, and the
    // path label starts at 55.
    lblServiceStatusValue->resize(680, 34);
    // The service executable path is read once, when the dialog is built.
    lblServicePath = MakeLabel(t, "lblServicePath", "Servis dosyasi: " + QStr(GetServiceExePath()), 20, 55, 620);
    btnServiceRefresh = MakeButton(t, "btnServiceRefresh", "Durumu Yenile", 20, 95, 110);
    btnServiceInstall = MakeButton(t, "btnServiceInstall", "Servisi Kur", 150, 95, 110);
    btnServiceUninstall = MakeButton(t, "btnServiceUninstall", "Servisi Kaldir", 280, 95, 110);
    btnServiceStart = MakeButton(t, "btnServiceStart", "Baslat", 410, 95, 100);
    btnServiceStop = MakeButton(t, "btnServiceStop", "Durdur", 525, 95, 100);
    connect(btnServiceRefresh, &QPushButton::clicked, this, [this] { RefreshServiceStatus(); });
    connect(btnServiceInstall, &QPushButton::clicked, this, [this] { ServiceActionClick(TServiceAction::Install); });
    connect(btnServiceUninstall, &QPushButton::clicked, this,
            [this] { ServiceActionClick(TServiceAction::Uninstall); });
    connect(btnServiceStart, &QPushButton::clicked, this, [this] { ServiceActionClick(TServiceAction::Start); });
    connect(btnServiceStop, &QPushButton::clicked, this, [this] { ServiceActionClick(TServiceAction::Stop); });
    return t;
}

QWidget* TSettingsForm::BuildMailTab() {
    QWidget* t = MakeTab("TabReportMail");
    chkMailEnabled = MakeCheck(t, "chkMailEnabled", "Rapor mailini etkinlestir", 20, 20, 300);
    QLabel* info = MakeLabel(t, "lblMailInfo",
                             "Her plan calismasinin raporu bu SMTP sunucusu uzerinden planin alicilarina gonderilir.",
                             20, 48, 540);
    SetTextColor(info, kGrey);
    MakeLabel(t, "lblMailServer", "SMTP Sunucusu", 20, 80);
    edMailServer = MakeEdit(t, "edMailServer", 20, 100, 250, kEditHeight);
    edMailServer->setPlaceholderText("smtp.firma.com");
    MakeLabel(t, "lblMailPort", "Port", 290, 80);
    edMailPort = MakeEdit(t, "edMailPort", 290, 100, 60, kEditHeight);
    MakeLabel(t, "lblMailSecurity", "Guvenlik", 370, 80);
    cmbMailSecurity = new QComboBox(t);
    cmbMailSecurity->setObjectName("cmbMailSecurity");
    // The item order here is the index order used by MailSecurityIndex and ReadMailSettings.
    cmbMailSecurity->addItems({"STARTTLS", "TLS (dogrudan)", "Yok (sifresiz)"});
    cmbMailSecurity->setGeometry(370, 100, 150, kEditHeight);
    MakeLabel(t, "lblMailUserName", "Kullanici Adi", 20, 135);
    edMailUserName = MakeEdit(t, "edMailUserName", 20, 155, 250, kEditHeight);
    MakeLabel(t, "lblMailPassword", "Sifre", 290, 135);
    edMailPassword = MakeEdit(t, "edMailPassword", 290, 155, 230, kEditHeight);
    MaskWithStars(edMailPassword);
    MakeLabel(t, "lblMailFrom", "Gonderen Adresi", 20, 190);
    edMailFrom = MakeEdit(t, "edMailFrom", 20, 210, 250, kEditHeight);
    edMailFrom->setPlaceholderText("yedek@firma.com");
    MakeLabel(t, "lblMailSupport", "Destek Adresi (hata raporlarinin kopyasi)", 290, 190);
    edMailSupport = MakeEdit(t, "edMailSupport", 290, 210, 230, kEditHeight);
    MakeLabel(t, "lblPopServer", "POP3 Sunucusu (istege bagli)", 20, 245);
    edPopServer = MakeEdit(t, "edPopServer", 20, 265, 250, kEditHeight);
    edPopServer->setToolTip("Sunucu gonderimden once POP3 girisi istiyorsa (SMTP oncesi POP) adresi; bos: yok.");
    MakeLabel(t, "lblPopPort", "POP3 Port", 290, 245);
    edPopPort = MakeEdit(t, "edPopPort", 290, 265, 60, kEditHeight);
    MakeLabel(t, "lblTestMailTo", "Test Alicisi", 20, 310);
    edTestMailTo = MakeEdit(t, "edTestMailTo", 20, 330, 250, kEditHeight);
    edTestMailTo->setPlaceholderText("bt@firma.com");
    btnTestMail = MakeButton(t, "btnTestMail", "Test Maili Gonder", 290, 328, 160);
    connect(chkMailEnabled, &QCheckBox::clicked, this, [this] { ApplyEnableRules(); });
    connect(btnTestMail, &QPushButton::clicked, this, [this] { TestMailClick(); });
    return t;
}

// Each enable checkbox turns its tab's fields on or off. The tab's action buttons additionally
// need FBusy to be false, because SetBusy disables only push buttons: a checkbox clicked during an
// operation calls this method, and without the !FBusy term it would re-enable a test button
// mid-operation.
void TSettingsForm::ApplyEnableRules() {
    const bool sql = chkEnableBackup->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{edServer, edUserName, edPassword, edBackupDir,
                                                     chkTrustServerCertificate})
        w->setEnabled(sql);
    btnTestBackup->setEnabled(sql && !FBusy);
    const bool fb = chkEnableFirebird->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{edFBServer, edFBPort, edFBUserName, edFBPassword, edFBGBackPath, edFBBackupDir})
        w->setEnabled(fb);
    btnBrowseFBGBackPath->setEnabled(fb && !FBusy);
    btnTestFirebird->setEnabled(fb && !FBusy);
    const bool mail = chkMailEnabled->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{edMailServer, edMailPort, cmbMailSecurity, edMailUserName,
                                                     edMailPassword, edMailFrom, edMailSupport, edPopServer, edPopPort,
                                                     edTestMailTo})
        w->setEnabled(mail);
    btnTestMail->setEnabled(mail && !FBusy);
}

// ---------------------------------------------------------------------------------------------
// Reading the tabs back

TMSSQLBackupConfig TSettingsForm::ReadSqlSettings() const {
    // The raw control values are gathered into TSqlTabInput. The global ::ReadSqlSettings turns
    // them into the configuration record, and the :: prefix picks that free function rather than
    // this member of the same name.
    TSqlTabInput in;
    in.Enabled = chkEnableBackup->isChecked();
    in.Server = StdStr(edServer->text());
    in.UserName = StdStr(edUserName->text());
    in.Password = StdStr(edPassword->text());
    in.BackupDir = StdStr(edBackupDir->text());
    in.TrustServerCertificate = chkTrustServerCertificate->isChecked();
    return ::ReadSqlSettings(in);
}

TFirebirdBackupConfig TSettingsForm::ReadFirebirdSettings() const {
    TFirebirdTabInput in;
    in.Enabled = chkEnableFirebird->isChecked();
    in.Server = StdStr(edFBServer->text());
    // The port is passed on as text; converting it is left to ::ReadFirebirdSettings.
    in.Port = StdStr(edFBPort->text());
    in.UserName = StdStr(edFBUserName->text());
    in.Password = StdStr(edFBPassword->text());
    in.GBackPath = StdStr(edFBGBackPath->text());
    in.BackupDir = StdStr(edFBBackupDir->text());
    return ::ReadFirebirdSettings(in);
}

TReportMailSettings TSettingsForm::ReadMailSettings() const {
    TMailTabInput in;
    in.Enabled = chkMailEnabled->isChecked();
    in.Server = StdStr(edMailServer->text());
    in.Port = StdStr(edMailPort->text());
    // The combo's row number is passed on as the security choice, in the item order set in
    // BuildMailTab.
    in.SecurityIndex = cmbMailSecurity->currentIndex();
    in.UserName = StdStr(edMailUserName->text());
    in.Password = StdStr(edMailPassword->text());
    in.From = StdStr(edMailFrom->text());
    in.SupportAddress = StdStr(edMailSupport->text());
    in.PopServer = StdStr(edPopServer->text());
    in.PopPort = StdStr(edPopPort->text());
    return ::ReadMailSettings(in);
}

// ---------------------------------------------------------------------------------------------
// Background work

void TSettingsForm::Inform(const QString& text, bool error) {
    // The error flag only picks the Critical icon instead of Information; both use the dialog's
    // title.
    ShowMessageBox(this, error ? QMessageBox::Critical : QMessageBox::Information, windowTitle(), text);
}

void TSettingsForm::SetBusy(bool busy) {
    FBusy = busy;
    // findChildren is recursive, so this reaches every push button on every tab, including Tamam,
    // Iptal and the Google buttons.
    for (QPushButton* b : findChildren<QPushButton*>()) b->setEnabled(!busy);
    if (!busy) {
        // The steps after the blanket enable narrow it again, and their order matters. First the
        // enable rules disable buttons of switched-off features. Then the service buttons stay off
        // while a status query runs. Finally the sign-in state puts back its own restrictions,
        // such as keeping Tamam disabled during a sign-in.
        ApplyEnableRules();
        // The service buttons wait for a status query still running.
        if (FStatusBusy)
            for (QPushButton* b : FServiceTab->findChildren<QPushButton*>()) b->setEnabled(false);
        ShowSignInState(static_cast<bool>(FSignIn));
    }
}

void TSettingsForm::RunBusy(QPushButton* busyButton, const QString& busyText, std::function<TOperationResult()> work,
                            std::function<void(const TOperationResult&)> done) {
    // Only one such operation runs at a time; a second request is dropped without a message.
    if (FBusy) return;
    // The button's caption is saved so it can be put back after the busy text.
    const QString caption = busyButton ? busyButton->text() : QString();
    SetBusy(true);
    if (busyButton) busyButton->setText(busyText);
    // QPointer becomes null if the button is destroyed before the work finishes, so the caption is
    // restored only when the button still exists.
    QPointer<QPushButton> button(busyButton);
    // Callers give work functions copies (of FContext, a configuration, an address or an ID), so
    // the work never touches the dialog's controls.
    RunInBackground<TOperationResult>(this, std::move(work),
                                      [this, button, caption, done = std::move(done)](TOperationResult result) {
                                          if (button) button->setText(caption);
                                          // Busy is cleared before done runs. This is what lets
                                          // ServiceActionClick's done start RefreshServiceStatus,
                                          // whose completion re-enables the service buttons only
                                          // when FBusy is false.
                                          SetBusy(false);
                                          done(result);
                                          emit OperationFinished();
                                      });
}

void TSettingsForm::reject() {
    // Escape and the window close button are ignored while an operation runs, because its answer
    // is delivered to this dialog.
    if (FBusy) return; // an operation is running; its answer needs the dialog
    // Escape during a sign-in is its Iptal; the dialog stays for the answer.
    if (FSignIn) {
        // The dialog stays open: the sign-in's completion handler restores the controls when the
        // cancellation arrives.
        GoogleCancelClick();
        return;
    }
    QDialog::reject();
}

// ---------------------------------------------------------------------------------------------
// Events

void TSettingsForm::btnOpenLogClick() {
    // The log is expected as log.txt in the configuration directory. startDetached returns false
    // only when xdg-open itself could not be started.
    const QString path = QStr(PathJoin(FConfig->GetConfigDir(), "log.txt"));
    if (!QProcess::startDetached("xdg-open", {path}))
        Inform("Log dosyasi acilamadi (xdg-open calistirilamadi): " + path, true);
}

void TSettingsForm::btnOKClick() {
    // The same guard as the disabled Tamam button, for the case where the slot is reached while an
    // operation or a sign-in is still running.
    if (FBusy || FSignIn) return;
    try {
        // The values are handed over one setter at a time. When one throws, those before it have
        // already been passed to the configuration.
        FConfig->SetClientID(StdStr(edClientID->text()));
        FConfig->SetClientSecret(StdStr(edClientSecret->text()));
        FConfig->SetRootFolderID(StdStr(edRootFolderID->text()));
        FConfig->SetAuthPort(AuthPortFromText(StdStr(edAuthPort->text())));
        FConfig->SetMSSQLBackupConfig(ReadSqlSettings());
        FConfig->SetFirebirdBackupConfig(ReadFirebirdSettings());
        FConfig->SetReportMailSettings(ReadMailSettings());
    } catch (const std::exception& e) {
        // A settings file that cannot be written keeps the dialog open with what was typed.
        LogException("Ayarlar kaydedilemedi", &e);
        Inform(QStr(std::string("Ayarlar kaydedilemedi: ") + e.what()), true);
        return;
    }
    accept();
}

void TSettingsForm::btnCancelClick() { reject(); }

void TSettingsForm::TestSqlClick() {
    // The SQL settings are read on this thread and given to the worker as a copy. Unlike the
    // Firebird and mail tests, nothing is stored in the configuration.
    const TMSSQLBackupConfig config = ReadSqlSettings();
    RunBusy(btnTestBackup, "Kontrol ediliyor...", [context = FContext, config] { return TestSqlConnectionText(context, config); },
            [this](const TOperationResult& r) { Inform(QStr(r.Message), !r.Ok); });
}

void TSettingsForm::TestFirebirdClick() {
    // The engine reads the Firebird settings from the configuration: they are stored first, and
    // stay stored even when the dialog is cancelled afterwards.
    try {
        // A failure to store the settings stops the test before RunBusy, so the buttons never
        // enter the busy state.
        FConfig->SetFirebirdBackupConfig(ReadFirebirdSettings());
    } catch (const std::exception& e) {
        Inform(QStr(std::string("Firebird baglanti hatasi: ") + e.what()), true);
        return;
    }
    RunBusy(btnTestFirebird, "Kontrol ediliyor...", [context = FContext] { return TestFirebirdConnectionText(context); },
            [this](const TOperationResult& r) { Inform(QStr(r.Message), !r.Ok); });
}

void TSettingsForm::BrowseGbakClick() {
    TFileDialogCall call;
    call.Title = "gbak dosyasini secin";
    call.Filter = "Yurutulabilir Dosya (gbak);;Tum Dosyalar (*)";
    const QString current = edFBGBackPath->text().trimmed();
    // With an empty edit the dialog opens in /usr/bin. Otherwise it opens in the folder of the
    // current path, so "/opt/firebird/bin/gbak" starts in "/opt/firebird/bin".
    call.StartDir = current.isEmpty() ? QString("/usr/bin") : QFileInfo(current).path();
    const QString chosen = ShowFileDialog(this, call);
    // A cancelled file dialog returns an empty string and leaves the edit unchanged.
    if (!chosen.isEmpty()) edFBGBackPath->setText(chosen);
}

void TSettingsForm::TestMailClick() {
    // Like the Firebird test: the mail transport reads the stored settings.
    try {
        FConfig->SetReportMailSettings(ReadMailSettings());
    } catch (const std::exception& e) {
        Inform(QStr(std::string("Hata: ") + e.what()), true);
        return;
    }
    // The recipient is taken from the edit as typed; it is not part of the stored mail settings.
    const std::string address = StdStr(edTestMailTo->text());
    RunBusy(btnTestMail, "Gonderiliyor...", [context = FContext, address] { return SendTestMailText(context, address); },
            [this](const TOperationResult& r) { Inform(QStr(r.Message), !r.Ok); });
}

void TSettingsForm::RefreshServiceStatus() {
    // The status query has its own flag, separate from FBusy. Clicks on Durumu Yenile while a
    // query runs are dropped.
    if (FStatusBusy) return;
    FStatusBusy = true;
    lblServiceStatusValue->setText("Okunuyor...");
    // All service buttons, including Durumu Yenile, stay disabled until the answer arrives.
    for (QPushButton* b : FServiceTab->findChildren<QPushButton*>()) b->setEnabled(false);
    RunInBackground<TOperationResult>(this, [] { return ServiceStatusText(); }, [this](TOperationResult r) {
        FStatusBusy = false;
        lblServiceStatusValue->setText(QStr(r.Message));
        // While a RunBusy operation is running, the buttons stay off here. SetBusy(false)
        // re-enables them later, because by then FStatusBusy is false.
        if (!FBusy)
            for (QPushButton* b : FServiceTab->findChildren<QPushButton*>()) b->setEnabled(true);
        // ServiceStatusShown is emitted after each answer has been written into the label.
        emit ServiceStatusShown();
    });
}

void TSettingsForm::ServiceActionClick(TServiceAction action) {
    // The pressed button is found from the action so that RunBusy can show "Bekleyin..." on it.
    // Stop is the fallback for any action other than the first three.
    QPushButton* button = action == TServiceAction::Install     ? btnServiceInstall
                          : action == TServiceAction::Uninstall ? btnServiceUninstall
                          : action == TServiceAction::Start     ? btnServiceStart
                                                                : btnServiceStop;
    RunBusy(button, "Bekleyin...", [action] { return RunServiceActionText(action); },
            [this](const TOperationResult& r) {
                Inform(QStr(r.Message), !r.Ok);
                // The status is queried again after every action, whether it succeeded or failed.
                RefreshServiceStatus();
            });
}

// ---------------------------------------------------------------------------------------------
// Google account

namespace {
// A test acting as the browser reads the address from this file instead of a browser opening.
constexpr const char* kBrowserUrlFileVariable = "QUILLMARK_TEST_BROWSER_URL_FILE";

// The listener's /start address (no secret of the sign-in) goes to the desktop's browser.
void OpenSignInAddress(const std::string& url) {
    // When the variable names a non-empty path, the address is written to that file and no browser
    // is opened.
    if (const char* file = std::getenv(kBrowserUrlFileVariable); file && *file) {
        // Never through a link someone else put there.
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        // When the open fails, nothing is written and nothing is logged; the function still
        // returns without opening a browser.
        if (fd >= 0) {
            const std::string line = url + "\n";
            // A short write is only logged; the sign-in carries on either way.
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                LogWarn("Tarayici adresi dosyaya yazilamadi");
            ::close(fd);
        }
        return;
    }
    // The queued call runs on the application object's thread, so QDesktopServices is used from
    // there whatever thread calls this function. The address is captured by value because the call
    // runs later.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [url] {
            if (!QDesktopServices::openUrl(QUrl(QStr(url)))) LogWarnFmt("Tarayici acilamadi: %s", url.c_str());
        },
        Qt::QueuedConnection);
}

// A window has no standard input: the wait for a paste is only a wait for the end.
bool WaitForCancelOnly(std::string&, int cancelFd) {
    // Infinite timeout: the wait ends only when cancelFd becomes readable or poll fails.
    pollfd p{cancelFd, POLLIN, 0};
    // An interrupted poll is retried. Any other error also ends the loop.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // No text is ever supplied: the buffer is left untouched and the answer is always false.
    return false;
}
} // namespace

void TSettingsForm::ShowGoogleGroup() {
    // The tab's page may sit inside a scroll area of its own.
    for (int i = 0; i < PageControl1->count(); ++i) {
        QWidget* page = PageControl1->widget(i);
        // The page may be the scroll area that wraps FCloudTab, so ancestry is tested as well as
        // identity.
        if (page == FCloudTab || page->isAncestorOf(FCloudTab)) PageControl1->setCurrentIndex(i);
    }
    btnGoogleConnect->setFocus();
}

// Only the OAuth client ID, secret and port are stored, not the root folder. Returns false after
// informing the user when a setter throws.
bool TSettingsForm::StoreGoogleClient() {
    try {
        FConfig->SetClientID(StdStr(edClientID->text()));
        FConfig->SetClientSecret(StdStr(edClientSecret->text()));
        FConfig->SetAuthPort(AuthPortFromText(StdStr(edAuthPort->text())));
    } catch (const std::exception& e) {
        Inform(QStr(std::string("Ayarlar kaydedilemedi: ") + e.what()), true);
        return false;
    }
    return true;
}

// Example: not active, not busy and no account email gives an enabled Connect button and a visible
// but disabled Disconnect. When active, Cancel replaces Disconnect, and the client edits and Tamam
// are disabled so the client cannot change mid-sign-in.
void TSettingsForm::ShowSignInState(bool active) {
    btnGoogleConnect->setEnabled(!active && !FBusy);
    btnGoogleCancel->setVisible(active);
    btnGoogleCancel->setEnabled(active);
    btnGoogleDisconnect->setVisible(!active);
    btnGoogleDisconnect->setEnabled(!active && !FBusy && !FAccountEmail.empty());
    for (QWidget* w : std::initializer_list<QWidget*>{edClientID, edClientSecret, edAuthPort, btnOK})
        w->setEnabled(!active);
}

void TSettingsForm::GoogleConnectClick() {
    if (FSignIn || FBusy) return;
    // The sign-in uses the client typed here; it becomes this installation's client.
    if (!StoreGoogleClient()) return;
    std::string clientID, clientSecret;
    FContext.ResolveOAuthClient(clientID, clientSecret);
    // An ID consisting only of spaces counts as missing, and no sign-in is started.
    if (Trim(clientID).empty()) {
        Inform(QStr(TGoogleAuth::MissingClientMessage()), true);
        return;
    }
    TGoogleAuthServices services;
    services.OpenBrowser = OpenSignInAddress;
    services.ListenForRedirect = true;
    services.RequireListener = true;
    // The paste wait only blocks until cancellation and then reports that nothing was pasted.
    services.WaitPastedText = WaitForCancelOnly;
    // A shared pointer lets the worker lambda keep the auth object alive while FSignIn is what
    // GoogleCancelClick, reject and btnOKClick use on this thread.
    FSignIn = std::make_shared<TGoogleAuth>(clientID, clientSecret, FConfig->GetAuthPort(), false,
                                            FContext.Endpoints(), services);
    lblGoogleSignIn->setText("Tarayicida Google hesabinizi secin ve izin verin... (Iptal ile vazgecebilirsiniz)");
    ShowSignInState(true);
    // The token cache path is read here, on this thread, and the worker gets a copy.
    const std::string path = FConfig->GetGoogleTokenCachePath();
    RunInBackground<TGoogleSignInResult>(
        this, [auth = FSignIn, path] { return SignInAndStoreTokens(*auth, path); },
        [this](TGoogleSignInResult r) {
            // FSignIn is reset before RefreshGoogleAccount below, which calls ShowSignInState with
            // FSignIn's state; if it were still set, the controls would be shown as signing in
            // again.
            FSignIn.reset();
            ShowSignInState(false);
            if (r.Ok) {
                // A sign-in that succeeded but could not read the account's address shows the
                // reason for the missing address instead.
                lblGoogleSignIn->setText(QStr(r.AccountEmail.empty()
                                                  ? "Google hesabi baglandi; hesabin e-postasi okunamadi: " + r.EmailError
                                                  : "Google hesabi baglandi: " + r.AccountEmail));
            } else if (r.Cancelled) {
                lblGoogleSignIn->setText("Baglanti iptal edildi.");
            } else {
                lblGoogleSignIn->setText(QStr(r.Error));
                // The detail, when there is one, follows the error after a blank line.
                Inform(QStr(r.Detail.empty() ? r.Error : r.Error + "\n\n" + r.Detail), true);
            }
            RefreshGoogleAccount();
            emit SignInFinished(r.Ok);
        });
}

void TSettingsForm::GoogleCancelClick() {
    // Cancelling only changes the label and asks the auth object to stop. The controls are
    // restored in GoogleConnectClick's completion handler.
    if (!FSignIn) return;
    lblGoogleSignIn->setText("Iptal ediliyor...");
    FSignIn->CancelAuthentication();
}

void TSettingsForm::GoogleDisconnectClick() {
    // Nothing happens during a sign-in or an operation, or when no account is connected.
    if (FSignIn || FBusy || FAccountEmail.empty()) return;
    const std::string question = "'" + FAccountEmail +
                                 "' Google hesabinin baglantisi kesilsin mi?\nYeniden baglanana kadar yedekler "
                                 "Drive'a yuklenmez.";
    // Any answer other than Yes leaves the connection in place.
    if (ShowMessageBox(this, QMessageBox::Question, windowTitle(), QStr(question),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    std::string error;
    if (!ForgetGoogleSignIn(FConfig->GetGoogleTokenCachePath(), error)) {
        Inform(QStr(error), true);
        return;
    }
    // The message is built while FAccountEmail still holds the disconnected account;
    // RefreshGoogleAccount clears it next.
    lblGoogleSignIn->setText(QStr("Baglanti kesildi: " + FAccountEmail));
    RefreshGoogleAccount();
}

// The account from the token cache at once; its usage from Drive on a worker.
void TSettingsForm::RefreshGoogleAccount() {
    const std::string path = FConfig->GetGoogleTokenCachePath();
    // This auth object, with an empty client and port 0, is used only to read the token cache.
    TGoogleAuth cache("", "", 0, false);
    TTokenData tokens;
    std::string cacheError;
    try {
        // A cache that cannot be read is reported in the account label instead of stopping the
        // refresh.
        cache.LoadTokens(path);
    } catch (const std::exception& e) {
        cacheError = e.what();
    }
    // Connected means that the cache loaded without error and holds token data.
    const bool connected = cacheError.empty() && cache.TryGetTokenData(tokens);
    // A connected account without a stored address gets placeholder text, so FAccountEmail stays
    // non-empty and Disconnect stays usable.
    FAccountEmail = connected ? (tokens.AccountEmail.empty() ? std::string("(e-posta bilinmiyor)") : tokens.AccountEmail)
                              : std::string();
    lblGoogleAccountValue->setText(QStr(!cacheError.empty() ? "Okunamadi: " + cacheError
                                        : connected         ? FAccountEmail
                                                            : std::string("Bagli degil")));
    // Applies the new FAccountEmail to Disconnect's enabled state without changing the sign-in
    // display.
    ShowSignInState(static_cast<bool>(FSignIn));
    // Without a connection there is nothing to ask Drive, so the usage is reset and
    // GoogleAccountShown is emitted at once.
    if (!connected) {
        lblGoogleUsageValue->setText("-");
        SetTextColor(lblGoogleUsageValue, 0x000000);
        emit GoogleAccountShown();
        return;
    }
    // While a usage query runs, a second one is not started. The running query emits
    // GoogleAccountShown when it answers.
    if (FAccountBusy) return;
    FAccountBusy = true;
    lblGoogleUsageValue->setText("Okunuyor...");
    TDriveCardRequest request = DriveCardRequestFromContext(FContext);
    // The dialog's regional settings decide how the usage figures are formatted.
    request.Format = FRegional;
    RunInBackground<TDriveCardView>(this, [request] { return QueryDriveCard(request); },
                                    [this](TDriveCardView view) {
                                        FAccountBusy = false;
                                        // Here the way back is the button beside it.
                                        lblGoogleUsageValue->setText(
                                            view.State == TDriveCardState::AuthInvalid
                                                ? QString("Google baglantisi gecersiz; \"Google Hesabini Bagla\" ile "
                                                          "yeniden baglanin.")
                                                : QStr(view.Text));
                                        // Only invalid authorization and an unreachable service
                                        // are shown in the warning colour; every other state uses
                                        // the normal colour.
                                        const bool trouble = view.State == TDriveCardState::AuthInvalid ||
                                                             view.State == TDriveCardState::Unreachable;
                                        SetTextColor(lblGoogleUsageValue, trouble ? 0xA4262C : 0x000000);
                                        emit GoogleAccountShown();
                                    });
}

// ---------------------------------------------------------------------------------------------
// Plans tab

void TSettingsForm::LoadPlans() {
    // When loading fails, the list is emptied and the error is shown; the list box is refilled
    // either way.
    try {
        FPlans = FPlanStore->LoadPlans();
    } catch (const std::exception& e) {
        FPlans.clear();
        Inform(QStr(e.what()), true);
    }
    FillPlanList();
}

void TSettingsForm::FillPlanList() {
    {
        // Signals are blocked so that clearing and adding items does not call PlanListClick.
        // Turning updates off avoids a repaint for each added item.
        const QSignalBlocker block(lbPlans);
        lbPlans->setUpdatesEnabled(false);
        lbPlans->clear();
        for (const TBackupPlan& p : FPlans) lbPlans->addItem(QStr(p.Name));
        lbPlans->setUpdatesEnabled(true);
    }
    // After every refill, including after a save or delete, no plan is selected and the editor
    // shows the defaults.
    ClearPlanEditor();
}

void TSettingsForm::ClearPlanEditor() {
    // An index of -1 is what SavePlanClick passes on when no existing plan is being edited.
    FSelectedPlanIndex = -1;
    {
        const QSignalBlocker block(lbPlans);
        lbPlans->clearSelection();
        lbPlans->setCurrentRow(-1);
    }
    lblPlanDb->setText("Veritaban Ad:");
    edPlanName->clear();
    edPlanDb->clear();
    edPlanDrive->clear();
    edPlanInterval->setText("60");
    edPlanRetention->setText("0");
    // New plans start with interval 60, retention 0 and all four options ticked.
    for (QCheckBox* c : {chkPlanEnabled, chkPlanRunOnStart, chkPlanCompression, chkPlanDeleteLocal})
        c->setChecked(true);
    lblPlanLastRun->setText("Son calisma: -");
    lblPlanLastStatus->setText("Durum: -");
    lblPlanLastFile->setText("Son dosya: -");
    memPlanMessage->clear();
}

void TSettingsForm::ShowPlan(int index) {
    // Any index outside the loaded plans, including -1, shows the empty editor instead.
    if (index < 0 || index >= static_cast<int>(FPlans.size())) {
        ClearPlanEditor();
        return;
    }
    const TBackupPlan& p = FPlans[static_cast<size_t>(index)];
    edPlanName->setText(QStr(p.Name));
    // Folder plans show their source folder in the same edit that database plans use for the
    // database name, and the caption is switched to match.
    if (IsFolderPlan(p)) {
        lblPlanDb->setText("Kaynak Klasoru:");
        edPlanDb->setText(QStr(p.SourceFolder));
    } else {
        lblPlanDb->setText("Veritaban Adi:");
        edPlanDb->setText(QStr(p.DatabaseName));
    }
    edPlanDrive->setText(QStr(p.DriveSubFolder));
    edPlanInterval->setText(QString::number(p.IntervalMinutes));
    edPlanRetention->setText(QString::number(p.LocalBackupRetentionDays));
    chkPlanEnabled->setChecked(p.Enabled);
    chkPlanRunOnStart->setChecked(p.RunOnServiceStart);
    chkPlanCompression->setChecked(p.UseCompression);
    chkPlanDeleteLocal->setChecked(p.DeleteLocalAfterUpload);
    lblPlanLastRun->setText(QStr(PlanLastRunText(p, FRegional)));
    // An empty status or file name is shown as "-".
    lblPlanLastStatus->setText(QStr("Durum: " + (p.LastRun.Status.empty() ? std::string("-") : p.LastRun.Status)));
    lblPlanLastFile->setText(QStr("Son dosya: " + (p.LastRun.BackupFile.empty() ? std::string("-") : p.LastRun.BackupFile)));
    memPlanMessage->setPlainText(QStr(p.LastRun.Message));
}

void TSettingsForm::PlanListClick() {
    const QList<QListWidgetItem*> selected = lbPlans->selectedItems();
    // The row of the first selected item is used; an empty selection gives -1.
    FSelectedPlanIndex = selected.isEmpty() ? -1 : lbPlans->row(selected.first());
    ShowPlan(FSelectedPlanIndex);
}

void TSettingsForm::NewPlanClick() {
    // A new plan is only the emptied editor with index -1; nothing is stored until Plani Kaydet.
    ClearPlanEditor();
    edPlanName->setFocus();
}

namespace {
// The values are copied as raw text; parsing and checking are left to BuildPlanFromEditor.
TPlanTabInput ReadPlanTab(QLineEdit* name, QLineEdit* db, QLineEdit* drive, QLineEdit* interval, QLineEdit* retention,
                          QCheckBox* enabled, QCheckBox* runOnStart, QCheckBox* compression, QCheckBox* deleteLocal) {
    TPlanTabInput in;
    in.Name = StdStr(name->text());
    in.Db = StdStr(db->text());
    in.Drive = StdStr(drive->text());
    in.Interval = StdStr(interval->text());
    in.Retention = StdStr(retention->text());
    in.Enabled = enabled->isChecked();
    in.RunOnStart = runOnStart->isChecked();
    in.Compression = compression->isChecked();
    in.DeleteLocal = deleteLocal->isChecked();
    return in;
}
} // namespace

void TSettingsForm::SavePlanClick() {
    const TPlanTabInput in = ReadPlanTab(edPlanName, edPlanDb, edPlanDrive, edPlanInterval, edPlanRetention,
                                         chkPlanEnabled, chkPlanRunOnStart, chkPlanCompression, chkPlanDeleteLocal);
    TBackupPlan plan;
    std::string error;
    // A first check runs against the list read when the dialog opened. When it fails, its message
    // is shown as information and nothing is written.
    if (!BuildPlanFromEditor(FPlans, FSelectedPlanIndex, in, plan, error)) {
        ShowMessageBox(this, QMessageBox::Information, windowTitle(), QStr(error));
        return;
    }
    try {
        // The scheduler service writes run results into the same file while this dialog is open:
        // the change is applied to the file as it is now, not to the copy read at opening.
        TBackupPlanArray saved;
        // The callback receives the store's current plans, which may include run results the
        // scheduler service wrote after this dialog loaded its list.
        FPlanStore->UpdatePlans([&](TBackupPlanArray& current) {
            // The plan is located by ID, because its position in the current file may differ from
            // FSelectedPlanIndex.
            const int index = IndexOfPlanID(current, plan.ID);
            if (index >= 0) {
                TBackupPlan fresh;
                std::string freshError;
                // The plan is rebuilt against the current entry so that fields kept from the
                // stored plan come from the file as it is now. When that rebuild fails, the plan
                // built earlier is written instead.
                if (BuildPlanFromEditor(current, index, in, fresh, freshError)) plan = fresh;
                current[static_cast<size_t>(index)] = plan;
            } else {
                // An ID not present in the file is appended: a new plan, or one removed from the
                // file since the dialog loaded.
                current.push_back(plan);
            }
            // A copy is taken so that FPlans can match the file once the update has completed.
            saved = current;
        });
        // FPlans is replaced only when UpdatePlans returned without throwing; on failure the
        // dialog keeps its old list.
        FPlans = std::move(saved);
    } catch (const std::exception& e) {
        LogException("Plan kaydedilemedi", &e);
        Inform(QStr(std::string("Plan kaydedilemedi: ") + e.what()), true);
        return;
    }
    FillPlanList();
    ShowMessageBox(this, QMessageBox::Information, windowTitle(), "Plan kaydedildi.");
}

void TSettingsForm::DeleteSelectedPlanClick() {
    // Without a valid selection the click does nothing.
    if (FSelectedPlanIndex < 0 || FSelectedPlanIndex >= static_cast<int>(FPlans.size())) return;
    if (ShowMessageBox(this, QMessageBox::Question, windowTitle(), "Secili plani silmek istediginize emin misiniz?",
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The ID is taken from the loaded list and used to find the plan in the current file.
    const std::string id = FPlans[static_cast<size_t>(FSelectedPlanIndex)].ID;
    try {
        TBackupPlanArray saved;
        FPlanStore->UpdatePlans([&](TBackupPlanArray& current) {
            const int index = IndexOfPlanID(current, id);
            // When the plan is no longer in the file, nothing is erased, but the current list is
            // still taken over.
            if (index >= 0) current.erase(current.begin() + index);
            saved = current;
        });
        FPlans = std::move(saved);
    } catch (const std::exception& e) {
        LogException("Plan silinemedi", &e);
        Inform(QStr(std::string("Plan silinemedi: ") + e.what()), true);
        return;
    }
    FillPlanList();
}

void TSettingsForm::RunPlanClick() {
    // With no plan selected the click does nothing.
    if (FSelectedPlanIndex < 0 || FSelectedPlanIndex >= static_cast<int>(FPlans.size())) return;
    const std::string id = FPlans[static_cast<size_t>(FSelectedPlanIndex)].ID;
    // Only the plan's ID goes to the worker, so the run uses the plan as it is stored, not the
    // editor's unsaved values.
    RunBusy(btnRunPlan, "Calisiyor...", [context = FContext, id] { return RunPlanNowText(context, id); },
            [this](const TOperationResult& r) { Inform(QStr(r.Message), !r.Ok); });
}
