/*
 * Turns the catalog JSON document into the list of enabled products. The document must have the
 * supported schema, no unknown keys and between 1 and MAX_PRODUCTS rows. Every row is checked
 * (keys, enabled flag, required fields, identifier unique across all rows) before the enabled ones
 * are kept in document order. make_row_product collects a row's values in FIELD_KEYS order and
 * passes them to make_product.
 */
#include "kestrun_unified/service/catalog.h"

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::service {

namespace {

// The field keys of a row, in the order of Product's fields; the first six are required.
constexpr std::array<std::string_view, 7> FIELD_KEYS = {
    "id", "name", "description", "page_url", "manifest_url", "executable", "client_executable"};
// FIELD_KEYS entries before this index must be present; only client_executable may be missing.
constexpr std::size_t REQUIRED_FIELDS = 6;

const std::unordered_set<std::string>& catalog_keys() {
  // The only keys _check_extras allows at the top level of the document.
  static const std::unordered_set<std::string> keys = {"schema", "products"};
  return keys;
}

const std::unordered_set<std::string>& row_keys() {
  static const std::unordered_set<std::string> keys = {
      "id",           "name",       "description",       "page_url",
      "manifest_url", "executable", "client_executable", "enabled"};
  return keys;
}

Product make_row_product(const json::Object& row) {
  // Slots start as default json::Value, so a missing optional field reaches make_product in that
  // default state.
  std::array<json::Value, FIELD_KEYS.size()> fields;
  for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i) {
    const json::Value* value = row.find(FIELD_KEYS[i]);
    if (value == nullptr) {
      if (i < REQUIRED_FIELDS) {
        throw LauncherError("Campos obrigatórios ausentes no catálogo.");
      }
      continue;  // no client: null
    }
    fields[i] = *value;
  }
  // The arguments follow FIELD_KEYS order, which must stay aligned with make_product's parameters.
  return make_product(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]);
}

}  // namespace

std::vector<Product> fetch_catalog(const ServiceClient& client) {
  return catalog_from_document(client._request_json(CATALOG_URL));
}

std::vector<Product> catalog_from_document(const json::Object& document) {
  const json::Value* schema = document.find("schema");
  // The schema is checked before anything else, so a document of another version gets the version
  // sentence and not a structural one.
  if (schema == nullptr || !schema->is_integer() || schema->as_integer() != CATALOG_SCHEMA) {
    throw LauncherError("Versão do catálogo não suportada.");
  }

  _check_extras(document, catalog_keys());

  const json::Value* products = document.find("products");
  if (products == nullptr || !products->is_array() || products->as_array().empty() ||
      products->as_array().size() > MAX_PRODUCTS) {
    throw LauncherError("Catálogo de servidores inválido.");
  }

  std::vector<Product> result;
  std::unordered_set<std::string> seen;
  for (const json::Value& entry : products->as_array()) {
    // A non-object entry fails here as well, before as_object is used on it.
    const json::Value* enabled = entry.is_object() ? entry.as_object().find("enabled") : nullptr;
    if (enabled == nullptr || !enabled->is_bool()) {
      throw LauncherError("Entrada de servidor inválida.");
    }
    const json::Object& row = entry.as_object();
    _check_extras(row, row_keys());
    Product product = make_row_product(row);
    // Identifiers are recorded before the enabled filter. Two rows with the same id fail the whole
    // load even when one of them is disabled.
    if (!seen.insert(product.id()).second) {
      throw LauncherError("Catálogo contém servidores duplicados.");
    }
    if (enabled->as_bool()) {
      result.push_back(std::move(product));
    }
  }

  // Rows that are all disabled are refused here, though each row was valid.
  if (result.empty()) {
    throw LauncherError("Nenhum servidor está disponível no momento.");
  }
  return result;
}

}  // namespace kestrun_unified::service
