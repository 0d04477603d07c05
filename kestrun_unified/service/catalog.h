// The server catalog: the one document at CATALOG_URL that lists the game servers for
// which a bot exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrun_unified/service/client.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::service {

using unified_launcher::Product;

inline constexpr std::int64_t CATALOG_SCHEMA = 1;
inline constexpr std::size_t MAX_PRODUCTS = 50;

// Downloads the catalog, validates all of it (one bad row, even a switched-off one, fails
// the whole load) and returns the switched-on servers in document order, never an empty
// list. Throws LauncherError with the sentence of the first fault found; the failures of
// `_request_json` pass through. Keeps nothing between calls; any thread but the UI thread.
std::vector<Product> fetch_catalog(const ServiceClient& client);

// The validation alone, over a document already fetched (the steps after the request).
std::vector<Product> catalog_from_document(const json::Object& document);

}  // namespace kestrun_unified::service
