// A stand-in bot for the launch tests. It takes no input and writes, into the file
// "launch-probe-report" of its data folder (KESTRUN_LAB_DATA_DIR, created when missing) or,
// without one, of its current folder, what it was started with: its process identifier,
// its argument vector, its current folder, its environment and its open descriptors. It also
// appends its identifier to "launch-probe-starts" there, so that a test can tell how many
// probes were started. Each record is "<tag> <byte count>\n<bytes>\n", so any byte survives. The
// report is written under a temporary name and renamed, so a reader sees all of it or none.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
extern char** environ;
}

namespace {

void record(std::string& report, const char* tag, const std::string& bytes) {
  report += tag;
  report += ' ';
  report += std::to_string(bytes.size());
  report += '\n';
  report += bytes;
  report += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  record(report, "pid", std::to_string(static_cast<long long>(getpid())));
  for (int i = 0; i < argc; ++i) {
    record(report, "arg", argv[i]);
  }
  std::vector<char> folder(65536);
  record(report, "cwd", getcwd(folder.data(), folder.size()) != nullptr ? folder.data() : "");
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    record(report, "env", *entry);
  }
  // Descriptors before anything of the probe's own is opened, but for the listing itself.
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    return 2;
  }
  const int listing_fd = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(listing_fd)) {
      continue;
    }
    record(report, "fd", name);
  }
  closedir(listing);

  std::filesystem::path folder_of_report = ".";
  if (const char* data = std::getenv("KESTRUN_LAB_DATA_DIR"); data != nullptr) {
    folder_of_report = data;
    std::error_code ignored;
    std::filesystem::create_directories(folder_of_report, ignored);
  }
  const std::string start = std::to_string(static_cast<long long>(getpid())) + "\n";
  const int starts = open((folder_of_report / "launch-probe-starts").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (starts < 0 ||
      write(starts, start.data(), start.size()) != static_cast<ssize_t>(start.size())) {
    return 6;
  }
  close(starts);

  const std::filesystem::path partial = folder_of_report / "launch-probe-report.partial";
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (out == nullptr) {
    return 3;
  }
  const bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size();
  if (std::fclose(out) != 0 || !written) {
    return 4;
  }
  std::error_code renamed;
  std::filesystem::rename(partial, folder_of_report / "launch-probe-report", renamed);
  return renamed ? 5 : 0;
}
