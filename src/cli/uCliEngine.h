#pragma once
#include <memory>

class TCloudBackupService;

// The engine as the command line uses it: the SQL Server settings of config.ini.
std::unique_ptr<TCloudBackupService> MakeCliEngine();
