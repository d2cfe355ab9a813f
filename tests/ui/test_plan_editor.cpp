// The plan editor on Qt's offscreen platform: plan to controls and back, the type and schedule
// adaptations, the checks on "Kaydet", the database listing through a script that speaks the
// shipped scripts' file protocol, and a screenshot per backup type.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/uAppConfig.h"
#include "support/uEngineTestEnv.h"
#include "ui/frmSQLTaskEdit.h"
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

// Readable failure messages for Qt strings.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A SQL plan with every optional switch on and a LastRun record filled in, so a round trip through
// the editor touches as many fields as possible. DatabaseName holds two names joined by ';', which
// the list shows as two checked items.
TBackupPlan SqlPlan() {
    TBackupPlan p;
    p.ID = "plan-sql";
    p.Name = "Muhasebe SQL";
    p.Description = "Gece yedegi";
    p.Enabled = true;
    p.BackupType = "sql";
    p.DatabaseName = "ERP;LOGO";
    p.TempDirectory = "/srv/yedek";
    p.DriveSubFolder = "Muhasebe";
    p.ReportEmailAddresses = "bt@example.com";
    p.AutoRun = true;
    // The schedule is weekly with days "2,4,6". Day numbers run 1 to 7, and NewDialogDefaults and
    // WeeklyDaysAreReadLenientlyAndWrittenCleanly show that 1 is labelled "Paz" and 7 "Cmt".
    p.ScheduleType = "weekly";
    p.ScheduleTime = "03:30";
    p.WeeklyDays = "2,4,6";
    p.IntervalMinutes = 45;
    p.RunOnServiceStart = true;
    p.UseCompression = true;
    p.EnableDifferential = true;
    // 2880 minutes is 2 × 1440, so the editor loads it as "2" with the unit "Gün". It does so even
    // though 2880 is also a whole 48 hours.
    p.FullBackupIntervalMinutes = 2880;
    p.UseRarEncryption = true;
    // The leading and trailing spaces are deliberate. ExecuteWritesBackOnlyOnKaydet and the
    // password tests expect this exact string back, which shows the stored password passes through
    // untrimmed.
    p.RarPassword = " gizli parola ";
    p.DeleteLocalAfterUpload = true;
    p.LocalBackupRetentionDays = 7;
    p.UploadRetryCount = 3;
    p.CleanupFailedFiles = true;
    p.FailedFileRetentionHours = 48;
    // The dialog never shows the LastRun fields. EachKindSurvivesLoadAndSave copies them from the
    // plan before comparing a save made into an empty record.
    p.LastRun.At = EncodeDateTime(2026, 3, 9, 2, 0, 41);
    p.LastRun.Status = "Basarili";
    p.LastRun.Message = "Yedek Drive'a yuklendi.";
    p.LastRun.BackupFile = "ERP_FULL.bak";
    p.LastRun.FullBackupAt = EncodeDateTime(2026, 3, 8, 2, 0, 0);
    return p;
}

// A Firebird plan whose DatabaseName is a single file path rather than a ';' list. It has
// DeleteLocalAfterUpload on, which survives the Firebird save, and no SQL-only switches.
TBackupPlan FirebirdPlan() {
    TBackupPlan p;
    p.ID = "plan-fb";
    p.Name = "Stok Firebird";
    p.Enabled = true;
    p.BackupType = "firebird";
    p.DatabaseName = "/srv/firebird/STOK.FDB";
    p.TempDirectory = "/srv/fbk";
    p.ReportEmailAddresses = "depo@example.com";
    p.AutoRun = true;
    p.ScheduleType = "daily";
    p.ScheduleTime = "01:15";
    p.IntervalMinutes = 60;
    p.DeleteLocalAfterUpload = true;
    p.LocalBackupRetentionDays = 3;
    p.UploadRetryCount = 2;
    p.CleanupFailedFiles = true;
    p.FailedFileRetentionHours = 24;
    // Only SQL plans take the full-backup period from the dialog. EachKindSurvivesLoadAndSave
    // therefore restores this 1440 on the fresh save before comparing.
    p.FullBackupIntervalMinutes = 1440;
    return p;
}

// A folder plan on a periodic schedule with no temp directory, database or report address. Its
// zero retention days and zero retries sit on the lower bounds the save accepts.
TBackupPlan FolderPlan() {
    TBackupPlan p;
    p.ID = "plan-folder";
    p.Name = "Ofis Belgeleri";
    p.BackupType = "folder";
    p.SourceFolder = "/srv/ofis/belgeler";
    p.DriveSubFolder = "Ofis";
    p.ScheduleType = "periodic";
    p.ScheduleTime = "02:00";
    p.IntervalMinutes = 120;
    p.LocalBackupRetentionDays = 0;
    p.UploadRetryCount = 0;
    p.CleanupFailedFiles = false;
    p.FailedFileRetentionHours = 12;
    // 90 is not a whole number of hours or days, so it would load as "90" in "Dakika". A folder
    // save leaves whatever value the start record held.
    p.FullBackupIntervalMinutes = 90;
    return p;
}

} // namespace

// Fixture: each test gets a new editor built on the test environment's context. Every message box
// goes through a hook, so no modal box blocks the run and each box can be inspected afterwards.
class PlanEditor : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook records the call in Boxes and returns Answer instead of showing anything. A
        // test sets Answer before an action whose question it wants answered Yes or No.
        SetMessageBoxHookForTesting([this](const TMessageBoxCall& call) {
            Boxes.push_back(call);
            return Answer;
        });
        Form = std::make_unique<TSQLTaskEditForm>(Env.Context);
    }
    // The form goes first. The shared worker pool is then drained and queued events are run, so
    // work the form started finishes while the hooks are still in place. Only after that are both
    // hooks cleared for the next test.
    void TearDown() override {
        Form.reset();
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        SetMessageBoxHookForTesting({});
        SetFileDialogHookForTesting({});
    }

    // Looks a child up by object name. A missing widget marks the test failed with the name rather
    // than aborting it.
    template <class T>
    T* Get(const char* name) {
        T* w = Form->findChild<T*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QCheckBox* Check(const char* name) { return Get<QCheckBox>(name); }
    QLineEdit* Edit(const char* name) { return Get<QLineEdit>(name); }
    QComboBox* Combo(const char* name) { return Get<QComboBox>(name); }
    QListWidget* Databases() { return Get<QListWidget>("clbDatabases"); }
    // The checkbox "chkDay<n>", where n runs from 1 ("Paz") to 7 ("Cmt").
    QCheckBox* Day(int n) { return Check(("chkDay" + std::to_string(n)).c_str()); }
    void Click(const char* button) { Get<QPushButton>(button)->click(); }
    // Names of the checked items in list order, empty names included. The ";;" case relies on
    // that.
    QStringList CheckedDatabases() {
        QStringList names;
        for (int i = 0; i < Databases()->count(); ++i)
            if (Databases()->item(i)->checkState() == Qt::Checked) names << Databases()->item(i)->text();
        return names;
    }
    // Every item's text in list order, checked or not.
    QStringList DatabaseItems() {
        QStringList names;
        for (int i = 0; i < Databases()->count(); ++i) names << Databases()->item(i)->text();
        return names;
    }
    // Writes the controls into a copy of start and returns it. The default empty start shows which
    // fields the dialog writes on its own. Passing a loaded plan shows which fields the save
    // leaves alone and which it clears.
    TBackupPlan Saved(TBackupPlan start = {}) {
        Form->SaveToPlan(start);
        return start;
    }
    // "Kaydet": the warning shown, "" when the dialog accepted.
    QString PressSave() {
        // Boxes is cleared so that only this press is counted.
        Boxes.clear();
        // The result is reset first so that an Accepted left by an earlier press cannot make a
        // refused save look accepted.
        Form->setResult(QDialog::Rejected);
        Click("btnOK");
        if (Boxes.empty()) {
            EXPECT_EQ(Form->result(), QDialog::Accepted);
            return "";
        }
        // A refused save raises exactly one box, captioned "Uyari" with a warning icon, holding
        // every problem together.
        EXPECT_EQ(Boxes.size(), 1u);
        EXPECT_EQ(Boxes[0].Caption, "Uyari");
        EXPECT_EQ(Boxes[0].Icon, QMessageBox::Warning);
        EXPECT_NE(Form->result(), QDialog::Accepted);
        return Boxes[0].Text;
    }
    // Uses a fixed size, shows the form and runs events so the layout settles. It then grabs the
    // scroll content widget itself, so the picture covers every field rather than only the part
    // the viewport shows.
    void SaveScreenshot(const QString& name) {
        Form->resize(1150, 950);
        Form->show();
        QApplication::processEvents();
        QDir().mkpath(QM_SCREENSHOT_DIR);
        ASSERT_TRUE(Form->Content()->grab().save(QString(QM_SCREENSHOT_DIR) + "/" + name));
    }

    // Every message box call since the last clear. Tests clear it before the action whose boxes
    // they count.
    std::vector<TMessageBoxCall> Boxes;
    // The button the hook answers with. It is Ok unless a test that leaves with unsaved changes
    // sets Yes or No.
    QMessageBox::StandardButton Answer = QMessageBox::Ok;
    // Env is declared before Form, so members are destroyed in reverse order and the form never
    // outlives the context it was built on.
    TEngineTestEnv Env;
    std::unique_ptr<TSQLTaskEditForm> Form;
};

TEST_F(PlanEditor, NewDialogDefaults) {
    EXPECT_EQ(Form->windowTitle(), "Yedekleme Gorevi");
    EXPECT_EQ(Combo("cmbBackupType")->currentIndex(), 0);
    EXPECT_EQ(Combo("cmbScheduleType")->currentIndex(), 0);
    // The full-backup period defaults to 30 in "Gün". This is also the value a save falls back to
    // when the field is off, giving 30 × 1440 minutes.
    EXPECT_EQ(Edit("edtFullInterval")->text(), "30");
    EXPECT_EQ(Combo("cmbFullIntervalUnit")->currentText(), "Gün");
    EXPECT_EQ(Get<QTimeEdit>("timePicker")->time(), QTime(2, 0));
    EXPECT_EQ(Get<QTimeEdit>("timePicker")->displayFormat(), "HH:mm");
    EXPECT_EQ(Get<QLabel>("lblTitle")->text(), "SQL Yedekleme Gorevi");
    EXPECT_EQ(Edit("edtRarPassword")->echoMode(), QLineEdit::Password);
    // Every field lives in the one scroll box; Kaydet and Iptal below it, never scrolled away.
    QWidget* content = Form->findChild<QScrollArea*>("ScrollBox")->widget();
    EXPECT_TRUE(content->isAncestorOf(Day(7)));
    EXPECT_FALSE(content->isAncestorOf(Get<QPushButton>("btnOK")));
    EXPECT_FALSE(content->isAncestorOf(Get<QPushButton>("btnCancel")));
    // The day boxes start at x = 24 and step 138 apart. The seventh box (index 6) therefore starts
    // at 24 + 828 = 852.
    EXPECT_EQ(Day(7)->geometry().left(), 24 + 138 * 6);
}

// At any size the dialog can take, Kaydet and Iptal lie whole inside it.
TEST_F(PlanEditor, SaveAndCancelStayVisibleAtEverySize) {
    Form->LoadPlan(SqlPlan());
    // Qt will not resize a widget below its minimum size. Without clearing it, the 1024x568 and
    // 700x400 cases could stop at the minimum and test nothing.
    Form->setMinimumSize(0, 0);
    Form->show();
    // The sizes run down to 700x400, smaller than the fields need. At that size the scroll box has
    // to give up room so the buttons stay inside the form.
    for (QSize size : {QSize(1150, 950), QSize(1366, 736), QSize(1024, 568), QSize(700, 400)}) {
        SCOPED_TRACE(QString("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        Form->resize(size);
        QApplication::processEvents();
        for (const char* name : {"btnOK", "btnCancel"}) {
            QPushButton* b = Get<QPushButton>(name);
            EXPECT_TRUE(b->isVisible()) << name;
            // The button's rectangle is mapped into form coordinates. contains() demands the whole
            // rectangle, so a button clipped at any edge fails.
            const QRect inForm(b->mapTo(Form.get(), QPoint(0, 0)), b->size());
            EXPECT_TRUE(Form->rect().contains(inForm)) << name;
        }
    }
}

// Escape, Iptal and the close button discard only what the user agreed to lose.
TEST_F(PlanEditor, LeavingWithUnsavedChangesAsks) {
    // Each case says whether a real edit is made, which button the hook answers, how the dialog is
    // left, and whether a question and a close are expected.
    struct Case {
        const char* name;
        bool change;
        QMessageBox::StandardButton answer;
        std::function<void(TSQLTaskEditForm&)> leave;
        bool asked, closed;
    } cases[] = {
        {"escape without changes", false, QMessageBox::No,
         [](TSQLTaskEditForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }, false, true},
        {"escape with a change, Hayir", true, QMessageBox::No,
         [](TSQLTaskEditForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }, true, false},
        {"escape with a change, Evet", true, QMessageBox::Yes,
         [](TSQLTaskEditForm& f) { QTest::keyClick(&f, Qt::Key_Escape); }, true, true},
        {"Iptal with a change, Hayir", true, QMessageBox::No,
         [](TSQLTaskEditForm& f) { f.findChild<QPushButton*>("btnCancel")->click(); }, true, false},
        {"Iptal without changes", false, QMessageBox::No,
         [](TSQLTaskEditForm& f) { f.findChild<QPushButton*>("btnCancel")->click(); }, false, true},
        {"close button with a change, Hayir", true, QMessageBox::No, [](TSQLTaskEditForm& f) { f.close(); }, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a new form, because the previous case may have closed or rejected its
        // own.
        Form = std::make_unique<TSQLTaskEditForm>(Env.Context);
        Form->LoadPlan(SqlPlan());
        Form->show();
        QApplication::processEvents();
        // Modified compares the controls with the plan just loaded, so a freshly loaded form is
        // unmodified.
        EXPECT_FALSE(Form->Modified());
        if (c.change) {
            // Typed and typed back counts as no change; a real edit counts.
            Edit("edtName")->setText("Baska");
            Edit("edtName")->setText(QString::fromStdString(SqlPlan().Name));
            EXPECT_FALSE(Form->Modified());
            Edit("edtReportEmails")->setText("yeni@firma.com");
            EXPECT_TRUE(Form->Modified());
        }
        Boxes.clear();
        // No keeps the dialog open and Yes lets it close. Escape, Iptal and the close button are
        // answered the same way.
        Answer = c.answer;
        c.leave(*Form);
        QApplication::processEvents();
        // ASSERT rather than EXPECT, because Boxes[0] is read next.
        ASSERT_EQ(Boxes.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(Boxes[0].Icon, QMessageBox::Question);
            EXPECT_EQ(Boxes[0].Text, "Kaydedilmemis degisiklikler var.\nDegisiklikler kaydedilmeden kapatilsin mi?");
            EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
            EXPECT_EQ(Boxes[0].DefaultButton, QMessageBox::No);
        }
        // A form that left must be hidden and report Rejected. One that stayed must still be
        // visible.
        EXPECT_EQ(Form->isVisible(), !c.closed);
        if (c.closed) {
            EXPECT_EQ(Form->result(), QDialog::Rejected);
        }
    }
}

TEST_F(PlanEditor, TabLeavesTheDescription) {
    Form->LoadPlan(SqlPlan());
    Form->show();
    // Focus only takes hold in an active window, so the form is made active before the description
    // asks for focus.
    QApplication::setActiveWindow(Form.get());
    auto* description = Get<QPlainTextEdit>("memDescription");
    description->setPlainText("Gunluk yedek");
    description->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(description->hasFocus());
    // Tab has to move focus on rather than insert a tab character. The text is checked unchanged
    // afterwards.
    QTest::keyClick(description, Qt::Key_Tab);
    QApplication::processEvents();
    EXPECT_FALSE(description->hasFocus());
    EXPECT_EQ(description->toPlainText(), "Gunluk yedek");
}

// Failed .bak files are a database plan's: a folder plan does not show the box or its hours.
TEST_F(PlanEditor, FolderPlansHideTheBakCleanUp) {
    struct Case {
        int type;
        // Index 0 is SQL, 1 folder and 2 Firebird, as TypeAdaptation's titles show. The final 0
        // checks that the widgets come back after the folder type hid them.
        bool shown;
    } cases[] = {{0, true}, {1, false}, {2, true}, {0, true}};
    // isVisible is false for every child of a hidden window, so the form is shown first.
    Form->show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Combo("cmbBackupType")->setCurrentIndex(c.type);
        for (const char* name : {"chkCleanupFailed", "edtFailedRetention", "lblFailedRetention"})
            EXPECT_EQ(Get<QWidget>(name)->isVisible(), c.shown) << name;
    }
}

// One save lists every problem in one box, each naming its field.
TEST_F(PlanEditor, AllProblemsOfOneSaveInOneMessage) {
    Form->LoadPlan(SqlPlan());
    // A name of one space counts as empty, so the message says "Gorev adi zorunlu".
    Edit("edtName")->setText(" ");
    // The addresses are split at ';'. Only the malformed second one is named; the first passes.
    Edit("edtReportEmails")->setText("bt@firma.com; yonetim firma.com");
    Edit("edtUploadRetry")->setText("iki");
    // -3 falls outside the 0 to 3650 days the retention check allows.
    Edit("edtLocalRetention")->setText("-3");
    EXPECT_EQ(PressSave(), "Kaydetmeden once duzeltin:\n\n"
                           "Gorev adi zorunlu.\n"
                           "Gecersiz rapor mail adresi: yonetim firma.com\n"
                           "Ek upload deneme sayisi bir sayi olmali: 'iki'.\n"
                           "Yerel saklama suresi (gun) 0 ile 3650 arasinda olmali.");
    // Nothing was dropped: the wrong address is still there to be mended.
    EXPECT_EQ(Edit("edtReportEmails")->text(), "bt@firma.com; yonetim firma.com");

    // A folder plan whose source has gone.
    Form = std::make_unique<TSQLTaskEditForm>(Env.Context);
    // The source folder points into the test environment and does not exist yet. The save checks
    // the disk and passes once the folder has been created.
    TBackupPlan folder = FolderPlan();
    folder.SourceFolder = Env.Path("gone");
    Form->LoadPlan(folder);
    EXPECT_EQ(PressSave(), QString::fromStdString("Kaynak klasor bulunamadi: " + Env.Path("gone")));
    fs::create_directories(Env.Path("gone"));
    EXPECT_EQ(PressSave(), "");
}

TEST_F(PlanEditor, EachKindSurvivesLoadAndSave) {
    // Saving into the very plan that was loaded must give it back unchanged, for each of the three
    // types.
    for (const TBackupPlan& plan : {SqlPlan(), FirebirdPlan(), FolderPlan()}) {
        SCOPED_TRACE(plan.Name);
        Form = std::make_unique<TSQLTaskEditForm>(Env.Context);
        Form->LoadPlan(plan);
        const TBackupPlan expected = plan;
        EXPECT_EQ(Saved(plan), expected);
        // Saving into an empty record gives the same plan, apart from the fields the dialog never
        // shows and the full-backup period, which only SQL plans carry.
        TBackupPlan fresh = Saved();
        fresh.LastRun.At = plan.LastRun.At;
        fresh.LastRun.FullBackupAt = plan.LastRun.FullBackupAt;
        fresh.LastRun.Status = plan.LastRun.Status;
        fresh.LastRun.Message = plan.LastRun.Message;
        fresh.LastRun.BackupFile = plan.LastRun.BackupFile;
        // A non-SQL save leaves the empty record's default period, so the plan's own value is
        // copied in before comparing.
        if (plan.BackupType != "sql") fresh.FullBackupIntervalMinutes = plan.FullBackupIntervalMinutes;
        EXPECT_EQ(fresh, expected);
    }
}

TEST_F(PlanEditor, WeeklyDaysAreReadLenientlyAndWrittenCleanly) {
    TBackupPlan p = SqlPlan();
    // Spaces around numbers are ignored, while 9 (out of range) and "x" (not a number) are
    // skipped. Only days 1 and 7 are checked, and the save writes "1,7" with no spaces.
    p.WeeklyDays = " 1 , 7 ,9,x";
    Form->LoadPlan(p);
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(Day(n)->isChecked(), n == 1 || n == 7) << n;
    EXPECT_EQ(Day(1)->text(), "Paz");
    EXPECT_EQ(Day(7)->text(), "Cmt");
    EXPECT_EQ(Saved().WeeklyDays, "1,7");
}

TEST_F(PlanEditor, FullBackupPeriodLoadsInItsUnit) {
    struct Case {
        int minutes;
        const char* number;
        const char* unit;
    } cases[] = {{90, "90", "Dakika"}, {120, "2", "Saat"}, {2880, "2", "Gün"}, {0, "0", "Gün"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        TBackupPlan p = SqlPlan();
        p.FullBackupIntervalMinutes = c.minutes;
        Form->LoadPlan(p);
        EXPECT_EQ(Edit("edtFullInterval")->text(), c.number);
        EXPECT_EQ(Combo("cmbFullIntervalUnit")->currentText(), c.unit);
        EXPECT_EQ(Saved().FullBackupIntervalMinutes, c.minutes);
    }
}

TEST_F(PlanEditor, TypeAdaptation) {
    // Starting from the SQL plan, the type moves to folder, then Firebird, then back to SQL.
    Form->LoadPlan(SqlPlan());
    struct Case {
        int type;
        const char* title;
        const char* tempDirInfo;
        const char* dataSource;
        bool databaseEditVisible;
        bool sqlOnlyEnabled;
        bool deleteLocalEnabled;
    } cases[] = {
        {1, "Klasor Yedekleme Gorevi", "Buluta oldugu gibi yuklenecek kaynak klasor", "Kaynak Ozeti", false, false,
         false},
        {2, "Firebird Yedekleme Gorevi", ".fbk dosyalarinin olusacagi klasor",
         "Firebird Veritabani Yolu veya Klasoru (klasor girilirse icindeki tum .fdb/.gdb/.ib dosyalari yedeklenir)",
         true, false, true},
        {0, "SQL Yedekleme Gorevi", ".bak dosyalarinin olusacagi klasor", "Veritabanlari", false, true, true},
    };
    // The form is shown so that isVisible reflects the type's layout.
    Form->show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Combo("cmbBackupType")->setCurrentIndex(c.type);
        EXPECT_EQ(Get<QLabel>("lblTitle")->text(), c.title);
        EXPECT_EQ(Get<QLabel>("lblTempDirInfo")->text(), c.tempDirInfo);
        EXPECT_EQ(Get<QLabel>("lblDataSource")->text(), c.dataSource);
        // The single-line database edit appears for Firebird only. The other two types show the
        // list in its place.
        EXPECT_EQ(Edit("edtDatabase")->isVisible(), c.databaseEditVisible);
        EXPECT_EQ(Databases()->isVisible(), !c.databaseEditVisible);
        for (const char* name : {"chkCompression", "chkDifferential", "chkRarEncryption"})
            EXPECT_EQ(Check(name)->isEnabled(), c.sqlOnlyEnabled) << name;
        EXPECT_EQ(Get<QPushButton>("btnLoadDatabases")->isEnabled(), c.sqlOnlyEnabled);
        EXPECT_EQ(Get<QPushButton>("btnSelectAllDatabases")->isEnabled(), c.sqlOnlyEnabled);
        EXPECT_EQ(Check("chkDeleteLocal")->isEnabled(), c.deleteLocalEnabled);
        // The report address stays editable for every type, although a folder save does not store
        // it.
        EXPECT_TRUE(Edit("edtReportEmails")->isEnabled());
    }
    // Back on SQL after a detour the SQL-only boxes were cleared, "Yereli Sil" by the folder type.
    EXPECT_FALSE(Check("chkCompression")->isChecked());
    EXPECT_FALSE(Check("chkDifferential")->isChecked());
    EXPECT_FALSE(Check("chkDeleteLocal")->isChecked());
    EXPECT_FALSE(Edit("edtFullInterval")->isEnabled());
    // The period and password follow their boxes while the type is SQL.
    Check("chkDifferential")->click();
    EXPECT_TRUE(Edit("edtFullInterval")->isEnabled());
    EXPECT_TRUE(Combo("cmbFullIntervalUnit")->isEnabled());
    EXPECT_FALSE(Edit("edtRarPassword")->isEnabled());
    Check("chkRarEncryption")->click();
    EXPECT_TRUE(Edit("edtRarPassword")->isEnabled());
}

TEST_F(PlanEditor, LeavingSqlDropsTheRarPasswordForGood) {
    // A password is typed, then the type leaves SQL and comes back.
    Form->LoadPlan(SqlPlan());
    Edit("edtRarPassword")->setText("yeni");
    Combo("cmbBackupType")->setCurrentIndex(1);
    Combo("cmbBackupType")->setCurrentIndex(0);
    EXPECT_FALSE(Check("chkRarEncryption")->isChecked());
    EXPECT_EQ(Edit("edtRarPassword")->text(), "");
    // Saving into the original record wipes its stored password too, not just the typed one.
    TBackupPlan saved = Saved(SqlPlan());
    EXPECT_FALSE(saved.UseRarEncryption);
    EXPECT_EQ(saved.RarPassword, "");
    // Switching encryption back on afterwards asks for a new password: the stored one is gone.
    Check("chkRarEncryption")->click();
    EXPECT_EQ(PressSave(), "RAR sifreleme icin parola girin.");
}

TEST_F(PlanEditor, StoredRarPasswordIsNeverShownAndKeptWhenLeftEmpty) {
    TBackupPlan p = SqlPlan();
    // The edit starts empty even though the plan holds a password. A placeholder stands in its
    // place.
    Form->LoadPlan(p);
    EXPECT_EQ(Edit("edtRarPassword")->text(), "");
    EXPECT_FALSE(Edit("edtRarPassword")->placeholderText().isEmpty());
    // An empty edit on save keeps the stored password, spaces and all.
    EXPECT_EQ(PressSave(), ""); // the stored password satisfies the check
    EXPECT_EQ(Saved().RarPassword, " gizli parola ");

    Edit("edtRarPassword")->setText(" yeni ");
    EXPECT_EQ(Saved().RarPassword, " yeni "); // untrimmed

    // A stored password the store could not decrypt stays stored until a new one is typed.
    p.RarPassword = "";
    p.UnreadableRarPassword = "dpapi:AAAA";
    Form->LoadPlan(p);
    EXPECT_EQ(PressSave(), "");
    TBackupPlan kept = Saved();
    EXPECT_EQ(kept.RarPassword, "");
    EXPECT_EQ(kept.UnreadableRarPassword, "dpapi:AAAA");
    // Typing a password replaces it and empties the unreadable field.
    Edit("edtRarPassword")->setText("taze");
    kept = Saved();
    EXPECT_EQ(kept.RarPassword, "taze");
    EXPECT_EQ(kept.UnreadableRarPassword, "");

    // Encryption switched off: no password at all.
    Form->LoadPlan(SqlPlan());
    Check("chkRarEncryption")->click();
    kept = Saved();
    EXPECT_FALSE(kept.UseRarEncryption);
    EXPECT_EQ(kept.RarPassword, "");
}

TEST_F(PlanEditor, FirebirdPlanSavesWithoutTheSqlSwitches) {
    // A Firebird plan loaded with every SQL switch on and a leftover source folder.
    TBackupPlan p = FirebirdPlan();
    p.EnableDifferential = true;
    p.UseCompression = true;
    p.UseRarEncryption = true;
    p.RarPassword = "x";
    p.SourceFolder = "/stale";
    Form->LoadPlan(p);
    // The save is made into that same record. All of these are still cleared, while "Yereli Sil"
    // and the database path are kept.
    const TBackupPlan saved = Saved(p);
    EXPECT_FALSE(saved.EnableDifferential);
    EXPECT_FALSE(saved.UseCompression);
    EXPECT_FALSE(saved.UseRarEncryption);
    EXPECT_EQ(saved.RarPassword, "");
    EXPECT_EQ(saved.SourceFolder, "");
    EXPECT_TRUE(saved.DeleteLocalAfterUpload);
    EXPECT_EQ(saved.DatabaseName, "/srv/firebird/STOK.FDB");
}

TEST_F(PlanEditor, FolderPlanDropsWhatFoldersDoNotUse) {
    // Stale temp directory, database and address values are planted in a folder plan. The save
    // clears all three, even though the address edit was changed.
    TBackupPlan p = FolderPlan();
    p.TempDirectory = "/stale";
    p.DatabaseName = "stale";
    p.ReportEmailAddresses = "stale@example.com";
    Form->LoadPlan(p);
    Edit("edtReportEmails")->setText("yeni@example.com"); // editable, yet not stored
    const TBackupPlan saved = Saved(p);
    EXPECT_EQ(saved.SourceFolder, "/srv/ofis/belgeler");
    EXPECT_EQ(saved.TempDirectory, "");
    EXPECT_EQ(saved.DatabaseName, "");
    EXPECT_EQ(saved.ReportEmailAddresses, "");
    // 90 comes straight from the start record. Folder saves do not write the period.
    EXPECT_EQ(saved.FullBackupIntervalMinutes, 90);
}

TEST_F(PlanEditor, DatabaseSelectionFallsBackToTheStoredText) {
    Form->LoadPlan(SqlPlan());
    // "ERP;LOGO" loads as two items, both checked.
    EXPECT_EQ(DatabaseItems(), QStringList({"ERP", "LOGO"}));
    EXPECT_EQ(CheckedDatabases(), QStringList({"ERP", "LOGO"}));
    // With every item unchecked, the save falls back to the stored text rather than writing an
    // empty selection.
    for (int i = 0; i < Databases()->count(); ++i) Databases()->item(i)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(PressSave(), "");
    EXPECT_EQ(Saved().DatabaseName, "ERP;LOGO");

    // From Firebird to SQL with nothing checked: the Firebird path becomes the selection.
    Form->LoadPlan(FirebirdPlan());
    Combo("cmbBackupType")->setCurrentIndex(0);
    EXPECT_EQ(PressSave(), "");
    EXPECT_EQ(Saved().DatabaseName, "/srv/firebird/STOK.FDB");

    // A stored ";;" gives an empty entry, checked like the others; "Tümünü Seç" checks every entry.
    TBackupPlan p = SqlPlan();
    // Splitting "A;;B" at ';' gives three items, with an empty one in the middle.
    p.DatabaseName = "A;;B";
    Form->LoadPlan(p);
    EXPECT_EQ(DatabaseItems(), QStringList({"A", "", "B"}));
    EXPECT_EQ(CheckedDatabases(), QStringList({"A", "", "B"}));
    Databases()->item(0)->setCheckState(Qt::Unchecked);
    Databases()->item(2)->setCheckState(Qt::Unchecked);
    // One item is still checked, so there is no fallback to the stored text. The selection is that
    // one empty name, which joins to "".
    EXPECT_EQ(Saved().DatabaseName, ""); // only the empty entry checked
    Click("btnSelectAllDatabases");
    // Select all rejoins the three items in order, giving back "A;;B".
    EXPECT_EQ(Saved().DatabaseName, "A;;B");
}

TEST_F(PlanEditor, ScheduleAdaptation) {
    // Per case: whether AutoRun is on, the schedule index, and which of interval, time and days
    // should be enabled. Index 0 enables only the interval, 1 only the time, and 2 the time and
    // the days. With AutoRun off, all of them are disabled.
    struct Case {
        bool autoRun;
        int type;
        bool interval, time, days;
    } cases[] = {
        {true, 0, true, false, false},  {true, 1, false, true, false},  {true, 2, false, true, true},
        {false, 0, false, false, false}, {false, 2, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.autoRun ? " auto" : " manual"));
        TBackupPlan p = SqlPlan();
        p.AutoRun = c.autoRun;
        // Each plan starts periodic, so setting the index is a change in most cases.
        p.ScheduleType = "periodic";
        Form->LoadPlan(p);
        Combo("cmbScheduleType")->setCurrentIndex(c.type);
        EXPECT_EQ(Edit("edtInterval")->isEnabled(), c.interval);
        EXPECT_EQ(Get<QTimeEdit>("timePicker")->isEnabled(), c.time);
        EXPECT_EQ(Day(3)->isEnabled(), c.days);
    }
    // Weekly without automatic runs: the days stay disabled, yet a day is still required.
    TBackupPlan p = SqlPlan();
    p.AutoRun = false;
    p.WeeklyDays = "";
    Form->LoadPlan(p);
    EXPECT_FALSE(Day(2)->isEnabled());
    // The days are disabled, yet the save still demands one, because the schedule type is weekly.
    EXPECT_EQ(PressSave(), "Haftalik zamanlama icin en az bir gun secin.");
    // Switching automatic runs on opens the days at once.
    Check("chkAutoRun")->click();
    EXPECT_TRUE(Day(2)->isEnabled());
    Day(2)->click();
    EXPECT_EQ(PressSave(), "");
}

TEST_F(PlanEditor, UnparsableNumbersAndTimeTakeTheirDefaults) {
    TBackupPlan p = SqlPlan();
    p.ScheduleTime = "yarin";
    p.LocalBackupRetentionDays = -4;
    p.UploadRetryCount = -1;
    p.FailedFileRetentionHours = 0;
    // Each stored value is unreadable or out of range. The time falls back to 02:00, a retention
    // of -4 becomes "0", a retry of -1 becomes "2", and 0 hours becomes "24".
    Form->LoadPlan(p);
    EXPECT_EQ(Get<QTimeEdit>("timePicker")->time(), QTime(2, 0));
    EXPECT_EQ(Edit("edtLocalRetention")->text(), "0");
    EXPECT_EQ(Edit("edtUploadRetry")->text(), "2");
    EXPECT_EQ(Edit("edtFailedRetention")->text(), "24");

    // Fields that are switched off are not checked; the save then uses the defaults: unchecked
    // clean-up lets a bad hour count pass, no differential backups a bad full-backup period.
    Check("chkCleanupFailed")->setChecked(false);
    Edit("edtFailedRetention")->setText("?");
    Check("chkDifferential")->setChecked(false);
    Edit("edtFullInterval")->setText("iki");
    // Index 1 is daily, which disables the interval, so an empty interval passes the check.
    Combo("cmbScheduleType")->setCurrentIndex(1);
    Edit("edtInterval")->setText("");
    EXPECT_EQ(PressSave(), "");
    const TBackupPlan saved = Saved();
    EXPECT_EQ(saved.FailedFileRetentionHours, 24);
    // The unreadable period falls back to 30 days: 30 × 1440 = 43200 minutes.
    EXPECT_EQ(saved.FullBackupIntervalMinutes, 30 * 1440);
    // The empty interval is saved as 60.
    EXPECT_EQ(saved.IntervalMinutes, 60);
    // The unreadable stored time was replaced on load, so the picker's 02:00 is what gets saved.
    EXPECT_EQ(saved.ScheduleTime, "02:00");
    EXPECT_EQ(saved.ScheduleType, "daily");
}

TEST_F(PlanEditor, SaveWarnsAndStaysOpen) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {"name", [&] { Edit("edtName")->setText("   "); }, "Gorev adi zorunlu."},
        {"folder source", [&] {
             Combo("cmbBackupType")->setCurrentIndex(1);
             Edit("edtTempDir")->setText(" ");
         },
         "Kaynak klasor zorunlu."},
        {"firebird folder", [&] {
             // For Firebird, the same edit is the backup folder and is also required.
             Combo("cmbBackupType")->setCurrentIndex(2);
             Edit("edtTempDir")->setText("");
         },
         "Backup klasoru zorunlu."},
        {"period", [&] {
             Combo("cmbScheduleType")->setCurrentIndex(0);
             // The period must lie between 1 and 525600 minutes, that is 365 × 1440, so 0 is
             // refused.
             Edit("edtInterval")->setText("0");
         },
         "Periyot (dakika) 1 ile 525600 arasinda olmali."},
        {"retry", [&] { Edit("edtUploadRetry")->setText("-1"); }, "Ek upload deneme sayisi 0 ile 100 arasinda olmali."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh SqlPlan and makes exactly one bad change, so each message
        // stands alone.
        Form->LoadPlan(SqlPlan());
        c.change();
        EXPECT_EQ(PressSave(), c.message);
    }
}

TEST_F(PlanEditor, ExecuteWritesBackOnlyOnKaydet) {
    // Execute runs the dialog modally and only returns once the dialog closes. A zero-delay timer
    // therefore acts from inside the modal loop: it finds the modal form, expects it maximized,
    // types a name and clicks a button.
    auto answer = [](const char* button, const QString& name) {
        QTimer::singleShot(0, [button, name] {
            auto* form = qobject_cast<TSQLTaskEditForm*>(QApplication::activeModalWidget());
            ASSERT_NE(form, nullptr);
            EXPECT_TRUE(form->isMaximized());
            form->findChild<QLineEdit*>("edtName")->setText(name);
            form->findChild<QPushButton*>(button)->click();
        });
    };
    TBackupPlan plan = SqlPlan();
    // Cancel with a changed name asks first, and Yes discards the change. Execute returns false,
    // leaves the plan as it was, and the question defaults to No.
    answer("btnCancel", "Vazgecilen");
    Answer = QMessageBox::Yes; // discard the typed name
    EXPECT_FALSE(TSQLTaskEditForm::Execute(Env.Context, plan));
    EXPECT_EQ(plan, SqlPlan());
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].DefaultButton, QMessageBox::No);

    // On OK, the name is stored trimmed. The stored password survives because the password edit
    // was left empty.
    answer("btnOK", " Yeni Ad ");
    EXPECT_TRUE(TSQLTaskEditForm::Execute(Env.Context, plan));
    EXPECT_EQ(plan.Name, "Yeni Ad");
    EXPECT_EQ(plan.RarPassword, " gizli parola ");
}

TEST_F(PlanEditor, EnterSavesThroughTheChecksAndEscapeCancels) {
    Form->LoadPlan(SqlPlan());
    Form->show();
    QApplication::setActiveWindow(Form.get());
    Edit("edtName")->setText(" ");
    Edit("edtName")->setFocus();
    // Return in a line edit goes through the same checks as Kaydet. A blank name is refused and
    // the dialog stays open.
    QTest::keyClick(Edit("edtName"), Qt::Key_Return);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, "Gorev adi zorunlu.");
    EXPECT_TRUE(Form->isVisible());
    Edit("edtName")->setText("Gece");
    QTest::keyClick(Edit("edtName"), Qt::Key_Return);
    EXPECT_EQ(Form->result(), QDialog::Accepted);

    // The name differs from the loaded plan: Escape asks first.
    Form->show();
    Boxes.clear();
    Answer = QMessageBox::Yes;
    QTest::keyClick(Edit("edtName"), Qt::Key_Escape);
    EXPECT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Form->result(), QDialog::Rejected);
    EXPECT_FALSE(Form->isVisible());
}

TEST_F(PlanEditor, BrowsePicksAFolderStartingAtTheCurrentOne) {
    std::vector<TFileDialogCall> calls;
    QString answer = "/srv/yeni";
    // Records each picker call and answers with the current value of answer. An empty answer
    // stands for a cancelled picker.
    SetFileDialogHookForTesting([&](const TFileDialogCall& call) {
        calls.push_back(call);
        return answer;
    });
    Form->LoadPlan(SqlPlan());
    Click("btnBrowse");
    answer = ""; // cancelled
    Click("btnBrowse");
    // The first pick starts at the plan's temp directory. The second starts at the folder the
    // first pick chose. The cancelled pick leaves the edit as it was.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].PickFolder);
    EXPECT_EQ(calls[0].Title, "Backup klasorunu secin");
    EXPECT_EQ(calls[0].StartDir, "/srv/yedek");
    EXPECT_EQ(calls[1].StartDir, "/srv/yeni");
    EXPECT_EQ(Edit("edtTempDir")->text(), "/srv/yeni");
}

// ---------------------------------------------------------------------------------------------
// "DB Listele" through the SQL Server script beside the executable

class PlanEditorDatabases : public PlanEditor {
protected:
    // Puts SQL Server credentials into the config and installs the fixture script as
    // sql/BackupDatabase.sh beside the binaries. Each test then writes the reply it wants into
    // sql/result.json before listing.
    void SetUp() override {
        PlanEditor::SetUp();
        TMSSQLBackupConfig sql;
        sql.Enabled = true;
        sql.Server = "SRV01";
        sql.UserName = "sa";
        sql.Password = "gizli";
        Env.Config().SetMSSQLBackupConfig(sql);
        TEngineTestEnv::InstallFixture("script_protocol.sh", Env.Bin() + "/sql/BackupDatabase.sh");
    }
    // This member function hides the base fixture's Answer field within this class. The message
    // box answer is still reachable as PlanEditor::Answer.
    void Answer(const std::string& resultJson) { TEngineTestEnv::WriteFile(Env.Bin() + "/sql/result.json", resultJson); }
    void ListAndWait() {
        // The spy exists before the click, so a signal emitted during the click is counted. Only
        // when it is not does the test wait, for up to 20 seconds.
        QSignalSpy done(Form.get(), &TSQLTaskEditForm::DatabasesListed);
        Click("btnLoadDatabases");
        ASSERT_TRUE(done.count() > 0 || done.wait(20000)) << "the database listing never answered";
    }
};

TEST_F(PlanEditorDatabases, ListingReplacesTheItemsAndKeepsTheSelection) {
    TBackupPlan p = SqlPlan();
    // "erp" matches the listed "ERP" without regard to case and ends up checked under the server's
    // spelling. "GONE" is not listed, so it is neither kept nor checked.
    p.DatabaseName = "erp;GONE";
    Form->LoadPlan(p);
    Answer(R"({"success":true,"databases":["master","ERP","Satis"]})");
    ListAndWait();
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(DatabaseItems(), QStringList({"master", "ERP", "Satis"}));
    EXPECT_EQ(CheckedDatabases(), QStringList({"ERP"}));
    // The database that is not on the server any more is dropped on save.
    EXPECT_EQ(Saved().DatabaseName, "ERP");
}

TEST_F(PlanEditorDatabases, FailureShowsTheEnginesMessageAndKeepsTheList) {
    Form->LoadPlan(SqlPlan());
    // A failed listing shows the engine's message as a critical box, and the old items and checks
    // stay as they were.
    Answer(R"({"success":false,"message":"Sunucuya baglanilamadi"})");
    ListAndWait();
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, "Sunucuya baglanilamadi");
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(DatabaseItems(), QStringList({"ERP", "LOGO"}));
    EXPECT_EQ(CheckedDatabases(), QStringList({"ERP", "LOGO"}));

    // An empty answer empties the list and says so.
    Boxes.clear();
    // An empty database list clears the items and tells the user that none were found.
    Answer(R"({"success":true,"databases":[]})");
    ListAndWait();
    EXPECT_EQ(Databases()->count(), 0);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0].Text, "SQL Server uzerinde kullanici veritabani bulunamadi.");
}

TEST_F(PlanEditorDatabases, DialogKeepsPaintingWithItsButtonsOffWhileTheServerAnswers) {
    // A script that answers only once the test opens its gate.
    const std::string gate = Env.Path("gate");
    // The script takes the value after -ResultPath and polls for the gate file every 0.05 seconds.
    // It writes its reply only once the gate exists, so the listing stays pending for as long as
    // the test needs.
    TEngineTestEnv::WriteFile(Env.Bin() + "/sql/BackupDatabase.sh",
                              "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -ResultPath ] && r=$2; shift; done\n"
                              "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"
                              "printf '{\"success\":true,\"databases\":[\"ERP\"]}' > \"$r\"\n");
    Form->LoadPlan(SqlPlan());
    Form->show();
    QSignalSpy done(Form.get(), &TSQLTaskEditForm::DatabasesListed);
    Click("btnLoadDatabases");
    // The form reports Busy right after the click. The listing runs while the event loop keeps
    // going.
    EXPECT_TRUE(Form->Busy());
    // qWait runs events for 200 ms. The signal has still not come, and the form goes on responding
    // meanwhile.
    QTest::qWait(200); // the event loop runs meanwhile
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(Get<QPushButton>("btnLoadDatabases")->text(), "Okunuyor...");
    // Every button is disabled during the listing, OK and Cancel included.
    for (QPushButton* b : Form->findChildren<QPushButton*>()) EXPECT_FALSE(b->isEnabled()) << StdStr(b->objectName());
    // A reject during the listing is ignored and the dialog stays open.
    Form->reject(); // Escape while the listing runs does not close the dialog
    EXPECT_TRUE(Form->isVisible());

    // Creating the gate releases the script. The form then clears Busy, restores the button text,
    // re-enables every button and shows the new list.
    TEngineTestEnv::WriteFile(gate, "");
    ASSERT_TRUE(done.wait(20000));
    EXPECT_FALSE(Form->Busy());
    EXPECT_EQ(Get<QPushButton>("btnLoadDatabases")->text(), "DB Listele");
    for (QPushButton* b : Form->findChildren<QPushButton*>()) EXPECT_TRUE(b->isEnabled()) << StdStr(b->objectName());
    EXPECT_EQ(DatabaseItems(), QStringList({"ERP"}));
}

// ---------------------------------------------------------------------------------------------

TEST_F(PlanEditor, Screenshots) {
    TBackupPlan sql = SqlPlan();
    // Three database names, so the list in the SQL picture shows several entries.
    sql.DatabaseName = "ERP;LOGO;Satis";
    Form->LoadPlan(sql);
    SaveScreenshot("plan_editor_sql.png");
    // Each type gets a fresh form, so nothing left over from the previous type shows in its
    // picture.
    Form = std::make_unique<TSQLTaskEditForm>(Env.Context);
    Form->LoadPlan(FolderPlan());
    SaveScreenshot("plan_editor_folder.png");
    Form = std::make_unique<TSQLTaskEditForm>(Env.Context);
    Form->LoadPlan(FirebirdPlan());
    SaveScreenshot("plan_editor_firebird.png");
    // The whole dialog as a user first sees it: the top of the scroll box.
    Form->resize(1150, 950);
    QApplication::processEvents();
    ASSERT_TRUE(Form->grab().save(QString(QM_SCREENSHOT_DIR) + "/plan_editor_window.png"));
}
