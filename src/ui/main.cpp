// The desktop program: a service operation from the command line, or the main window.
#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/uAppConfig.h"
#include "core/uLogger.h"
#include "drive/uGoogleEndpoints.h"
#include "engine/uEngineContext.h"
#include "reporting/uBackupPlanRunner.h"
#include "reporting/uServiceManager.h"
#include "ui/frmMain.h"
#include "ui/uUiShared.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Qt adopts the user's locale; the core formats numbers itself and expects the C rules.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName("Quillmark");
    QApplication::setStyle("Fusion");
    // The desktop speaks Turkish whatever the session's language: Qt's own buttons and file
    // dialogs too (qt6-translations-l10n). Without the package they stay in English.
    QTranslator qtTurkish;
    if (qtTurkish.load("qtbase_tr", QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTurkish);

    std::vector<std::string> args;
    const QStringList qtArgs = QApplication::arguments();
    for (qsizetype i = 1; i < qtArgs.size(); ++i) args.push_back(StdStr(qtArgs[i]));

    std::string message;
    int exitCode = 1;
    if (HandleServiceOpCommandLine(args, message, exitCode)) {
        // Also on the standard streams, for the scripts that start this mode with administrator rights.
        std::fprintf(exitCode == 0 ? stdout : stderr, "%s\n", message.c_str());
        QMessageBox box(exitCode == 0 ? QMessageBox::Information : QMessageBox::Critical,
                        kBackupServiceDisplayName, QStr(message), QMessageBox::Ok);
        box.exec();
        return exitCode;
    }

    TGoogleEndpoints endpoints;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--google-endpoint") continue;
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "--google-endpoint bir adres bekliyor.\n");
            return 2;
        }
        endpoints = TGoogleEndpoints::WithBase(args[i + 1]);
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = 1;
    try {
        TEngineContext context(std::make_shared<TAppConfig>());
        context.SetEndpoints(endpoints);
        TMainForm form(context);
        // The form opened the configuration and the log; a killed run's password files and
        // half-written data files go now.
        RemoveOrphanedTempFiles(context.Config().GetConfigDir());
        form.showMaximized();
        rc = QApplication::exec();
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, "Norlune Bulut Yedekleme", QStr(e.what()));
    }
    ShutdownLogger();
    return rc;
}
