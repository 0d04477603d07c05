/*
 * Tests the launcher's command-line parsing through its pure functions. parse_command_line takes
 * an argv-like vector whose first element is the program path, and returns a ParseOutcome: whether
 * to run, the parsed options, an exit status, and the text meant for standard output and standard
 * error. select_mode turns parsed options into a Mode, and usage_line and program_name build the
 * text that help and error output begin with. Most cases are tables checked row by row under
 * SCOPED_TRACE, so a failure names the arguments that caused it.
 */
#include "unified_launcher/command_line.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace unified_launcher {
namespace {

// Puts a full program path in front of the options, as argv would have it; the cases that need
// another path build their vector themselves.
ParseOutcome parse(std::initializer_list<std::string> options) {
  std::vector<std::string> args{"/opt/kestrun/kestrun-launcher"};
  args.insert(args.end(), options);
  return parse_command_line(args);
}

// Built from the bare name: error output for "/usr/bin/kestrun-launcher" must still start with
// this line, so the parser reduces the path with program_name before printing.
const std::string USAGE = usage_line("kestrun-launcher");

TEST(CommandLineTest, ReadsEveryOptionInBothValueForms) {
  // Mixes the separate-argument form ("--server duskmoor") with the "=" form ("--report=r.json").
  const ParseOutcome outcome = parse(
      {"--server", "duskmoor", "--smoke-check", "--report=r.json", "--tls-self-test", "t.json"});
  ASSERT_TRUE(outcome.run) << outcome.standard_error;
  EXPECT_EQ(outcome.options.server, "duskmoor");
  EXPECT_TRUE(outcome.options.smoke_check);
  EXPECT_EQ(outcome.options.report, "r.json");
  EXPECT_EQ(outcome.options.tls_self_test, "t.json");
  // A successful parse writes nothing to either stream.
  EXPECT_EQ(outcome.standard_output, "");
  EXPECT_EQ(outcome.standard_error, "");
}

TEST(CommandLineTest, DefaultsWhenNothingIsGiven) {
  const ParseOutcome outcome = parse({});
  ASSERT_TRUE(outcome.run);
  EXPECT_EQ(outcome.options.server, "");
  EXPECT_FALSE(outcome.options.smoke_check);
  EXPECT_FALSE(outcome.options.report.has_value());
  EXPECT_FALSE(outcome.options.tls_self_test.has_value());
  EXPECT_EQ(select_mode(outcome.options), Mode::window);
}

TEST(CommandLineTest, AcceptsUnambiguousPrefixes) {
  struct Row {
    std::vector<std::string> args;
    CommandLine expected;
  };
  // Each expected CommandLine lists server, smoke_check, report and tls_self_test in that order.
  // "--sm" and "--se" are prefixes of one option each, since the two "--s" options part at their
  // third letter; "--r" and "--t" are unambiguous outright.
  const Row rows[] = {
      {{"--smoke", "--rep=r.json"}, {"", true, "r.json", std::nullopt}},
      {{"--sm", "--r", "r.json"}, {"", true, "r.json", std::nullopt}},
      {{"--se=corvane"}, {"corvane", false, std::nullopt, std::nullopt}},
      {{"--serv", "duskmoor"}, {"duskmoor", false, std::nullopt, std::nullopt}},
      {{"--tls", "t.json"}, {"", false, std::nullopt, "t.json"}},
      {{"--t=t.json"}, {"", false, std::nullopt, "t.json"}},
      // After "=", a value is the value whatever it begins with; "-" alone is a value too.
      {{"--server=--smoke-check"}, {"--smoke-check", false, std::nullopt, std::nullopt}},
      {{"--smoke-check", "--report=-r.json"}, {"", true, "-r.json", std::nullopt}},
      {{"--tls=--x"}, {"", false, std::nullopt, "--x"}},
      {{"--server", "-"}, {"-", false, std::nullopt, std::nullopt}},
      // An empty value is a value.
      {{"--report="}, {"", false, "", std::nullopt}},
      {{"--server", ""}, {"", false, std::nullopt, std::nullopt}},
      // The last of a repeated option wins.
      {{"--server=a", "--server=b"}, {"b", false, std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    // Joined with spaces only for the trace; "--server" followed by "" then reads as "--server  ".
    std::string joined;
    for (const std::string& arg : row.args) {
      joined += arg + " ";
    }
    SCOPED_TRACE(joined);
    std::vector<std::string> args{"kestrun-launcher"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ParseOutcome outcome = parse_command_line(args);
    ASSERT_TRUE(outcome.run) << outcome.standard_error;
    EXPECT_EQ(outcome.options.server, row.expected.server);
    EXPECT_EQ(outcome.options.smoke_check, row.expected.smoke_check);
    EXPECT_EQ(outcome.options.report, row.expected.report);
    EXPECT_EQ(outcome.options.tls_self_test, row.expected.tls_self_test);
  }
}

TEST(CommandLineTest, UsageErrorsGiveTheUsageLineThenOneErrorLine) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared exactly, including their Portuguese text. An empty --report counts as
  // missing for --smoke-check, and --tls-self-test does not stand in for it.
  const Row rows[] = {
      {{"--smoke-check"}, "--smoke-check exige --report"},
      {{"--smoke-check", "--report="}, "--smoke-check exige --report"},
      {{"--smoke-check", "--report", ""}, "--smoke-check exige --report"},
      {{"--smoke-check", "--tls-self-test", "t.json"}, "--smoke-check exige --report"},
      {{"--bogus"}, "opção não reconhecida: --bogus"},
      {{"--bogus=1"}, "opção não reconhecida: --bogus"},
      {{"--s"}, "opção ambígua: --s (pode ser --server, --smoke-check)"},
      {{"--s=x"}, "opção ambígua: --s (pode ser --server, --smoke-check)"},
      {{"--server"}, "a opção --server exige um valor"},
      {{"--rep"}, "a opção --report exige um valor"},
      {{"--tls-self-test"}, "a opção --tls-self-test exige um valor"},
      // An argument that begins with "-" is an option, not the value of the one before it.
      {{"--tls-self-test", "--smoke-check"}, "a opção --tls-self-test exige um valor"},
      {{"--server", "--smoke-check", "--report=r.json"}, "a opção --server exige um valor"},
      {{"--smoke-check", "--report", "-r.json"}, "a opção --report exige um valor"},
      {{"--serv", "-x"}, "a opção --server exige um valor"},
      {{"--server", "--"}, "a opção --server exige um valor"},
      {{"--smoke-check=yes", "--report=r.json"}, "a opção --smoke-check não aceita valor"},
      {{"--help=1"}, "a opção --help não aceita valor"},
      // The toolkit's own options are not the launcher's.
      {{"-platform", "offscreen"}, "opção não reconhecida: -platform"},
      {{"-x"}, "opção não reconhecida: -x"},
      {{"extra"}, "argumentos não reconhecidos: extra"},
      {{"a", "--server", "corvane", "b"}, "argumentos não reconhecidos: a b"},
      {{"--", "--server"}, "argumentos não reconhecidos: --server"},
      {{"-"}, "argumentos não reconhecidos: -"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& arg : row.args) {
      // Brackets keep empty arguments visible in the trace, such as [--report][].
      joined += "[" + arg + "]";
    }
    SCOPED_TRACE(joined);
    std::vector<std::string> args{"/usr/bin/kestrun-launcher"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ParseOutcome outcome = parse_command_line(args);
    // Every usage error stops the run with status 2 and writes only to standard error: the usage
    // line, then a single error line.
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.standard_output, "");
    EXPECT_EQ(outcome.standard_error, USAGE + "kestrun-launcher: error: " + row.message + "\n");
  }
}

TEST(CommandLineTest, HelpPrintsUsageDescriptionAndOptionsAndEnds) {
  // "--h" is accepted because --help is the only long option starting with h.
  for (const char* option : {"-h", "--help", "--he", "--h"}) {
    SCOPED_TRACE(option);
    const ParseOutcome outcome = parse({option});
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.standard_error, "");
    const std::string& help = outcome.standard_output;
    // rfind with position 0 tests that help begins with the usage line.
    EXPECT_EQ(help.rfind(USAGE, 0), 0u) << help;
    for (const char* part : {"Kestrun Launcher", "--server", "--smoke-check", "--report",
                             "--tls-self-test PATH", "-h, --help"}) {
      EXPECT_NE(help.find(part), std::string::npos) << part;
    }
  }
  // Help comes first when it comes first; an error before it wins.
  EXPECT_EQ(parse({"--help", "--bogus"}).exit_status, 0);
  EXPECT_EQ(parse({"--bogus", "--help"}).exit_status, 2);
}

TEST(CommandLineTest, ParsingTwiceStartsAfresh) {
  // getopt_long keeps state between calls; each parse must reset it.
  EXPECT_EQ(parse({"-xyz"}).exit_status, 2);
  const ParseOutcome outcome = parse({"--server", "corvane"});
  ASSERT_TRUE(outcome.run);
  EXPECT_EQ(outcome.options.server, "corvane");
}

TEST(CommandLineTest, SelectsExactlyOneMode) {
  struct Row {
    const char* name;
    CommandLine options;
    Mode mode;
  };
  // Smoke check outranks TLS self-test, which outranks window. An empty tls_self_test path and a
  // report given alone both leave the window mode.
  const Row rows[] = {
      {"nothing", {}, Mode::window},
      {"--server", {"duskmoor", false, std::nullopt, std::nullopt}, Mode::window},
      {"--report alone is ignored", {"", false, "r.json", std::nullopt}, Mode::window},
      {"empty --tls-self-test counts as absent", {"", false, std::nullopt, ""}, Mode::window},
      {"--tls-self-test", {"", false, std::nullopt, "t.json"}, Mode::tls_self_test},
      {"--smoke-check wins over --tls-self-test",
       {"", true, "r.json", "t.json"},
       Mode::smoke_check},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(select_mode(row.options), row.mode);
  }
}

TEST(CommandLineTest, ProgramNameIsTheLastPathComponent) {
  // Both '/' and '\\' separate components, and the extension stays.
  EXPECT_EQ(program_name("/usr/local/bin/kestrun-launcher"), "kestrun-launcher");
  EXPECT_EQ(program_name("C:\\Kestrun\\kestrun-launcher.exe"), "kestrun-launcher.exe");
  EXPECT_EQ(program_name("kestrun-launcher"), "kestrun-launcher");
}

}  // namespace
}  // namespace unified_launcher
