#pragma once
// Shared set-up of the fuzz targets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Once per process: a throw-away folder that becomes the executable folder (so the data
// folder is <folder>/bin/config) and TMPDIR, and a fixed in-memory machine key, so the stores
// run their real load paths without touching /etc/quillmark or the real data folder.
// Returns the data folder.
const std::string& FuzzDataFolder();

class TAppConfig;
// The configuration of that folder, opened once.
const std::shared_ptr<TAppConfig>& FuzzConfig();

void FuzzWriteFile(const std::string& path, const std::string& data);

inline std::string FuzzText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
