// How quillmark-cli reads its command line: every command refuses what it does not declare,
// with its own usage text, and refused input changes nothing.
#include <gtest/gtest.h>

#include "core/uText.h"
#include "support/uTestProcess.h"

namespace {

class CliParsing : public ::testing::Test {
protected:
    void SetUp() override {
        CopyInstallation(Dir.Path("install"));
        Call.Env = {"XDG_CONFIG_HOME=" + Dir.Path("xdg"), "TMPDIR=" + Dir.Path()};
    }
    // Each call reuses the same Call environment and installation, so runs within one test see
    // each other's changes; RefusedEditLeavesThePlanFileAlone depends on this.
    TCliRun Cli(const std::vector<std::string>& args) { return RunCli(Dir.Path("install/quillmark-cli"), args, Call); }

    // Initialized before SetUp runs, so Dir.Path is already valid there.
    TTempDir Dir{"qm-cliparse"};
    TCliCall Call;
};

// Each row gives the refused arguments, the exact first stderr line and the usage line. The whole
// stderr must be exactly those two lines, the exit code must be 2 and stdout must be empty.
TEST_F(CliParsing, RefusesUndeclaredInputWithTheCommandsUsage) {
    struct Case {
        std::vector<std::string> Args;
        std::string Why;   // first line on stderr
        std::string Usage; // the usage line that follows
    } cases[] = {
        {{"activity", "--jsn"}, "Bilinmeyen secenek: --jsn", "activity [<id>] [--json]"},
        {{"activity", "a", "b"}, "Beklenmeyen arguman: b", "activity [<id>] [--json]"},
        {{"paths", "--verbose"}, "Bilinmeyen secenek: --verbose", "paths"},
        {{"schedule", "--json=1"}, "Bilinmeyen secenek: --json=1", "schedule [--json]"},
        {{"run"}, "Eksik arguman: <planId>", "run <planId> [--rehash]"},
        {{"run", "p1", "--rehas"}, "Bilinmeyen secenek: --rehas", "run <planId> [--rehash]"},
        {{"auth", "now"}, "Beklenmeyen arguman: now", "auth"},
        {{"auth", "status", "x"}, "Beklenmeyen arguman: x", "auth status"},
        {{"plans", "show"}, "Eksik arguman: <id>", "plans show <id> [--json]"},
        {{"plans", "list", "--all"}, "Bilinmeyen secenek: --all", "plans list [--json]"},
        {{"plans", "delete", "p1", "--force"}, "Bilinmeyen secenek: --force", "plans delete <id>"},
        {{"plans", "add"}, "plans add bir JSON dosyasi bekliyor.", "plans add --json DOSYA"},
        {{"plans", "add", "--json"}, "--json bir JSON dosyasi bekliyor.", "plans add --json DOSYA"},
        {{"plans", "export", "x"}, "plans export yalnizca --json alir.", "plans export [--json]"},
        {{"drive", "download", "p1", "out", "--json"}, "Bilinmeyen secenek: --json", "drive download <planId> <klasor>"},
        {{"config", "get", "Google.ClientID", "x"}, "Beklenmeyen arguman: x", "config get <Bolum.Anahtar>"},
        {{"mail", "test"}, "Eksik arguman: <adres>", "mail test <adres>"},
        {{"service", "status", "--unit-dir"}, "--unit-dir bir klasor bekliyor.",
         "service install|uninstall|start|stop|status [--unit-dir DIR] [--package-unit-dir DIR]"},
        {{"test", "sql", "--timeout", "5"}, "Bilinmeyen secenek: --timeout", "test sql"},
    };
    // The help text is captured once: each case's usage must appear there as a line of its own,
    // indented by two spaces.
    const std::string help = Cli({"--help"}).Out;
    for (const auto& c : cases) {
        // The joined arguments label every failed expectation, so the failing row can be seen in
        // the report.
        const std::string shown = JoinStrings(c.Args, " ");
        const TCliRun r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, 2) << shown << "\n" << ShowRun(r);
        // This is an exact match: the reason, a newline, then the usage after 'Kullanim:
        // quillmark-cli ', so no extra text may follow.
        EXPECT_EQ(r.Err, c.Why + "\nKullanim: quillmark-cli " + c.Usage + "\n") << shown;
        EXPECT_EQ(r.Out, "") << shown;
        // The usage text is the one the overview shows: written once.
        const size_t at = help.find("\n  " + c.Usage);
        // at points at the newline before the two-space indent, so the usage starts at at + 3 and
        // end is the character just after it. For 'paths' found at offset 100, end is 108, which
        // must be a space or newline so 'paths' is not just the start of a longer form.
        const size_t end = at + 3 + c.Usage.size();
        // The npos check comes first, so the wrapped end value from a failed find is never used to
        // index help.
        EXPECT_TRUE(at != std::string::npos && end < help.size() && (help[end] == ' ' || help[end] == '\n'))
            << shown << "\n" << help;
    }
}

// An unknown verb under plans gets no reason line: stderr lists all six plans forms, the first
// after 'Kullanim:' and the rest indented to line up under it.
TEST_F(CliParsing, UnknownVerbShowsEveryFormOfTheCommand) {
    const TCliRun r = Cli({"plans", "remove", "p1"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Err, "Kullanim: quillmark-cli plans list [--json]\n"
                     "          quillmark-cli plans show <id> [--json]\n"
                     "          quillmark-cli plans add --json DOSYA\n"
                     "          quillmark-cli plans set <id> Alan=Deger...\n"
                     "          quillmark-cli plans delete <id>\n"
                     "          quillmark-cli plans export [--json]\n");
}

// Declared input still reaches the command: options anywhere, "--opt=value", "--" before a
// word that looks like an option.
TEST_F(CliParsing, DeclaredInputReachesTheCommand) {
    // The rows cover '--json' placed before the verb, '--json=path' naming a missing file, '--'
    // letting '--odd' be taken as an id, and '-1' read as an id rather than an option.
    struct Case {
        std::vector<std::string> Args;
        int ExitCode;
        std::string Out, Err;
    } cases[] = {
        {{"activity", "--json"}, 0, "[]\n", ""},
        {{"plans", "--json", "list"}, 0, "[]\n", ""},
        {{"plans", "add", "--json=" + Dir.Path("none.json")}, 1, "",
         "Hata: Dosya okunamadi: " + Dir.Path("none.json") + "\n"},
        {{"plans", "show", "--", "--odd"}, 3, "", "Gorev bulunamadi: --odd\n"},
        {{"activity", "-1"}, 3, "", "Plan aktivitesi bulunamadi: -1\n"},
    };
    // These rows check the exit code and both streams exactly. Exit 1 marks an unreadable file and
    // exit 3 a plan or activity not found, both reached only after the arguments were accepted.
    for (const auto& c : cases) {
        const std::string shown = JoinStrings(c.Args, " ");
        const TCliRun r = Cli(c.Args);
        EXPECT_EQ(r.ExitCode, c.ExitCode) << shown << "\n" << ShowRun(r);
        EXPECT_EQ(r.Out, c.Out) << shown;
        EXPECT_EQ(r.Err, c.Err) << shown;
    }
}

TEST_F(CliParsing, RefusedEditLeavesThePlanFileAlone) {
    const std::string file = Dir.Path("plan.json");
    // printf '%s' writes the JSON exactly, with no trailing newline, and the single quotes keep
    // the path as one shell word.
    ASSERT_EQ(RunCli("/bin/sh", {"-c", "printf '%s' '{\"ID\":\"p1\",\"Name\":\"Gece\",\"DatabaseName\":\"Db\"}' >'" + file + "'"})
                  .ExitCode,
              0);
    ASSERT_EQ(Cli({"plans", "add", "--json", file}).ExitCode, 0);
    // --force is not declared for plans delete, so the call must exit 2 before anything is
    // deleted.
    const TCliRun refused = Cli({"plans", "delete", "p1", "--force"});
    EXPECT_EQ(refused.ExitCode, 2);
    const TCliRun listed = Cli({"plans", "list"});
    // The plan is still listed by its id and name, so the refused delete did not run.
    EXPECT_NE(listed.Out.find("p1 | Gece"), std::string::npos) << ShowRun(listed);
}

} // namespace
