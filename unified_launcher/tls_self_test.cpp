#include "unified_launcher/core_contract.h"
#include "unified_launcher/diagnostics.h"

namespace unified_launcher {

kestrun_unified::json::Object tls_self_test(const std::filesystem::path&) {
  throw LauncherError("O autoteste TLS ainda não está disponível nesta versão do launcher.");
}

}  // namespace unified_launcher
