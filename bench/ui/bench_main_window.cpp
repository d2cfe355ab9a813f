// The main window over a large data folder: 500 plans and a full activity store (18 events per
// plan), with systemctl and the fake Google's quota answer both slow. Measures the UI thread's
// time to open the window and to run a full refresh, beside the reference of reading the same two
// files through the stores alone, and the longest stretch the UI thread did not get back to its
// event loop while the slow answers were out (a 1 ms timer counts the gaps).
//
//   bench_main_window [--plans 500] [--drive-delay-ms 2000] [--refreshes 5]
#include <QApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "drive/uGoogleAuth.h"
#include "plans/uPlanActivityStore.h"
#include "reporting/uServiceManager.h"
#include "support/FakeGoogle.h"
#include "support/uEngineTestEnv.h"
#include "ui/frmMain.h"
#include "ui/uUiShared.h"

namespace {

// Longest gap between two ticks of a 1 ms timer: how long the UI thread was away.
class TStallMeter {
public:
    TStallMeter() {
        FTimer.setInterval(1);
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            const qint64 now = FClock.elapsed();
            FLongest = std::max(FLongest, now - FLast);
            FLast = now;
        });
    }
    void Start() {
        FLongest = 0;
        FClock.start();
        FLast = 0;
        FTimer.start();
    }
    qint64 Stop() {
        FTimer.stop();
        return FLongest;
    }

private:
    QTimer FTimer;
    QElapsedTimer FClock;
    qint64 FLast = 0;
    qint64 FLongest = 0;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    int plans = 500, delayMs = 2000, refreshes = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--plans")) plans = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--drive-delay-ms")) delayMs = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--refreshes")) refreshes = std::max(1, std::atoi(argv[i + 1]));
    }

    TEngineTestEnv env;
    TFakeGoogle google;
    env.Context.SetEndpoints(google.Endpoints());
    google.SetQuota(15LL << 30, 5LL << 30);
    google.SetDelayMs("about", delayMs);
    env.Config().SetClientID(TFakeGoogle::kTestClientID);
    TGoogleAuth auth("", "", 0, false, google.Endpoints());
    auth.SetTokenData({google.IssueAccessToken(), "", IncDay(Now(), 1)});
    auth.SaveTokens(env.Config().GetGoogleTokenCachePath());
    // systemctl answers slowly too.
    std::filesystem::create_directories(env.Path("systemctl"));
    ::setenv("FAKE_SYSTEMCTL_DIR", env.Path("systemctl").c_str(), 1);
    TEngineTestEnv::WriteFile(env.Path("slow_systemctl.sh"), "#!/bin/sh\nsleep 1\nexec '" +
                                                                 std::string(QM_FIXTURES_DIR) +
                                                                 "/fake_systemctl.sh' \"$@\"\n");
    std::filesystem::permissions(env.Path("slow_systemctl.sh"), std::filesystem::perms::owner_all);
    SetServiceControlSettings({env.Path("slow_systemctl.sh"), env.Path("units")});

    const std::string configDir = env.Config().GetConfigDir();
    TBackupPlanArray all;
    TPlanActivitySnapshotArray activities;
    for (int i = 0; i < plans; ++i) {
        TBackupPlan p;
        p.ID = "plan-" + std::to_string(i);
        p.Name = "Plan " + std::to_string(i);
        p.Enabled = i % 3 != 0;
        p.BackupType = i % 3 == 0 ? "folder" : "sql";
        p.DatabaseName = "DB" + std::to_string(i) + ";LOG" + std::to_string(i);
        p.SourceFolder = "/srv/data/" + std::to_string(i);
        p.AutoRun = true;
        p.ScheduleType = i % 2 ? "daily" : "weekly";
        p.ScheduleTime = "02:00";
        p.LastRun.At = IncMinute(Now(), -i);
        p.LastRun.Message = "Yedek Drive'a yuklendi.";
        all.push_back(p);
        TPlanActivitySnapshot s;
        s.PlanID = p.ID;
        s.PlanName = p.Name;
        s.CurrentStage = "Tamamlandi";
        for (size_t e = 0; e < kMaxPlanActivityEvents; ++e)
            s.RecentEvents.push_back({IncMinute(Now(), -static_cast<long long>(e)), "Yukleme",
                                      "DB" + std::to_string(i) + "_FULL_20260309_020000.bak"});
        activities.push_back(s);
    }
    TBackupPlanStore(configDir).SavePlans(all);
    env.Activities().SavePlanActivities(activities);

    // Reference: what a refresh must read, through the stores alone.
    std::vector<double> reference;
    for (int r = 0; r < refreshes; ++r) {
        QElapsedTimer t;
        t.start();
        TBackupPlanStore(configDir).LoadPlans();
        env.Activities().LoadPlanActivities();
        reference.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }

    QElapsedTimer t;
    t.start();
    TMainForm form(env.Context, TFormatSettings::Turkish());
    form.resize(1366, 768);
    form.show();
    QApplication::processEvents();
    const double openMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
    auto drain = [&form] {
        QElapsedTimer w;
        w.start();
        while ((form.ServiceQueryInFlight() || form.DriveQueryInFlight()) && w.elapsed() < 30000)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        return static_cast<double>(w.elapsed());
    };
    // Each refresh starts with both answers in (so it starts new slow queries), then the event loop
    // turns until they come back: the longest gap then is what the user would feel.
    TStallMeter meter;
    std::vector<double> refreshMs, selectMs, stallMs;
    double answeredAfter = 0;
    for (int r = 0; r < refreshes; ++r) {
        drain();
        t.restart();
        form.FullRefresh();
        refreshMs.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        meter.Start();
        answeredAfter = drain();
        stallMs.push_back(static_cast<double>(meter.Stop()));
        auto* list = form.findChild<QTreeWidget*>("ListViewFiles");
        t.restart();
        list->setCurrentItem(list->topLevelItem((r * 97) % plans));
        selectMs.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }

    std::printf("plans: %d, activity events: %zu, Drive quota answer delayed %d ms, systemctl 1000 ms\n", plans,
                static_cast<size_t>(plans) * kMaxPlanActivityEvents, delayMs);
    std::printf("reference, LoadPlans + LoadPlanActivities (median of %d): %8.1f ms\n", refreshes, Median(reference));
    std::printf("open the window (construct, show, first refresh):           %8.1f ms\n", openMs);
    std::printf("full refresh on the UI thread (median of %d):               %8.1f ms  = %.2f x reference\n", refreshes,
                Median(refreshMs), Median(refreshMs) / Median(reference));
    std::printf("open + one refresh:                                         %8.1f ms  (goal: < 1000 ms)\n",
                openMs + Median(refreshMs));
    std::printf("select a plan (details, header, memo; median):              %8.1f ms\n", Median(selectMs));
    std::printf("longest UI-thread gap while the answers were out (median):  %8.1f ms  (goal: < 50 ms)\n",
                Median(stallMs));
    std::printf("answers placed after (last refresh):                        %8.0f ms\n", answeredAfter);
    UiWorkerPool()->waitForDone();
    ShutdownLogger();
    SetServiceControlSettings({});
    return 0;
}
