#pragma once
#include <functional>
#include <string>
#include <utility>

#include "core/uJson.h"

// How a state file names itself when it cannot be understood.
struct TJsonStateFileKind {
    explicit TJsonStateFileKind(std::string name, std::string notObject = "icerik bir JSON nesnesi degil",
                                std::string afterMoveAside = "")
        : Name(std::move(name)), NotObject(std::move(notObject)), AfterMoveAside(std::move(afterMoveAside)) {}

    std::string Name;           // starts the message: "... dosyasi"
    std::string NotObject;      // the problem when the top level is no JSON object
    std::string AfterMoveAside; // appended once the file was moved aside
};

// A state file in the data folder: one JSON object, UTF-8 with BOM, plain ASCII escapes.
// Missing or blank reads as an empty object. A file that cannot be understood is never
// replaced by a fresh one (that would silently drop what it held): the read throws, and with
// moveAside the file is first moved aside unchanged under a time-stamped name.
TJson ReadJsonStateFile(const std::string& Path, const TJsonStateFileKind& Kind, bool MoveAside);

// Read-modify-write under the file's advisory lock, creating the folder and replacing the
// file atomically. Change returns false to leave the file as it is.
void ModifyJsonStateFile(const std::string& Path, const TJsonStateFileKind& Kind,
                         const std::function<bool(TJson&)>& Change);
