#include "ui/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>

#include "core/uAppConfig.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uRestoreDrillRunner.h"
#include "reporting/uServiceManager.h"
#include "ui/frmPlanDriveFiles.h"
#include "ui/frmPlanMonitor.h"
#include "ui/frmRestore.h"
#include "ui/frmSQLTaskEdit.h"
#include "ui/uMonitorModel.h"
#include "ui/frmSettings.h"
#include "ui/uUiOperations.h"
#include "ui/uRestoreModel.h"
#include "ui/uUiShared.h"

namespace {

constexpr std::uint32_t kWindowColor = 0xF8F5F3;

// A wrapped text cut at a word, with "...", so that it fits the label's box (a long reason of
// curl's would run out of the card); the whole text stays in the card's tooltip.
QString FitWrapped(QLabel* label, const QString& text) {
    const QFontMetrics fm(label->font());
    const QRect box(0, 0, label->width(), label->height());
    const auto fits = [&](const QString& t) {
        return fm.boundingRect(box, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, t).height() <= box.height();
    };
    if (fits(text)) return text;
    QStringList words = text.split(' ');
    while (words.size() > 1) {
        words.removeLast();
        const QString shorter = words.join(' ') + "...";
        if (fits(shorter)) return shorter;
    }
    return fm.elidedText(text, Qt::ElideRight, box.width());
}
constexpr std::uint32_t kHeroColor = 0x222F3E;
constexpr std::uint32_t kPaleBlue = 0xF3F7FB;
constexpr std::uint32_t kInkColor = 0x2B293B;

// A panel whose listed children keep their left edge and stretch to a fixed right margin,
// the way anchored controls follow their parent's width.
class TStretchPanel : public QWidget {
public:
    using QWidget::QWidget;
    void Stretch(QWidget* child, int rightMargin) { FItems.push_back({child, rightMargin}); }
    // The child's bottom edge follows the panel's too, keeping bottomMargin below it.
    void StretchDown(QWidget* child, int bottomMargin) { FDown.push_back({child, bottomMargin}); }
    // The height the panel asks for; a low window may give it less, down to its minimum.
    void SetHintHeight(int height) { FHintHeight = height; }
    QSize sizeHint() const override {
        return FHintHeight > 0 ? QSize(QWidget::sizeHint().width(), FHintHeight) : QWidget::sizeHint();
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        for (const auto& [w, right] : FItems) w->resize(std::max(0, width() - w->x() - right), w->height());
        for (const auto& [w, bottom] : FDown) w->resize(w->width(), std::max(0, height() - w->y() - bottom));
    }

private:
    int FHintHeight = 0;
    std::vector<std::pair<QWidget*, int>> FItems;
    std::vector<std::pair<QWidget*, int>> FDown;
};

// The summary row: the cards at their given places where the window is wide enough; on a narrower
// screen (1024 pixels) the count cards give up width first, so the date and storage stay whole.
class TSummaryRow : public QWidget {
public:
    using QWidget::QWidget;
    // A card as placed, and the narrowest it may become.
    void Add(QWidget* card, int minimumWidth) { FCards.push_back({card, card->geometry(), minimumWidth}); }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (FCards.empty()) return;
        const int margin = FCards.front().Base.x();
        int given = 0, shrinkable = 0;
        for (const auto& c : FCards) {
            given += c.Base.width();
            shrinkable += c.Base.width() - c.Minimum;
        }
        const int gaps = margin * (static_cast<int>(FCards.size()) + 1);
        const int excess = given + gaps - width();
        const double factor = excess <= 0 || shrinkable <= 0 ? 0.0 : std::min(1.0, double(excess) / shrinkable);
        int x = margin;
        for (const auto& c : FCards) {
            const int w = excess <= 0 ? c.Base.width()
                                      : c.Base.width() - static_cast<int>((c.Base.width() - c.Minimum) * factor + 0.5);
            const int left = excess <= 0 ? c.Base.x() : x;
            c.Card->setGeometry(left, c.Base.y(), w, c.Base.height());
            // What the card holds keeps its 18-pixel right margin.
            for (QWidget* child : c.Card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                QVariant base = child->property("qmBaseWidth");
                if (!base.isValid()) child->setProperty("qmBaseWidth", base = child->width());
                child->resize(std::min(base.toInt(), std::max(0, w - 18 - child->x())), child->height());
            }
            x += w + margin;
        }
    }

private:
    struct TCard {
        QWidget* Card;
        QRect Base;
        int Minimum;
    };
    std::vector<TCard> FCards;
};

QLabel* PlaceLabel(QWidget* parent, const char* name, const QString& text, int left, int top, const QFont& font) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setFont(font);
    l->move(left, top);
    l->adjustSize();
    return l;
}

} // namespace

TMainForm::TMainForm(const TEngineContext& context, const TFormatSettings& regional, QWidget* parent)
    : QMainWindow(parent), FContext(context), FRegional(regional) {
    setObjectName("MainForm");
    FConfig = &FContext.Config();
    InitLogger(FConfig->GetConfigDir());
    SetLogLevel(FConfig->GetLogLevel());
    for (const auto& w : FConfig->TakeStartWarnings()) LogWarn(w);
    FPlanStore = std::make_unique<TBackupPlanStore>(FConfig->GetConfigDir(), FRegional);
    FSelectedPlanIndex = -1;
    BuildLayout();
    AppendExtraToolButtons();
    RestoreUiState();
    ReloadPlanList();
    UpdateSummaryCards();
    UpdateStatusBar();
    BuildStoreWatch();
}

TMainForm::~TMainForm() = default;

// ---------------------------------------------------------------------------------------------
// Following the stores

namespace {

double SteadySeconds() {
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

} // namespace

void TMainForm::BuildStoreWatch() {
    const QString dir = QStr(FConfig->GetConfigDir());
    FWatcher = new QFileSystemWatcher(this);
    // The folder: the stores are replaced by rename, which the files' own watch does not outlive.
    FWatcher->addPath(dir);
    FWatchDelay = new QTimer(this);
    FWatchDelay->setObjectName("FWatchDelay");
    FWatchDelay->setSingleShot(true);
    FWatchDelay->setInterval(250); // one look after a burst of changes (temporary file, rename, lock)
    connect(FWatchDelay, &QTimer::timeout, this, [this] { CheckStores(); });
    connect(FWatcher, &QFileSystemWatcher::directoryChanged, FWatchDelay, qOverload<>(&QTimer::start));
    connect(FWatcher, &QFileSystemWatcher::fileChanged, FWatchDelay, qOverload<>(&QTimer::start));
    FPollTimer = new QTimer(this);
    FPollTimer->setObjectName("FPollTimer");
    FPollTimer->setInterval(kStorePollMs);
    connect(FPollTimer, &QTimer::timeout, this, [this] { CheckStores(); });
    FPollTimer->start();
    CheckStores(); // takes the marks of what the constructor has just shown
}

bool TMainForm::CheckStores() {
    // A stat of each file (not followed: the mark only says whether to read again).
    auto mark = [](const std::string& path) {
        TFileMark m;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return m;
        m.Exists = true;
        m.Size = static_cast<long long>(st.st_size);
        m.ModifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        m.Inode = static_cast<long long>(st.st_ino);
        return m;
    };
    const std::string dir = FConfig->GetConfigDir();
    const TFileMark plans = mark(PathJoin(dir, "backupplans.json"));
    const TFileMark activity = mark(TPlanActivityStore(dir).FilePath());
    const bool plansChanged = !(plans == FPlansMark);
    const bool activityChanged = !(activity == FActivityMark);
    FPlansMark = plans;
    FActivityMark = activity;
    const bool first = !FMarksTaken;
    FMarksTaken = true;
    if (first || (!plansChanged && !activityChanged)) return false;
    try {
        LiveRefresh(plansChanged);
    } catch (const std::exception& e) {
        // A store that cannot be read now is said in the log; the window keeps what it shows.
        LogException("Gorev ve izleme dosyalari yeniden okunamadi", &e);
        return false;
    }
    emit StoresReloaded();
    return plansChanged || activityChanged;
}

// What the plan and activity files say, placed again without asking systemd or Drive.
void TMainForm::LiveRefresh(bool plansChanged) {
    FLiveRefresh = true;
    struct TReset {
        bool& Flag;
        ~TReset() { Flag = false; }
    } reset{FLiveRefresh};
    if (plansChanged) {
        ReloadPlanList(); // the cards, header and memo with it
        UpdateStatusBar();
    } else {
        UpdateSummaryCards();
        UpdateSelectedHeader();
        UpdateActivityMemo();
        UpdateActionStates();
    }
}

// ---------------------------------------------------------------------------------------------
// Layout

void TMainForm::BuildLayout() {
    setWindowTitle("Norlune Bulut Yedekleme");
    setFont(UiFont(12));
    SetBackground(this, kWindowColor);
    FitToScreen(this, QSize(1366, 768));

    auto* central = new QWidget(this);
    central->setObjectName("PanelMain");
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(BuildHeroPanel());
    layout->addWidget(BuildToolBar());
    layout->addWidget(BuildSummaryPanel());
    layout->addWidget(BuildBody(), 1);
    if (!PanelTransfer) layout->addWidget(BuildTransferPanel());
    setCentralWidget(central);
    BuildStatusBar();
    BuildMenu();
}

QWidget* TMainForm::BuildHeroPanel() {
    auto* hero = new QWidget;
    hero->setObjectName("PanelHero");
    hero->setFixedHeight(86);
    SetBackground(hero, kHeroColor);
    QLabel* title = PlaceLabel(hero, "lblHeroTitle", "Norlune Bulut Yedekleme", 28, 18, UiFont(24, true));
    SetTextColor(title, 0xFFFFFF);
    QLabel* subtitle = PlaceLabel(hero, "lblHeroSubtitle",
                                  "SQL yedekleme planlarini tek yerden yonetin, calistirin ve takip edin.", 30, 54,
                                  UiFont(12));
    SetTextColor(subtitle, 0xD0D8E3);

    // The service status card sits on the hero panel's right edge.
    auto* row = new QHBoxLayout(hero);
    row->setContentsMargins(0, 14, 18, 14);
    row->addStretch(1);
    if (!PanelServiceStatus) {
        PanelServiceStatus = new QWidget;
        PanelServiceStatus->setObjectName("PanelServiceStatus");
        PanelServiceStatus->setFixedWidth(300);
        SetBackground(PanelServiceStatus, 0x374657);
        lblServiceStatusTitle =
            PlaceLabel(PanelServiceStatus, "lblServiceStatusTitle", "Servis Durumu", 16, 10, UiFont(12));
        SetTextColor(lblServiceStatusTitle, 0xC3CCD8);
        lblServiceStatusValue =
            PlaceLabel(PanelServiceStatus, "lblServiceStatusValue", "Kontrol ediliyor...", 16, 28, UiFont(16, true));
        lblServiceStatusValue->resize(268, lblServiceStatusValue->height());
        SetTextColor(lblServiceStatusValue, 0xFFFFFF);
    }
    row->addWidget(PanelServiceStatus);
    return hero;
}

QWidget* TMainForm::BuildToolBar() {
    FToolBar = new QToolBar;
    FToolBar->setObjectName("ToolBar1");
    FToolBar->setMovable(false);
    FToolBar->setFloatable(false);
    FToolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    FToolBar->setStyleSheet("QToolBar { background: #FFFFFF; border: none; padding: 2px 4px; }");
    SetBackground(FToolBar, 0xFFFFFF);

    struct TButton {
        const char* Name;
        const char* Caption;
        QList<QKeySequence> Keys;
        const char* Hint;
    };
    const TButton buttons[] = {
        {"ToolButton1", "+ Yeni", {QKeySequence::New}, "Yeni yedekleme plani (Ctrl+N)"},
        {"ToolButton2", "Duzenle", {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)},
         "Secili plani duzenle (Enter)"},
        {"ToolButton3", "Baslat", {QKeySequence(Qt::CTRL | Qt::Key_R)}, "Secili plani simdi calistir (Ctrl+R)"},
        {"ToolButton4", "Yenile", {QKeySequence(Qt::Key_F5)}, "Planlari ve kartlari yenile (F5)"},
        {nullptr, nullptr, {}, nullptr},
        {"ToolButton6", "Ayarlar", {}, "Ayarlar"},
        {"ToolButton7", "Monitor", {}, "Canli izleme penceresi"},
    };
    for (const TButton& b : buttons) {
        if (!b.Name) {
            FToolBar->addSeparator()->setObjectName("ToolButton5");
            continue;
        }
        QAction* a = FToolBar->addAction(b.Caption);
        a->setObjectName(QString("act") + b.Name);
        a->setShortcuts(b.Keys);
        a->setShortcutContext(Qt::WindowShortcut);
        QWidget* w = FToolBar->widgetForAction(a);
        w->setObjectName(b.Name);
        w->setMinimumSize(55, 21);
        a->setToolTip(b.Hint);
        const QString name(b.Name);
        if (name == "ToolButton1")
            connect(a, &QAction::triggered, this, &TMainForm::ToolButton1Click);
        else if (name == "ToolButton2")
            connect(a, &QAction::triggered, this, &TMainForm::ToolButton2Click);
        else if (name == "ToolButton3")
            connect(a, &QAction::triggered, this, &TMainForm::ToolButton3Click);
        else if (name == "ToolButton4")
            connect(a, &QAction::triggered, this, &TMainForm::ToolButton4Click);
        else if (name == "ToolButton6")
            connect(a, &QAction::triggered, this, &TMainForm::ToolButton6Click);
        else if (name == "ToolButton7")
            connect(a, &QAction::triggered, this, &TMainForm::ToolButton7Click);
    }
    return FToolBar;
}

void TMainForm::AppendExtraToolButtons() {
    struct TButton {
        const char* Name;
        const char* Caption;
        QList<QKeySequence> Keys;
        const char* Hint;
    };
    const TButton buttons[] = {
        {"DeletePlan", "Sil", {QKeySequence::Delete}, "Secili plani sil (Delete)"},
        {"DownloadBackups", "Indir", {}, "Secili planin yedeklerini Drive'dan indir"},
        {"RestorePlan", "Geri Yukle", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R)},
         "Secili plani Drive'dan geri yukle (Ctrl+Shift+R)"},
        {"ServiceStatus", "Servis", {}, "Zamanlama servisinin durumu"},
    };
    for (const TButton& b : buttons) {
        QAction* a = FToolBar->addAction(b.Caption);
        a->setObjectName(QString("act") + b.Name);
        a->setShortcuts(b.Keys);
        a->setShortcutContext(Qt::WindowShortcut);
        a->setToolTip(b.Hint);
        const QString name(b.Name);
        if (name == "DeletePlan")
            connect(a, &QAction::triggered, this, &TMainForm::DeletePlanClick);
        else if (name == "DownloadBackups")
            connect(a, &QAction::triggered, this, &TMainForm::DownloadBackupsClick);
        else if (name == "RestorePlan")
            connect(a, &QAction::triggered, this, &TMainForm::RestorePlanClick);
        else
            connect(a, &QAction::triggered, this, &TMainForm::ServiceStatusClick);
        QWidget* w = FToolBar->widgetForAction(a);
        w->setObjectName(QString("btn") + b.Name);
        w->setFixedWidth(name == "RestorePlan" ? 90 : 70);
        w->setMinimumHeight(21);
    }
    // The menu shares the toolbar's action, its shortcut included.
    if (QMenu* file = menuBar()->findChild<QMenu*>("miFile")) {
        QAction* restore = Action("RestorePlan");
        file->insertAction(file->actions().value(0), restore);
        // The restore drill of the selected plan, beside the restore.
        auto* verify = new QAction("Dogrula", this);
        verify->setObjectName("actVerifyPlan");
        verify->setToolTip("Secili planin geri yukleme dogrulamasini simdi calistir");
        connect(verify, &QAction::triggered, this, &TMainForm::VerifyPlanClick);
        file->insertAction(file->actions().value(1), verify);
        // The plan's Drive files window without the mouse (a double click on the plan opens it too).
        auto* driveFiles = new QAction("Bulut Dosyalari...", this);
        driveFiles->setObjectName("actDriveFiles");
        driveFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D));
        driveFiles->setShortcutContext(Qt::WindowShortcut);
        connect(driveFiles, &QAction::triggered, this, &TMainForm::DriveFilesClick);
        file->insertAction(file->actions().value(2), driveFiles);
        file->insertSeparator(file->actions().value(3));
    }
}

QWidget* TMainForm::BuildSummaryPanel() {
    auto* panel = new TSummaryRow;
    panel->setObjectName("PanelSummary");
    panel->setFixedHeight(112);
    SetBackground(panel, kWindowColor);
    CardTotal = new TSummaryCard(panel, "CardTotal", "Toplam Plan", 18, 12, 250, 88);
    CardActive = new TSummaryCard(panel, "CardActive", "Aktif Plan", 286, 12, 250, 88);
    CardRunning = new TSummaryCard(panel, "CardRunning", "Devam Eden Is", 554, 12, 250, 88);
    CardLastRun = new TSummaryCard(panel, "CardLastRun", "Son Calisma", 822, 12, 280, 88);
    CardDriveQuota = new TSummaryCard(panel, "CardDriveQuota", "Bulut Depolama", 1120, 12, 220, 88);
    CardTotal->Value()->setText("0");
    CardActive->Value()->setText("0");
    CardRunning->Value()->setText("0");
    CardLastRun->Value()->setText("-");
    QLabel* quota = CardDriveQuota->Value();
    quota->setFont(UiFont(12, true));
    quota->setGeometry(18, 38, 184, 20);
    quota->setText("-");
    ProgressDriveQuota = new QProgressBar(CardDriveQuota);
    ProgressDriveQuota->setObjectName("ProgressDriveQuota");
    ProgressDriveQuota->setGeometry(18, 62, 184, 10);
    ProgressDriveQuota->setRange(0, 1000);
    ProgressDriveQuota->setValue(0);
    ProgressDriveQuota->setTextVisible(false);
    // The account the backups go to, under the bar; in a failed state the button that mends it.
    lblDriveAccount = new QLabel(CardDriveQuota);
    lblDriveAccount->setObjectName("lblDriveAccount");
    lblDriveAccount->setFont(UiFont(10));
    lblDriveAccount->setGeometry(18, 73, 184, 13);
    SetTextColor(lblDriveAccount, 0x6B7280);
    btnDriveAction = new QPushButton(CardDriveQuota);
    btnDriveAction->setObjectName("btnDriveAction");
    btnDriveAction->setFont(UiFont(10));
    btnDriveAction->setGeometry(18, 63, 120, 21);
    btnDriveAction->hide();
    connect(btnDriveAction, &QPushButton::clicked, this, &TMainForm::DriveCardActionClick);
    panel->Add(CardTotal, 140);
    panel->Add(CardActive, 140);
    panel->Add(CardRunning, 140);
    panel->Add(CardLastRun, 250);
    panel->Add(CardDriveQuota, 210);
    return panel;
}

QWidget* TMainForm::BuildBody() {
    FSplitter = new QSplitter(Qt::Horizontal);
    FSplitter->setObjectName("Splitter1");
    FSplitter->setHandleWidth(10);
    FSplitter->setChildrenCollapsible(false);
    FSplitter->setStyleSheet("QSplitter::handle { background: #EEEEEE; }");

    // Left: the plan list under its heading.
    auto* left = new QWidget;
    left->setObjectName("PanelLeft");
    SetBackground(left, 0xFFFFFF);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    auto* heading = new QLabel("Yedekleme Planlari");
    heading->setObjectName("lblPlansTitle");
    heading->setFont(UiFont(16, true));
    heading->setAlignment(Qt::AlignCenter);
    heading->setFixedHeight(40);
    SetTextColor(heading, kInkColor);
    leftLayout->addWidget(heading);
    ListViewFiles = new QTreeWidget;
    ListViewFiles->setObjectName("ListViewFiles");
    ListViewFiles->setAccessibleName("Yedekleme Planlari");
    SetupReportList(ListViewFiles, {{"Gorev", 150}, {"Kaynak", 150}, {"Zamanlama", 110}, {"Son Sonuc", 150}});
    ListViewFiles->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    leftLayout->addWidget(ListViewFiles, 1);
    // A width the user gives a column or the splitter is kept, and no longer fitted to the content.
    connect(ListViewFiles->header(), &QHeaderView::sectionResized, this, [this] {
        if (!FFittingPlanList) FPlanColumnsChosen = true;
    });
    connect(ListViewFiles, &QTreeWidget::itemSelectionChanged, this, &TMainForm::ListViewFilesSelectItem);
    connect(ListViewFiles, &QTreeWidget::itemDoubleClicked, this, [this] { ListViewFilesDblClick(); });

    // Right: the selected plan's header, its details and its recent activity.
    auto* right = new QWidget;
    right->setObjectName("PanelRight");
    SetBackground(right, 0xFFFFFF);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);

    auto* header = new TStretchPanel;
    header->setObjectName("PanelSelectedHeader");
    header->setFixedHeight(94);
    SetBackground(header, kPaleBlue);
    PlaceLabel(header, "lblDetailTitle", "Plan Detayi", 20, 16, UiFont(12));
    lblSelectedPlan = PlaceLabel(header, "lblSelectedPlan", "Plan secin", 20, 36, UiFont(20, true));
    lblSelectedPlan->resize(lblSelectedPlan->width(), 28);
    SetTextColor(lblSelectedPlan, kInkColor);
    lblSelectedMeta = PlaceLabel(header, "lblSelectedMeta",
                                 "Durum ve son hareketler secili plana gore burada guncellenir.", 20, 68, UiFont(12));
    header->Stretch(lblSelectedPlan, 20);
    header->Stretch(lblSelectedMeta, 20);
    rightLayout->addWidget(header);

    ListViewVersions = new QTreeWidget;
    ListViewVersions->setObjectName("ListViewVersions");
    ListViewVersions->setAccessibleName("Plan Detayi");
    SetupReportList(ListViewVersions, {{"Alan", 180}, {"Deger", 520}});
    ListViewVersions->header()->setStretchLastSection(true);
    ListViewVersions->setMinimumHeight(100); // a low window takes from "Son Hareketler" first
    rightLayout->addWidget(ListViewVersions, 1);

    auto* activity = new TStretchPanel;
    activity->setObjectName("PanelActivity");
    // 160 pixels where there is room; on a 600-pixel screen (and while the transfer row shows)
    // it gives up height so the window stays within the screen.
    activity->SetHintHeight(160);
    activity->setMinimumHeight(75);
    activity->setMaximumHeight(160);
    SetBackground(activity, kPaleBlue);
    PlaceLabel(activity, "lblActivityTitle", "Son Hareketler", 20, 12, UiFont(12, true));
    MemoActivity = new QPlainTextEdit(activity);
    MemoActivity->setObjectName("MemoActivity");
    MemoActivity->setAccessibleName("Son Hareketler");
    MemoActivity->setGeometry(20, 40, 970, 108);
    MemoActivity->setReadOnly(true);
    MemoActivity->setFrameShape(QFrame::NoFrame);
    MemoActivity->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    MemoActivity->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoActivity->setTabChangesFocus(true);
    {
        QPalette p = MemoActivity->palette();
        p.setColor(QPalette::Base, RgbColor(kPaleBlue));
        MemoActivity->setPalette(p);
    }
    MemoActivity->setPlainText("Bir plan secerek son hareketleri izleyin.");
    activity->Stretch(MemoActivity, 20);
    activity->StretchDown(MemoActivity, 12);
    rightLayout->addWidget(activity);

    FSplitter->addWidget(left);
    FSplitter->addWidget(right);
    FSplitter->setStretchFactor(0, 0);
    FSplitter->setStretchFactor(1, 1);
    FSplitter->setSizes({340, 1016});
    connect(FSplitter, &QSplitter::splitterMoved, this, [this] {
        if (!FFittingPlanList) FSplitterChosen = true;
    });
    return FSplitter;
}

QWidget* TMainForm::BuildTransferPanel() {
    PanelTransfer = new QWidget;
    PanelTransfer->setObjectName("PanelTransfer");
    PanelTransfer->setFixedHeight(35);
    SetBackground(PanelTransfer, kWindowColor);
    auto* row = new QHBoxLayout(PanelTransfer);
    row->setContentsMargins(20, 0, 0, 0);
    row->setSpacing(0);
    lblTransferProgress = new QLabel("Aktarim: bekliyor");
    lblTransferProgress->setObjectName("lblTransferProgress");
    QFont bold = UiFont(12);
    bold.setBold(true);
    lblTransferProgress->setFont(bold);
    lblTransferProgress->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(lblTransferProgress);
    ProgressTransfer = new QProgressBar;
    ProgressTransfer->setObjectName("ProgressTransfer");
    ProgressTransfer->setRange(0, 1000);
    ProgressTransfer->setValue(0);
    ProgressTransfer->setTextVisible(false);
    auto* barBox = new QVBoxLayout;
    barBox->setContentsMargins(10, 10, 20, 10);
    barBox->addWidget(ProgressTransfer);
    row->addLayout(barBox, 1);
    PanelTransfer->hide();
    return PanelTransfer;
}

void TMainForm::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName("StatusBar1");
    bar->setFixedHeight(32);
    bar->setSizeGripEnabled(false);
    // Panels are placed by hand so a narrow window clips them instead of refusing to shrink.
    FStatusPanels = new QWidget;
    FStatusPanels->setObjectName("StatusPanels");
    FStatusPanels->setMinimumWidth(0);
    for (int i = 0; i < 3; ++i) {
        FStatusPanel[i] = new QLabel(FStatusPanels);
        FStatusPanel[i]->setObjectName(QString("StatusPanel%1").arg(i));
        FStatusPanel[i]->setAlignment((i == 2 ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        FStatusPanel[i]->setContentsMargins(8, 0, 8, 0); // a run's figures keep off the window's edges
    }
    bar->addWidget(FStatusPanels, 1);
}

void TMainForm::BuildMenu() {
    QMenuBar* menu = menuBar();
    menu->setObjectName("MainMenu1");
    QMenu* file = menu->addMenu("Dosya");
    file->setObjectName("miFile");
    QAction* exit = file->addAction("Çıkış");
    exit->setObjectName("miExit");
    exit->setShortcut(QKeySequence::Quit);
    connect(exit, &QAction::triggered, this, &TMainForm::miExitClick);
    QAction* settings = menu->addAction("Ayarlar");
    settings->setObjectName("miSettings");
    connect(settings, &QAction::triggered, this, &TMainForm::ToolButton6Click);
}

// ---------------------------------------------------------------------------------------------
// Display

// Reloading the plan list refreshes the cards already; a second pass would only read the
// activity file again.
void TMainForm::FullRefresh() {
    ReloadPlanList();
    UpdateStatusBar();
}

void TMainForm::ReloadPlanList() {
    TBackupPlanArray plans = FPlanStore->LoadPlans(); // a failure leaves the window as it was
    FPlans = std::move(plans);
    {
        // Rebuilding the list must not count as the user deselecting the plan.
        const QSignalBlocker block(ListViewFiles);
        ListViewFiles->setUpdatesEnabled(false);
        ListViewFiles->clear();
        QList<QTreeWidgetItem*> items;
        items.reserve(static_cast<qsizetype>(FPlans.size()));
        for (size_t i = 0; i < FPlans.size(); ++i) {
            const TBackupPlan& p = FPlans[i];
            auto* item = new QTreeWidgetItem(QStringList{QStr(PlanListCaption(p)), QStr(GetPlanDisplayName(p)),
                                                         QStr(ScheduleText(p)), QStr(PlanLastResultText(p))});
            item->setData(0, Qt::UserRole, static_cast<int>(i));
            // A column held narrower than its text still shows it whole on hovering.
            for (int c = 0; c < 4; ++c) item->setToolTip(c, item->text(c));
            if (const std::uint32_t color = RunStatusColor(p.LastRun.Status)) item->setForeground(3, RgbColor(color));
            items.append(item);
        }
        ListViewFiles->addTopLevelItems(items);
        FSelectedPlanIndex = ReconcileSelectedIndex(FSelectedPlanIndex, ListViewFiles->topLevelItemCount());
        if (FSelectedPlanIndex >= 0) {
            QTreeWidgetItem* item = ListViewFiles->topLevelItem(FSelectedPlanIndex);
            ListViewFiles->setCurrentItem(item);
            item->setSelected(true);
        }
        ListViewFiles->setUpdatesEnabled(true);
    }
    FitPlanList();
    ShowPlanDetails();
    UpdateSummaryCards();
    UpdateSelectedHeader();
    UpdateActivityMemo();
}

// Columns as wide as their content (a very long name or path is held to a share of the window and
// shown whole as a tooltip), and the list's panel as wide as its columns, unless the user chose.
void TMainForm::FitPlanList() {
    FFittingPlanList = true;
    QHeaderView* header = ListViewFiles->header();
    for (int c = 0; c < ListViewFiles->columnCount() && !FPlanColumnsChosen; ++c) {
        const int content = std::max(static_cast<QAbstractItemView*>(ListViewFiles)->sizeHintForColumn(c), header->sectionSizeHint(c)) + 8;
        ListViewFiles->setColumnWidth(c, std::min(content, std::max(160, width() / 5)));
    }
    FFittingPlanList = false;
    FitSplitter();
}

void TMainForm::FitSplitter() {
    if (FSplitterChosen || !FSplitter) return;
    int total = 0;
    for (int c = 0; c < ListViewFiles->columnCount(); ++c) total += ListViewFiles->columnWidth(c);
    const int frame = 2 * ListViewFiles->frameWidth() + ListViewFiles->verticalScrollBar()->sizeHint().width() + 2;
    // Before the first layout the splitter has no width of its own yet; the window's stands in.
    const int available = isVisible() ? FSplitter->width() : width();
    const int left = std::min(total + frame, available * 3 / 5);
    FFittingPlanList = true;
    FSplitter->setSizes({left, std::max(200, available - left - FSplitter->handleWidth())});
    FFittingPlanList = false;
}

QString TMainForm::UiStateFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Quillmark/desktop-ui.ini";
}

void TMainForm::RestoreUiState() {
    QSettings state(UiStateFile(), QSettings::IniFormat);
    FFittingPlanList = true;
    if (state.contains("MainWindow/PlanColumns"))
        FPlanColumnsChosen = ListViewFiles->header()->restoreState(state.value("MainWindow/PlanColumns").toByteArray());
    if (state.contains("MainWindow/Splitter"))
        FSplitterChosen = FSplitter->restoreState(state.value("MainWindow/Splitter").toByteArray());
    FFittingPlanList = false;
}

// Only what the user chose is kept; the rest is fitted to the content again next time.
void TMainForm::SaveUiState() {
    if (!FPlanColumnsChosen && !FSplitterChosen) return;
    QSettings state(UiStateFile(), QSettings::IniFormat);
    if (FPlanColumnsChosen) state.setValue("MainWindow/PlanColumns", ListViewFiles->header()->saveState());
    if (FSplitterChosen) state.setValue("MainWindow/Splitter", FSplitter->saveState());
    state.sync();
}

bool TMainForm::TryGetSelectedPlan(TBackupPlan& plan) const { return ::TryGetSelectedPlan(FPlans, FSelectedPlanIndex, plan); }

void TMainForm::ShowPlanDetails() {
    TBackupPlan plan;
    const bool selected = TryGetSelectedPlan(plan);
    ListViewVersions->setUpdatesEnabled(false);
    ListViewVersions->clear();
    QList<QTreeWidgetItem*> items;
    for (const TPlanDetailRow& row : PlanDetailRows(selected ? &plan : nullptr, FRegional)) {
        auto* item = new QTreeWidgetItem(QStringList{QStr(row.Field), QStr(row.Value)});
        // The last run's verdict in its colour: amber for a run that skipped something.
        if (row.Field == "Son Durum")
            if (const std::uint32_t color = RunStatusColor(row.Value)) item->setForeground(1, RgbColor(color));
        items.append(item);
    }
    ListViewVersions->addTopLevelItems(items);
    ListViewVersions->setUpdatesEnabled(true);
}

const TPlanActivitySnapshot* TMainForm::FindActivity(const std::string& planID) const {
    for (const auto& s : FActivities)
        if (SameText(s.PlanID, planID)) return &s;
    return nullptr;
}

void TMainForm::UpdateSelectedHeader() {
    TBackupPlan plan;
    const bool selected = TryGetSelectedPlan(plan);
    const TSelectedHeader h = SelectedPlanHeader(selected ? &plan : nullptr, selected ? FindActivity(plan.ID) : nullptr);
    lblSelectedPlan->setText(QStr(h.Title));
    lblSelectedMeta->setText(QStr(h.Meta));
}

void TMainForm::UpdateActivityMemo() {
    TBackupPlan plan;
    const bool selected = TryGetSelectedPlan(plan);
    QStringList lines;
    for (const std::string& line :
         ActivityMemoLines(selected ? &plan : nullptr, selected ? FindActivity(plan.ID) : nullptr, FRegional))
        lines << QStr(line);
    MemoActivity->setPlainText(lines.join('\n'));
}

void TMainForm::UpdateSummaryCards() {
    // The header and the memo of this refresh use the same reading of the activity file.
    FActivities = TPlanActivityStore(FConfig->GetConfigDir()).LoadPlanActivities();
    const TSummaryCounts c = ComputeSummaryCounts(FPlans, FActivities, FRegional);
    CardTotal->Value()->setText(QString::number(c.Total));
    CardActive->Value()->setText(QString::number(c.Active));
    CardRunning->Value()->setText(QString::number(RunningCount(FActivities, FOperationRunning, FOperationPlanID)));
    CardLastRun->Value()->setText(QStr(c.LastRunText));
    // The latest run's verdict in its colour: amber for one that skipped something.
    const TBackupPlan* latest = nullptr;
    for (const auto& p : FPlans)
        if (p.LastRun.At > 0 && (!latest || p.LastRun.At > latest->LastRun.At)) latest = &p;
    const std::uint32_t color = latest ? RunStatusColor(latest->LastRun.Status) : 0;
    SetTextColor(CardLastRun->Value(), color ? color : kInkColor);
    CardLastRun->Value()->setToolTip(latest ? QStr(latest->Name + ": " + latest->LastRun.Status) : QString());
    UpdateActionStates();
    if (FLiveRefresh) return;
    UpdateServiceStatusCard();
    UpdateDriveQuotaCard();
}

// systemctl may hang: the query runs on a worker, and a refresh that comes while one is
// still out does not start a second.
void TMainForm::UpdateServiceStatusCard() {
    if (!PanelServiceStatus || FServiceQueryBusy) return;
    FServiceQueryBusy = true;
    RunInBackground<TServiceCardView>(this, [] { return QueryServiceCard(); },
                                      [this](TServiceCardView view) {
                                          FServiceQueryBusy = false;
                                          ApplyServiceCard(view);
                                      });
}

void TMainForm::ApplyServiceCard(const TServiceCardView& view) {
    lblServiceStatusTitle->setText(QStr(view.Title));
    lblServiceStatusTitle->adjustSize();
    // A sentence (no service, no systemd) wraps in a smaller font; a state word stays large.
    // The panel widens for a sentence so that it takes two lines at most.
    PanelServiceStatus->setFixedWidth(view.Compact ? 440 : 300);
    lblServiceStatusValue->setFont(view.Compact ? UiFont(11, true) : UiFont(16, true));
    lblServiceStatusValue->setWordWrap(view.Compact);
    lblServiceStatusValue->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblServiceStatusValue->setGeometry(16, view.Compact ? 28 : 28, PanelServiceStatus->width() - 32,
                                       view.Compact ? 30 : lblServiceStatusValue->sizeHint().height());
    lblServiceStatusValue->setText(QStr(view.Text));
    lblServiceStatusValue->setToolTip(view.Compact ? QStr(view.Text) : QString());
    SetBackground(PanelServiceStatus, view.PanelColor);
    SetTextColor(lblServiceStatusTitle, view.TitleColor);
    emit ServiceStatusShown();
}

// The capacity query can walk the whole account folder: it runs on a worker.
void TMainForm::UpdateDriveQuotaCard() {
    if (FDriveQueryBusy) return;
    FDriveQueryBusy = true;
    CardDriveQuota->Value()->setText("Okunuyor...");
    ProgressDriveQuota->setValue(0);
    TDriveCardRequest request = DriveCardRequestFromContext(FContext);
    request.Format = FRegional;
    RunInBackground<TDriveCardView>(this, [request] { return QueryDriveCard(request); },
                                    [this](TDriveCardView view) {
                                        FDriveQueryBusy = false;
                                        ApplyDriveCard(view);
                                    });
}

void TMainForm::ApplyDriveCard(const TDriveCardView& view) {
    FDriveCardState = view.State;
    QLabel* value = CardDriveQuota->Value();
    const QString account = QStr(view.Account);
    const bool sentence = view.State == TDriveCardState::AuthInvalid ||
                          view.State == TDriveCardState::Unreachable || view.State == TDriveCardState::Failed;
    if (sentence) {
        // The sentence needs the card's height: title up, wrapped text, the button below it.
        CardDriveQuota->Title()->move(18, 6);
        value->setFont(UiFont(10, true));
        value->setWordWrap(true);
        value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        value->setGeometry(18, 24, 190, 39);
        SetTextColor(value, view.State == TDriveCardState::Failed ? 0x2B293B : 0xA4262C);
    } else {
        CardDriveQuota->Title()->move(18, 16);
        value->setFont(UiFont(12, true));
        value->setWordWrap(false);
        value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        value->setGeometry(18, 38, 184, 20);
        SetTextColor(value, 0x2B293B);
    }
    const bool connected = view.State == TDriveCardState::Connected;
    ProgressDriveQuota->setVisible(connected);
    lblDriveAccount->setVisible(connected && !account.isEmpty());
    lblDriveAccount->setText(QFontMetrics(lblDriveAccount->font()).elidedText(account, Qt::ElideMiddle, 184));
    btnDriveAction->setVisible(!view.Action.empty());
    btnDriveAction->setText(QStr(view.Action));
    value->setText(sentence ? FitWrapped(value, QStr(view.Text)) : QStr(view.Text));
    ProgressDriveQuota->setValue(view.BarPosition);
    const QString tip = account.isEmpty() ? QStr(view.Text) : "Google hesabi: " + account + "\n" + QStr(view.Text);
    CardDriveQuota->setToolTip(tip);
    CardDriveQuota->setAccessibleDescription(tip);
    emit DriveQuotaShown();
}

void TMainForm::DriveCardActionClick() {
    // A sign-in to make or to mend happens in the settings; anything else is asked again.
    if (FDriveCardState == TDriveCardState::AuthInvalid || FDriveCardState == TDriveCardState::NotConnected)
        OpenSettings(true);
    else
        UpdateDriveQuotaCard();
}

void TMainForm::UpdateStatusBar() {
    const int barWidth = statusBar()->width();
    const int widths[3] = {280, StatusBarMiddleWidth(barWidth), 340};
    int x = 0;
    for (int i = 0; i < 3; ++i) {
        FStatusPanel[i]->setGeometry(x, 0, widths[i], 30);
        x += widths[i];
    }
    int active = 0;
    for (const auto& p : FPlans)
        if (p.Enabled) ++active;
    // While an operation runs the middle panel names it.
    if (!FOperationRunning) FStatusPanel[1]->setText(QStr(StatusBarText(static_cast<int>(FPlans.size()), active)));
    statusBar()->update();
}

int TMainForm::StatusPanelWidth(int index) const { return FStatusPanel[index]->width(); }

void TMainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    UpdateStatusBar();
    FitSplitter();
}

// ---------------------------------------------------------------------------------------------
// Events

void TMainForm::ToolButton4Click() {
    try {
        FullRefresh();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, windowTitle(), QStr(e.what()));
    }
}

// The settings dialog may change plans (its plans tab) and the service: the window refreshes
// afterwards whatever the dialog's result.
void TMainForm::ToolButton6Click() { OpenSettings(false); }

void TMainForm::OpenSettings(bool atGoogle) {
    {
        TSettingsForm form(FContext, this, FRegional);
        if (atGoogle) form.ShowGoogleGroup();
        form.exec();
    }
    ToolButton4Click();
}

void TMainForm::ListViewFilesSelectItem() {
    const QList<QTreeWidgetItem*> selected = ListViewFiles->selectedItems();
    FSelectedPlanIndex = selected.isEmpty() ? -1 : selected.first()->data(0, Qt::UserRole).toInt();
    try {
        // One fresh reading for the header and the memo.
        FActivities = TPlanActivityStore(FConfig->GetConfigDir()).LoadPlanActivities();
        ShowPlanDetails();
        UpdateSelectedHeader();
        UpdateActivityMemo();
        UpdateActionStates();
    } catch (const std::exception& e) {
        // The activity file could not be read; say so rather than let it escape the event loop.
        QMessageBox::critical(this, windowTitle(), QStr(e.what()));
    }
}

void TMainForm::miExitClick() { close(); }

// ---------------------------------------------------------------------------------------------
// Plan actions

void TMainForm::ShowInfo(const QString& text) { ShowMessageBox(this, QMessageBox::Information, windowTitle(), text); }

// A store that cannot be written: its message, and the window stays as it is.
void TMainForm::ShowError(const std::exception& e) {
    ShowMessageBox(this, QMessageBox::Critical, windowTitle(), QStr(e.what()));
}

QAction* TMainForm::Action(const char* name) const { return FToolBar->findChild<QAction*>(QString("act") + name); }

// The scheduler service and the runs write the plan file while this window shows its copy:
// every change is applied to the file as it is now (by the plan's ID), never by writing the
// window's older copy over it.
void TMainForm::ToolButton1Click() {
    TBackupPlan plan = NewPlanDefaults();
    if (!TSQLTaskEditForm::Execute(FContext, plan)) return;
    try {
        plan.ID = TBackupPlanStore::GeneratePlanID();
        TBackupPlanArray saved;
        FPlanStore->UpdatePlans([&](TBackupPlanArray& current) {
            current.push_back(plan);
            saved = current;
        });
        FSelectedPlanIndex = static_cast<int>(saved.size()) - 1;
        FullRefresh();
    } catch (const std::exception& e) {
        ShowError(e);
    }
}

void TMainForm::ToolButton2Click() {
    TBackupPlan plan;
    if (!TryGetSelectedPlan(plan)) {
        ShowInfo("Duzenlemek icin bir gorev secin.");
        return;
    }
    if (SelectedPlanRunning()) {
        ShowInfo("Calisan gorev duzenlenemez; calisma bitince tekrar deneyin.");
        return;
    }
    if (!TSQLTaskEditForm::Execute(FContext, plan)) return;
    try {
        FPlanStore->UpdatePlans([&](TBackupPlanArray& current) {
            const int index = IndexOfPlanID(current, plan.ID);
            if (index < 0) {
                current.push_back(plan); // deleted meanwhile by another writer: the edit brings it back
                return;
            }
            // A run or a drill that ended while the editor was open keeps its results.
            current[static_cast<size_t>(index)] = ApplyPlanEdit(current[static_cast<size_t>(index)], plan);
        });
        ReloadPlanList();
        UpdateStatusBar();
    } catch (const std::exception& e) {
        ShowError(e);
    }
}

void TMainForm::DeletePlanClick() {
    TBackupPlan plan;
    if (!TryGetSelectedPlan(plan)) {
        ShowInfo("Silmek icin bir gorev secin.");
        return;
    }
    if (SelectedPlanRunning()) {
        ShowInfo("Calisan gorev silinemez; calisma bitince tekrar deneyin.");
        return;
    }
    if (ShowMessageBox(this, QMessageBox::Question, windowTitle(), QStr(DeletePlanQuestion(plan)),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    try {
        FPlanStore->UpdatePlans([&](TBackupPlanArray& current) {
            const int index = IndexOfPlanID(current, plan.ID);
            if (index >= 0) current.erase(current.begin() + index);
        });
        FSelectedPlanIndex = -1;
        ReloadPlanList();
        UpdateStatusBar();
    } catch (const std::exception& e) {
        ShowError(e);
    }
}

void TMainForm::ToolButton7Click() {
    TBackupPlan plan;
    const bool selected = TryGetSelectedPlan(plan);
    TPlanMonitorForm::OpenMonitor(FContext, selected ? plan.ID : std::string(), FRegional);
}

void TMainForm::RestorePlanClick() {
    if (FOperationRunning) {
        ShowInfo("Devam eden bir islem var.");
        return;
    }
    if (FPlans.empty()) {
        ShowInfo("Geri yuklemek icin once bir gorev olusturun.");
        return;
    }
    TRestoreForm* form = TRestoreForm::Open(FContext, FPlans, std::max(0, FSelectedPlanIndex), FRegional, this);
    // The restore writes the plan's activity: the details show it once the dialog has closed
    // (not on its destruction, which may come from this window's own).
    connect(form, &QDialog::finished, this, [this] {
        try {
            ReloadPlanList();
            UpdateActivityMemo();
        } catch (const std::exception& e) {
            ShowError(e);
        }
    });
}

void TMainForm::ListViewFilesDblClick() {
    TBackupPlan plan;
    if (TryGetSelectedPlan(plan)) OpenDriveFilesWindow(plan);
}

// The selected plan's, else the first plan's, as the restore action does.
void TMainForm::DriveFilesClick() {
    if (FPlans.empty()) {
        ShowInfo("Bulut dosyalarini gormek icin once bir gorev olusturun.");
        return;
    }
    OpenDriveFilesWindow(FPlans[static_cast<size_t>(std::clamp(FSelectedPlanIndex, 0, static_cast<int>(FPlans.size()) - 1))]);
}

void TMainForm::OpenDriveFilesWindow(const TBackupPlan& plan) {
    TPlanDriveFilesForm* form = TPlanDriveFilesForm::OpenForPlan(FContext, plan, FRegional);
    // Its "Dogrula" writes the plan's last drill: the details show it.
    connect(form, &TPlanDriveFilesForm::PlanVerified, this, [this] {
        if (!FOperationRunning) FullRefresh();
    });
}

// The restore drill as `quillmark-cli verify` runs it, on a worker; its result lands in the
// stored plan and so in the details' "Son Dogrulama".
void TMainForm::VerifyPlanClick() {
    if (FOperationRunning) {
        ShowInfo("Devam eden bir islem var.");
        return;
    }
    TBackupPlan plan;
    if (!TryGetSelectedPlan(plan)) {
        ShowInfo("Dogrulamak icin bir gorev secin.");
        return;
    }
    BeginOperation("Geri yukleme dogrulamasi baslatildi: " + plan.Name);
    const TEngineContext context = FContext;
    const std::string planID = plan.ID;
    RunInBackground<TOperationResult>(
        this,
        [context, planID] {
            try {
                TRestoreDrillResult result;
                const bool ok = RunRestoreDrillByID(context, planID, result);
                return TOperationResult{ok, result.Message, {}};
            } catch (const std::exception& e) {
                LogException("Dogrulama calistirilamadi", &e);
                return TOperationResult{false, e.what(), {}};
            }
        },
        [this](TOperationResult r) {
            FinishOperation(r.Ok, r.Message, "Dogrulama basarisiz: ", [this] { FullRefresh(); });
        });
}

// systemctl may hang: the second query runs on a worker like the card's.
void TMainForm::ServiceStatusClick() {
    UpdateServiceStatusCard();
    RunInBackground<TOperationResult>(
        this,
        [] {
            try {
                TBackupServiceState state = TBackupServiceState::Unknown;
                std::string text;
                if (QueryBackupServiceStatus(state, text))
                    return TOperationResult{true,
                                            "Servis durumu: " + text + "\n" +
                                                "Kurulum ve baslatma islemlerini Ayarlar ekranindaki Servis (systemd) "
                                                "sekmesinden yonetebilirsiniz.",
                                            {}};
                // Without systemd the advice is the whole answer.
                if (state == TBackupServiceState::NoSystemd) return TOperationResult{false, text, {}};
                return TOperationResult{false, "Servis durumu okunamadi: " + text, {}};
            } catch (const std::exception& e) {
                return TOperationResult{false, std::string("Servis durumu okunamadi: ") + e.what(), {}};
            }
        },
        [this](TOperationResult r) { ShowInfo(QStr(r.Message)); });
}

// ---------------------------------------------------------------------------------------------
// Background operations

bool TMainForm::SelectedPlanRunning() const {
    TBackupPlan plan;
    if (!TryGetSelectedPlan(plan)) return false;
    return (FOperationRunning && SameText(plan.ID, FOperationPlanID)) || PlanIsRunning(FActivities, plan.ID);
}

// Only what would conflict with a run is off while it goes: the Monitor, Ayarlar, Yenile and
// "+ Yeni" stay.
void TMainForm::UpdateActionStates() {
    if (!FToolBar) return;
    const TMainActionStates s = MainActionStates(SelectedPlanRunning(), FOperationRunning);
    const std::pair<const char*, bool> states[] = {{"ToolButton3", s.Run},       {"ToolButton2", s.Edit},
                                                   {"DeletePlan", s.Delete},     {"DownloadBackups", s.Download},
                                                   {"RestorePlan", s.Restore}};
    for (const auto& [name, enabled] : states)
        if (QAction* a = Action(name)) a->setEnabled(enabled);
}

void TMainForm::BeginOperation(const std::string& text) {
    FOperationRunning = true;
    ++FOperationSerial;
    FRunProgressSeen = false;
    FMeter.Start(SteadySeconds());
    PanelTransfer->show();
    lblTransferProgress->setText(QStr(text));
    ProgressTransfer->setValue(0);
    FStatusPanel[0]->clear();
    FStatusPanel[2]->clear();
    FStatusPanel[1]->setText(QStr(text));
    UpdateActionStates();
    // "Devam Eden Is" counts this operation before the activity file shows it.
    CardRunning->Value()->setText(QString::number(RunningCount(FActivities, true, FOperationPlanID)));
    statusBar()->repaint();
}

void TMainForm::EndOperation() {
    FOperationRunning = false;
    FOperationPlanID.clear();
    ++FOperationSerial;
    PanelTransfer->hide();
    lblTransferProgress->setText("Aktarim: bekliyor");
    ProgressTransfer->setValue(0);
    FStatusPanel[0]->clear();
    FStatusPanel[2]->clear();
    UpdateStatusBar();
    UpdateActionStates();
}

// A run or a download has ended: the window closes if that was asked for meanwhile; otherwise
// it refreshes what the operation may have changed and shows the outcome with its icon.
void TMainForm::FinishOperation(bool ok, const std::string& message, const std::string& failurePrefix,
                                const std::function<void()>& refresh, const std::string& planID) {
    EndOperation();
    if (FCloseWhenDone) {
        close();
        return;
    }
    try {
        refresh();
    } catch (const std::exception& e) {
        ShowError(e);
    }
    std::string status;
    if (!planID.empty())
        if (const int index = IndexOfPlanID(FPlans, planID); index >= 0) status = FPlans[static_cast<size_t>(index)].LastRun.Status;
    const QString text = QStr(ok ? message : failurePrefix + message);
    const TOutcomeIcon icon = OutcomeIcon(ok, status);
    ShowMessageBox(this,
                   icon == TOutcomeIcon::Error     ? QMessageBox::Critical
                   : icon == TOutcomeIcon::Warning ? QMessageBox::Warning
                                                   : QMessageBox::Information,
                   windowTitle(), text);
    emit OperationFinished(ok, text);
}

void TMainForm::ShowProgressPanels(const TRunProgress& progress) {
    FMeter.Add(progress, SteadySeconds());
    const TRunProgressTexts texts = RunProgressTexts(FMeter, FRegional);
    const TProgressPanels panels = ProgressPanels(texts);
    FStatusPanel[0]->setText(QStr(panels.Left));
    FStatusPanel[2]->setText(QStr(panels.Right));
}

void TMainForm::UpdateTransferProgress(const std::string& stage, std::int64_t total, std::int64_t sent) {
    const TTransferView v = TransferProgressView(stage, total, sent, FRegional);
    lblTransferProgress->setText(QStr(v.Text));
    ProgressTransfer->setValue(v.Position);
    emit TransferProgressShown(lblTransferProgress->text(), v.Position);
}

// One file's bytes: the bar and the panels follow it unless the whole run reports itself.
void TMainForm::UpdateTransferProgress(int serial, const std::string& stage, std::int64_t total, std::int64_t sent) {
    if (serial != FOperationSerial || !FOperationRunning || FRunProgressSeen) return;
    if (total > 0) ShowProgressPanels(TRunProgress{0, 0, sent, total});
    UpdateTransferProgress(stage, total, sent);
}

void TMainForm::UpdateRunProgress(int serial, const TRunProgress& progress) {
    if (serial != FOperationSerial || !FOperationRunning) return;
    FRunProgressSeen = true;
    ShowProgressPanels(progress);
    const TRunProgressTexts texts = RunProgressTexts(FMeter, FRegional);
    const QString text = progress.FilesTotal > 0 || progress.BytesTotal > 0
                             ? QStr("Yukleme: " + FormatFixed(texts.BarPosition / 10.0, 1, FRegional) + "%")
                             : QStr("Yukleme: hazirlaniyor");
    lblTransferProgress->setText(text);
    ProgressTransfer->setValue(texts.BarPosition);
    emit TransferProgressShown(text, texts.BarPosition);
}

void TMainForm::QueueProgress(const QPointer<TMainForm>& window, int serial, const char* stage, std::int64_t sent,
                              std::int64_t total) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // The worker does not wait; the closure checks on the UI thread that the window still exists.
    QMetaObject::invokeMethod(
        app,
        [window, serial, stage, sent, total] {
            if (window) window->UpdateTransferProgress(serial, stage, total, sent);
        },
        Qt::QueuedConnection);
}

void TMainForm::HandleUploadProgress(const QPointer<TMainForm>& window, int serial, std::int64_t sent,
                                     std::int64_t total) {
    QueueProgress(window, serial, "Yukleme", sent, total);
}

void TMainForm::HandleDownloadProgress(const QPointer<TMainForm>& window, int serial, std::int64_t sent,
                                       std::int64_t total) {
    QueueProgress(window, serial, "Indirme", sent, total);
}

void TMainForm::HandleRunProgress(const QPointer<TMainForm>& window, const std::shared_ptr<TProgressMailbox>& mailbox,
                                  int serial, const TRunProgress& progress) {
    {
        std::lock_guard lock(mailbox->Lock);
        mailbox->Latest = progress;
        if (mailbox->Posted) return; // the update on its way takes this report too
        mailbox->Posted = true;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [window, mailbox, serial] {
            TRunProgress latest;
            {
                std::lock_guard lock(mailbox->Lock);
                latest = mailbox->Latest;
                mailbox->Posted = false;
            }
            if (window) window->UpdateRunProgress(serial, latest);
        },
        Qt::QueuedConnection);
}

void TMainForm::ToolButton3Click() {
    if (FOperationRunning) {
        ShowInfo("Devam eden bir islem var.");
        return;
    }
    TBackupPlan plan;
    if (!TryGetSelectedPlan(plan)) {
        ShowInfo("Calistirmak icin bir gorev secin.");
        return;
    }
    if (PlanIsRunning(FActivities, plan.ID)) {
        ShowInfo("Bu gorev su anda calisiyor.");
        return;
    }
    FOperationPlanID = plan.ID;
    BeginOperation("Manuel yedekleme baslatildi: " + plan.Name);
    const QPointer<TMainForm> window(this);
    const TEngineContext context = FContext;
    const std::string planID = plan.ID;
    const int serial = FOperationSerial;
    auto mailbox = std::make_shared<TProgressMailbox>();
    RunInBackground<TOperationResult>(
        this,
        [window, context, planID, serial, mailbox] {
            try {
                std::string message;
                TPlanRunOptions options;
                options.OnRunProgress = [window, mailbox, serial](const TRunProgress& p) {
                    HandleRunProgress(window, mailbox, serial, p);
                };
                const bool ok = RunBackupPlanByID(
                    context, planID, message,
                    [window, serial](std::int64_t sent, std::int64_t total) {
                        HandleUploadProgress(window, serial, sent, total);
                    },
                    options);
                return TOperationResult{ok, message, {}};
            } catch (const std::exception& e) {
                LogException("Plan calistirilamadi", &e);
                return TOperationResult{false, e.what(), {}};
            }
        },
        [this, planID](TOperationResult r) {
            FinishOperation(r.Ok, r.Message, "Gorev calistirilamadi: ", [this] { FullRefresh(); }, planID);
        });
}

void TMainForm::DownloadBackupsClick() {
    if (FOperationRunning) {
        ShowInfo("Devam eden bir islem var.");
        return;
    }
    TBackupPlan plan;
    if (!TryGetSelectedPlan(plan)) {
        ShowInfo("Indirmek icin bir gorev secin.");
        return;
    }
    // A folder plan's tree comes back through the restore dialog, with its folders and times.
    if (IsFolderPlan(plan)) {
        RestorePlanClick();
        return;
    }
    TFileDialogCall call;
    call.PickFolder = true;
    call.Title = "Yedeklerin indirilecegi klasoru secin";
    call.StartDir = QStr(PlanStartFolder(plan, FConfig->GetMSSQLBackupConfig().BackupOutputDir));
    const QString dir = ShowFileDialog(this, call).trimmed();
    if (dir.isEmpty()) return;
    FOperationPlanID = plan.ID;
    BeginOperation("Yedek indirme baslatildi: " + plan.Name);
    const QPointer<TMainForm> window(this);
    const TEngineContext context = FContext;
    const TMSSQLBackupConfig config = FConfig->GetMSSQLBackupConfig();
    const std::string destDir = StdStr(dir);
    const int serial = FOperationSerial;
    RunInBackground<TOperationResult>(
        this,
        [window, context, config, plan, destDir, serial] {
            try {
                TCloudBackupService engine(context, config);
                engine.SetOnDownloadProgress([window, serial](std::int64_t sent, std::int64_t total) {
                    HandleDownloadProgress(window, serial, sent, total);
                });
                std::string message;
                const bool ok = engine.DownloadPlanBackups(plan, destDir, message);
                return TOperationResult{ok, message, {}};
            } catch (const std::exception& e) {
                LogException("Yedek indirme hatasi", &e);
                return TOperationResult{false, e.what(), {}};
            }
        },
        [this](TOperationResult r) {
            FinishOperation(r.Ok, r.Message, "Yedek indirme tamamlanamadi: ", [this] {
                ReloadPlanList();
                UpdateActivityMemo();
            });
        });
}

// The program ends with this window. While a run or a download goes on, the window asks: it
// closes once the operation has ended, or stays open. The worker never touches a closed window.
void TMainForm::closeEvent(QCloseEvent* event) {
    if (FOperationRunning) {
        event->ignore();
        if (FCloseWhenDone) return;
        if (ShowMessageBox(this, QMessageBox::Question, windowTitle(),
                           "Devam eden bir islem var.\nIslem bittiginde program kapatilsin mi?",
                           QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes) {
            FCloseWhenDone = true;
            lblTransferProgress->setText("Islem bittiginde program kapanacak...");
        }
        return;
    }
    SaveUiState();
    // The monitors and Drive windows go with the main window.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && w->testAttribute(Qt::WA_DeleteOnClose)) w->close();
    QMainWindow::closeEvent(event);
}
