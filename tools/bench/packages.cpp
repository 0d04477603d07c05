/*
 * Builds a synthetic bot package on disk and zips it with the external `zip` command. A seeded
 * splitmix64 generator drives everything: file sizes, which 64-byte segments are random bytes and
 * which are slices of repeated text, and how far file names are padded, so the same shape yields
 * the same archive. Small-file shapes first lay out a three-level folder list and deal files
 * across it in turn. Large-file shapes write numbered parts into one folder. The tree is deleted
 * once zipped, and the archive's size and SHA-256 are recorded.
 */
#include "tools/bench/packages.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrun_unified/platform/sha256.h"
#include "tools/bench/processes.h"

namespace kestrun_bench {

namespace fs = std::filesystem;

namespace {

// splitmix64: fast, deterministic, good enough for test data.
class Random {
 public:
  // The seed is only the starting state; each next() advances it by a fixed odd constant before
  // mixing.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Modulo reduction; bound must not be 0.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

constexpr std::string_view PHRASES =
    "configuração do servidor; intervalo=250ms; rota=norte; alvo=minério de ferro; "
    "retorno=base; tentativas=3; registro=desligado; idioma=pt-BR; modo=automático; ";

// Lengthens file names to the wanted path length.
constexpr std::string_view PADDING = "-dados_do_servidor_corvane";

// Content in segments of 64 bytes: a share of them random bytes, the others a slice of
// repeated text, which deflate shrinks to almost nothing.
void fill(std::string& out, std::size_t size, double random_share, Random& random) {
  out.resize(size);
  // Per-mille cut-off: random_share 0.45 gives 450, so a segment is random when next() % 1000 <
  // 450.
  const auto threshold = static_cast<std::uint64_t>(random_share * 1000.0);
  std::size_t offset = 0;
  while (offset < size) {
    // Segments are 64 bytes except the last; a size of 150 gives 64, 64 and 22.
    const std::size_t length = std::min<std::size_t>(64, size - offset);
    if (random.next() % 1000 < threshold) {
      // Each draw fills 8 bytes, low byte first; the 22-byte tail takes three draws and uses only
      // 6 bytes of the last.
      for (std::size_t i = 0; i < length; i += 8) {
        const std::uint64_t bits = random.next();
        for (std::size_t j = 0; j < 8 && i + j < length; ++j) {
          out[offset + i + j] = static_cast<char>(bits >> (8 * j));
        }
      }
    } else {
      // Keeping start below size minus 64 keeps even a full 64-byte slice inside PHRASES.
      const std::size_t start = random.below(PHRASES.size() - 64);
      std::copy_n(PHRASES.data() + start, length, out.data() + offset);
    }
    offset += length;
  }
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace

Package build_package(const PackageShape& shape, const fs::path& work) {
  Package package;
  package.shape = shape;
  const fs::path tree = work / ("src-" + shape.name);
  // Clears any earlier tree of this name so stale files cannot reach the archive.
  fs::remove_all(tree);
  fs::create_directories(tree / "bin");
  // The first character of the name joins the seed, so shapes with different initials get
  // different data.
  Random random(0x6B657374 + shape.name[0]);
  std::string content;

  write_file(tree / BOT_EXECUTABLE, "o bot do benchmark\n");
  package.file_count = 1;
  package.folder_count = 1;
  package.content_bytes = 19;

  if (shape.large_files > 0) {
    fs::create_directories(tree / "dados");
    package.folder_count += 1;
    for (std::size_t i = 0; i < shape.large_files; ++i) {
      fill(content, shape.large_file_bytes, shape.random_share, random);
      write_file(tree / "dados" / ("parte-" + std::to_string(i) + ".bin"), content);
      package.content_bytes += content.size();
      package.file_count += 1;
    }
  } else {
    // Three levels: f top folders, f² middle ones, the rest at the bottom.
    std::size_t top = 1;
    // Smallest top with top³ at least folders: 30 gives 4, since 3³ is 27.
    while (top * top * top < shape.folders) {
      ++top;
    }
    std::vector<fs::path> folders;
    // Depth-first, stopping at the wanted count: with 30 and top 4, mod0 takes 21 paths, then
    // mod1, its pacote0 with four recurso folders, pacote1 and two more.
    for (std::size_t a = 0; a < top && folders.size() < shape.folders; ++a) {
      const fs::path first = fs::path("mod" + std::to_string(a));
      folders.push_back(first);
      for (std::size_t b = 0; b < top && folders.size() < shape.folders; ++b) {
        const fs::path second = first / ("pacote" + std::to_string(b));
        folders.push_back(second);
        for (std::size_t c = 0; c < top && folders.size() < shape.folders; ++c) {
          folders.push_back(second / ("recurso" + std::to_string(c)));
        }
      }
    }
    for (const fs::path& folder : folders) {
      fs::create_directories(tree / folder);
    }
    package.folder_count += folders.size();
    // Inclusive range: min 100 and max 200 give 101 possible sizes, 100 to 200.
    const std::size_t span = shape.max_file_bytes - shape.min_file_bytes + 1;
    for (std::size_t i = 0; i < shape.files; ++i) {
      // Files are dealt round-robin, so file i lands in folders[i % count].
      const fs::path& folder = folders[i % folders.size()];
      fill(content, shape.min_file_bytes + random.below(span), shape.random_share, random);
      std::string name = "arquivo" + std::to_string(i);
      if (shape.max_path_chars > 0) {
        // The folder's path, a slash, the name, ".dat": lengthened to the chosen length.
        const std::size_t wanted =
            shape.min_path_chars + random.below(shape.max_path_chars - shape.min_path_chars + 1);
        // For "mod0/pacote0" and "arquivo7": 12 + 1 + 8 + 4 = 25; a wanted 40 appends 15
        // characters cycled from PADDING, while a natural length already at or above wanted
        // appends none.
        const std::size_t natural = folder.generic_string().size() + 1 + name.size() + 4;
        for (std::size_t k = 0; natural + k < wanted; ++k) {
          name += PADDING[k % PADDING.size()];
        }
      }
      write_file(tree / folder / (name + ".dat"), content);
      package.content_bytes += content.size();
      package.file_count += 1;
    }
  }

  package.archive = work / (shape.name + ".zip");
  // zip updates an existing archive rather than replacing it, so the old one is removed first.
  fs::remove(package.archive);
  // -X: no extra attributes (owners, extended times); -D is not given, so folder entries are
  // stored as a packer makes them.
  const RunResult zipped =
      run_process({"zip", "-q", "-r", "-X", package.archive.string(), "."}, tree);
  if (!zipped.succeeded()) {
    throw std::runtime_error("zip failed for package " + shape.name);
  }
  // Only after a successful zip; on failure the tree stays for inspection.
  fs::remove_all(tree);
  package.archive_bytes = fs::file_size(package.archive);
  package.sha256 = kestrun_unified::platform::sha256_file(package.archive);
  return package;
}

}  // namespace kestrun_bench
