#include "ui/uUiShared.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTreeWidget>

QThreadPool* UiWorkerPool() {
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setObjectName("UiWorkerPool");
        pool->setMaxThreadCount(4);
    }
    return pool;
}

namespace {
bool HasFamily(const QString& family) { return QFontDatabase::families().contains(family, Qt::CaseInsensitive); }
} // namespace

QString UiFontFamily() {
    static const QString family = HasFamily("Segoe UI") ? QStringLiteral("Segoe UI") : QStringLiteral("DejaVu Sans");
    return family;
}

QFont UiFont(int pixelSize, bool semibold) {
    QFont f;
    if (semibold && HasFamily("Segoe UI Semibold")) {
        f.setFamily("Segoe UI Semibold");
    } else {
        f.setFamily(UiFontFamily());
        // DejaVu Sans has no semibold face; its bold stands in.
        if (semibold) f.setWeight(UiFontFamily() == "Segoe UI" ? QFont::DemiBold : QFont::Bold);
    }
    f.setPixelSize(pixelSize);
    return f;
}

void SetBackground(QWidget* w, std::uint32_t rgb) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, RgbColor(rgb));
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

void SetTextColor(QWidget* w, std::uint32_t rgb) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, RgbColor(rgb));
    p.setColor(QPalette::Text, RgbColor(rgb));
    w->setPalette(p);
}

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

void SetFittedText(QLabel* label, const QString& text) {
    const QVariant base = label->property("qmBaseFont");
    QFont f = base.isValid() ? base.value<QFont>() : label->font();
    if (!base.isValid()) label->setProperty("qmBaseFont", f);
    const int width = label->width();
    for (int px = f.pixelSize(); px > 11 && QFontMetrics(f).horizontalAdvance(text) > width;) f.setPixelSize(--px);
    label->setFont(f);
    const QFontMetrics fm(f);
    const bool fits = fm.horizontalAdvance(text) <= width;
    label->setText(fits ? text : fm.elidedText(text, Qt::ElideMiddle, width));
    label->setToolTip(fits ? QString() : text);
}

void MaskWithStars(QLineEdit* edit) {
    const QFont font = edit->font();
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    edit->setFont(font); // a style sheet would otherwise reset what the window chose
}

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
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, p.color(QPalette::Active, QPalette::HighlightedText));
    list->setPalette(p);
}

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
TMessageBoxHook& MessageBoxHook() {
    static TMessageBoxHook hook;
    return hook;
}
TFileDialogHook& FileDialogHook() {
    static TFileDialogHook hook;
    return hook;
}
} // namespace

void SetMessageBoxHookForTesting(TMessageBoxHook hook) { MessageBoxHook() = std::move(hook); }

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons) {
    if (MessageBoxHook()) return MessageBoxHook()({icon, caption, text, buttons});
    QMessageBox box(icon, caption, text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetFileDialogHookForTesting(TFileDialogHook hook) { FileDialogHook() = std::move(hook); }

QString ShowFileDialog(QWidget* parent, const TFileDialogCall& call) {
    if (FileDialogHook()) return FileDialogHook()(call);
    if (call.Save) {
        QFileDialog dialog(parent, call.Title, call.StartDir, call.Filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        if (!call.DefaultSuffix.isEmpty()) dialog.setDefaultSuffix(call.DefaultSuffix);
        if (!call.ProposedName.isEmpty()) dialog.selectFile(call.ProposedName);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
        return dialog.selectedFiles().first();
    }
    if (call.PickFolder)
        return QFileDialog::getExistingDirectory(parent, call.Title, call.StartDir, QFileDialog::ShowDirsOnly);
    return QFileDialog::getOpenFileName(parent, call.Title, call.StartDir, call.Filter);
}

QString ShowFolderPicker(QWidget* parent, const QString& title, const QString& startDir) {
    TFileDialogCall call;
    call.PickFolder = true;
    call.Title = title;
    call.StartDir = startDir;
    return ShowFileDialog(parent, call);
}
