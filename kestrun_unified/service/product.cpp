// The validating construction of a Product: the rules run in field order, and the record
// is made only after every one of them has passed. The fields are stored exactly as passed;
// the trimmed values that the rules return are not kept.
#include <optional>
#include <string>
#include <utility>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::service {

namespace {

constexpr std::size_t NAME_LIMIT = 100;
constexpr std::size_t DESCRIPTION_LIMIT = 1500;

void check_id(const json::Value& id) {
  if (!id.is_string() || !matches_id_pattern(id.as_string()) ||
      WINDOWS_RESERVED().contains(id.as_string())) {
    throw LauncherError("Identificador de servidor inválido.");
  }
}

}  // namespace

Product make_product(const json::Value& id, const json::Value& name, const json::Value& description,
                     const json::Value& page_url, const json::Value& manifest_url,
                     const json::Value& executable, const json::Value& client_executable) {
  check_id(id);
  _text(name, NAME_LIMIT, "Nome");
  _text(description, DESCRIPTION_LIMIT, "Descrição");
  _url(page_url);
  _url(manifest_url, ".json");
  _relative(executable, true);
  std::optional<std::string> client;
  if (!client_executable.is_null()) {
    _relative(client_executable, true);
    if (text::case_fold(client_executable.as_string()) == text::case_fold(executable.as_string())) {
      throw LauncherError("Bot e cliente devem ter executáveis distintos.");
    }
    client = client_executable.as_string();
  }
  return Product(Product::Unchecked{}, id.as_string(), name.as_string(), description.as_string(),
                 page_url.as_string(), manifest_url.as_string(), executable.as_string(),
                 std::move(client));
}

}  // namespace kestrun_unified::service
