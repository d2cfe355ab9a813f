#pragma once
// A throw-away folder per test with its own executable folder (and so its own data folder and
// engine context), its own private temporary folder and helpers for fixture control files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "engine/uEngineContext.h"
#include "plans/uPlanActivityStore.h"
#include "platform/uPlatform.h"
#include "uTestProcess.h"

// What the stand-in rar (tests/fixtures/rar) writes before the backup's bytes: the RAR 5
// signature and a marker.
inline const std::string kRarFixtureHeader("Rar!\x1a\x07\x01\x00RAR-FIXTURE\n", 20);

class TEngineTestEnv {
public:
    TEngineTestEnv() {
        std::filesystem::create_directories(Bin());
        std::filesystem::create_directories(Tmp());
        const char* old = std::getenv("TMPDIR");
        FHadTmp = old != nullptr;
        if (old) FOldTmp = old;
        ::setenv("TMPDIR", Tmp().c_str(), 1);
        // The rar stand-in and the mail script are looked for beside the executable.
        SetExecutableDirOverride(Bin());
    }
    ~TEngineTestEnv() {
        SetExecutableDirOverride("");
        if (FHadTmp)
            ::setenv("TMPDIR", FOldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    TEngineTestEnv(const TEngineTestEnv&) = delete;
    TEngineTestEnv& operator=(const TEngineTestEnv&) = delete;

private:
    TTempDir FTemp{"qm-engine"};

public:
    const std::string Root = FTemp.Path();
    // Its configuration's data folder is Bin() + "/config".
    TEngineContext Context{std::make_shared<TAppConfig>(TAppConfigRoots{Root + "/bin", "", ""})};
    TAppConfig& Config() const { return Context.Config(); }
    TPlanActivityStore Activities() const { return TPlanActivityStore(Config().GetConfigDir()); }
    // The details of the plan's recorded events of one title, oldest first.
    std::vector<std::string> StageDetails(const std::string& planID, const std::string& title) const {
        std::vector<std::string> out;
        TPlanActivitySnapshot snap;
        if (Activities().TryGetPlanActivity(planID, snap))
            for (const auto& e : snap.RecentEvents)
                if (e.Title == title) out.push_back(e.Details);
        return out;
    }
    std::string Bin() const { return Root + "/bin"; }
    std::string Tmp() const { return Root + "/tmp"; }
    std::string Path(const std::string& rel) const { return Root + "/" + rel; }

    static void WriteFile(const std::string& path, const std::string& data) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << data;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    static std::vector<std::string> ReadLines(const std::string& path) {
        std::vector<std::string> lines;
        std::ifstream f(path);
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }
    static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
    // Copies a fixture from tests/fixtures, executable.
    static void InstallFixture(const std::string& fixture, const std::string& dest) {
        std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
        std::filesystem::copy_file(std::string(QM_FIXTURES_DIR) + "/" + fixture, dest,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(dest, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    }
    // Names in a folder (empty when the folder is missing).
    static std::vector<std::string> ListDir(const std::string& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
        return names;
    }

private:
    bool FHadTmp = false;
    std::string FOldTmp;
};
