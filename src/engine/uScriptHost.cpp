// Script host: every database operation, the locked-file copy and the report mail run as a
// shipped shell script that takes its input from two JSON files and answers in a third.
#include "engine/uScriptHost.h"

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
#include "platform/uPlatform.h"

const char* const TScriptHost::kScriptWorkFolder = "QuillmarkBackup";
const char* const TScriptHost::kListingWorkFolder = "QuillmarkSqlBackup";

namespace {

unsigned RandomBelow(unsigned n) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) {
        static thread_local std::mt19937 rng{std::random_device{}()};
        return static_cast<unsigned>(rng() % n);
    }
    unsigned v = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | unsigned(b[3]);
    return v % n;
}

// Exchange files hold a password in clear text: created fresh, owner-only.
void WriteExchangeFile(const std::string& path, const std::string& text) {
    const std::string data = std::string(kUtf8Bom) + text;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw EInOutError("Dosya yazilamadi: " + path + " (" + std::strerror(errno) + ")");
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw EInOutError("Dosya yazilamadi: " + path + " (" + std::strerror(err) + ")");
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw EInOutError("Dosya yazilamadi: " + path + " (" + std::strerror(errno) + ")");
}

// Paths and names reach shell scripts and, through them, tools such as sqlcmd, where a line
// break can start a command of its own. Passwords are data, never parsed, and stay as given.
void RefuseControlChars(const TJson& value, const std::string& key) {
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
    return SameText(JsonValueText(*it), "true");
}

} // namespace

// ---- Exchange files ----

TScriptExchange::TScriptExchange(const std::string& WorkFolderName, const std::string& ConfigPrefix) {
    std::string tempDir, error;
    if (!GetPrivateTempDir(tempDir, error)) throw Exception(error);
    const std::string dir = PathJoin(tempDir, WorkFolderName);
    if (!DirectoryExists(dir)) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw EInOutError("Klasor olusturulamadi: " + dir + " (" + std::strerror(errno) + ")");
    }
    FToken = TScriptHost::MakeToken();
    // The PID in the name tells a later start whose files these are, so that files of a run
    // killed before it could delete them (they hold a password) do not stay.
    const std::string owner = std::to_string(::getpid()) + "_";
    FConfigPath = PathJoin(dir, ConfigPrefix + "_" + owner + FToken + ".json");
    FPayloadPath = PathJoin(dir, "payload_" + owner + FToken + ".json");
    FResultPath = PathJoin(dir, "result_" + owner + FToken + ".json");
}

TScriptExchange::~TScriptExchange() {
    for (const std::string* path : {&FConfigPath, &FPayloadPath, &FResultPath})
        if (!path->empty()) DeleteFileIfExists(*path);
}

void TScriptExchange::WriteConfig(const TJson& Value, bool Checked) const {
    if (Checked) RefuseControlChars(Value, "");
    WriteExchangeFile(FConfigPath, WriteJsonAscii(Value));
}

void TScriptExchange::WritePayload(const TJson* Value, bool Checked) const {
    if (Value && Checked) RefuseControlChars(*Value, "");
    WriteExchangeFile(FPayloadPath, Value ? WriteJsonAscii(*Value) : std::string("{}"));
}

bool TScriptExchange::DeleteNow(std::string& FailedPath, int& Error) {
    FailedPath.clear();
    Error = 0;
    for (std::string* path : {&FConfigPath, &FPayloadPath, &FResultPath}) {
        if (path->empty()) continue;
        if (::unlink(path->c_str()) != 0 && errno != ENOENT && FailedPath.empty()) {
            FailedPath = *path;
            Error = errno;
        }
        path->clear();
    }
    return FailedPath.empty();
}

// ---- The host ----

TScriptHost::TScriptHost(std::string ScriptsDir) : FScriptsDir(std::move(ScriptsDir)) {}

std::string TScriptHost::MakeToken() {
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

std::string TScriptHost::CheckedTool(const std::string& Path, const std::string& Context) {
    if (Path.empty() || ::access(Path.c_str(), F_OK) != 0) return "";
    std::string real, error;
    if (!CheckTrustedProgram(Path, real, error)) throw Exception(Context + error);
    return real;
}

std::vector<std::string> TScriptHost::CheckedToolsOnPath(const std::vector<std::string>& Names) {
    std::vector<std::string> found;
    for (const auto& name : Names) found.push_back(CheckedTool(FindOnPath(name), ""));
    return found;
}

std::string TScriptHost::ResolveScript(const std::string& Name, const std::string& MissingMessage) const {
    const std::string path = PathJoin(FScriptsDir, Name);
    if (!FileExists(path)) throw Exception(MissingMessage + path);
    // The script runs with our rights and reads the database password; so does the prelude
    // every backup script sources.
    std::string real, error;
    if (!CheckTrustedProgram(path, real, error, "Script dosyasi")) throw Exception(error);
    const std::string prelude = PathJoin(ExtractFileDir(real), "ScriptProtocol.sh");
    if (FileExists(prelude) && !IsTrustedScript(prelude, error)) throw Exception(error);
    // jq reads every script's input; the scripts find it, like their other helpers, on PATH.
    CheckedToolsOnPath({"jq"});
    return real;
}

bool TScriptHost::StartScript(const std::string& ScriptPath, const std::string& Mode, const TScriptExchange& Files,
                              int& ExitCode, std::string& StartError) {
    std::vector<std::string> argv{ShellPath(), ScriptPath};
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
    return result.Started;
}

bool TScriptHost::Run(const std::string& ScriptPath, const TJson& Config, const TJson* Payload,
                      const std::string& Mode, std::string& BackupFilePath, std::string& Message) {
    BackupFilePath.clear();
    Message.clear();

    // The exchange deletes its three files on every way out of this function.
    TScriptExchange files(kScriptWorkFolder);
    files.WriteConfig(Config);
    files.WritePayload(Payload);

    int exitCode = -1;
    std::string startError;
    if (!StartScript(ScriptPath, Mode, files, exitCode, startError))
        throw Exception("PowerShell baslatilamadi: " + startError);

    if (!FileExists(files.ResultPath()))
        throw Exception("Backup script sonucu uretmedi. Cikis kodu: " + IntToStr(exitCode));

    std::string text;
    auto parsed = std::make_unique<TJson>();
    if (!ReadTextFile(files.ResultPath(), text) || !TryParseJson(text, *parsed) || !parsed->is_object())
        throw Exception("Backup script sonucu okunamadi.");

    FLast = std::move(parsed);
    Message = StringMember(*FLast, "message");
    BackupFilePath = StringMember(*FLast, "backupFilePath");
    const bool ok = FlagMember(*FLast, "success");
    // Whatever umask the script ran under, a backup or snapshot copy is not for every local user.
    if (ok && (Mode == "backup" || Mode == "copy") && FileExists(BackupFilePath)) ApplyBackupFileMode(BackupFilePath);
    if (!ok && Message.empty()) Message = "Backup script basarisiz oldu.";
    return ok;
}

std::string TScriptHost::LastString(const std::string& Key) const {
    return FLast ? StringMember(*FLast, Key) : std::string();
}

bool TScriptHost::LastFlag(const std::string& Key) const { return FLast && FlagMember(*FLast, Key); }
