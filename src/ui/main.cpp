// The desktop program: a service operation from the command line, or the main window.
#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

constexpr const char* kHelpText =
    "Kullanim: quillmark [secenekler]\n"
    "Norlune Bulut Yedekleme masaustu uygulamasi.\n"
    "\n"
    "Secenekler:\n"
    "  -h, --help                 bu yardimi yazar ve cikar\n"
    "  --service-op <islem>       zamanlama servisini yonetir ve cikar: install, uninstall, start, stop\n"
    "  --google-endpoint <adres>  Google yerine bu adresle konusur (emulator ve testler icin)\n"
    "\n"
    "Qt'nin kendi secenekleri de gecerlidir (ornegin -platform offscreen).\n"
    "Ekran olmayan bir sunucuda komut satiri programini kullanin: quillmark-cli --help\n";

bool HasValue(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Qt aborts without a display; say it in one line first. Platforms that draw nowhere
// (offscreen and its kind) need none.
bool DisplayAvailable(int argc, char** argv) {
    if (HasValue("DISPLAY") || HasValue("WAYLAND_DISPLAY")) return true;
    std::string platform = HasValue("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) platform = argv[i + 1];
    for (const char* headless : {"offscreen", "minimal", "vnc", "linuxfb", "eglfs"})
        if (platform.rfind(headless, 0) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelpText, stdout);
            return 0;
        }
    }
    if (!DisplayAvailable(argc, argv)) {
        std::fputs("Ekran bulunamadi: DISPLAY veya WAYLAND_DISPLAY ayarli degil; masaustu uygulamasi "
                   "acilamaz (komut satiri icin: quillmark-cli).\n",
                   stderr);
        return 2;
    }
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
