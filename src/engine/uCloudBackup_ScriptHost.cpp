// Script host: every database operation and the locked-file copy run as a shipped shell
// script that takes its input from two JSON files and answers in a third.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uText.h"
#include "engine/uCloudBackup.h"
#include "platform/uPlatform.h"

namespace {

// Folder under the private temp directory that holds RunScript's exchange files;
// GetScriptWorkFolderNames returns it together with the listing folder name.
const char* const kScriptWorkFolder = "QuillmarkBackup";
const char* const kListingWorkFolder = "QuillmarkSqlBackup";

// Draws four bytes from RAND_bytes and reduces them modulo n. If RAND_bytes fails, it falls back
// to a per-thread Mersenne Twister seeded once from random_device. n must not be zero.
unsigned RandomBelow(unsigned n) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) {
        static thread_local std::mt19937 rng{std::random_device{}()};
        return static_cast<unsigned>(rng() % n);
    }
    // Assembles the four bytes big-endian into one value, b[0] highest.
    unsigned v = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | unsigned(b[3]);
    return v % n;
}

// Exchange files hold a password in clear text: created fresh, owner-only.
void WriteExchangeFile(const std::string& path, const std::string& text) {
    // A UTF-8 byte order mark precedes the JSON text in each file.
    const std::string data = std::string(kUtf8Bom) + text;
    // O_EXCL makes the call fail if the file already exists, and O_NOFOLLOW refuses a symbolic
    // link as the last path component. An existing file is therefore never overwritten or
    // followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw EInOutError("Dosya yazilamadi: " + path + " (" + std::strerror(errno) + ")");
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes from the offset reached; EINTR
    // retries without advancing.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may change it.
            int err = errno;
            ::close(fd);
            throw EInOutError("Dosya yazilamadi: " + path + " (" + std::strerror(err) + ")");
        }
        done += static_cast<size_t>(n);
    }
    // A failing close is reported the same way as a failing write.
    if (::close(fd) != 0) throw EInOutError("Dosya yazilamadi: " + path + " (" + std::strerror(errno) + ")");
}

// Returns the path only after the script passes IsTrustedScript, and so does ScriptProtocol.sh in
// the same folder if it exists. A missing script throws missingMessage followed by the path.
std::string ResolveScript(const std::string& dir, const char* name, const char* missingMessage) {
    const std::string path = PathJoin(dir, name);
    if (!FileExists(path)) throw Exception(std::string(missingMessage) + path);
    // The script runs with our rights and reads the database password; so does the prelude
    // every backup script sources.
    std::string error;
    if (!IsTrustedScript(path, error)) throw Exception(error);
    const std::string prelude = PathJoin(dir, "ScriptProtocol.sh");
    if (FileExists(prelude) && !IsTrustedScript(prelude, error)) throw Exception(error);
    return path;
}

// Paths and names reach shell scripts and, through them, tools such as sqlcmd, where a line
// break can start a command of its own. Passwords are data, never parsed, and stay as given.
void RefuseControlChars(const TJson& value, const std::string& key) {
    // Walks the whole JSON tree. Array items take the array's key, so an element is reported, or
    // exempted, under its parent's name.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) RefuseControlChars(it.value(), it.key());
    } else if (value.is_array()) {
        for (const auto& item : value) RefuseControlChars(item, key);
    } else if (value.is_string() && !SameText(key, "password")) {
        const std::string& text = value.get_ref<const std::string&>();
        if (HasControlChars(text))
            throw Exception("Script'e giden yol veya ad kontrol karakteri iceriyor (" + key +
                            "): " + EscapeControlChars(text));
    }
}

// A non-object or a missing key gives ""; a present value of any JSON type is turned into text by
// JsonValueText.
std::string StringMember(const TJson& obj, const std::string& key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    return JsonValueText(*it);
}

bool FlagMember(const TJson& obj, const std::string& key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    // Anything whose text is not "true", such as a missing key or "1", reads as false.
    return SameText(JsonValueText(*it), "true");
}

} // namespace

// ---- Exchange files ----

std::string TCloudBackupService::MakeScriptToken() {
    // Each of the 11 characters first picks one of the three ranges with equal chance, then a
    // character within it. The token holds only ASCII digits and letters, so it goes into a file
    // name unchanged.
    static const char* const ranges[3] = {"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"};
    static const unsigned sizes[3] = {10, 26, 26};
    std::string token;
    token.reserve(11);
    for (int i = 0; i < 11; ++i) {
        unsigned r = RandomBelow(3);
        token += ranges[r][RandomBelow(sizes[r])];
    }
    return token;
}

// Creates the work folder if needed and fixes three file names. No file is created until
// WriteConfig or WritePayload is called.
TCloudBackupService::TScriptExchange::TScriptExchange(const std::string& workFolderName) {
    std::string tempDir, error;
    if (!GetPrivateTempDir(tempDir, error)) throw Exception(error);
    const std::string dir = PathJoin(tempDir, workFolderName);
    if (!DirectoryExists(dir)) {
        // EEXIST is accepted because the folder can appear between the check and mkdir. A folder
        // that already exists keeps whatever mode it has.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw EInOutError("Klasor olusturulamadi: " + dir + " (" + std::strerror(errno) + ")");
    }
    FToken = MakeScriptToken();
    // The PID in the name tells a later start whose files these are, so that files of a run
    // killed before it could delete them (they hold a password) do not stay.
    const std::string owner = std::to_string(::getpid()) + "_";
    // Example: PID 4321 and token k7Qm2ZpX9aB give config_4321_k7Qm2ZpX9aB.json; payload and
    // result follow the same pattern.
    FConfigPath = PathJoin(dir, "config_" + owner + FToken + ".json");
    FPayloadPath = PathJoin(dir, "payload_" + owner + FToken + ".json");
    FResultPath = PathJoin(dir, "result_" + owner + FToken + ".json");
}

// Removes whichever of the three files exist, including the result the script wrote.
TCloudBackupService::TScriptExchange::~TScriptExchange() {
    DeleteFileIfExists(FConfigPath);
    DeleteFileIfExists(FPayloadPath);
    DeleteFileIfExists(FResultPath);
}

void TCloudBackupService::TScriptExchange::WriteConfig(const TJson& value) const {
    // The check runs before writing, so a rejected value leaves no file behind.
    RefuseControlChars(value, "");
    WriteExchangeFile(FConfigPath, WriteJsonAscii(value));
}

void TCloudBackupService::TScriptExchange::WritePayload(const TJson* value) const {
    if (value) RefuseControlChars(*value, "");
    // Without a payload, the script still finds a payload file, holding an empty object.
    WriteExchangeFile(FPayloadPath, value ? WriteJsonAscii(*value) : std::string("{}"));
}

std::vector<std::string> TCloudBackupService::GetScriptWorkFolderNames() {
    return {kScriptWorkFolder, kListingWorkFolder};
}

// ---- Script paths and configurations ----

std::string TCloudBackupService::GetShellPath() const { return "/bin/sh"; }

std::string TCloudBackupService::GetSqlScriptPath() const {
    return ResolveScript(FContext.ScriptsDir(), "BackupDatabase.sh", "SQL backup script dosyasi bulunamadi: ");
}

std::string TCloudBackupService::GetFirebirdScriptPath() const {
    return ResolveScript(FContext.ScriptsDir(), "BackupFirebird.sh", "Firebird backup script dosyasi bulunamadi: ");
}

std::string TCloudBackupService::GetCopyScriptPath() const {
    return ResolveScript(FContext.ScriptsDir(), "CopyLockedFile.sh",
                         "Kilitli dosya kopyalama script dosyasi bulunamadi: ");
}

TJson TCloudBackupService::BuildSqlConfig() const {
    TJson cfg = TJson::object();
    cfg["server"] = FConfig.Server;
    cfg["userName"] = FConfig.UserName;
    cfg["password"] = FConfig.Password;
    cfg["backupOutputDir"] = Trim(FConfig.BackupOutputDir);
    cfg["trustServerCertificate"] = FConfig.TrustServerCertificate;
    return cfg;
}

TJson TCloudBackupService::BuildFirebirdConfig() const {
    TJson cfg = TJson::object();
    cfg["server"] = FFirebirdConfig.Server;
    cfg["port"] = FFirebirdConfig.Port;
    cfg["userName"] = FFirebirdConfig.UserName;
    cfg["password"] = FFirebirdConfig.Password;
    cfg["gbackPath"] = FFirebirdConfig.GBackPath;
    cfg["backupOutputDir"] = FFirebirdConfig.BackupOutputDir;
    return cfg;
}

// ---- Running a script ----

bool TCloudBackupService::StartScriptProcess(const std::string& ScriptPath, const std::string& Mode,
                                             const TScriptExchange& Files, int& ExitCode,
                                             std::string& StartError) const {
    // Mode is added only when non-empty. Example argv: /bin/sh <script> -Mode backup -ConfigPath
    // <c> -PayloadPath <p> -ResultPath <r>.
    std::vector<std::string> argv{GetShellPath(), ScriptPath};
    if (!Mode.empty()) {
        argv.push_back("-Mode");
        argv.push_back(Mode);
    }
    argv.insert(argv.end(), {"-ConfigPath", Files.ConfigPath(), "-PayloadPath", Files.PayloadPath(), "-ResultPath",
                             Files.ResultPath()});
    TProcessRequest request;
    request.Argv = std::move(argv);
    const TProcessResult result = RunProcessCaptured(request);
    ExitCode = result.ExitCode;
    StartError = result.StartError;
    // Returns only whether the process started. The exit code is passed out, but RunScript judges
    // success from the result file.
    return result.Started;
}

// Writes config and payload, runs the script, and reads message, backupFilePath and success from
// the result file. A start failure, or a result that is missing or not a JSON object, throws; a
// script that reports failure returns false.
bool TCloudBackupService::RunScript(const std::string& ScriptPath, std::unique_ptr<TJson> ConfigObj,
                                    std::unique_ptr<TJson> Payload, const std::string& Mode,
                                    std::string& BackupFilePath, std::string& Message) {
    BackupFilePath.clear();
    Message.clear();

    // The exchange deletes its three files on every way out of this function.
    TScriptExchange files(kScriptWorkFolder);
    // A null config is written as an empty object.
    files.WriteConfig(ConfigObj ? *ConfigObj : TJson::object());
    files.WritePayload(Payload.get());

    int exitCode = -1;
    std::string startError;
    if (!StartScriptProcess(ScriptPath, Mode, files, exitCode, startError))
        throw Exception("PowerShell baslatilamadi: " + startError);

    // The exit code appears only in this message. When a result file exists, it alone decides
    // success, even with a non-zero exit code.
    if (!FileExists(files.ResultPath()))
        throw Exception("Backup script sonucu uretmedi. Cikis kodu: " + IntToStr(exitCode));

    std::string text;
    auto parsed = std::make_unique<TJson>();
    if (!ReadTextFile(files.ResultPath(), text) || !TryParseJson(text, *parsed) || !parsed->is_object())
        throw Exception("Backup script sonucu okunamadi.");

    // FLastScriptData is replaced only after a good parse, so a run that throws leaves the
    // previous result in place for GetLastScriptString and GetLastScriptFlag.
    FLastScriptData = std::move(parsed);
    Message = StringMember(*FLastScriptData, "message");
    BackupFilePath = StringMember(*FLastScriptData, "backupFilePath");
    const bool ok = FlagMember(*FLastScriptData, "success");
    // Whatever umask the script ran under, a backup or snapshot copy is not for every local user.
    if (ok && (Mode == "backup" || Mode == "copy") && FileExists(BackupFilePath)) ApplyBackupFileMode(BackupFilePath);
    // A failed script without a message still yields a non-empty Message.
    if (!ok && Message.empty()) Message = "Backup script basarisiz oldu.";
    return ok;
}

bool TCloudBackupService::RunSqlScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                       std::string& BackupFilePath, std::string& Message) {
    // The script path is resolved and checked again on every run.
    const std::string script = GetSqlScriptPath();
    return RunScript(script, std::make_unique<TJson>(BuildSqlConfig()), std::move(Payload), Mode, BackupFilePath,
                     Message);
}

bool TCloudBackupService::RunFirebirdScript(const std::string& Mode, std::unique_ptr<TJson> Payload,
                                            std::string& BackupFilePath, std::string& Message) {
    const std::string script = GetFirebirdScriptPath();
    return RunScript(script, std::make_unique<TJson>(BuildFirebirdConfig()), std::move(Payload), Mode,
                     BackupFilePath, Message);
}

// Reads the last parsed result; before any run this gives "" here and false in GetLastScriptFlag.
std::string TCloudBackupService::GetLastScriptString(const std::string& Key) const {
    if (!FLastScriptData) return "";
    return StringMember(*FLastScriptData, Key);
}

bool TCloudBackupService::GetLastScriptFlag(const std::string& Key) const {
    if (!FLastScriptData) return false;
    return FlagMember(*FLastScriptData, Key);
}
