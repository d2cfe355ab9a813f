#pragma once
#include <exception>
#include <string>

// One log file "log.txt" in the data folder, rotated to "log.old.txt" at 2 MiB.
// Calls before InitLogger are dropped; no call ever throws.
void InitLogger(const std::string& folder);
void ShutdownLogger();
// The lowest level written: "DEBUG", "INFO", "WARN" or "ERROR" (any case). InitLogger starts at
// DEBUG; the programs set the configured Log.Level (default INFO) right after it, so the
// per-request and per-chunk lines stay out of the log unless asked for. Unknown names mean INFO.
void SetLogLevel(const std::string& name);

void LogDebug(const std::string& message);
void LogInfo(const std::string& message);
void LogWarn(const std::string& message);
void LogError(const std::string& message);

void LogDebugFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogInfoFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogWarnFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogErrorFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ERROR line "<message> | <class name>: <exception message>"; only the message when e is null.
void LogException(const std::string& message, const std::exception* e);
