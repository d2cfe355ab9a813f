#pragma once
// Small pieces shared by the windows: fonts, colours, the white summary card, report-style
// lists and the hand-over of background work to the UI thread.
#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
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
