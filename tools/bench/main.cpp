// kestrun-bench: the installation subsystem measured against the usual tools.
//
// Generates two synthetic packages (A: many small files in nested folders; B: four large
// files), serves them from the local HTTPS service kit on 127.0.0.1, and measures, in
// interleaved rounds, a fresh `ensure_installed` (download, hash, vet, unpack, hash every
// file, publish, validate from disk), `_validate_install` of the installed package, and as
// baselines `unzip -q`, `bsdtar -xf` and one `sha256sum` process over the same files. The
// launcher's part runs in a child process of its own (this program in a child mode, which
// never hosts the service), so that its peak resident memory is its own. A series of
// packages of A's shape at 2,500, 10,000 and 25,000 entries (paths of 120 to 240 characters)
// and an empty package (the bot alone) show how the time per file and the memory grow with
// the number of files. Prints the medians, the ratios, the time per file net of the empty
// package's, the peak memory above a child that only starts and exits and what each entry
// adds to it across the series, optionally writes every figure as JSON (--json), and ends
// with one line per goal:
//   goal NAME VALUE LIMIT met|missed     (VALUE: a ratio, MiB, or bytes per entry)
//
// The transport is configured here through the same options the tests use (the kit's CA
// bundle and a connect-to address); the release launcher has no such seams.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/service/validation.h"
#include "tools/bench/packages.h"
#include "tools/bench/processes.h"
#include "tools/local_service/local_service.h"

namespace kestrun_bench {
namespace {

namespace fs = std::filesystem;
using kestrun_unified::install::Manifest;

constexpr const char* USAGE =
    "usage: kestrun-bench [--quick] [--runs N] [--only NAME] [--dir FOLDER] [--keep] [--json "
    "FILE]\n"
    "  --quick       small packages and 3 rounds: a smoke run, not a measurement\n"
    "  --runs N      rounds of measurements (default 5)\n"
    "  --only NAME   one package only: A, B, or one of the series E, N2500, N10000, N25000\n"
    "                (for profiling; no goal lines)\n"
    "  --dir FOLDER  where the temporary work folder goes (default: the system's)\n"
    "  --keep        keep the work folder, with the last round's installations\n"
    "  --json FILE   also write every figure to FILE as JSON\n"
    "Set KESTRUN_BENCH_WRAP to a profiler's command line to run the launcher's children under "
    "it.\n";

struct Options {
  bool quick = false;
  int runs = 5;
  fs::path parent = fs::temp_directory_path();
  bool keep = false;
  std::string only;
  fs::path json;
};

Options parse_options(int argc, char** argv) {
  Options options;
  bool runs_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw std::invalid_argument(argument + " needs a value");
      }
      return argv[++i];
    };
    if (argument == "--quick") {
      options.quick = true;
    } else if (argument == "--runs") {
      options.runs = std::stoi(value());
      runs_given = true;
      if (options.runs < 1) {
        throw std::invalid_argument("--runs must be at least 1");
      }
    } else if (argument == "--dir") {
      options.parent = value();
    } else if (argument == "--only") {
      options.only = value();
      if (!std::set<std::string>{"A", "B", "E", "N2500", "N10000", "N25000"}.contains(
              options.only)) {
        throw std::invalid_argument("--only takes A, B, E, N2500, N10000 or N25000");
      }
    } else if (argument == "--json") {
      options.json = value();
    } else if (argument == "--keep") {
      options.keep = true;
    } else if (argument == "-h" || argument == "--help") {
      std::cout << USAGE;
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown argument " + argument);
    }
  }
  if (options.quick && !runs_given) {
    options.runs = 3;
  }
  return options;
}

std::string lower_name(std::string name) {
  for (char& c : name) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return name;
}

unified_launcher::Product product_for(const std::string& name) {
  namespace json = kestrun_unified::json;
  return kestrun_unified::service::make_product(
      json::Value("bench-" + lower_name(name)), json::Value("Pacote " + name),
      json::Value("Benchmark"), json::Value(kestrun_tools::LocalService::url("/bench")),
      json::Value(kestrun_tools::LocalService::url("/bench/" + name + ".json")),
      json::Value(BOT_EXECUTABLE));
}

// ---------------------------------------------------------------------------------------
// The child modes: the launcher's part, in a process that hosts no service.
//   --child-install USER_ROOT CA_BUNDLE CONNECT_TO NAME
//   --child-validate USER_ROOT NAME VERSION SHA256 SIZE DOWNLOAD
//   --child-idle (starts and exits)
// Both print "seconds S" (the call alone) on standard output.

int child_main(int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "--child-install" && argc == 6) {
    kestrun_unified::platform::HttpsOptions options;
    options.ca_bundle = fs::path(argv[3]);
    options.connect_to = std::string(argv[4]);
    const kestrun_unified::service::ServiceClient client(
        kestrun_unified::platform::make_https_transport(options));
    const kestrun_unified::install::InstallContext context{client, fs::path(argv[2])};
    const auto product = product_for(argv[5]);
    const auto start_call = std::chrono::steady_clock::now();
    kestrun_unified::install::ensure_installed(context, product, {});
    std::printf(
        "seconds %.6f\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_call).count());
    return 0;
  }
  if (mode == "--child-validate" && argc == 8) {
    const fs::path user_root = argv[2];
    const auto product = product_for(argv[3]);
    const Manifest manifest(argv[4], argv[7], argv[5], std::stoll(argv[6]));
    const auto start_call = std::chrono::steady_clock::now();
    kestrun_unified::install::_validate_install(
        user_root, product, kestrun_unified::install::_install_path(user_root, product, manifest),
        manifest);
    std::printf(
        "seconds %.6f\n",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_call).count());
    return 0;
  }
  if (mode == "--child-idle" && argc == 2) {
    // Loads the same libraries and exits: the floor under the other children's figures.
    std::printf("seconds 0\n");
    return 0;
  }
  std::fprintf(stderr, "kestrun-bench: bad child arguments\n");
  return 2;
}

// ---------------------------------------------------------------------------------------

struct Served {
  Package package;
  Manifest manifest;
};

// Serves the archive from its file in blocks, so the service holds no whole package.
void serve(kestrun_tools::LocalService& service, const Served& served) {
  const std::string name = served.package.shape.name;
  const fs::path archive = served.package.archive;
  const std::uint64_t size = served.package.archive_bytes;
  service.route("GET", "/bench/" + name + ".zip", [archive, size](const kestrun_tools::Request&) {
    kestrun_tools::Response response;
    response.headers = {{"Content-Length", std::to_string(size)},
                        {"Content-Type", "application/zip"}};
    response.body_writer = [archive](kestrun_tools::Sink& sink) {
      std::ifstream in(archive, std::ios::binary);
      std::vector<char> block(1 << 20);
      while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0 || !sink.write(std::string_view(block.data(), got))) {
          return;
        }
      }
    };
    return response;
  });
  service.answer(
      "GET", "/bench/" + name + ".json",
      kestrun_tools::json_response("{\"version\": \"" + served.manifest.version() +
                                   "\", \"sha256\": \"" + served.manifest.sha256() +
                                   "\", \"size\": " + std::to_string(served.manifest.size()) +
                                   ", \"download\": \"" + served.manifest.download() + "\"}"));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Relative paths of every regular file below `folder` except the install marker.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      const std::string relative = fs::relative(entry.path(), folder).string();
      if (relative != kestrun_unified::install::MARKER) {
        files.push_back(relative);
      }
    }
  }
  return files;
}

struct Samples {
  std::map<std::string, std::vector<double>> seconds;          // per method
  std::map<std::string, double> peak_mib;                      // per method, the highest
  std::map<std::string, std::vector<double>> process_seconds;  // the launcher's children
};

void require(const RunResult& result, const std::string& what) {
  if (!result.succeeded()) {
    throw std::runtime_error(what + " failed (exit status " + std::to_string(result.exit_status) +
                             ")");
  }
}

// A tool: the whole process, from start to end.
void record_tool(Samples& samples, const std::string& method, const RunResult& result) {
  samples.seconds[method].push_back(result.seconds);
  samples.peak_mib[method] = std::max(samples.peak_mib[method], result.peak_mib);
}

// The launcher's part: the call itself, as the child measured it (the launcher is running
// already when it installs), beside the whole child process.
void record_launcher(Samples& samples, const std::string& method, const RunResult& result) {
  double call_seconds = 0;
  if (std::sscanf(result.output.c_str(), "seconds %lf", &call_seconds) != 1) {
    throw std::runtime_error(method + ": the child reported no time");
  }
  samples.seconds[method].push_back(call_seconds);
  samples.process_seconds[method].push_back(result.seconds);
  samples.peak_mib[method] = std::max(samples.peak_mib[method], result.peak_mib);
}

// The launcher's child command, behind the words of KESTRUN_BENCH_WRAP when it is set (a
// profiler, for instance "valgrind --tool=massif"; its figures then replace the child's own).
std::vector<std::string> wrapped(std::vector<std::string> command) {
  const char* wrap = std::getenv("KESTRUN_BENCH_WRAP");
  if (wrap == nullptr) {
    return command;
  }
  std::vector<std::string> words;
  std::istringstream in(wrap);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

// One round for one package: every method once, in a fixed order, each after the disk has
// settled from the one before. Without baselines, only the launcher's two calls.
void measure_round(const Served& served, const fs::path& work, const std::string& self,
                   const kestrun_tools::LocalService& service, Samples& samples,
                   bool keep_installation, bool with_baselines) {
  const std::string name = served.package.shape.name;
  const fs::path user_root = work / ("user-" + name);
  const fs::path archive = served.package.archive;
  fs::remove_all(user_root);
  ::sync();

  const RunResult installed =
      run_process(wrapped({self, "--child-install", user_root.string(),
                           service.ca_bundle().string(), service.connect_to(), name}),
                  work, true);
  require(installed, "ensure_installed of package " + name);
  record_launcher(samples, "install", installed);
  ::sync();

  const Manifest& m = served.manifest;
  const RunResult validated =
      run_process(wrapped({self, "--child-validate", user_root.string(), name, m.version(),
                           m.sha256(), std::to_string(m.size()), m.download()}),
                  work, true);
  require(validated, "_validate_install of package " + name);
  record_launcher(samples, "validate", validated);
  if (!with_baselines) {
    if (!keep_installation) {
      fs::remove_all(user_root);
    }
    ::sync();
    return;
  }

  const fs::path folder = kestrun_unified::install::_install_path(user_root, product_for(name), m);
  std::vector<std::string> sha_arguments = {"sha256sum", "--"};
  for (std::string& file : files_below(folder)) {
    sha_arguments.push_back(std::move(file));
  }
  const RunResult hashed = run_process(sha_arguments, folder);
  require(hashed, "sha256sum over package " + name);
  record_tool(samples, "sha256sum", hashed);
  if (!keep_installation) {
    fs::remove_all(user_root);
  }
  ::sync();

  const fs::path unzipped = work / ("unzip-" + name);
  fs::remove_all(unzipped);
  const RunResult unzip =
      run_process({"unzip", "-q", archive.string(), "-d", unzipped.string()}, work);
  require(unzip, "unzip -q of package " + name);
  record_tool(samples, "unzip", unzip);
  fs::remove_all(unzipped);
  ::sync();

  const fs::path untarred = work / ("bsdtar-" + name);
  fs::remove_all(untarred);
  fs::create_directories(untarred);
  const RunResult bsdtar = run_process({"bsdtar", "-xf", archive.string()}, untarred);
  require(bsdtar, "bsdtar -xf of package " + name);
  record_tool(samples, "bsdtar", bsdtar);
  fs::remove_all(untarred);
  ::sync();
}

struct Goal {
  std::string name;
  double value;
  double limit;
};

constexpr double MIB = 1048576;

// The machine's load averages over 1, 5 and 15 minutes, as the kernel reports them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  double five = 0;
  double fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// Package A's shape (many small files in nested folders) at `entries` archive entries,
// folders and files together, with paths of 120 to 240 characters.
PackageShape series_shape(const std::string& name, std::size_t entries) {
  // The bot and its folder are two of the entries; about one in ten of the rest is a folder,
  // as in package A.
  const std::size_t folders = entries * 2300 / 22300;
  return {name, entries - folders - 2, folders, 200, 8192, 0, 0, 0.31, 120, 240};
}

namespace json = kestrun_unified::json;

json::Value figures_of(const std::vector<double>& values) {
  json::Array array;
  for (const double value : values) {
    array.emplace_back(value);
  }
  return json::Value(std::move(array));
}

int bench_main(const Options& options) {
  // The packages compared with the usual tools...
  std::vector<PackageShape> shapes;
  // ...and the series of A's shape at growing sizes, with an empty package (the bot alone)
  // for the fixed cost of an installation and a validation.
  std::vector<PackageShape> series;
  if (options.quick) {
    shapes.push_back({"A", 2000, 230, 200, 8192, 0, 0, 0.31});
    shapes.push_back({"B", 0, 0, 0, 0, 4, 8u << 20, 0.38});
    series.push_back({"E", 0, 0, 0, 0, 0, 0, 0.31});
    series.push_back(series_shape("N2500", 250));
    series.push_back(series_shape("N10000", 500));
    series.push_back(series_shape("N25000", 1000));
  } else {
    shapes.push_back({"A", 20000, 2300, 200, 8192, 0, 0, 0.31});
    shapes.push_back({"B", 0, 0, 0, 0, 4, 150u << 20, 0.38});
    series.push_back({"E", 0, 0, 0, 0, 0, 0, 0.31});
    series.push_back(series_shape("N2500", 2500));
    series.push_back(series_shape("N10000", 10000));
    series.push_back(series_shape("N25000", 25000));
  }
  shapes.insert(shapes.end(), series.begin(), series.end());

  if (!options.only.empty()) {
    std::erase_if(shapes, [&](const PackageShape& shape) { return shape.name != options.only; });
  }

  std::string pattern = (options.parent / "kestrun-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a work folder in " + options.parent.string());
  }
  const fs::path work = fs::canonical(pattern);
  struct Cleanup {
    fs::path folder;
    bool keep;
    ~Cleanup() {
      if (!keep) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    }
  } cleanup{work, options.keep};

  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string load_at_start = load_average();
  std::printf("work folder %s\n", work.c_str());
  std::printf("load average at start %s, %u cores\n", load_at_start.c_str(),
              std::thread::hardware_concurrency());

  std::vector<Served> served;
  for (const PackageShape& shape : shapes) {
    const auto start = std::chrono::steady_clock::now();
    Package package = build_package(shape, work);
    std::printf(
        "package %s: %zu files in %zu folders (%zu entries), %.1f MB, archive %.1f MB (%.2fx), "
        "built in %.1f s\n",
        shape.name.c_str(), package.file_count, package.folder_count, package.entry_count(),
        static_cast<double>(package.content_bytes) / 1e6,
        static_cast<double>(package.archive_bytes) / 1e6,
        static_cast<double>(package.content_bytes) / static_cast<double>(package.archive_bytes),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const Manifest manifest("1.0.0",
                            kestrun_tools::LocalService::url("/bench/" + shape.name + ".zip"),
                            package.sha256, static_cast<std::int64_t>(package.archive_bytes));
    served.push_back({std::move(package), manifest});
  }
  std::fflush(stdout);
  const auto is_compared = [](const std::string& name) { return name == "A" || name == "B"; };

  kestrun_tools::LocalService service;
  for (const Served& one : served) {
    serve(service, one);
  }

  // What a child costs before it does anything: loading this program and its libraries.
  RunResult idle;
  for (int i = 0; i < 3; ++i) {
    const RunResult one = run_process({self, "--child-idle"}, work, true);
    require(one, "the idle child");
    idle.peak_mib = std::max(idle.peak_mib, one.peak_mib);
    idle.seconds = i == 0 ? one.seconds : std::min(idle.seconds, one.seconds);
  }
  std::printf("a child that only starts and exits: %.3f s, peak resident memory %.1f MiB\n",
              idle.seconds, idle.peak_mib);

  std::map<std::string, Samples> samples;
  for (int round = 0; round < options.runs; ++round) {
    for (const Served& one : served) {
      const std::string& name = one.package.shape.name;
      measure_round(one, work, self, service, samples[name],
                    options.keep && round + 1 == options.runs, is_compared(name));
    }
    std::printf("round %d of %d done\n", round + 1, options.runs);
    std::fflush(stdout);
  }
  service.stop();
  const std::string load_at_end = load_average();
  std::printf("load average at end %s\n", load_at_end.c_str());

  json::Object packages_json;
  std::map<std::string, std::map<std::string, double>> medians;
  for (const Served& one : served) {
    const std::string& name = one.package.shape.name;
    Samples& s = samples[name];
    const bool baselines = is_compared(name);
    const std::vector<std::string> methods =
        baselines ? std::vector<std::string>{"install", "validate", "unzip", "bsdtar", "sha256sum"}
                  : std::vector<std::string>{"install", "validate"};
    json::Object seconds_json;
    json::Object medians_json;
    json::Object peaks_json;
    std::printf("package %s medians of %d runs:", name.c_str(), options.runs);
    for (const std::string& method : methods) {
      medians[name][method] = median(s.seconds[method]);
      std::printf(" %s %.3f s", method.c_str(), medians[name][method]);
      seconds_json.set(method, figures_of(s.seconds[method]));
      medians_json.set(method, json::Value(medians[name][method]));
      peaks_json.set(method, json::Value(s.peak_mib[method]));
    }
    std::printf("\n");
    std::printf("package %s whole child processes: install %.3f s validate %.3f s\n", name.c_str(),
                median(s.process_seconds["install"]), median(s.process_seconds["validate"]));
    if (baselines) {
      std::printf(
          "package %s ratios: install/unzip %.2f install/bsdtar %.2f validate/sha256sum %.2f\n",
          name.c_str(), medians[name]["install"] / medians[name]["unzip"],
          medians[name]["install"] / medians[name]["bsdtar"],
          medians[name]["validate"] / medians[name]["sha256sum"]);
    }
    std::printf(
        "package %s peak resident memory: install %.1f MiB validate %.1f MiB"
        " (above the idle child: %.1f MiB and %.1f MiB)\n",
        name.c_str(), s.peak_mib["install"], s.peak_mib["validate"],
        s.peak_mib["install"] - idle.peak_mib, s.peak_mib["validate"] - idle.peak_mib);
    const Package& p = one.package;
    packages_json.set(
        name,
        json::Value(json::Object{
            {"files", json::Value(static_cast<std::int64_t>(p.file_count))},
            {"folders", json::Value(static_cast<std::int64_t>(p.folder_count))},
            {"entries", json::Value(static_cast<std::int64_t>(p.entry_count()))},
            {"content_bytes", json::Value(static_cast<std::int64_t>(p.content_bytes))},
            {"archive_bytes", json::Value(static_cast<std::int64_t>(p.archive_bytes))},
            {"seconds", json::Value(std::move(seconds_json))},
            {"median_seconds", json::Value(std::move(medians_json))},
            {"process_seconds",
             json::Value(json::Object{{"install", figures_of(s.process_seconds["install"])},
                                      {"validate", figures_of(s.process_seconds["validate"])}})},
            {"peak_mib", json::Value(std::move(peaks_json))},
            {"above_idle_mib",
             json::Value(
                 json::Object{{"install", json::Value(s.peak_mib["install"] - idle.peak_mib)},
                              {"validate", json::Value(s.peak_mib["validate"] - idle.peak_mib)}})},
        }));
  }

  // The series: time per file net of the empty package's fixed cost.
  json::Object per_file_json;
  std::map<std::string, std::map<std::string, double>> per_file;
  if (medians.contains("E")) {
    for (const Served& one : served) {
      const std::string& name = one.package.shape.name;
      if (!name.starts_with("N")) {
        continue;
      }
      json::Object figures;
      std::printf("series %s (%zu entries, %zu files): per file", name.c_str(),
                  one.package.entry_count(), one.package.file_count);
      for (const std::string method : {"install", "validate"}) {
        per_file[name][method] = (medians[name][method] - medians["E"][method]) /
                                 static_cast<double>(one.package.file_count);
        std::printf(" %s %.1f us", method.c_str(), per_file[name][method] * 1e6);
        figures.set(method + "_seconds", json::Value(per_file[name][method]));
      }
      std::printf(
          "; above the idle child: install %.1f MiB validate %.1f MiB; above the empty package: "
          "install %.1f MiB validate %.1f MiB\n",
          samples[name].peak_mib["install"] - idle.peak_mib,
          samples[name].peak_mib["validate"] - idle.peak_mib,
          samples[name].peak_mib["install"] - samples["E"].peak_mib["install"],
          samples[name].peak_mib["validate"] - samples["E"].peak_mib["validate"]);
      per_file_json.set(name, json::Value(std::move(figures)));
    }
  }

  std::vector<Goal> goals;
  if (options.only.empty()) {
    auto& a = medians["A"];
    auto& b = medians["B"];
    const auto above_idle = [&](const std::string& name, const std::string& method) {
      return samples[name].peak_mib[method] - idle.peak_mib;
    };
    // What each entry beyond the smallest of the series adds to the peak.
    const auto entry_count = [&](const std::string& name) {
      const auto one = std::find_if(served.begin(), served.end(),
                                    [&](const Served& s) { return s.package.shape.name == name; });
      return static_cast<double>(one->package.entry_count());
    };
    const auto bytes_per_entry = [&](const std::string& method) {
      return (samples["N25000"].peak_mib[method] - samples["N2500"].peak_mib[method]) * MIB /
             (entry_count("N25000") - entry_count("N2500"));
    };
    goals = {
        {"install_A_vs_unzip", a["install"] / a["unzip"], 0.6},
        {"install_A_vs_bsdtar", a["install"] / a["bsdtar"], 0.6},
        {"install_B_vs_unzip", b["install"] / b["unzip"], 0.5},
        {"install_B_vs_bsdtar", b["install"] / b["bsdtar"], 1.0},
        {"validate_A_vs_sha256sum", a["validate"] / a["sha256sum"], 0.3},
        {"validate_B_vs_sha256sum", b["validate"] / b["sha256sum"], 0.14},
        {"install_A_above_idle_MiB", above_idle("A", "install"), 12},
        {"install_B_above_idle_MiB", above_idle("B", "install"), 12},
        {"install_25000_above_idle_MiB", above_idle("N25000", "install"), 16},
        {"validate_A_above_idle_MiB", above_idle("A", "validate"), 12},
        {"validate_B_above_idle_MiB", above_idle("B", "validate"), 12},
        {"validate_25000_above_idle_MiB", above_idle("N25000", "validate"), 8},
        {"install_memory_per_entry_bytes", bytes_per_entry("install"), 512},
        {"validate_memory_per_entry_bytes", bytes_per_entry("validate"), 512},
        {"install_per_file_25000_vs_2500",
         per_file["N25000"]["install"] / per_file["N2500"]["install"], 1.2},
        {"validate_per_file_25000_vs_2500",
         per_file["N25000"]["validate"] / per_file["N2500"]["validate"], 1.2},
    };
  }

  if (!options.json.empty()) {
    json::Array goals_json;
    for (const Goal& goal : goals) {
      goals_json.emplace_back(json::Object{{"name", json::Value(goal.name)},
                                           {"value", json::Value(goal.value)},
                                           {"limit", json::Value(goal.limit)},
                                           {"met", json::Value(goal.value <= goal.limit)}});
    }
    const json::Value document(json::Object{
        {"quick", json::Value(options.quick)},
        {"runs", json::Value(options.runs)},
        {"cores", json::Value(static_cast<std::int64_t>(std::thread::hardware_concurrency()))},
        {"load_average_at_start", json::Value(load_at_start)},
        {"load_average_at_end", json::Value(load_at_end)},
        {"idle_child", json::Value(json::Object{{"seconds", json::Value(idle.seconds)},
                                                {"peak_mib", json::Value(idle.peak_mib)}})},
        {"packages", json::Value(std::move(packages_json))},
        {"per_file", json::Value(std::move(per_file_json))},
        {"goals", json::Value(std::move(goals_json))},
    });
    std::ofstream out(options.json, std::ios::binary | std::ios::trunc);
    out << json::write_document(document, "\n");
    if (!out) {
      throw std::runtime_error("cannot write " + options.json.string());
    }
    std::printf("figures written to %s\n", options.json.c_str());
  }

  if (!options.only.empty()) {
    return 0;
  }
  if (options.quick) {
    std::printf("quick run: small packages, figures are not measurements\n");
  }
  for (const Goal& goal : goals) {
    std::printf("goal %s %.2f %.2f %s\n", goal.name.c_str(), goal.value, goal.limit,
                goal.value <= goal.limit ? "met" : "missed");
  }
  return 0;
}

}  // namespace
}  // namespace kestrun_bench

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]).starts_with("--child-")) {
      return kestrun_bench::child_main(argc, argv);
    }
    return kestrun_bench::bench_main(kestrun_bench::parse_options(argc, argv));
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "%skestrun-bench: error: %s\n", kestrun_bench::USAGE, error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrun-bench: %s\n", error.what());
    return 1;
  }
}
