// The installation store: one content-addressed install folder per product, version and
// archive digest under USER_ROOT/"apps"/<id>, each with an install marker that records the
// SHA-256 of every file, and one current record per product under USER_ROOT/"current".
//
// A published install folder is never modified, repaired or deleted; it is trusted only after
// a full re-walk and re-hash of its content matches its marker, on every use. It appears
// under its name complete, marker included, in one rename that never replaces anything, so
// a process killed at any moment leaves no folder that blocks the next installation. Work on one
// product is serialised between processes (and between attempts in one process) by the
// product's lock file, and whatever an attempt half-made is removed when it ends, however it
// ends.
//
// The store takes its surroundings as values (InstallContext), so that tests point it at
// temporary folders and a local service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/platform/file_lock.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/service/client.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::install {

using unified_launcher::ProgressCallback;

// Layout inside a product root.
inline constexpr std::string_view LOCK_FILE = ".install.lock";
inline constexpr std::string_view STAGING_PREFIX = ".incoming-";
inline constexpr std::string_view STAGED_ARCHIVE = "package.zip";
inline constexpr std::string_view PAYLOAD_FOLDER = "payload";
// Characters of the archive digest in an install folder's name.
inline constexpr std::size_t FOLDER_DIGEST_PREFIX = 20;
inline constexpr std::int64_t MARKER_SCHEMA = 1;
inline constexpr std::int64_t CURRENT_SCHEMA = 1;
// Cap on reading an install marker back: 32 MiB covers the largest marker the package rules
// admit (25,000 files with paths of 240 code points, up to about 26 MB with non-ASCII paths).
inline constexpr std::size_t MARKER_READ_LIMIT = 33554432;
// Block in which a validation reads each installed file (per hashing thread).
inline constexpr std::size_t VALIDATION_BLOCK = 65536;

inline constexpr std::string_view INSTALL_BUSY =
    "Outra instalação deste servidor está em andamento. Aguarde e tente novamente.";
inline constexpr std::string_view LOCK_FILE_IS_LINK =
    "O arquivo de instalação não pode ser um link.";
inline constexpr std::string_view INVALID_INSTALL = "Instalação do servidor inválida.";
inline constexpr std::string_view INSTALL_MISMATCH =
    "A instalação existente não corresponde à atualização verificada.";
inline constexpr std::string_view FILES_CHANGED =
    "Os arquivos instalados foram alterados ou estão incompletos.";
inline constexpr std::string_view EXECUTABLE_MISSING = "Executável ausente na instalação.";
inline constexpr std::string_view LINK_IN_INSTALL = "A instalação contém um link não permitido.";
inline constexpr std::string_view SPECIAL_IN_INSTALL = "A instalação contém um arquivo especial.";
inline constexpr std::string_view OUTSIDE_PRODUCT_ROOT =
    "Pasta temporária fora do diretório de instalação.";

inline constexpr std::string_view PREPARING = "Preparando atualização do servidor...";
inline constexpr std::string_view CHECKING = "Conferindo e preparando os arquivos...";
inline constexpr std::string_view VERIFIED = "Arquivos verificados. Pronto para abrir.";
inline constexpr std::string_view INSTALLED = "Atualização instalada. Pronto para abrir.";

// The steps of a fresh installation by ensure_installed, in the order in which they begin.
enum class InstallStep {
  create_staging,    // a new staging folder in the product root
  create_payload,    // its "payload" folder
  download,          // the archive into the staging folder
  extract,           // vetting and unpacking into the payload
  write_marker,      // the install marker into the payload
  publish,           // the payload renamed to the install folder's name
  validate,          // the published folder re-walked and re-hashed
  record_current,    // the current record
  report_installed,  // the final progress report
  clean_up,          // removal of the staging folder
};

// What the store works with. Production: the default core's client and USER_ROOT(). The
// referenced objects must outlive every call that uses the context.
struct InstallContext {
  const service::ServiceClient& client;
  std::filesystem::path user_root;
  // The file system behind the install marker, the current record and the removals of step
  // 14 (a seam for simulated disk failures).
  const platform::FileOps& ops = platform::native_file_ops();
  // The digest engine's seam for every digest the installation computes: the download's, the
  // unpacked files' and the validation's (a development build's test may make them fail; a
  // release build's does nothing).
  platform::DigestSeam digests{};
  // How long the publishing rename and the removals of the cleanup keep trying while another
  // program holds a file in their way (platform::RetryBudget): long, since an on-access
  // scanner opens each new file of a whole download, and giving up means downloading it
  // all again. Every other rename and removal keeps the short budget.
  platform::RetryBudget retry_budget = platform::LONG_RETRY_BUDGET;
#if KESTRUN_DEV_SEAMS
  // Development builds only: called as each step of a fresh installation begins, on the
  // installing thread, with the lock held. A test ends its process here to stop an
  // installation dead at that step.
  std::function<void(InstallStep)> at_step = nullptr;
#endif
};

// Relative path ("/"-separated, letter case as on disk) → lower-case hexadecimal SHA-256.
using InstalledFiles = std::unordered_map<std::string, std::string>;

// user_root/"apps"/<product id>.
std::filesystem::path _product_root(const std::filesystem::path& user_root, const Product& product);

// The product root joined with "<version>-<first 20 digits of sha256>".
std::filesystem::path _install_path(const std::filesystem::path& user_root, const Product& product,
                                    const Manifest& manifest);

// Every regular file below `folder` with its digest, except the top-level marker. Throws
// LauncherError LINK_IN_INSTALL for a link or junction anywhere below `folder`, and
// SPECIAL_IN_INSTALL for an entry that is neither a folder nor a regular file (both as the
// folder's listing records the entry's kind); a failure to list a folder or to read a file
// passes through untranslated. The whole tree is walked before anything is hashed, and the
// files are hashed on all cores.
InstalledFiles _inventory(const std::filesystem::path& folder);

// Validates `folder` as the installation of `manifest` and returns the bot executable inside
// it (`folder` joined with the components of the product's `executable`). In this order:
// INVALID_INSTALL (a link, not a folder, or not _install_path of this manifest), the marker
// read with the cap MARKER_READ_LIMIT and its identity members (INSTALL_MISMATCH), `files`
// holding 1 to MAX_FILES members (FILES_CHANGED) and equal to _inventory (FILES_CHANGED, or
// the walk's own messages), and the executables listed in `files` (EXECUTABLE_MISSING). The
// folder is walked and hashed on all cores while the marker is read; that work's result and
// failures count only once the marker has passed, so the outcome is that of the order above.
// `digests` is the digest engine's seam. Takes no lock and writes nothing. Any thread but the
// UI thread.
std::filesystem::path _validate_install(const std::filesystem::path& user_root,
                                        const Product& product, const std::filesystem::path& folder,
                                        const Manifest& manifest,
                                        platform::DigestSeam digests = {});

// The product's installation lock, held from construction to destruction.
class InstallLock {
 public:
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  ~InstallLock() = default;

 private:
  friend InstallLock _install_lock(const std::filesystem::path& folder);
  explicit InstallLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// Creates the product root `folder` with `_mkdir` (refusing links in it and its ancestors),
// refuses a lock file that is a link (LOCK_FILE_IS_LINK), opens or creates the lock file
// (0600; a single byte 0x00 written and synced when it is empty) and takes its exclusive lock
// without waiting: INSTALL_BUSY at once when another holder has it, in this process or
// another. The lock file stays on disk. Other failures pass through untranslated.
[[nodiscard]] InstallLock _install_lock(const std::filesystem::path& folder);

// Removes `path` with everything below it (links removed as links, never followed) after the
// containment tests: the resolved parent of `path` must be the resolved `parent`, `path` must
// not be a link, and the parent of the resolved `path` must be the resolved `parent`;
// otherwise LauncherError OUTSIDE_PRODUCT_ROOT. A missing `path` is no error; a failure of
// the removal (`ops.remove`, trying for `budget` while a file is held) passes through
// untranslated.
void _remove_generated(const std::filesystem::path& path, const std::filesystem::path& parent,
                       const platform::FileOps& ops = platform::native_file_ops(),
                       platform::RetryBudget budget = platform::SHORT_RETRY_BUDGET);

// Writes user_root/"current"/"<id>.json" with `_atomic_json`: schema, product, version,
// sha256 and directory (`folder` as given, in native form).
void _record_current(const InstallContext& context, const Product& product,
                     const std::filesystem::path& folder, const Manifest& manifest);

// Makes sure the package that the product's manifest names now is installed and verified,
// and returns its bot executable. Reads the manifest, takes the product's lock, and either
// validates the existing install folder (progress 100 only) or downloads, vets and unpacks a
// new one into a staging folder, writes its install marker there, publishes the complete
// payload under the install folder's name in one rename that never replaces anything
// (platform::rename_no_replace), validates it from disk (progress 0, 0 to 80, 82, 100),
// writing the current record after either. A process that dies at any moment therefore
// leaves either no install folder or a complete, marked one, never a folder without its
// marker. Every failure passes through unchanged after the staging folder (and an install
// folder published by this call but not yet validated and recorded) has been removed; an
// error of that cleanup replaces the one in flight, and when the install folder cannot be
// removed the staging folder stays. Whatever `progress` throws (Cancelled) leaves the same
// way. Any thread but the UI thread.
std::filesystem::path ensure_installed(const InstallContext& context, const Product& product,
                                       const ProgressCallback& progress);

}  // namespace kestrun_unified::install
