// The demo bot that the development service packs into its packages. It stands in for a
// real bot: it reads what the launcher hands it through its environment, writes a short
// note into its data folder ("last-run.txt") and prints the same lines, then exits. It opens
// no window. The session token is never written or printed: the note only says whether one
// arrived.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

constexpr const char* NOTE_FILE = "last-run.txt";
constexpr int FAILURE = 1;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  // One thread only, so the shared result of std::gmtime is safe here.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "kestrun-bot: %s\n", message.c_str());
  return FAILURE;
}

}  // namespace

int main() {
  const std::string product = variable("KESTRUN_PRODUCT_ID");
  const std::string data_folder = variable("KESTRUN_LAB_DATA_DIR");
  const std::string desktop_folder = variable("KESTRUN_DESKTOP_DATA_DIR");
  const std::string api = variable("KESTRUN_API_URL");
  const bool has_session = !variable("KESTRUN_ACCESS_TOKEN").empty();

  if (product.empty() || data_folder.empty()) {
    return fail("KESTRUN_PRODUCT_ID e KESTRUN_LAB_DATA_DIR devem vir do launcher.");
  }
  std::error_code error;
  const std::filesystem::path folder(data_folder);
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail("não foi possível criar a pasta de dados " + data_folder + ".");
  }

  std::string note;
  note += "Bot de demonstração do servidor: " + product + "\n";
  note += "Pasta de dados: " + data_folder + "\n";
  if (desktop_folder != data_folder) {
    note += "Pasta de dados do desktop (difere): " + desktop_folder + "\n";
  }
  note += "Serviço: " + api + "\n";
  note += std::string("Sessão recebida: ") + (has_session ? "sim" : "não") + "\n";
  note += "Pasta do bot: " + std::filesystem::current_path(error).string() + "\n";
  note += "Execução: " + utc_now() + "\n";

  // Written beside and renamed, so that a reader never sees half a note.
  const std::filesystem::path target = folder / NOTE_FILE;
  const std::filesystem::path temporary = folder / (std::string(NOTE_FILE) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << note;
    if (!out.flush()) {
      return fail("não foi possível escrever " + temporary.string() + ".");
    }
  }
  std::filesystem::rename(temporary, target, error);
  if (error) {
    return fail("não foi possível escrever " + target.string() + ".");
  }
  std::fputs(note.c_str(), stdout);
  return has_session ? 0 : FAILURE;
}
