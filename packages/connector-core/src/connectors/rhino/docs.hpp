#pragma once
// The RhinoScript documentation tools, answered inside the connector from the
// embedded reference of the rhinoscriptsyntax module, so they work while Rhino
// is closed: a keyword search, full documentation for a topic, the module list,
// and one module's functions.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace drevon_connector_core::connectors::rhino {

struct DocFunction {
    std::string name;
    std::string signature;
    std::string description;
    std::string argument_desc;
    std::string returns;
    std::vector<std::string> example;
    // Lower-cased once when read, for the search.
    std::string lower_text;       // name, a space, description
    std::string lower_signature;
};

struct DocModule {
    std::string module_name;
    std::vector<DocFunction> functions;
};

using Reference = std::vector<DocModule>;

// Reads a reference document strictly: every key present once, each of its type.
std::expected<Reference, std::string> parse_reference(std::string_view text);
// The embedded reference, read on first use. A document that does not read is
// a build defect: the process ends with "rhino/rhinoscriptsyntax.json is valid".
const Reference& reference();

// Full Unicode lower-casing, independent of the locale.
std::string lower(std::string_view text);
// The score of `words` over `text` (both lower-cased): 2 per word that stands
// alone or begins or ends the text, 1 per word found elsewhere, 0 otherwise.
unsigned score(const std::vector<std::string>& words, std::string_view text);

struct Match {
    const DocModule* module;
    const DocFunction* function;
};
// The best `limit` functions for the query, best first; ties by name, then by
// reference order.
std::vector<Match> search(const Reference& reference, std::string_view query, std::size_t limit);
// Every module name, ascending.
std::vector<std::string> module_names(const Reference& reference);

// The answer for one of the four documentation tools; none for any other tool.
std::optional<nlohmann::json> documentation(const Reference& reference, std::string_view tool,
                                            const nlohmann::json& arguments);
std::optional<nlohmann::json> documentation(std::string_view tool, const nlohmann::json& arguments);

}  // namespace drevon_connector_core::connectors::rhino
