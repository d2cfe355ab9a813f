/*
 * Shows a read-only monitor window. A timer calls Refresh every kRefreshIntervalMs, and Refresh
 * starts two background jobs: one asks for the backup service's status text, the other loads plans
 * and activity snapshots from the config directory. Both answers come back through UI-thread
 * callbacks. The store answer goes through ApplyReading, which replaces FPlans and FActivities,
 * rebuilds the plan list and redraws the right side. FSelectedPlanID links the two halves: the
 * plan list sets it, and ShowRightSide looks it up to fill the cards, details and events. One busy
 * flag per job keeps at most one of each outstanding.
 */
#include "ui/frmPlanMonitor.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "reporting/uServiceManager.h"
#include "ui/uMonitorModel.h"
#include "ui/uUiShared.h"

namespace {
// Background of the window and of the right panel, so the two match.
constexpr std::uint32_t kWindowColor = 0xF8F5F3;
// Shared by the card titles and the hint lines built in BuildCard.
constexpr std::uint32_t kHintColor = 0x626E80;

// A card's text fitted to the card's width; kept whole on the label so a narrower card fits it anew.
void SetCardText(QLabel* label, const QString& text) {
    // The whole text is stored so that a later refit in TCardStrip::resizeEvent starts from it and
    // not from text already fitted to a wider or narrower card.
    label->setProperty("qmFullText", text);
    SetFittedText(label, text);
}

// The four cards share the strip's width: 220 pixels each where there is room, narrower on a
// small screen rather than cut at the window's edge.
class TCardStrip : public QWidget {
public:
    using QWidget::QWidget;
    // Also used by BuildLayout for the strip's minimum width, so the two must agree.
    static constexpr int kGap = 15;

protected:
    // Lays the cards out afresh on every resize, then refits each card's labels to the new card
    // width.
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        // Only direct children are taken, so labels inside the cards are not counted as cards; the
        // list is in child order, which is the order BuildLayout created the cards.
        const QList<TSummaryCard*> cards = findChildren<TSummaryCard*>(Qt::FindDirectChildrenOnly);
        if (cards.isEmpty()) return;
        const int n = static_cast<int>(cards.size());
        // Worked example: with a 950-pixel strip and 4 cards, (950 - 45) / 4 = 226, which is
        // clamped to 220. With a 700-pixel strip, (700 - 45) / 4 = 163.
        const int w = std::clamp((width() - kGap * (n - 1)) / n, 140, 220);
        for (int i = 0; i < n; ++i) {
            TSummaryCard* card = cards[i];
            // With w = 220, this gives x = 0, 235, 470 and 705, the same positions BuildLayout
            // passes to BuildCard. Each card keeps its own height.
            card->setGeometry(i * (w + kGap), 0, w, card->height());
            for (QLabel* label : card->findChildren<QLabel*>()) {
                // 36 pixels less than the card leaves the 18-pixel inset on each side that the
                // hint line uses (184 = 220 - 36).
                label->resize(w - 36, label->height());
                const QVariant text = label->property("qmFullText");
                // A label that never went through SetCardText has no such property, so it is only
                // resized and its text is left alone.
                if (text.isValid()) SetFittedText(label, text.toString());
            }
        }
    }
};

// Bold section heading with no parent; the caller's layout takes ownership when the label is
// added.
QLabel* SectionTitle(const QString& text, int size) {
    auto* l = new QLabel(text);
    l->setFont(UiFont(size, true));
    SetTextColor(l, 0x2B313A);
    return l;
}
} // namespace

// The result of one background store reading. When Ok is false, Plans and Activities stay empty
// and Error holds the exception's text.
struct TPlanMonitorForm::TReading {
    bool Ok = false;
    std::string Error;
    TBackupPlanArray Plans;
    TPlanActivitySnapshotArray Activities;
};

// Has no parent and deletes itself on close, so the returned pointer is valid only while the
// window is open.
TPlanMonitorForm* TPlanMonitorForm::OpenMonitor(const TEngineContext& context, const std::string& initialPlanID,
                                                const TFormatSettings& regional) {
    auto* form = new TPlanMonitorForm(context, initialPlanID, regional);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    return form;
}

// BuildLayout must run before the timer starts and before Refresh, because ShowRightSide writes to
// the labels and lists it creates. The first ShowRightSide runs with FPlans still empty, so the
// cards show the no-plan view and the initial service text until the first reading arrives.
TPlanMonitorForm::TPlanMonitorForm(const TEngineContext& context, const std::string& initialPlanID,
                                   const TFormatSettings& regional, QWidget* parent)
    : QWidget(parent, Qt::Window), FContext(context), FRegional(regional),
      FConfigDir(context.Config().GetConfigDir()), FSelectedPlanID(initialPlanID) {
    setObjectName("PlanMonitorForm");
    BuildLayout();
    FRefreshTimer = new QTimer(this);
    FRefreshTimer->setObjectName("FRefreshTimer");
    FRefreshTimer->setInterval(kRefreshIntervalMs);
    connect(FRefreshTimer, &QTimer::timeout, this, &TPlanMonitorForm::Refresh);
    FRefreshTimer->start();
    ShowRightSide();
    Refresh();
}

TPlanMonitorForm::~TPlanMonitorForm() = default;

void TPlanMonitorForm::BuildLayout() {
    setWindowTitle("Norlune Bulut Yedekleme Monitoru");
    setFont(UiFont(12));
    SetBackground(this, kWindowColor);
    FitToScreen(this, QSize(1280, 820), QSize(900, 520));
    CloseOnEscape(this); // the monitor holds no input

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    FHeaderPanel = new QWidget;
    FHeaderPanel->setObjectName("FHeaderPanel");
    FHeaderPanel->setFixedHeight(84);
    SetBackground(FHeaderPanel, 0x222F3E);
    // The header panel has no layout: its labels sit at fixed coordinates, so the fixed height of
    // 84 has to hold them.
    QLabel* title = MakeLabel(FHeaderPanel, "lblTitle", "Norlune Bulut Yedekleme Monitoru", 28, 18);
    title->setFont(UiFont(24, true));
    // Called after the font change so the label's size matches the larger bold font.
    title->adjustSize();
    SetTextColor(title, 0xFFFFFF);
    QLabel* subtitle = MakeLabel(
        FHeaderPanel, "lblSubtitle",
        "Secili planin son calisma bilgisi, upload durumu ve son hareketleri tek ekranda izlenir.", 30, 52);
    SetTextColor(subtitle, 0xD1D8E1);
    root->addWidget(FHeaderPanel);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    root->addLayout(body, 1);

    FLeftPanel = new QWidget;
    FLeftPanel->setObjectName("FLeftPanel");
    FLeftPanel->setFixedWidth(340);
    SetBackground(FLeftPanel, 0xFFFFFF);
    auto* left = new QVBoxLayout(FLeftPanel);
    left->setContentsMargins(20, 18, 16, 18);
    left->setSpacing(10);
    FListTitle = SectionTitle("Planlar", 18);
    FListTitle->setObjectName("FListTitle");
    left->addWidget(FListTitle);
    FPlansView = new QTreeWidget;
    FPlansView->setObjectName("FPlansView");
    FPlansView->setAccessibleName("Planlar");
    SetupReportList(FPlansView, {{"Plan", 150}, {"Durum", 90}, {"Guncelleme", 90}});
    // The three columns are wider than the panel's inside: the name gives way, so status and
    // time stay whole without a horizontal scroll bar.
    FPlansView->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Lets the stretching name column shrink down to 60 pixels before the status and time columns
    // would have to give way.
    FPlansView->header()->setMinimumSectionSize(60);
    FPlansView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    left->addWidget(FPlansView, 1);
    // FillPlanList blocks this signal while it refills, so only a selection made by the user
    // reaches PlansViewSelectItem.
    connect(FPlansView, &QTreeWidget::itemSelectionChanged, this, &TPlanMonitorForm::PlansViewSelectItem);
    body->addWidget(FLeftPanel);

    FRightPanel = new QWidget;
    FRightPanel->setObjectName("FRightPanel");
    SetBackground(FRightPanel, kWindowColor);
    auto* right = new QVBoxLayout(FRightPanel);
    right->setContentsMargins(18, 18, 18, 18);
    right->setSpacing(0);
    body->addWidget(FRightPanel, 1);

    auto* strip = new TCardStrip;
    strip->setObjectName("CardStrip");
    strip->setFixedHeight(132);
    // 4 × 140 + 3 × 15 = 605: at this width, resizeEvent gives each card exactly its 140-pixel
    // minimum.
    strip->setMinimumWidth(4 * 140 + 3 * TCardStrip::kGap);
    // The left offsets 0, 235, 470 and 705 are only starting positions; TCardStrip::resizeEvent
    // replaces them on the first resize.
    BuildCard(strip, "CardState", "Durum", 0, FCardStateValue, FCardStateHint);
    BuildCard(strip, "CardLastRun", "Son Calisma", 235, FCardLastRunValue, FCardLastRunHint);
    BuildCard(strip, "CardUpload", "Upload", 470, FCardUploadValue, FCardUploadHint);
    BuildCard(strip, "CardService", "Servis", 705, FCardServiceValue, FCardServiceHint);
    right->addWidget(strip);

    right->addSpacing(16);
    FDetailsTitle = SectionTitle("Plan Detayi", 18);
    FDetailsTitle->setObjectName("FDetailsTitle");
    right->addWidget(FDetailsTitle);
    right->addSpacing(10);
    FDetailsView = new QTreeWidget;
    FDetailsView->setObjectName("FDetailsView");
    FDetailsView->setAccessibleName("Plan Detayi");
    SetupReportList(FDetailsView, {{"Alan", 180}, {"Deger", 630}});
    FDetailsView->header()->setStretchLastSection(true);
    // The details take up to 250 pixels, less on a low screen, where both lists scroll.
    FDetailsView->setMinimumHeight(110);
    FDetailsView->setMaximumHeight(250);
    // The stretch lets the details grow only up to their 250-pixel maximum, and the events panel
    // takes the rest of the height.
    right->addWidget(FDetailsView, 1);
    right->addSpacing(12);

    auto* events = new QWidget;
    events->setObjectName("EventsPanel");
    SetBackground(events, 0xFFFFFF);
    auto* ev = new QVBoxLayout(events);
    ev->setContentsMargins(16, 14, 16, 16);
    ev->setSpacing(10);
    QLabel* evTitle = SectionTitle("Son Hareketler", 16);
    evTitle->setObjectName("lblEventsTitle");
    ev->addWidget(evTitle);
    FEventsView = new QTreeWidget;
    FEventsView->setObjectName("FEventsView");
    FEventsView->setAccessibleName("Son Hareketler");
    SetupReportList(FEventsView, {{"Saat", 150}, {"Olay", 190}, {"Detay", 480}});
    FEventsView->header()->setStretchLastSection(true);
    FEventsView->setMinimumHeight(80);
    ev->addWidget(FEventsView, 1);
    right->addWidget(events, 1);
}

QWidget* TPlanMonitorForm::BuildCard(QWidget* parent, const char* name, const QString& caption, int left,
                                     QLabel*& value, QLabel*& hint) {
    auto* card = new TSummaryCard(parent, name, caption, left, 0, 220, 112);
    SetTextColor(card->Title(), kHintColor);
    value = card->Value();
    value->setFont(UiFont(22, true));
    SetTextColor(value, 0x2B313A);
    // This placeholder is replaced straight away, because the constructor calls ShowRightSide once
    // the layout is built.
    value->setText("-");
    hint = new QLabel("-", card);
    hint->setObjectName("lblHint");
    // The hint is placed 18 pixels in and 184 wide, the same inset that resizeEvent keeps with w -
    // 36.
    hint->setGeometry(18, 78, 184, 20);
    SetTextColor(hint, kHintColor);
    return card;
}

void TPlanMonitorForm::Refresh() {
    // A status query that runs longer than a tick is not started again until its answer has come
    // back and cleared the flag.
    if (!FServiceQueryBusy) {
        // systemctl may hang: its own worker, so the stores' reading is not held up by it.
        FServiceQueryBusy = true;
        RunInBackground<std::string>(
            this,
            [] {
                // If the query throws, ok stays false and state stays Unknown, and
                // MonitorServiceText turns that into the text shown.
                TBackupServiceState state = TBackupServiceState::Unknown;
                std::string text;
                bool ok = false;
                try {
                    ok = QueryBackupServiceStatus(state, text);
                } catch (const std::exception& e) {
                    LogException("Servis durumu okunamadi", &e);
                }
                return MonitorServiceText(ok, state, text);
            },
            [this](std::string text) {
                FServiceQueryBusy = false;
                // An unchanged status text does not redraw the right side, so the cards and lists
                // are not rebuilt every tick for the service alone.
                if (text == FServiceText) return;
                FServiceText = std::move(text);
                ShowRightSide();
            });
    }
    // This flag is separate from FServiceQueryBusy, so a slow service query does not hold up the
    // store reading, and a tick that comes while a reading is still out is skipped.
    if (FReading) return;
    FReading = true;
    // Copies are taken so the worker never reads the form's members from its own thread.
    const std::string dir = FConfigDir;
    const TFormatSettings regional = FRegional;
    RunInBackground<TReading>(
        this,
        [dir, regional] {
            TReading r;
            try {
                // Both loads share one try block: if either throws, Ok stays false and
                // ApplyReading keeps the data it already had.
                r.Plans = TBackupPlanStore(dir, regional).LoadPlans();
                r.Activities = TPlanActivityStore(dir).LoadPlanActivities();
                r.Ok = true;
            } catch (const std::exception& e) {
                r.Error = e.what();
                LogException("Monitor yenilenemedi", &e);
            }
            return r;
        },
        [this](TReading r) {
            // The flag is cleared before anything else, so a tick after this callback can start
            // the next reading.
            FReading = false;
            ApplyReading(r);
        });
}

// A reading that failed leaves the window as it was; the next tick tries again.
void TPlanMonitorForm::ApplyReading(const TReading& r) {
    if (r.Ok) {
        FPlans = r.Plans;
        FActivities = r.Activities;
        FillPlanList();
        ShowRightSide();
    }
    // Emitted for failed readings too, so a listener learns that each reading has ended.
    emit Refreshed();
}

void TPlanMonitorForm::FillPlanList() {
    // Without the blocker, clear() and the selection below would fire itemSelectionChanged at
    // every step; ApplyReading calls ShowRightSide once afterwards instead.
    const QSignalBlocker block(FPlansView);
    FPlansView->setUpdatesEnabled(false);
    FPlansView->clear();
    // rows[i] is taken to stand for FPlans[i]: both the stored index and the ID match below depend
    // on the two keeping the same order.
    const auto rows = MonitorPlanRows(FPlans, FActivities, FContext.CurrentTime());
    QTreeWidgetItem* selected = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* item = new QTreeWidgetItem(FPlansView, QStringList{QStr(rows[i].Name), QStr(rows[i].Status),
                                                                 QStr(rows[i].Updated)});
        // The row keeps its index into FPlans, so PlansViewSelectItem can map a selection back to
        // a plan.
        item->setData(0, Qt::UserRole, static_cast<int>(i));
        // A zero colour leaves the status cell in the list's default colour.
        if (const std::uint32_t color = RunStatusColor(rows[i].Status)) item->setForeground(1, RgbColor(color));
        // The ID comparison goes through SameText, and only the first matching row is taken.
        if (!selected && SameText(FPlans[i].ID, FSelectedPlanID)) selected = item;
    }
    // If the selected plan is no longer in the store, or no ID was given (for example an empty
    // initialPlanID), the first row and its plan become the selection.
    if (!selected && FPlansView->topLevelItemCount() > 0) {
        selected = FPlansView->topLevelItem(0);
        FSelectedPlanID = FPlans.front().ID;
    }
    if (selected) {
        // Both calls happen while signals are still blocked, so the selection does not call
        // PlansViewSelectItem.
        FPlansView->setCurrentItem(selected);
        selected->setSelected(true);
    }
    FPlansView->setUpdatesEnabled(true);
}

void TPlanMonitorForm::ShowRightSide() {
    // The pointer stays null when no plan matches, for example before the first reading;
    // BuildMonitorView receives that null.
    const TBackupPlan* plan = nullptr;
    for (const auto& p : FPlans)
        if (SameText(p.ID, FSelectedPlanID)) {
            plan = &p;
            break;
        }
    const TMonitorView v = BuildMonitorView(plan, FActivities, FServiceText, FContext.CurrentTime(), FRegional);
    // Each label is paired with a pointer into v, which lives until the end of this method.
    const std::pair<QLabel*, const std::string*> texts[] = {
        {FCardStateValue, &v.StateValue},     {FCardStateHint, &v.StateHint},
        {FCardLastRunValue, &v.LastRunValue}, {FCardLastRunHint, &v.LastRunHint},
        {FCardUploadValue, &v.UploadValue},   {FCardUploadHint, &v.UploadHint},
        {FCardServiceValue, &v.ServiceValue}, {FCardServiceHint, &v.ServiceHint},
    };
    // Every card text goes through SetCardText, so a later resize can refit it from the whole
    // text.
    for (const auto& [label, text] : texts) SetCardText(label, QStr(*text));
    // The state card in its status colour: amber for a run that skipped something.
    const std::uint32_t stateColor = RunStatusColor(v.StateValue);
    // A zero from RunStatusColor falls back to the default value colour.
    SetTextColor(FCardStateValue, stateColor ? stateColor : 0x2B313A);

    // Updates stay off while both lists are cleared and filled, so a long event list repaints once
    // instead of once per row.
    FDetailsView->setUpdatesEnabled(false);
    FEventsView->setUpdatesEnabled(false);
    FDetailsView->clear();
    FEventsView->clear();
    for (const auto& row : v.Details) new QTreeWidgetItem(FDetailsView, QStringList{QStr(row.Field), QStr(row.Value)});
    for (const auto& e : v.Events)
        new QTreeWidgetItem(FEventsView, QStringList{QStr(e.Time), QStr(e.Title), QStr(e.Details)});
    FDetailsView->setUpdatesEnabled(true);
    FEventsView->setUpdatesEnabled(true);
}

// An empty selection keeps the previous FSelectedPlanID, and an index outside FPlans is ignored.
// Either way, the right side is redrawn.
void TPlanMonitorForm::PlansViewSelectItem() {
    const QList<QTreeWidgetItem*> selected = FPlansView->selectedItems();
    if (!selected.isEmpty()) {
        const int index = selected.first()->data(0, Qt::UserRole).toInt();
        if (index >= 0 && static_cast<size_t>(index) < FPlans.size()) FSelectedPlanID = FPlans[static_cast<size_t>(index)].ID;
    }
    ShowRightSide();
}
