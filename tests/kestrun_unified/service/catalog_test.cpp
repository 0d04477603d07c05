#include "kestrun_unified/service/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kestrun_unified/service/service_fixture.h"

namespace kestrun_unified::service {
namespace {

using kestrun_tools::json_response;
using testing::ServiceFixture;

const std::string CATALOG_PATH = "/kestrun-servers.json";

// A valid row as JSON text, with `extra` members appended and `without` left out.
std::string row(const std::string& id, bool enabled = true, const std::string& extra = "",
                const std::string& without = "") {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"" + id + "\""},
      {"name", "\" Servidor " + id + " \""},
      {"description", "\"Bot do servidor " + id + ".\""},
      {"page_url", "\"https://kestrun.example/servidores/" + id + "\""},
      {"manifest_url", "\"https://kestrun.example/servidores/" + id + "/manifest.json\""},
      {"executable", "\"bin/" + id + ".exe\""},
      {"enabled", enabled ? "true" : "false"},
  };
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (key != without) {
      text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    }
  }
  if (!extra.empty()) {
    text += ", " + extra;
  }
  return text + "}";
}

std::string rows(int count, const std::string& prefix = "s") {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += (i > 0 ? ", " : "") + row(prefix + std::to_string(i));
  }
  return text;
}

std::string catalog(const std::string& products, const std::string& extra = "") {
  return "{\"schema\": 1, \"products\": [" + products + "]" + (extra.empty() ? "" : ", " + extra) +
         "}";
}

class CatalogTest : public ServiceFixture {
 protected:
  void publish(const std::string& document) {
    service_.answer("GET", CATALOG_PATH, json_response(document));
  }
};

TEST_F(CatalogTest, ReturnsTheSwitchedOnServersInDocumentOrder) {
  publish(catalog(row("corvane") + ", " + row("duskmoor", false) + ", " +
                  row("ashfell", true, "\"client_executable\": \"client/Ashfell.exe\"") + ", " +
                  row("brightwater", true, "\"client_executable\": null, \"notes\": [1, \"x\"]")));

  const std::vector<Product> products = fetch_catalog(client_);

  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(products[0].id(), "corvane");
  EXPECT_EQ(products[1].id(), "ashfell");
  EXPECT_EQ(products[2].id(), "brightwater");
  EXPECT_EQ(products[0].name(), " Servidor corvane ");
  EXPECT_EQ(products[0].description(), "Bot do servidor corvane.");
  EXPECT_EQ(products[0].page_url(), "https://kestrun.example/servidores/corvane");
  EXPECT_EQ(products[0].manifest_url(), "https://kestrun.example/servidores/corvane/manifest.json");
  EXPECT_EQ(products[0].executable(), "bin/corvane.exe");
  EXPECT_EQ(products[0].client_executable(), std::nullopt);
  EXPECT_EQ(products[1].client_executable(), "client/Ashfell.exe");
  EXPECT_EQ(products[2].client_executable(), std::nullopt);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, CATALOG_PATH);
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(CatalogTest, FiftyRowsAreAccepted) {
  publish(catalog(rows(50)));

  EXPECT_EQ(fetch_catalog(client_).size(), 50u);
}

TEST_F(CatalogTest, FirstFaultDecidesTheMessage) {
  const std::string version = "Versão do catálogo não suportada.";
  const std::string extension = "Extensão de catálogo ou manifesto não suportada.";
  const std::string invalid = "Catálogo de servidores inválido.";
  const std::string entry = "Entrada de servidor inválida.";
  const std::string missing = "Campos obrigatórios ausentes no catálogo.";
  struct Row {
    std::string name;
    std::string document;
    std::string message;
  };
  const std::vector<Row> table = {
      {"schema absent", "{\"products\": [" + row("a") + "]}", version},
      {"schema true", "{\"schema\": true, \"products\": [" + row("a") + "]}", version},
      {"schema 1.0", "{\"schema\": 1.0, \"products\": [" + row("a") + "]}", version},
      {"schema text", "{\"schema\": \"1\", \"products\": [" + row("a") + "]}", version},
      {"schema 2", "{\"schema\": 2, \"products\": [" + row("a") + "]}", version},
      {"schema before extensions", "{\"schema\": 2, \"command\": \"x\"}", version},
      {"forbidden key with broken products", "{\"schema\": 1, \"products\": 5, \"command\": 1}",
       extension},
      {"forbidden key in other case", catalog(row("a"), "\"CoMmAnD\": \"x\""), extension},
      {"forbidden key nested", catalog(row("a"), "\"meta\": {\"env\": {}}"), extension},
      // Too large for a double: an infinity, which the number rule of extensions refuses.
      {"an extension holding 1e400", catalog(row("a"), "\"build\": 1e400"), extension},
      {"a row extension holding an integer of 400 digits",
       catalog(row("a", true, "\"build\": [1" + std::string(399, '0') + "]")), extension},
      {"products in other case holds 33 rows",
       catalog(row("a"), "\"Products\": [" + rows(33) + "]"), extension},
      {"products absent", "{\"schema\": 1}", invalid},
      {"products not an array", "{\"schema\": 1, \"products\": {}}", invalid},
      {"products empty", catalog(""), invalid},
      {"51 rows", catalog(rows(51)), invalid},
      {"row not an object", catalog(row("a") + ", \"b\""), entry},
      {"enabled 1", catalog(row("a", true, "\"enabled\": 1", "enabled")), entry},
      {"enabled missing", catalog(row("a", true, "", "enabled")), entry},
      {"enabled missing before a row extension", catalog(row("a", true, "\"shell\": 1", "enabled")),
       entry},
      {"row extension before missing fields", catalog(row("a", true, "\"shell\": 1", "name")),
       extension},
      {"row key in other case is an extension", catalog(row("a", true, "\"ID\": \"http://x\"")),
       extension},
      {"missing key before a bad value", catalog(row("Bad Id", true, "", "executable")), missing},
      {"null value counts as present", catalog(row("a", true, "\"name\": null", "name")),
       "Nome inválido no catálogo."},
      {"identifier in upper case", catalog(row("Corvane")), "Identificador de servidor inválido."},
      {"switched-off row with a foreign address",
       catalog(row("a") + ", " +
               row("b", false, "\"page_url\": \"https://other.example/b\"", "page_url")),
       "O endereço deve usar HTTPS no domínio kestrun.example."},
      {"client equal to the bot but for case",
       catalog(row("a", true, "\"client_executable\": \"BIN/A.EXE\"")),
       "Bot e cliente devem ter executáveis distintos."},
      {"empty client", catalog(row("a", true, "\"client_executable\": \"\"")),
       "O pacote contém um caminho inválido."},
      {"duplicate of a switched-off row", catalog(row("a", false) + ", " + row("a")),
       "Catálogo contém servidores duplicados."},
      {"every row switched off", catalog(row("a", false) + ", " + row("b", false)),
       "Nenhum servidor está disponível no momento."},
  };
  for (const Row& row_case : table) {
    SCOPED_TRACE(row_case.name);
    publish(row_case.document);
    EXPECT_EQ(failure_of([&] { fetch_catalog(client_); }), row_case.message);
  }
}

TEST_F(CatalogTest, RequestFailuresPassThrough) {
  service_.answer("GET", CATALOG_PATH, json_response("{}", 503));
  EXPECT_EQ(failure_of([&] { fetch_catalog(client_); }), "O servidor não concluiu a solicitação.");

  publish("[" + row("a") + "]");
  EXPECT_EQ(failure_of([&] { fetch_catalog(client_); }), std::string(INVALID_RESPONSE));
}

}  // namespace
}  // namespace kestrun_unified::service
