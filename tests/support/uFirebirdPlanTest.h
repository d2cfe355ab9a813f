#pragma once
// The set-up of a Firebird plan test: the local Firebird server, the shipped Firebird scripts
// beside the test's executable folder, a signed-in fake Google and a configuration that reaches
// the server as SYSDBA.
#include <gtest/gtest.h>

#include <string>

#include "FakeGoogle.h"
#include "uEngineTestEnv.h"
#include "uFirebirdTestServer.h"
#include "uTestProcess.h"

class TFirebirdPlanTest : public ::testing::Test {
protected:
    // DbTempPrefix names the folder the databases go in.
    explicit TFirebirdPlanTest(const std::string& DbTempPrefix) : FDbTemp(DbTempPrefix) {}
    // Skips the test when the machine cannot run a Firebird server; a derived SetUp checks
    // IsSkipped() and HasFatalFailure() after calling it.
    void SetUp() override;

    // The server opens databases as the firebird user, so their folder is made before Env points
    // TMPDIR into the test's private (0700) folder.
    TTempDir FDbTemp;
    const std::string DbRoot = FDbTemp.Path();
    TEngineTestEnv Env;
    TFakeGoogle Google;
};
