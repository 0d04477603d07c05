// The catalog validation over arbitrary parsed documents. Every outcome is either a product
// list or one of the catalog's and Product's sentences, never another exception. An accepted
// catalog has schema 1 and 1 to 50 rows, each an object with a boolean "enabled" and an
// identifier no other row has; the list holds exactly the switched-on rows, in document order,
// each field as the row wrote it, and every record passes the Product rules again.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/catalog.h"
#include "kestrun_unified/service/validation.h"

namespace {

namespace json = kestrun_unified::json;
namespace text = kestrun_unified::text;
using kestrun_unified::SERVICE_HOST;
using kestrun_unified::fuzz::one_of;
using kestrun_unified::service::_url;
using kestrun_unified::service::catalog_from_document;
using kestrun_unified::service::LauncherError;
using kestrun_unified::service::make_product;
using kestrun_unified::service::Product;
using kestrun_unified::service::WINDOWS_RESERVED;

// Built at static initialization from SERVICE_HOST, so unlike the other sentences it cannot be a
// constexpr view; is_sentence compares it on its own before the fixed list.
const std::string HTTPS_MESSAGE =
    "O endereço deve usar HTTPS no domínio " + std::string(SERVICE_HOST) + ".";
// Named apart from the list because the entry point also demands exactly this sentence whenever
// the schema is absent, not an integer, or not 1.
constexpr std::string_view SCHEMA_MESSAGE = "Versão do catálogo não suportada.";

// Any LauncherError text other than these exact strings aborts the run, so a reworded message
// counts as a broken property.
bool is_sentence(std::string_view message) {
  return message == HTTPS_MESSAGE ||
         one_of(
             message,
             {SCHEMA_MESSAGE, "Extensão de catálogo ou manifesto não suportada.",
              "Catálogo de servidores inválido.", "Entrada de servidor inválida.",
              "Campos obrigatórios ausentes no catálogo.", "Catálogo contém servidores duplicados.",
              "Nenhum servidor está disponível no momento.", "Identificador de servidor inválido.",
              "Nome inválido no catálogo.", "Descrição inválido no catálogo.",
              "Endereço de atualização inválido.", "O pacote contém um caminho inválido.",
              "O pacote contém um caminho incompatível com Windows.",
              "Executável inválido no catálogo.",
              "Bot e cliente devem ter executáveis distintos."});
}

// A missing or non-string member aborts instead of throwing; the reference points into the parsed
// document and lives as long as it does.
const std::string& string_member(const json::Object& row, std::string_view key) {
  const json::Value* value = row.find(key);
  FUZZ_CHECK(value != nullptr && value->is_string());
  return value->as_string();
}

// Each field is compared to the row's text unchanged, so acceptance must not trim or re-case what
// it keeps.
void check_product(const Product& product, const json::Object& row) {
  FUZZ_CHECK(product.id() == string_member(row, "id"));
  FUZZ_CHECK(product.name() == string_member(row, "name"));
  FUZZ_CHECK(product.description() == string_member(row, "description"));
  FUZZ_CHECK(product.page_url() == string_member(row, "page_url"));
  FUZZ_CHECK(product.manifest_url() == string_member(row, "manifest_url"));
  FUZZ_CHECK(product.executable() == string_member(row, "executable"));
  const json::Value* client = row.find("client_executable");
  // An absent member and a JSON null both mean no client executable; any other value must be kept
  // as written and differ from the main executable after case folding, so a pair like "Bot.exe"
  // and "bot.EXE" never passes.
  if (client == nullptr || client->is_null()) {
    FUZZ_CHECK(!product.client_executable());
  } else {
    FUZZ_CHECK(product.client_executable() && *product.client_executable() == client->as_string());
    FUZZ_CHECK(text::case_fold(*product.client_executable()) !=
               text::case_fold(product.executable()));
  }

  // Static so the pattern is compiled once per process; it allows one lowercase letter followed by
  // up to 39 lowercase letters, digits or hyphens, 1 to 40 characters in all.
  static const std::regex id_pattern("^[a-z][a-z0-9-]{0,39}$");
  FUZZ_CHECK(std::regex_match(product.id(), id_pattern));
  FUZZ_CHECK(!WINDOWS_RESERVED().contains(product.id()));
  // Passing an accepted address through _url again must return it unchanged; the manifest address
  // also has to satisfy the ".json" suffix.
  FUZZ_CHECK(_url(json::Value(product.manifest_url()), ".json") == product.manifest_url());
  FUZZ_CHECK(_url(json::Value(product.page_url())) == product.page_url());
  FUZZ_CHECK(text::to_lower(product.executable()).ends_with(".exe"));

  // Rebuilds the product from its own fields, so the accepted record must pass the Product rules a
  // second time and keep the same id.
  const Product again = make_product(
      json::Value(product.id()), json::Value(product.name()), json::Value(product.description()),
      json::Value(product.page_url()), json::Value(product.manifest_url()),
      json::Value(product.executable()),
      product.client_executable() ? json::Value(*product.client_executable()) : json::Value());
  FUZZ_CHECK(again.id() == product.id());
}

// Runs only when catalog_from_document returned, and re-derives from the raw document what
// acceptance must imply.
void check_accepted(const json::Object& document, const std::vector<Product>& products) {
  const json::Value* schema = document.find("schema");
  FUZZ_CHECK(schema != nullptr && schema->is_integer() && schema->as_integer() == 1);
  const json::Value* rows = document.find("products");
  FUZZ_CHECK(rows != nullptr && rows->is_array());
  FUZZ_CHECK(!rows->as_array().empty() && rows->as_array().size() <= 50);
  FUZZ_CHECK(!products.empty());

  // Every row's id goes into the set, enabled or not, so a duplicate hidden in a switched-off row
  // also breaks the property.
  std::set<std::string> ids;
  std::size_t next = 0;
  for (const json::Value& row : rows->as_array()) {
    FUZZ_CHECK(row.is_object());
    const json::Value* enabled = row.as_object().find("enabled");
    FUZZ_CHECK(enabled != nullptr && enabled->is_bool());
    FUZZ_CHECK(ids.insert(string_member(row.as_object(), "id")).second);
    if (enabled->as_bool()) {
      // Enabled rows pair with products in order: rows [on, off, on] map to products[0] and
      // products[1], leaving next at 2.
      FUZZ_CHECK(next < products.size());
      check_product(products[next++], row.as_object());
    }
  }
  // The list may hold nothing beyond the switched-on rows.
  FUZZ_CHECK(next == products.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text that is not JSON, or whose top level is not an object, ends the run without any check.
  json::Value parsed;
  try {
    parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const json::ParseError&) {
    return 0;
  }
  if (!parsed.is_object()) {
    return 0;
  }
  const json::Object& document = parsed.as_object();

  try {
    // Any LauncherError from validation lands in the catch below; any other exception escapes and
    // libFuzzer reports it.
    check_accepted(document, catalog_from_document(document));
  } catch (const LauncherError& error) {
    FUZZ_CHECK(is_sentence(error.what()));
    const json::Value* schema = document.find("schema");
    // A bad schema must win over every other sentence, whatever else the document gets wrong.
    if (schema == nullptr || !schema->is_integer() || schema->as_integer() != 1) {
      FUZZ_CHECK(error.what() == SCHEMA_MESSAGE);
    }
  }
  return 0;
}
