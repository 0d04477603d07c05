// The portable parts of a Windows launch: the command line and the environment block.
#include "kestrun_unified/platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun_unified::platform {
namespace {

using namespace std::string_literals;

// windows_command_line turns UTF-8 arguments into one UTF-16 line. An argument without a space or
// tab stays bare, one with either is quoted, and an empty one becomes "". Backslashes are doubled
// only before a quote: `C:\a b\` becomes `"C:\a b\\"`, so its last backslash cannot escape the
// closing quote. `c\"d` becomes `c\\\"d`: the backslash is doubled and the quote gets one more.
// Text outside the basic plane becomes a surrogate pair, and an invalid byte becomes U+FFFD.
TEST(WindowsCommandLine, IsThePathQuotedOnlyForSpacesAndTabs) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::u16string line;
  };
  const Row rows[] = {
      {"plain path", {R"(C:\Users\ana\bots\bot.exe)"}, uR"(C:\Users\ana\bots\bot.exe)"},
      {"path with a space", {R"(C:\Users\Ana Maria\bot.exe)"}, uR"("C:\Users\Ana Maria\bot.exe")"},
      {"path with a tab", {"C:\\a\tb\\bot.exe"}, u"\"C:\\a\tb\\bot.exe\""},
      {"path with a backslash before the closing quote", {R"(C:\a b\)"}, uR"("C:\a b\\")"},
      {"non-ASCII path", {"C:\\Usuários\\João\\bot.exe"}, u"C:\\Usuários\\João\\bot.exe"},
      {"character outside the basic plane",
       {"C:\\\U0001F600\\bot.exe"},
       u"C:\\\U0001F600\\bot.exe"},
      {"invalid UTF-8", {"C:\\\xFF.exe"}, u"C:\\\uFFFD.exe"},
      {"empty argument", {"bot.exe", ""}, uR"(bot.exe "")"},
      {"quote inside an argument", {"bot.exe", R"(a"b)", R"(c\"d)"}, uR"(bot.exe a\"b c\\\"d)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(windows_command_line(row.arguments), row.line);
  }
}

// An empty argument list and an argument holding a NUL must both be refused with OPTIONS_REFUSED.
// A NUL would end the wide line early. The trace names each row by its size, 0 or 1.
TEST(WindowsCommandLine, RefusesWhatCannotBeACommandLine) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {std::string("C:\\bot\0.exe", 11)},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(arguments.size());
    try {
      windows_command_line(arguments);
      ADD_FAILURE() << "accepted";
    } catch (const SpawnError& error) {
      EXPECT_EQ(error.code(), SpawnError::OPTIONS_REFUSED);
    }
  }
}

// windows_environment_block joins "name=value" entries with a NUL after each and adds one more
// NUL, so an empty list is two NULs. Names are ordered as if both were upper case: '_' (0x5F)
// sorts after 'F' (0x46), so PROGRAMFILES, ProgramFiles(x86), PROGRAM_X. A lower-case comparison
// would put '_' before 'f' instead. Names equal apart from case keep their given order, and an
// empty value still gets its '='.
TEST(WindowsEnvironmentBlock, SortsByNameIgnoringCaseAndEndsWithTwoNuls) {
  struct Row {
    const char* name;
    Environment environment;
    std::u16string block;
  };
  const Row rows[] = {
      {"empty", {}, u"\0\0"s},
      {"one variable", {{"PATH", "C:\\bin"}}, u"PATH=C:\\bin\0\0"s},
      {"sorted without regard to case",
       {{"windir", "C:\\Windows"},
        {"Path", "p"},
        {"KESTRUN_API_URL", "https://x"},
        {"APPDATA", "a"}},
       u"APPDATA=a\0KESTRUN_API_URL=https://x\0Path=p\0windir=C:\\Windows\0\0"s},
      {"underscore sorts after the letters",
       {{"PROGRAMFILES", "a"}, {"PROGRAM_X", "b"}, {"ProgramFiles(x86)", "c"}},
       u"PROGRAMFILES=a\0ProgramFiles(x86)=c\0PROGRAM_X=b\0\0"s},
      {"equal names keep their order", {{"Path", "2"}, {"PATH", "1"}}, u"Path=2\0PATH=1\0\0"s},
      {"UTF-16 values",
       {{"USERNAME", "João\U0001F600"}, {"TEMP", ""}},
       u"TEMP=\0USERNAME=João\U0001F600\0\0"s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(windows_environment_block(row.environment), row.block);
  }
}

// Names that are empty or hold '=' or a NUL, and values holding a NUL, cannot be written into a
// NUL-separated block. Each must throw OPTIONS_REFUSED; the trace gives the row's index.
TEST(WindowsEnvironmentBlock, RefusesVariablesThatCannotBeWritten) {
  const std::vector<Environment> refused = {
      {{"", "value"}},
      {{"A=B", "value"}},
      {{std::string("A\0B", 3), "value"}},
      {{"PATH", std::string("a\0b", 3)}},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      windows_environment_block(refused[i]);
      ADD_FAILURE() << "accepted";
    } catch (const SpawnError& error) {
      EXPECT_EQ(error.code(), SpawnError::OPTIONS_REFUSED);
    }
  }
}

}  // namespace
}  // namespace kestrun_unified::platform
