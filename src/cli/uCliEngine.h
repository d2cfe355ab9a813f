#pragma once
#include <memory>

class TCloudBackupService;
struct TCliContext;

// The engine as the command line uses it: main's context and the SQL Server settings of config.ini.
std::unique_ptr<TCloudBackupService> MakeCliEngine(const TCliContext& Ctx);
