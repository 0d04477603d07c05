// A stand-in bot for the launch tests. It takes no input and writes, into the file
// "launch-probe-report" of its current folder, what it was started with: its process
// identifier, its argument vector, its current folder, its environment and its open
// descriptors. Each record is "<tag> <byte count>\n<bytes>\n", so any byte survives. The
// report is written under a temporary name and renamed, so a reader sees all of it or none.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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

  std::FILE* out = std::fopen("launch-probe-report.partial", "wb");
  if (out == nullptr) {
    return 3;
  }
  const bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size();
  if (std::fclose(out) != 0 || !written) {
    return 4;
  }
  return std::rename("launch-probe-report.partial", "launch-probe-report") == 0 ? 0 : 5;
}
