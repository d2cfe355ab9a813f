/*
 * Resolves the one Drive folder that holds an account's files. The active profile gives a name,
 * SanitizeAccountFolderName makes it usable as a folder name, and EnsureAccountRootFolder finds or
 * creates that folder below the configured root. The profile is read before any Drive call, so a
 * missing profile fails without touching Drive. Failures come back as false plus text, and Drive
 * exceptions are caught and turned into that text.
 */
#include "drive/uAccountDriveContext.h"

#include "account/uAccountService.h"
#include "core/uText.h"
#include "drive/uGoogleDrive.h"

namespace {
const char* const kDefaultFolderName = "Hesap";
const char* const kDriveRootAlias = "root";
} // namespace

// Only leading and trailing blanks are trimmed. "A/B" becomes "A-B", and a name that is all blanks
// falls back to the default name.
std::string SanitizeAccountFolderName(const std::string& Name) {
    std::string result = Trim(Name);
    for (char& c : result) {
        switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            c = '-';
            break;
        default:
            break;
        }
    }
    return result.empty() ? std::string(kDefaultFolderName) : result;
}

bool GetAccountFolderName(IAccountService& Accounts, std::string& FolderName, std::string& ErrorText) {
    FolderName.clear();
    ErrorText.clear();
    TAccountProfile profile;
    std::string error;
    if (!Accounts.GetActiveProfile(profile, error)) {
        ErrorText = error;
        return false;
    }
    if (!Trim(profile.DisplayName).empty())
        FolderName = SanitizeAccountFolderName(profile.DisplayName);
    else if (!Trim(profile.LoginName).empty())
        FolderName = SanitizeAccountFolderName(profile.LoginName);
    else
        FolderName = kDefaultFolderName;
    return true;
}

bool EnsureAccountRootFolder(TGoogleDrive& Drive, IAccountService& Accounts, const std::string& RootFolderID,
                             std::string& AccountFolderID, std::string& ErrorText) {
    AccountFolderID.clear();
    ErrorText.clear();
    std::string folderName;
    if (!GetAccountFolderName(Accounts, folderName, ErrorText)) return false;
    std::string root = Trim(RootFolderID);
    // A blank root ID becomes Drive's alias for the top folder rather than an empty parent.
    if (root.empty()) root = kDriveRootAlias;
    try {
        AccountFolderID = Drive.EnsureFolderPath(root, folderName);
    } catch (const std::exception& e) {
        AccountFolderID.clear();
        ErrorText = std::string("Hesap ana klasoru hazirlanamadi: ") + e.what();
        return false;
    }
    if (AccountFolderID.empty()) {
        ErrorText = WithFailure("Hesap ana klasoru olusturulamadi: " + folderName, Drive.LastFolderFailure());
        return false;
    }
    return true;
}
