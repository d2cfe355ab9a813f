#pragma once
// Small pieces shared by the windows: fonts, colours, the white summary card, report-style
// lists and the hand-over of background work to the UI thread.
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QWidget;

inline QString QStr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string StdStr(const QString& s) { return s.toUtf8().toStdString(); }
inline QColor RgbColor(std::uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// "Segoe UI" / "Segoe UI Semibold" when installed, otherwise DejaVu Sans (regular / bold).
// pixelSize is the positive form of a negative font height.
QFont UiFont(int pixelSize, bool semibold = false);
// The family UiFont uses for regular text.
QString UiFontFamily();

// Solid background colour (the widget paints its own background).
void SetBackground(QWidget* w, std::uint32_t rgb);
void SetTextColor(QWidget* w, std::uint32_t rgb);

// Controls placed at fixed positions the way the dialogs lay them out. A label takes its text's
// size (or the given width); an edit's height is the dialog's own (its look differs per window).
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int left, int top, int width = -1);
QLineEdit* MakeEdit(QWidget* parent, const char* name, int left, int top, int width, int height);
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                        int height = 25);
QCheckBox* MakeCheck(QWidget* parent, const char* name, const QString& text, int left, int top, int width,
                     int height = 19);

// Sets a label's text so that it fits the label's width: the label's first font is made smaller
// (not below 11 pixels) and, when that is not enough, the middle is elided; the whole text is
// then the tooltip.
void SetFittedText(QLabel* label, const QString& text);

// A password edit that shows "*" for every character.
void MaskWithStars(QLineEdit* edit);

// Sizes a top-level window to `preferred` and its minimum to `minimum`, both held within the
// available geometry of the screen it opens on (its parent's, else the primary), and centres it
// there; a window larger than a small screen shows the rest through its scroll areas.
void FitToScreen(QWidget* window, QSize preferred, QSize minimum = QSize());

// Escape closes the window (for windows that are not dialogs and hold no unsaved input).
void CloseOnEscape(QWidget* window);

// A read-only report list: whole-row selection, no tree decoration, no grid, fixed column widths.
void SetupReportList(QTreeWidget* list, const std::vector<std::pair<QString, int>>& columns);

// White card of the summary row: a title at (18, 16) and a value label below it.
class TSummaryCard : public QFrame {
public:
    TSummaryCard(QWidget* parent, const QString& objectName, const QString& title, int left, int top, int width,
                 int height);
    QLabel* Title() const { return FTitle; }
    QLabel* Value() const { return FValue; }

private:
    QLabel* FTitle;
    QLabel* FValue;
};

// The threads that wait on systemctl, the network or scripts. Not Qt's global pool: the raster
// paint engine splits large fills over that one and would wait behind a hanging systemctl.
// Owned by the application object, which waits for running work when it goes.
QThreadPool* UiWorkerPool();

// Runs `work` on a worker thread and hands its result to `done` on the UI thread, unless `owner`
// has been destroyed by then. `work` must not touch widgets.
template <class R>
void RunInBackground(QObject* owner, std::function<R()> work, std::function<void(R)> done) {
    QPointer<QObject> guard(owner);
    UiWorkerPool()->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        R result = work();
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return; // the program is ending
        QMetaObject::invokeMethod(
            app,
            [guard, done = std::move(done), result = std::move(result)]() mutable {
                if (guard) done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

// Every message box of the dialogs goes through here, so tests can answer them without a
// modal loop: a hook set for testing receives the box instead of the user.
struct TMessageBoxCall {
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QString Caption;
    QString Text;
    QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
    QMessageBox::StandardButton DefaultButton = QMessageBox::NoButton; // NoButton: Qt's choice
};
using TMessageBoxHook = std::function<QMessageBox::StandardButton(const TMessageBoxCall&)>;
void SetMessageBoxHookForTesting(TMessageBoxHook hook); // empty: real boxes again
QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text,
                                           QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// The folder and file pickers, answerable by tests the same way: the hook gets the title and
// the starting folder and returns the chosen path ("" = cancelled).
struct TFileDialogCall {
    bool PickFolder = false;
    QString Title;
    QString StartDir;
    QString Filter;
    bool Save = false;     // a save dialog: asks before overwriting, the folder must exist
    QString ProposedName;  // the save dialog's proposed file name
    QString DefaultSuffix; // without the dot
};
using TFileDialogHook = std::function<QString(const TFileDialogCall&)>;
void SetFileDialogHookForTesting(TFileDialogHook hook);
QString ShowFileDialog(QWidget* parent, const TFileDialogCall& call);
// The folder picker with a title, starting in startDir (a plan's folder); "" when cancelled.
QString ShowFolderPicker(QWidget* parent, const QString& title, const QString& startDir = QString());
