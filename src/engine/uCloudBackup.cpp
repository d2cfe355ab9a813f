#include "engine/uCloudBackup.h"

#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"
#include "drive/uGoogleAuth.h"
#include "drive/uGoogleDrive.h"
#include "engine/uBackupJobs.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"

TCloudBackupService::TCloudBackupService(const TEngineContext& Context, const TMSSQLBackupConfig& Config)
    : FConfig(Config), FContext(Context), FScripts(FContext, Config) {
    TAppConfig& appConfig = FContext.Config();

    // The account profile may bring its own OAuth client; each value overrides on its own,
    // and an unreachable account service simply means no override.
    std::string clientID, clientSecret;
    FContext.ResolveOAuthClient(clientID, clientSecret);

    FGoogleAuth = std::make_unique<TGoogleAuth>(clientID, clientSecret, appConfig.GetAuthPort(), false,
                                                FContext.Endpoints());
    FGoogleAuth->LoadTokens(appConfig.GetGoogleTokenCachePath());
    // Drive's retry waits pass through the context, as the engine's own do.
    FGoogleDrive = std::make_unique<TGoogleDrive>(*FGoogleAuth, FContext.Endpoints(),
                                                  [this](int Milliseconds) { FContext.Sleep(Milliseconds); });
    // Every process of this data folder (the scheduler, the command line, the windows) takes
    // the same lock before it looks for or makes a Drive folder.
    if (!Trim(appConfig.GetConfigDir()).empty())
        FGoogleDrive->SetFolderLockFile(PathJoin(appConfig.GetConfigDir(), "drivefolders.lock"));
}

TCloudBackupService::~TCloudBackupService() {
    // The Drive client refers to its token manager, so it goes first.
    FGoogleDrive.reset();
    FGoogleAuth.reset();
}

bool TCloudBackupService::IsConfigured(const TMSSQLBackupConfig& Config) {
    return Config.Enabled && !Trim(Config.Server).empty() && !Trim(Config.UserName).empty();
}

std::string TCloudBackupService::GetBackupType(const TBackupPlan& Plan) const {
    return TBackupJobs::GetBackupType(Plan, FContext.CurrentTime());
}

std::string TCloudBackupService::GetBackupDirectory(const TBackupPlan& Plan) {
    return TBackupJobs(FScripts, FContext).GetBackupDirectory(Plan);
}

void TCloudBackupService::RecordStage(const TBackupPlan& Plan, const std::string& Stage, const std::string& Message,
                                      bool UploadCompleted, const std::string& ActiveFile) {
    try {
        TPlanActivityStore(FContext.Config().GetConfigDir()).UpdatePlanActivity(Plan, Stage, Message, UploadCompleted,
                                                                                ActiveFile);
    } catch (const std::exception& e) {
        LogException("Aktivite kaydi yazilamadi: " + Stage, &e);
    }
}
