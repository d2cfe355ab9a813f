#pragma once

// The maker's support mailbox: the fixed SMTP account of the report mail and the first
// recipient of every failure report. Kept in one place so that a release can change it.
inline constexpr const char* kSupportMailHost = "mail.norlune.com.tr";
inline constexpr int kSupportSmtpPort = 587;
inline constexpr bool kSupportSmtpUseSSL = false;
inline constexpr int kSupportPop3Port = 110;
inline constexpr const char* kSupportMailbox = "destek@norlune.com.tr";
inline constexpr const char* kSupportMailPassword = "Nrl7b#K2q";
inline constexpr const char* kReportFromName = "Norlune Cloud Backup";
