#pragma once
#include <string>

class IAccountService;
class TGoogleDrive;

// Every Drive file of the engine lives below one folder named after the active account, which
// sits in the configured root folder (or Drive's "root" when none is configured).

// Trimmed; / \ : * ? " < > | each become '-'; an empty result is "Hesap".
std::string SanitizeAccountFolderName(const std::string& Name);

// From the account profile: the display name, else the login name, else "Hesap". false with
// the account service's error text when the profile cannot be had.
bool GetAccountFolderName(IAccountService& Accounts, std::string& FolderName, std::string& ErrorText);

// Finds or creates the account folder below RootFolderID (trimmed; "" = "root"). Never throws:
// false with "Hesap ana klasoru olusturulamadi: <name>" or "Hesap ana klasoru hazirlanamadi: <why>".
bool EnsureAccountRootFolder(TGoogleDrive& Drive, IAccountService& Accounts, const std::string& RootFolderID,
                             std::string& AccountFolderID, std::string& ErrorText);
