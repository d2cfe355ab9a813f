// The restore dialog on Qt's offscreen platform against the in-process fake Google through the
// real Drive client: the options its controls make, the lists its Drive listing fills, a
// preview and a restore of a subfolder on a worker, Iptal, and where the windows open it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "core/uLogger.h"
#include "core/uStopRequest.h"
#include "core/uText.h"
#include "plans/uBackupPlans.h"
#include "support/uDriveEngineTestEnv.h"
#include "ui/frmMain.h"
#include "ui/frmPlanDriveFiles.h"
#include "ui/frmRestore.h"
#include "ui/uUiShared.h"

namespace fs = std::filesystem;

namespace {

// Polls with QTest::qWait, which runs the event loop, so signals queued from a worker reach the
// GUI thread while waiting. It returns done() once more after the deadline, so a condition that
// turns true at the last moment still counts. The default wait is 30 s.
bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(10);
    return done();
}

// The options as one line, so that a wrong field shows in the failure message.
std::string Describe(const TRestoreOptions& o) {
    // Indexed by the enum's integer value, so the texts must follow its order: index 1 is
    // overwrite and 2 is keep-both, as the cbConflict cases expect.
    static const char* conflicts[] = {"skip-identical", "overwrite", "keep-both"};
    // When HasAt is false the time prints as "-", so "as it is now" differs from a chosen point.
    // The booleans print as 0 or 1.
    return Format("at=%s sub=%s to=%s as=%s db=%s conflict=%s replace=%d dry=%d",
                  o.HasAt ? DateTimeToText(o.At).c_str() : "-", o.SubPath.c_str(), o.To.c_str(), o.AsName.c_str(),
                  o.Database.c_str(), conflicts[static_cast<int>(o.Conflict)], o.Replace, o.DryRun);
}

// The texts of every item of the box, in list order, so a whole list can be compared at once.
std::vector<std::string> Items(const QComboBox* box) {
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i) out.push_back(StdStr(box->itemText(i)));
    return out;
}

// One string per top-level row: column 0 and column 1 joined by " | ", e.g. "b/readme.txt |
// yazilir".
std::vector<std::string> Rows(const QTreeWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out.push_back(StdStr(list->topLevelItem(i)->text(0) + " | " + list->topLevelItem(i)->text(1)));
    return out;
}

std::time_t MTime(const std::string& path) {
    struct stat st {};
    // A missing file gives 0, so the mtime compare fails instead of reading an unset struct.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Keys into a field as the operator types them (an editable list: into its text field).
void TypeInto(QWidget& form, const char* name, const QString& text) {
    QWidget* w = form.findChild<QWidget*>(name);
    ASSERT_NE(w, nullptr) << name;
    // An editable combo box takes keys in its line edit, so typing goes there. This is how the
    // operator's typing fires the box's text-edit signals.
    if (auto* box = qobject_cast<QComboBox*>(w)) w = box->lineEdit();
    QTest::keyClicks(w, text);
}

// The files done at the start of the progress line ("12 / 40 dosya, ..."); -1 for another text.
int FilesDoneIn(const QString& text) {
    bool ok = false;
    // Takes the text before the first space: "12 / 40 dosya, ..." gives "12" and so 12.
    // "Durduruldu." fails toInt, so the result is -1.
    const int n = text.section(' ', 0, 0).toInt(&ok);
    return ok ? n : -1;
}

TRestoreForm* OpenRestoreForm() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<TRestoreForm*>(w); f && f->isVisible()) return f;
    return nullptr;
}

} // namespace

// Each test gets a fresh fake Drive, four saved plans and hooks that record message boxes and file
// dialogs instead of showing them.
class RestoreDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree is Hesap/Ofis, holding a/readme.txt, b/readme.txt and b/c/readme.txt. Ofis is
        // the folder the folder plan backs up into.
        Account = D.Google.SeedFolder("Hesap");
        const std::string ofis = D.Google.SeedFolder("Ofis", Account);
        const std::string a = D.Google.SeedFolder("a", ofis);
        const std::string b = D.Google.SeedFolder("b", ofis);
        const std::string c = D.Google.SeedFolder("c", b);
        // Istanbul is UTC+3: 09:15:42 and 22:00:05 local.
        D.Google.SeedFile("readme.txt", a, "a klasoru", "2026-03-02T06:15:42.000Z");
        // Only b's file has the later time, so the listing yields two distinct seconds. a and c
        // share 09:15:42 local and count once.
        D.Google.SeedFile("readme.txt", b, "b klasoru", "2026-03-03T19:00:05.000Z");
        D.Google.SeedFile("readme.txt", c, "c klasoru", "2026-03-02T06:15:42.000Z");
        Ofis = D.Google.FindPath("Hesap/Ofis");

        TBackupPlan folder;
        folder.ID = "ofis";
        folder.Name = "Ofis";
        folder.Enabled = true;
        // The plans' order matters later: index 0 folder, 1 firebird, 2 sql with two databases, 3
        // sql with one.
        folder.BackupType = "folder";
        folder.SourceFolder = Source;
        folder.DriveSubFolder = "Ofis";
        TBackupPlan firebird;
        firebird.ID = "fb";
        firebird.Name = "Muhasebe FB";
        firebird.BackupType = "firebird";
        firebird.DatabaseName = "/var/lib/firebird/data/muhasebe.fdb";
        firebird.DriveSubFolder = "Muhasebe";
        TBackupPlan sql;
        sql.ID = "erp";
        sql.Name = "ERP";
        sql.BackupType = "sql";
        // The semicolon separates two databases; cbDatabase offers ERP first, then STOK.
        sql.DatabaseName = "ERP;STOK";
        sql.DriveSubFolder = "ERP";
        // Copies the sql plan, so only ID, name and database differ, and the Drive subfolder stays
        // "ERP".
        TBackupPlan single = sql;
        single.ID = "tek";
        single.Name = "Tek";
        single.DatabaseName = "TEK";
        Plans = {folder, firebird, sql, single};
        // Saved to the config folder so the main window in the last test lists the same four
        // plans.
        TBackupPlanStore(D.Env.Config().GetConfigDir()).SavePlans(Plans);

        // Records each box's text and returns Answer, so no modal box blocks the test. Tests
        // change Answer to say Yes to a question.
        SetMessageBoxHookForTesting([this](const TMessageBoxCall& call) {
            Boxes.push_back(StdStr(call.Text));
            return Answer;
        });
        // An empty PickedPath is how a cancelled picker is simulated.
        SetFileDialogHookForTesting([this](const TFileDialogCall& call) {
            Dialogs.push_back(call);
            return PickedPath;
        });
    }
    void TearDown() override {
        // Destroys the test's own dialog first, then closes any other windows. It waits for the
        // worker pool so no listing or restore outlives the fake Google. Deferred deletes are
        // flushed for windows that delete themselves on close.
        Form.reset();
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
        UiWorkerPool()->waitForDone();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetMessageBoxHookForTesting({});
        SetFileDialogHookForTesting({});
        ShutdownLogger();
        // A stop request left set would stop the next test's restore at once.
        ClearStopRequest();
    }

    TRestoreForm& Open(int planIndex) {
        // Replaces any previous dialog, which is destroyed; a reference to the old one must not be
        // used after this.
        Form = std::make_unique<TRestoreForm>(D.Env.Context, Plans, planIndex, TFormatSettings::Turkish());
        Form->show();
        // The Drive listing runs on a worker; the point and subfolder lists are filled only after
        // Listing() turns false. EXPECT is used instead of ASSERT because this function returns a
        // value.
        EXPECT_TRUE(WaitUntil([this] { return !Form->Listing(); }));
        return *Form;
    }
    template <class T>
    T* Child(const char* name) {
        T* w = Form->findChild<T*>(name);
        // EXPECT instead of ASSERT because this returns a value. A missing widget is reported by
        // its name, and the caller then gets null.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void Click(const char* button) { QTest::mouseClick(Child<QPushButton>(button), Qt::LeftButton); }
    // Starts a preview or a restore by its button and waits for its end.
    bool Run(const char* button) {
        // The spy exists before the click, so a WorkFinished that comes fast is not missed. wait
        // returns false after 30 s without it.
        QSignalSpy finished(Form.get(), &TRestoreForm::WorkFinished);
        Click(button);
        return finished.wait(30000);
    }

    TDriveEngineTestEnv D;
    // Initialised from D, which is declared above it; members are built in declaration order.
    const std::string Source = D.Env.Path("kaynak");
    std::string Account, Ofis;
    TBackupPlanArray Plans;
    std::unique_ptr<TRestoreForm> Form;
    std::vector<std::string> Boxes;
    std::vector<TFileDialogCall> Dialogs;
    QString PickedPath;
    // Ok is the default answer; the close-while-running case sets Yes.
    QMessageBox::StandardButton Answer = QMessageBox::Ok;
};

// Each row: a plan, what the operator does to the controls, and the options that makes (or the
// message the dialog shows instead).
TEST_F(RestoreDialog, OptionsFromTheControls) {
    using F = TRestoreForm;
    auto point = [](const char* text) {
        return [text](F& f) { f.findChild<QComboBox*>("cbPoint")->setEditText(text); };
    };
    auto check = [](const char* name) {
        return [name](F& f) { f.findChild<QRadioButton*>(name)->setChecked(true); };
    };
    auto type = [](const char* name, const char* text) { return [name, text](F& f) { TypeInto(f, name, text); }; };
    // Applies a, then b. The case that types a subfolder and then picks the whole plan relies on
    // this order.
    auto both = [](std::function<void(F&)> a, std::function<void(F&)> b) {
        return [a, b](F& f) {
            a(f);
            b(f);
        };
    };
    struct Case {
        const char* name;
        int plan;
        std::function<void(F&)> set;
        std::string want; // Describe() of the options, or the message
        // Passed to BuildOptions, so a case can ask for a dry run with no control set.
        bool dry = false;
    } cases[] = {
        {"folder plan as it is now, into a new folder", 0, [](F&) {},
         "at=- sub= to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"dry run", 0, [](F&) {}, "at=- sub= to= as= db= conflict=skip-identical replace=0 dry=1", true},
        {"a listed backup time", 0, [](F& f) { f.findChild<QComboBox*>("cbPoint")->setCurrentIndex(1); },
         "at=2026-03-03 22:00:05 sub= to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"a typed time (the whole minute)", 0, point("2026-03-01 14:30"),
         "at=2026-03-01 14:30:59 sub= to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"a typed time as the windows show dates", 0, point("01.03.2026 14:30"),
         "at=2026-03-01 14:30:59 sub= to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"a word for a time", 0, point("dun"),
         kRestorePointFormatError},
        {"a date without its hour", 0, point("2026-03-01"),
         kRestorePointFormatError},
        {"a subfolder picked from the list", 0,
         [](F& f) {
             auto* box = f.findChild<QComboBox*>("cbSubFolder");
             // findText gives the row of "b/c" among the listed subfolders a, b and b/c.
             box->setCurrentIndex(box->findText("b/c"));
         },
         "at=- sub=b/c to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"a subfolder typed with slashes around", 0, type("cbSubFolder", " /b/ "),
         "at=- sub=b to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"a subfolder chosen but not named", 0, check("rbSubFolder"),
         "Geri yuklenecek alt klasoru yazin ya da listeden secin."},
        {"a subfolder typed, then the whole plan chosen again", 0,
         both(type("cbSubFolder", "b"), check("rbWhole")),
         "at=- sub= to= as= db= conflict=skip-identical replace=0 dry=0"},
        {"the original place", 0, check("rbOriginal"),
         "at=- sub= to=" + Source + " as= db= conflict=skip-identical replace=0 dry=0"},
        {"another folder typed", 0, type("edFolder", "/srv/geri"),
         "at=- sub= to=/srv/geri as= db= conflict=skip-identical replace=0 dry=0"},
        {"another folder left empty", 0, check("rbOtherFolder"), "Hedef klasoru secin."},
        {"a relative folder", 0, type("edFolder", "geri"),
         "Hedef klasor \"/\" ile baslayan tam bir yol olmali ve \"..\" icermemeli."},
        {"a folder that climbs out", 0, type("edFolder", "/srv/../etc"),
         "Hedef klasor \"/\" ile baslayan tam bir yol olmali ve \"..\" icermemeli."},
        {"overwrite", 0, [](F& f) { f.findChild<QComboBox*>("cbConflict")->setCurrentIndex(1); },
         "at=- sub= to= as= db= conflict=overwrite replace=0 dry=0"},
        {"keep both", 0, [](F& f) { f.findChild<QComboBox*>("cbConflict")->setCurrentIndex(2); },
         "at=- sub= to= as= db= conflict=keep-both replace=0 dry=0"},
        {"firebird to a new path, replacing", 1,
         both(type("edFolder", "/var/lib/firebird/data/geri.fdb"),
              [](F& f) { f.findChild<QCheckBox*>("chkReplace")->setChecked(true); }),
         "at=- sub= to=/var/lib/firebird/data/geri.fdb as= db= conflict=skip-identical replace=1 dry=0"},
        {"firebird without a path", 1, [](F&) {}, "Geri yuklenecek veritabaninin sunucudaki yolunu yazin."},
        {"firebird as of a time", 1, both(point("2026-03-01 14:30"), type("edFolder", "/db/g.fdb")),
         "at=2026-03-01 14:30:59 sub= to=/db/g.fdb as= db= conflict=skip-identical replace=0 dry=0"},
        {"sql plan of two databases: the first by default", 2, [](F&) {},
         "at=- sub= to= as= db=ERP conflict=skip-identical replace=0 dry=0"},
        {"sql: the second database under a new name, replacing", 2,
         [](F& f) {
             f.findChild<QComboBox*>("cbDatabase")->setCurrentIndex(1);
             TypeInto(f, "edNewDatabase", "STOK_deneme");
             f.findChild<QCheckBox*>("chkReplace")->setChecked(true);
         },
         "at=- sub= to= as=STOK_deneme db=STOK conflict=skip-identical replace=1 dry=0"},
        {"sql plan of one database", 3, [](F&) {}, "at=- sub= to= as= db= conflict=skip-identical replace=0 dry=0"},
    };
    // Each case opens a new dialog, so no control state carries over from the case before. Typed
    // times such as "2026-03-01 14:30" cover the whole minute and come out as 14:30:59.
    for (const auto& c : cases) {
        TRestoreForm& form = Open(c.plan);
        c.set(form);
        TRestoreOptions options;
        std::string error;
        // On refusal the error text, not the options, is compared with want, so one column holds
        // both outcomes.
        const bool ok = form.BuildOptions(c.dry, options, error);
        EXPECT_EQ(ok ? Describe(options) : error, c.want) << c.name;
    }

    // What the dialog does with a refused choice: the message, and nothing starts.
    TRestoreForm& form = Open(0);
    // "dun" is not a date, so the preview must stop at the message. The box hook records it, and
    // Busy shows no work started.
    form.findChild<QComboBox*>("cbPoint")->setEditText("dun");
    Click("btnPreview");
    EXPECT_EQ(Boxes, std::vector<std::string>{kRestorePointFormatError});
    EXPECT_FALSE(form.Busy());
}

// "Gozat..." starts in the plan's own folder; what it picks becomes the other folder.
TEST_F(RestoreDialog, BrowseStartsInThePlansFolder) {
    TRestoreForm& form = Open(0);
    // The hook returns this path as the picked folder.
    PickedPath = QStr(D.Env.Path("secilen"));
    Click("btnBrowse");
    ASSERT_EQ(Dialogs.size(), 1u);
    // A folder plan gets a folder picker that starts in its SourceFolder.
    EXPECT_TRUE(Dialogs[0].PickFolder);
    EXPECT_EQ(StdStr(Dialogs[0].StartDir), Source);
    EXPECT_EQ(form.findChild<QLineEdit*>("edFolder")->text(), PickedPath);
    EXPECT_TRUE(form.findChild<QRadioButton*>("rbOtherFolder")->isChecked());

    // This destroys the first dialog, so form would now refer to a deleted object; the rest of the
    // test goes through Form.
    Open(1);
    PickedPath.clear(); // cancelled: nothing changes
    Click("btnBrowse");
    ASSERT_EQ(Dialogs.size(), 2u);
    EXPECT_TRUE(Dialogs[1].Save);
    // A firebird plan gets a save dialog that starts in the folder of its DatabaseName.
    EXPECT_EQ(StdStr(Dialogs[1].StartDir), "/var/lib/firebird/data");
    EXPECT_EQ(Form->findChild<QLineEdit*>("edFolder")->text(), "");
}

// The lists come from the Drive listing on a worker; then a preview changes nothing, the restore
// writes the subfolder with Drive's times, and a preview as of an earlier point leaves out what
// came later and finds the restored file identical.
TEST_F(RestoreDialog, PreviewThenRestoreOfASubfolder) {
    TRestoreForm& form = Open(0);
    // "simdiki hali" comes first, then each second that holds a backup, newest first, shown in the
    // Turkish date format.
    EXPECT_EQ(Items(Child<QComboBox>("cbPoint")),
              (std::vector<std::string>{"simdiki hali", "03.03.2026 22:00:05", "02.03.2026 09:15:42"}));
    EXPECT_EQ(Items(Child<QComboBox>("cbSubFolder")), (std::vector<std::string>{"a", "b", "b/c"}));
    EXPECT_EQ(Child<QLabel>("lblListing")->text(), "Drive'da 2 yedek zamani bulundu.");

    const std::string target = D.Env.Path("geri");
    // Typing a subfolder is enough to choose it, as the option cases show.
    TypeInto(form, "cbSubFolder", "b");
    TypeInto(form, "edFolder", QStr(target));
    ASSERT_TRUE(Run("btnPreview"));
    EXPECT_TRUE(form.LastResult().Ok) << form.LastResult().Message;
    EXPECT_EQ(Rows(Child<QTreeWidget>("lvItems")),
              (std::vector<std::string>{"b/readme.txt | yazilir", "b/c/readme.txt | yazilir"}));
    EXPECT_TRUE(StartsWith(StdStr(Child<QLabel>("lblSummary")->text()), "Onizleme (hicbir sey degismedi)"));
    // A preview must not create the target folder.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(Boxes.empty()); // a preview ends without a box

    std::vector<int> positions;
    // Collects every bar position the restore reports. The last one is 1000, a full bar.
    QObject::connect(&form, &TRestoreForm::ProgressShown,
                     [&](const QString&, int position) { positions.push_back(position); });
    ASSERT_TRUE(Run("btnRestore"));
    EXPECT_TRUE(form.LastResult().Ok) << form.LastResult().Message;
    EXPECT_EQ(TEngineTestEnv::ReadFile(target + "/b/readme.txt"), "b klasoru");
    EXPECT_EQ(TEngineTestEnv::ReadFile(target + "/b/c/readme.txt"), "c klasoru");
    // Only the chosen subfolder b is restored; a stays on Drive.
    EXPECT_FALSE(fs::exists(target + "/a"));
    EXPECT_EQ(MTime(target + "/b/readme.txt"), 1772564405); // 2026-03-03T19:00:05Z
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), 1000);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_TRUE(StartsWith(Boxes[0], "Geri yukleme tamamlandi: 2 yeni")) << Boxes[0];
    // After the work ends, Restore is enabled again and Iptal is disabled.
    EXPECT_TRUE(Child<QPushButton>("btnRestore")->isEnabled());
    EXPECT_FALSE(Child<QPushButton>("btnCancel")->isEnabled());

    // Index 2 is 02.03.2026 09:15:42. b's file came later, so it is left out ("alinmaz"). c's file
    // existed by then and matches what the restore just wrote, so it is left alone.
    Child<QComboBox>("cbPoint")->setCurrentIndex(2);
    ASSERT_TRUE(Run("btnPreview"));
    EXPECT_EQ(Rows(Child<QTreeWidget>("lvItems")),
              (std::vector<std::string>{"b/readme.txt | alinmaz", "b/c/readme.txt | ayni, dokunulmaz"}));
}

// "..." beside the subfolder shows the plan's Drive folders as a tree; the one picked (a nested
// one here) becomes the subfolder; Iptal changes nothing.
TEST_F(RestoreDialog, SubfolderPickedFromTheTree) {
    TRestoreForm& form = Open(0);
    // Opens the picker, records its tree as "top(children)" two levels deep, selects the item
    // named after the path's last segment, and presses the given button. Deferred deletes are then
    // flushed so the closed picker is gone.
    auto pick = [&](const char* path, QDialogButtonBox::StandardButton button) {
        Click("btnPickFolder");
        auto* picker = form.findChild<QDialog*>("FolderPicker");
        // Returning "(no picker)" makes a missing picker show in the compared string.
        if (!picker) return std::string("(no picker)");
        auto* tree = picker->findChild<QTreeWidget*>("tvFolders");
        std::string shape;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* top = tree->topLevelItem(i);
            shape += StdStr(top->text(0)) + "(";
            for (int j = 0; j < top->childCount(); ++j) shape += StdStr(top->child(j)->text(0));
            shape += ")";
        }
        // Searches by the last segment only: "b/c" looks for "c" anywhere in the tree.
        const auto found = tree->findItems(QString::fromUtf8(path).section('/', -1), Qt::MatchExactly | Qt::MatchRecursive);
        if (!found.isEmpty()) tree->setCurrentItem(found.first());
        QTest::mouseClick(picker->findChild<QDialogButtonBox*>()->button(button), Qt::LeftButton);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return shape;
    };
    EXPECT_EQ(pick("b/c", QDialogButtonBox::Ok), "a()b(c)");
    EXPECT_EQ(Child<QComboBox>("cbSubFolder")->currentText(), "b/c");
    EXPECT_TRUE(Child<QRadioButton>("rbSubFolder")->isChecked());
    // The picker must not stay alive as a child of the dialog after Ok.
    EXPECT_EQ(form.findChild<QDialog*>("FolderPicker"), nullptr);
    // Cancel must leave the earlier choice b/c in place.
    pick("a", QDialogButtonBox::Cancel);
    EXPECT_EQ(Child<QComboBox>("cbSubFolder")->currentText(), "b/c");
    TRestoreOptions options;
    std::string error;
    ASSERT_TRUE(form.BuildOptions(false, options, error)) << error;
    EXPECT_EQ(options.SubPath, "b/c");
}

// The states of a list's rows, "-" for none, one word per row.
std::string States(const QTreeWidget* list) {
    std::string out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        // Column 2 is the row's state; it is empty while no restore has reported on it.
        const QString state = list->topLevelItem(i)->text(2);
        out += (out.empty() ? "" : " ") + (state.isEmpty() ? std::string("-") : StdStr(state));
    }
    return out;
}

// A restore right after its preview keeps the preview's rows: they wait, the file on its way is
// "yaziliyor", the finished ones "tamam" (an identical file "atlandi"), in the walk's order, and
// the summary counts them. Changed options make a list of the restore's own.
TEST_F(RestoreDialog, RestoreAfterItsPreviewShowsEachRowsState) {
    const std::string pile = D.Google.SeedFolder("yigin", Ofis);
    for (int i = 0; i < 8; ++i)
        D.Google.SeedFile(Format("dosya%02d.txt", i), pile, "icerik " + std::to_string(i), "2026-03-02T06:15:42.000Z");
    const std::string target = D.Env.Path("geri");
    // Same content as the Drive file, so this file is found identical: its row ends "atlandi" and
    // the others "tamam".
    TEngineTestEnv::WriteFile(target + "/yigin/dosya03.txt", "icerik 3");
    TRestoreForm& form = Open(0);
    TypeInto(form, "cbSubFolder", "yigin");
    TypeInto(form, "edFolder", QStr(target));
    ASSERT_TRUE(Run("btnPreview"));
    auto* list = Child<QTreeWidget>("lvItems");
    ASSERT_EQ(list->topLevelItemCount(), 8);
    // After a preview no row has a state yet.
    EXPECT_EQ(States(list), "- - - - - - - -");

    // Slows each download by 60 ms so progress reports come while a file is still being written.
    D.Google.SetDelayMs("files.download", 60);
    std::vector<std::string> seen;
    QObject::connect(&form, &TRestoreForm::ProgressShown, [&](const QString&, int) {
        // Each report is recorded as the row count, then the states, e.g. "8:tamam yaziliyor
        // bekliyor ...".
        seen.push_back(Format("%d:", list->topLevelItemCount()) + States(list));
    });
    ASSERT_TRUE(Run("btnRestore"));
    EXPECT_TRUE(form.LastResult().Ok) << form.LastResult().Message;
    EXPECT_EQ(States(list), "tamam tamam tamam atlandi tamam tamam tamam tamam");
    EXPECT_EQ(list->topLevelItem(3)->text(0), "yigin/dosya03.txt");
    EXPECT_NE(StdStr(Child<QLabel>("lblSummary")->text()).find("\nDosyalar: 7 tamam, 1 atlandi"), std::string::npos)
        << StdStr(Child<QLabel>("lblSummary")->text());
    // Every report saw the preview's eight rows, finished ones first, at most one on its way, the
    // rest waiting.
    ASSERT_FALSE(seen.empty());
    bool writingSeen = false;
    for (const std::string& s : seen) {
        // The restore keeps the preview's eight rows and never adds to them.
        EXPECT_EQ(s.substr(0, 2), "8:") << s;
        const size_t writing = s.find("yaziliyor");
        writingSeen = writingSeen || writing != std::string::npos;
        if (writing != std::string::npos) {
            // No finished row may come after the one being written, and only one row may be
            // "yaziliyor".
            EXPECT_EQ(s.find("tamam", writing), std::string::npos) << s;
            EXPECT_EQ(s.find("yaziliyor", writing + 1), std::string::npos) << s;
        }
        const size_t waiting = s.find("bekliyor");
        if (waiting != std::string::npos) {
            EXPECT_EQ(s.find("tamam", waiting), std::string::npos) << s;
        }
    }
    // At least one report must have caught a file on its way, or the ordering checks above test
    // nothing.
    EXPECT_TRUE(writingSeen) << seen.back();

    // Another conflict rule, no preview of it: one row per file as each one ends.
    fs::remove_all(target);
    // Keep-both changes the options, so the preview's rows no longer apply. The list is rebuilt
    // from reported files, and with the target emptied all eight end "tamam".
    Child<QComboBox>("cbConflict")->setCurrentIndex(2);
    D.Google.SetDelayMs("files.download", 0);
    ASSERT_TRUE(Run("btnRestore"));
    EXPECT_EQ(list->topLevelItemCount(), 8);
    EXPECT_EQ(States(list), "tamam tamam tamam tamam tamam tamam tamam tamam");
}

// Iptal stops the restore at the next file; the stop request does not outlive it, so the same
// restore run again completes. Closing the window while it runs asks, and stops it.
TEST_F(RestoreDialog, IptalStopsTheRestore) {
    const std::string pile = D.Google.SeedFolder("yigin", Ofis);
    // Thirty slow downloads give Iptal time to land mid-restore.
    for (int i = 0; i < 30; ++i)
        D.Google.SeedFile(Format("dosya%02d.txt", i), pile, "icerik " + std::to_string(i), "2026-03-02T06:15:42.000Z");
    D.Google.SetDelayMs("files.download", 100);
    TRestoreForm& form = Open(0);
    const std::string target = D.Env.Path("geri");
    TypeInto(form, "cbSubFolder", "yigin");
    TypeInto(form, "edFolder", QStr(target));

    QSignalSpy finished(&form, &TRestoreForm::WorkFinished);
    bool cancelled = false;
    QObject::connect(&form, &TRestoreForm::ProgressShown, [&](const QString& text, int) {
        // The flag makes only the first report with two or more files done press Iptal.
        if (cancelled || FilesDoneIn(text) < 2) return;
        cancelled = true;
        QTest::mouseClick(form.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
        // Iptal disables itself at once, so a second press cannot follow.
        EXPECT_FALSE(form.findChild<QPushButton*>("btnCancel")->isEnabled());
    });
    Click("btnRestore");
    // Right after the click the work is running and Restore is disabled.
    EXPECT_TRUE(form.Busy());
    EXPECT_FALSE(Child<QPushButton>("btnRestore")->isEnabled());
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(form.LastResult().Stopped);
    EXPECT_NE(form.LastResult().Message.find("yarida kaldi"), std::string::npos) << form.LastResult().Message;
    // What the stopped restore finished, counted on disk (no partial file under a final name).
    int written = 0;
    // Only files under their final .txt names are counted.
    for (const auto& e : fs::directory_iterator(target + "/yigin"))
        if (e.path().extension() == ".txt") ++written;
    // Stopped after at least the two files that were done when Iptal was pressed, and before all
    // thirty.
    EXPECT_GE(written, 2);
    EXPECT_LT(written, 30);
    // The stop request is cleared when the restore ends.
    EXPECT_FALSE(StopRequested());
    EXPECT_EQ(Child<QLabel>("lblProgress")->text(), "Durduruldu.");

    D.Google.SetDelayMs("files.download", 0);
    ASSERT_TRUE(Run("btnRestore"));
    EXPECT_TRUE(form.LastResult().Ok) << form.LastResult().Message;
    // The files the stopped run wrote are whole: the rerun finds each one identical and writes
    // only the rest.
    EXPECT_EQ(form.LastResult().Counts.Identical, written);
    EXPECT_EQ(form.LastResult().Counts.Written, 30 - written);
    EXPECT_EQ(TEngineTestEnv::ReadFile(target + "/yigin/dosya29.txt"), "icerik 29");

    // Closed while it runs: the question, then the stop, then the window goes.
    fs::remove_all(target);
    D.Google.SetDelayMs("files.download", 100);
    Boxes.clear();
    // Yes answers the close question, so the restore stops and the window goes.
    Answer = QMessageBox::Yes;
    // Ownership passes to Qt: the window deletes itself on close, Form no longer holds it, and the
    // QPointer turns null once it is deleted.
    QPointer<TRestoreForm> guard(Form.release());
    guard->setAttribute(Qt::WA_DeleteOnClose);
    QTest::mouseClick(guard->findChild<QPushButton*>("btnRestore"), Qt::LeftButton);
    // The guard is checked first, so a window already deleted is not touched.
    ASSERT_TRUE(WaitUntil([&] { return guard && FilesDoneIn(guard->findChild<QLabel*>("lblProgress")->text()) >= 1; }));
    guard->close();
    // Closing asks exactly once, with this text.
    EXPECT_EQ(Boxes, std::vector<std::string>{"Geri yukleme devam ediyor.\nDurdurulsun ve pencere kapatilsin mi?"});
    ASSERT_TRUE(WaitUntil([&] { return guard.isNull(); }));
    EXPECT_FALSE(StopRequested());
    // Fewer than thirty files were written, so the close did stop the restore.
    EXPECT_LT(std::distance(fs::directory_iterator(target + "/yigin"), fs::directory_iterator()), 30);
}

// "Geri Yukle" in the main window's toolbar and menu (Ctrl+Shift+R), "Indir" on a folder plan,
// and the Drive files window open the dialog on their plan; the main window's Indir of a SQL
// plan starts its folder picker in the SQL backups' folder.
TEST_F(RestoreDialog, OpenedFromTheMainWindowAndTheDriveWindow) {
    TMSSQLBackupConfig sqlConfig = D.Env.Config().GetMSSQLBackupConfig();
    // The SQL plan's Indir starts its folder picker in this folder.
    sqlConfig.BackupOutputDir = "/yedek/sql";
    D.Env.Config().SetMSSQLBackupConfig(sqlConfig);
    // A stack object, destroyed at the end of the test.
    TMainForm main(D.Env.Context, TFormatSettings::Turkish());
    main.show();
    QAction* action = main.findChild<QAction*>("actRestorePlan");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+Shift+R"));
    EXPECT_TRUE(main.findChild<QMenu*>("miFile")->actions().contains(action));

    auto* list = main.findChild<QTreeWidget*>("ListViewFiles");
    // Row 2 is the third saved plan, ERP.
    list->setCurrentItem(list->topLevelItem(2));
    action->trigger();
    TRestoreForm* form = OpenRestoreForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(form->findChild<QComboBox*>("cbPlan")->currentText(), "ERP");
    // From the main window the dialog offers all four plans, with the selected one current.
    EXPECT_EQ(form->findChild<QComboBox*>("cbPlan")->count(), 4);
    form->close();
    // Waits until the closed dialog is hidden, so the next lookup cannot find it again.
    ASSERT_TRUE(WaitUntil([] { return OpenRestoreForm() == nullptr; }));

    list->setCurrentItem(list->topLevelItem(0));
    // On a folder plan Indir opens the restore dialog with no message and no file dialog.
    main.DownloadBackupsClick();
    form = OpenRestoreForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->findChild<QComboBox*>("cbPlan")->currentText(), "Ofis");
    EXPECT_TRUE(Boxes.empty());
    form->close();
    ASSERT_TRUE(WaitUntil([] { return OpenRestoreForm() == nullptr; }));

    list->setCurrentItem(list->topLevelItem(2));
    main.DownloadBackupsClick(); // cancelled picker
    // Only the SQL plan's Indir opened a file dialog; the hook returns the empty path, so it is
    // cancelled.
    ASSERT_EQ(Dialogs.size(), 1u);
    EXPECT_EQ(StdStr(Dialogs[0].StartDir), "/yedek/sql");

    TPlanDriveFilesForm* drive = TPlanDriveFilesForm::OpenForPlan(D.Env.Context, Plans[0], TFormatSettings::Turkish());
    // The Drive files window lists on a worker; its button is clicked only after that ends.
    ASSERT_TRUE(WaitUntil([&] { return !drive->Busy(); }));
    QTest::mouseClick(drive->findChild<QPushButton*>("FRestoreButton"), Qt::LeftButton);
    form = OpenRestoreForm();
    ASSERT_NE(form, nullptr);
    // Opened from this window, the dialog offers only that window's plan.
    EXPECT_EQ(form->findChild<QComboBox*>("cbPlan")->count(), 1);
    EXPECT_EQ(form->findChild<QComboBox*>("cbPlan")->currentText(), "Ofis");
    // Lets the dialog's own listing worker finish before the windows close.
    UiWorkerPool()->waitForDone();
    form->close();
    drive->close();
}
