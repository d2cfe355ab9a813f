#pragma once
// The local Firebird server of the tests (tests/support/firebird_server.sh): 127.0.0.1:3050,
// SYSDBA / masterkey. Started once per test process.
#include <string>

#include "core/uAppConfig.h"
#include "platform/uPlatform.h"

inline constexpr const char* kFirebirdTestPassword = "masterkey";

inline std::string FirebirdServerScript() { return std::string(QM_SOURCE_DIR) + "/tests/support/firebird_server.sh"; }

// 0: the server is ready; 77: this machine cannot run it (not root and no server running);
// anything else: the server should have started but did not.
inline int EnsureFirebirdTestServer() {
    static const int code = RunProcess({"/bin/sh", FirebirdServerScript(), "start"});
    return code;
}

// The Firebird settings that reach the test server as SYSDBA.
inline TFirebirdBackupConfig FirebirdTestBackupConfig(const std::string& server = "127.0.0.1",
                                                      const std::string& password = kFirebirdTestPassword) {
    TFirebirdBackupConfig fb;
    fb.Enabled = true;
    fb.Server = server;
    fb.Port = 3050;
    fb.UserName = "SYSDBA";
    fb.Password = password;
    return fb;
}

// A database with the table people (1 Alice, 2 Bob, 3 Çelik), created through the server, so
// the file and its folder belong to the firebird user.
inline bool CreateFirebirdTestDatabase(const std::string& path) {
    return RunProcess({"/bin/sh", FirebirdServerScript(), "create-db", path}) == 0;
}

// Skips the test when the machine cannot run a Firebird server, fails it when it should but did not.
#define QM_REQUIRE_FIREBIRD_SERVER()                                                                       \
    do {                                                                                                   \
        const int fbCode = EnsureFirebirdTestServer();                                                     \
        if (fbCode == 77)                                                                                  \
            GTEST_SKIP() << "No Firebird server on 127.0.0.1:3050 and not root to start one "              \
                            "(tests/support/firebird_server.sh start).";                                   \
        ASSERT_EQ(fbCode, 0) << "tests/support/firebird_server.sh start failed";                           \
    } while (0)
