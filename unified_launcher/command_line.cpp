#include "unified_launcher/command_line.h"

#include <getopt.h>

#include <array>
#include <cstring>
#include <vector>

namespace unified_launcher {
namespace {

// Every option has a value of its own (none of them a printable character, and none equal
// to 1, which getopt_long returns for a non-option argument), so that a prefix shared by two
// options is reported as ambiguous rather than taken as either.
enum OptionValue : int {
  HELP = 'h',
  SERVER = 0x100,
  SMOKE_CHECK,
  REPORT,
  TLS_SELF_TEST,
};

constexpr int NON_OPTION = 1;

constexpr std::array<option, 6> LONG_OPTIONS = {{
    {"help", no_argument, nullptr, HELP},
    {"server", required_argument, nullptr, SERVER},
    {"smoke-check", no_argument, nullptr, SMOKE_CHECK},
    {"report", required_argument, nullptr, REPORT},
    {"tls-self-test", required_argument, nullptr, TLS_SELF_TEST},
    {nullptr, 0, nullptr, 0},
}};

// "-": non-options come back in order (code NON_OPTION), so leftovers are seen where they
// stand; ":": a missing value is told apart from other errors.
constexpr const char* SHORT_OPTIONS = "-:h";

std::string long_name(int value) {
  for (const option& o : LONG_OPTIONS) {
    if (o.name != nullptr && o.val == value) {
      return std::string("--") + o.name;
    }
  }
  return {};
}

bool takes_value(int value) {
  for (const option& o : LONG_OPTIONS) {
    if (o.name != nullptr && o.val == value) {
      return o.has_arg != no_argument;
    }
  }
  return false;
}

// The long options that `element` ("--pre" or "--pre=value") may abbreviate.
std::vector<std::string> candidates(std::string_view element) {
  std::string_view prefix = element.substr(2);
  prefix = prefix.substr(0, prefix.find('='));
  std::vector<std::string> found;
  for (const option& o : LONG_OPTIONS) {
    if (o.name != nullptr && std::string_view(o.name).starts_with(prefix)) {
      found.push_back(std::string("--") + o.name);
    }
  }
  return found;
}

// The message for getopt_long's '?' answer about `element`.
std::string unknown_option_message(std::string_view element) {
  if (element.starts_with("--")) {
    const std::vector<std::string> matches = candidates(element);
    const std::string_view name = element.substr(0, element.find('='));
    if (matches.size() > 1) {
      std::string message = "opção ambígua: " + std::string(name) + " (pode ser ";
      for (std::size_t i = 0; i < matches.size(); ++i) {
        message += (i == 0 ? "" : ", ") + matches[i];
      }
      return message + ")";
    }
    return "opção não reconhecida: " + std::string(name);
  }
  return "opção não reconhecida: " + std::string(element);
}

// Whether getopt_long took the value `value` of the option in `argv[element]` from the next
// argument, and that argument looks like an option: it begins with "-" and is not "-"
// alone. Such an argument is an option in its own right, so the option lacks its value. A
// value given after "=" is the value, whatever it begins with.
bool takes_an_option_as_value(char* const* argv, int element, const char* value) {
  const char* own = argv[element];
  const bool attached = value >= own && value <= own + std::strlen(own);
  return !attached && value[0] == '-' && value[1] != '\0';
}

ParseOutcome usage_error(std::string_view program, std::string_view message) {
  ParseOutcome outcome;
  outcome.exit_status = USAGE_ERROR_STATUS;
  outcome.standard_error =
      usage_line(program) + std::string(program) + ": error: " + std::string(message) + "\n";
  return outcome;
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const std::size_t slash = argv0.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name.empty()) {
    name = "kestrun-launcher";
  }
  return std::string(name);
}

std::string usage_line(std::string_view program) {
  return "usage: " + std::string(program) +
         " [-h] [--server SERVER] [--smoke-check] [--report REPORT] [--tls-self-test PATH]\n";
}

std::string help_text(std::string_view program) {
  return usage_line(program) +
         "\n"
         "Kestrun Launcher\n"
         "\n"
         "opções:\n"
         "  -h, --help            mostra esta ajuda e sai\n"
         "  --server SERVER       servidor a pré-selecionar na janela\n"
         "  --smoke-check         verifica a janela oculta com o núcleo inerte e sai\n"
         "  --report REPORT       arquivo onde --smoke-check grava o relatório\n"
         "  --tls-self-test PATH  testa a conexão segura com o serviço e grava o relatório "
         "em PATH\n";
}

ParseOutcome parse_command_line(std::span<const std::string> args) {
  const std::string program = program_name(args.empty() ? std::string_view() : args[0]);
  std::vector<std::string> storage(args.begin(), args.end());
  if (storage.empty()) {
    storage.push_back(program);
  }
  std::vector<char*> argv;
  for (std::string& arg : storage) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());

  ParseOutcome outcome;
  std::vector<std::string> leftovers;
  optind = 0;  // full re-initialisation, also of a half-read short-option cluster
  opterr = 0;  // messages are ours, after the usage line
  for (;;) {
    const int element = optind == 0 ? 1 : optind;
    const int code = getopt_long(argc, argv.data(), SHORT_OPTIONS, LONG_OPTIONS.data(), nullptr);
    if (code == -1) {
      break;
    }
    if ((code == SERVER || code == REPORT || code == TLS_SELF_TEST) &&
        takes_an_option_as_value(argv.data(), element, optarg)) {
      return usage_error(program, "a opção " + long_name(code) + " exige um valor");
    }
    switch (code) {
      case HELP:
        outcome.exit_status = 0;
        outcome.standard_output = help_text(program);
        return outcome;
      case SERVER:
        outcome.options.server = optarg;
        break;
      case SMOKE_CHECK:
        outcome.options.smoke_check = true;
        break;
      case REPORT:
        outcome.options.report = optarg;
        break;
      case TLS_SELF_TEST:
        outcome.options.tls_self_test = optarg;
        break;
      case NON_OPTION:
        leftovers.emplace_back(optarg);
        break;
      case ':':
        // The BSD getopt_long of mingw-w64 also answers ':' for a value given to an option
        // that takes none ("--smoke-check=yes"), where glibc answers '?'.
        if (!takes_value(optopt)) {
          return usage_error(program, "a opção " + long_name(optopt) + " não aceita valor");
        }
        return usage_error(program, "a opção " + long_name(optopt) + " exige um valor");
      default:  // '?'
        if (optopt != 0 && !long_name(optopt).empty()) {
          return usage_error(program, "a opção " + long_name(optopt) + " não aceita valor");
        }
        return usage_error(program, unknown_option_message(storage[element]));
    }
  }
  for (int i = optind; i < argc; ++i) {
    leftovers.push_back(storage[i]);  // after "--"
  }
  if (!leftovers.empty()) {
    std::string message = "argumentos não reconhecidos:";
    for (const std::string& leftover : leftovers) {
      message += " " + leftover;
    }
    return usage_error(program, message);
  }
  if (outcome.options.smoke_check && (!outcome.options.report || outcome.options.report->empty())) {
    return usage_error(program, SMOKE_CHECK_NEEDS_REPORT);
  }
  outcome.run = true;
  return outcome;
}

Mode select_mode(const CommandLine& options) {
  if (options.smoke_check) {
    return Mode::smoke_check;
  }
  if (options.tls_self_test && !options.tls_self_test->empty()) {
    return Mode::tls_self_test;
  }
  return Mode::window;
}

}  // namespace unified_launcher
