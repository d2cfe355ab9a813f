/*
 * Builds the widget helpers the windows share: a small worker pool owned by the application, a
 * font choice that falls back from Segoe UI to DejaVu Sans, palette colouring, fixed-position
 * control factories, fitting text into a label, sizing a window to its screen, and a preset
 * read-only tree list. TSummaryCard uses several of these to lay out a white card with a title and
 * a larger semibold value. Message boxes and file dialogs go through function-local hooks. When a
 * test sets a hook, ShowMessageBox and ShowFileDialog return its answer and open no window, and
 * ShowFolderPicker reaches the same hook through ShowFileDialog.
 */
#include "ui/uUiShared.h"

#include <algorithm>

#include <QCheckBox>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTreeWidget>

// The pool is made on the first call with the application object as its parent, so
// QCoreApplication must already exist. QPointer becomes null once the application deletes the
// pool, so a later call builds a new pool instead of returning a dangling pointer.
QThreadPool* UiWorkerPool() {
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setObjectName("UiWorkerPool");
        // At most four jobs run at once; a fifth waits in the pool's queue until one of them
        // finishes.
        pool->setMaxThreadCount(4);
    }
    return pool;
}

namespace {
// Queries the installed font list on every call and compares names without regard to case.
bool HasFamily(const QString& family) { return QFontDatabase::families().contains(family, Qt::CaseInsensitive); }
} // namespace

QString UiFontFamily() {
    // Decided on the first call and kept for the life of the process, so fonts installed later do
    // not change it.
    static const QString family = HasFamily("Segoe UI") ? QStringLiteral("Segoe UI") : QStringLiteral("DejaVu Sans");
    return family;
}

QFont UiFont(int pixelSize, bool semibold) {
    QFont f;
    // Where Segoe UI Semibold exists as a family of its own, it is chosen by name at its default
    // weight; otherwise the weight is set on the regular family.
    if (semibold && HasFamily("Segoe UI Semibold")) {
        f.setFamily("Segoe UI Semibold");
    } else {
        f.setFamily(UiFontFamily());
        // DejaVu Sans has no semibold face; its bold stands in.
        if (semibold) f.setWeight(UiFontFamily() == "Segoe UI" ? QFont::DemiBold : QFont::Bold);
    }
    // A pixel size keeps the same height in pixels whatever the screen's DPI.
    f.setPixelSize(pixelSize);
    return f;
}

// A palette colour alone paints nothing; autoFillBackground makes the widget fill its area with
// the Window role.
void SetBackground(QWidget* w, std::uint32_t rgb) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, RgbColor(rgb));
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// Both roles are set because labels draw with WindowText and edit-like widgets draw with Text.
void SetTextColor(QWidget* w, std::uint32_t rgb) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, RgbColor(rgb));
    p.setColor(QPalette::Text, RgbColor(rgb));
    w->setPalette(p);
}

// A null name leaves the object name unset. adjustSize fits the label to its text, and a positive
// width then replaces only the width, so width 200 gives a label 200 wide at its text's height.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top, int width) {
    auto* l = new QLabel(text, parent);
    if (name) l->setObjectName(name);
    l->move(left, top);
    l->adjustSize();
    if (width > 0) l->resize(width, l->height());
    return l;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top, int width, int height) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setGeometry(left, top, width, height);
    return e;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                        int height) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(left, top, width, height);
    // With autoDefault off, a button that takes focus in a dialog does not become the default, so
    // Enter does not press it.
    b->setAutoDefault(false);
    return b;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                     int height) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(name);
    c->setGeometry(left, top, width, height);
    return c;
}

// The font the label has on the first call is stored in the qmBaseFont property, and every later
// call starts from it. A short text that follows a long one is therefore shown at full size again
// instead of keeping the shrunk font.
void SetFittedText(QLabel* label, const QString& text) {
    const QVariant base = label->property("qmBaseFont");
    QFont f = base.isValid() ? base.value<QFont>() : label->font();
    if (!base.isValid()) label->setProperty("qmBaseFont", f);
    const int width = label->width();
    // The loop shrinks one pixel at a time and stops at 11, so a 14-pixel font tries 13, 12 and
    // 11. A font set in points reports pixelSize -1, which skips the loop and leaves only elision.
    for (int px = f.pixelSize(); px > 11 && QFontMetrics(f).horizontalAdvance(text) > width;) f.setPixelSize(--px);
    label->setFont(f);
    const QFontMetrics fm(f);
    const bool fits = fm.horizontalAdvance(text) <= width;
    label->setText(fits ? text : fm.elidedText(text, Qt::ElideMiddle, width));
    // The tooltip is cleared whenever the text fits, so a full text from an earlier call does not
    // linger.
    label->setToolTip(fits ? QString() : text);
}

// Password echo hides the text, and the style sheet's password-character property chooses the mask
// character in place of the style's own.
void MaskWithStars(QLineEdit* edit) {
    const QFont font = edit->font();
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    edit->setFont(font); // a style sheet would otherwise reset what the window chose
}

// The window opens on its parent's screen, else on the primary screen. With no screen at all, the
// sizes are applied unclamped and the window is not moved.
void FitToScreen(QWidget* window, QSize preferred, QSize minimum) {
    QScreen* screen = nullptr;
    if (QWidget* parent = window->parentWidget()) screen = parent->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) {
        if (minimum.isValid()) window->setMinimumSize(minimum);
        window->resize(preferred);
        return;
    }
    const QRect area = screen->availableGeometry();
    // A window manager adds its frame around the window: leave room for a title bar.
    const QSize room(area.width(), std::max(200, area.height() - 32));
    // The minimum is first held within the room, so it never exceeds the screen. The final size is
    // then raised to at least that minimum.
    if (minimum.isValid()) window->setMinimumSize(minimum.boundedTo(room));
    const QSize size = preferred.boundedTo(room).expandedTo(window->minimumSize());
    window->resize(size);
    // With a 1366x768 area and a 1200x736 size, x = 83 and y = max(0, (768 - 736 - 32) / 2) = 0.
    // The 32 keeps the title bar on screen, and max stops a negative offset.
    window->move(area.x() + (area.width() - size.width()) / 2, area.y() + std::max(0, (area.height() - size.height() - 32) / 2));
}

// The shortcut is parented to the window and is deleted with it. WindowShortcut makes it active
// while any widget of this window has focus. close() still sends a close event, so the window can
// refuse.
void CloseOnEscape(QWidget* window) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    escape->setObjectName("scCloseOnEscape");
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
}

// Columns come from the pairs in order, each name as the header and each number as the width in
// pixels. For example, {{"Plan", 120}, {"Durum", 80}} gives two columns 120 and 80 wide. With
// stretching off, the last column keeps its width too.
void SetupReportList(QTreeWidget* list, const std::vector<std::pair<QString, int>>& columns) {
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList labels;
    for (const auto& c : columns) labels << c.first;
    list->setHeaderLabels(labels);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionsMovable(false);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) list->setColumnWidth(i, columns[static_cast<size_t>(i)].second);
    // The selection stays visible when the list loses focus.
    QPalette p = list->palette();
    // The active highlight colours are copied into the inactive group, so the selected row looks
    // the same with or without focus.
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
    list->setPalette(p);
}

// Both labels are children of the card and are deleted with it. Their width is the card's width
// less 36, an 18-pixel margin on each side, so a card 200 wide gives labels 164 wide.
TSummaryCard::TSummaryCard(QWidget* parent, const QString& objectName, const QString& title, int left, int top,
                           int width, int height)
    : QFrame(parent) {
    setObjectName(objectName);
    setGeometry(left, top, width, height);
    SetBackground(this, 0xFFFFFF);
    FTitle = new QLabel(title, this);
    FTitle->setObjectName("lblTitle");
    FTitle->setFont(UiFont(12));
    FTitle->move(18, 16);
    FTitle->resize(width - 36, 20);
    FValue = new QLabel(this);
    FValue->setObjectName("lblValue");
    FValue->setFont(UiFont(21, true));
    SetTextColor(FValue, 0x2B293B);
    FValue->setGeometry(18, 40, width - 36, 30);
}

namespace {
// The hooks are function-local statics, so they exist on first use whatever order the translation
// units are initialised in.
TMessageBoxHook& MessageBoxHook() {
    static TMessageBoxHook hook;
    return hook;
}
TFileDialogHook& FileDialogHook() {
    static TFileDialogHook hook;
    return hook;
}
} // namespace

// Assigning an empty function brings the real boxes back, because ShowMessageBox tests only
// whether the hook is empty.
void SetMessageBoxHookForTesting(TMessageBoxHook hook) { MessageBoxHook() = std::move(hook); }

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
    // The hook gets every argument except the parent, and its return value is used as the pressed
    // button.
    if (MessageBoxHook()) return MessageBoxHook()({icon, caption, text, buttons, defaultButton});
    QMessageBox box(icon, caption, text, buttons, parent);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // For standard buttons, exec returns the clicked button's value, which is why it is cast back.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetFileDialogHookForTesting(TFileDialogHook hook) { FileDialogHook() = std::move(hook); }

// The order is hook, then Save, then PickFolder, then opening a file. A call with both Save and
// PickFolder set therefore gets a save dialog.
QString ShowFileDialog(QWidget* parent, const TFileDialogCall& call) {
    if (FileDialogHook()) return FileDialogHook()(call);
    if (call.Save) {
        QFileDialog dialog(parent, call.Title, call.StartDir, call.Filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (!call.DefaultSuffix.isEmpty()) dialog.setDefaultSuffix(call.DefaultSuffix);
        if (!call.ProposedName.isEmpty()) dialog.selectFile(call.ProposedName);
        // A cancelled dialog, or one accepted with nothing selected, returns an empty string, the
        // same answer the two pickers below give on cancel.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
        return dialog.selectedFiles().first();
    }
    if (call.PickFolder)
        return QFileDialog::getExistingDirectory(parent, call.Title, call.StartDir, QFileDialog::ShowDirsOnly);
    return QFileDialog::getOpenFileName(parent, call.Title, call.StartDir, call.Filter);
}

// Filter stays empty and Save stays false, so the call goes to the folder branch, or to the hook
// with PickFolder set.
QString ShowFolderPicker(QWidget* parent, const QString& title, const QString& startDir) {
    TFileDialogCall call;
    call.PickFolder = true;
    call.Title = title;
    call.StartDir = startDir;
    return ShowFileDialog(parent, call);
}
