/*
 * Reads and rewrites the one-object JSON state files the header describes: ReadJsonStateFile turns
 * missing or blank text into an empty object, and turns any parse or shape problem into a logged
 * exception. ModifyJsonStateFile wraps that read in a locked read, change and write.
 */
#include "plans/uJsonStateFile.h"

#include "core/uErrors.h"
#include "core/uFileUtil.h"
#include "core/uLogger.h"
#include "core/uText.h"

TJson ReadJsonStateFile(const std::string& path, const TJsonStateFileKind& kind, bool moveAside) {
    TJson doc = TJson::object();
    std::string text;
    if (!ReadStateFile(path, text)) return doc;
    if (Trim(text).empty()) return doc;
    TJson parsed;
    std::string problem, parseError;
    if (!TryParseJson(text, parsed, parseError)) problem = "JSON okunamadi, " + parseError;
    else if (!parsed.is_object()) problem = kind.NotObject;
    if (problem.empty()) return parsed;
    std::string message = kind.Name + " okunamadi (" + problem + "): " + path;
    if (moveAside) {
        const std::string moved = MoveAsideCorrupt(path);
        message += moved.empty() ? std::string("; dosya kenara alinamadi, dokunulmadi.")
                                 : "; dosya degistirilmeden kenara alindi: " + moved + kind.AfterMoveAside;
    }
    LogError(message);
    throw Exception(message);
}

void ModifyJsonStateFile(const std::string& path, const TJsonStateFileKind& kind,
                         const std::function<bool(TJson&)>& change) {
    const std::string dir = ExtractFileDir(path);
    if (!dir.empty() && !ForceDirectories(dir)) throw EInOutError("Klasor olusturulamadi: " + dir);
    // Taken before the read, so no other process can write between reading the file and replacing
    // it; the read below moves a bad file aside while this lock is held.
    TFileLock lock(path, true);
    TJson doc = ReadJsonStateFile(path, kind, true);
    if (!change(doc)) return;
    WriteDataFileAtomic(path, std::string(kUtf8Bom) + WriteJsonAscii(doc));
}
