// A model's arguments for a Rhino tool, rebuilt from the tool's schema: the
// first byte picks the tool, the rest is the JSON arguments. Never a crash;
// what is sent holds only keys of the schema.
#include <cstdlib>

#include "connectors/rhino/arguments.hpp"
#include "connectors/rhino/connector.hpp"
#include "fuzz_target.hpp"
#include "util/json_strict.hpp"

namespace rhino = drevon_connector_core::connectors::rhino;

FUZZ_TARGET(rhino_arguments) {
    if (size == 0) return;
    const auto& tools = rhino::tools();
    const auto& tool = tools[data[0] % tools.size()];
    auto arguments = drevon_connector_core::util::parse_json_strict(zelvo_fuzz::as_text(data + 1, size - 1));
    if (!arguments) return;
    auto rebuilt = rhino::rebuild_arguments(tool.name, tool.input_schema, *arguments);
    if (!rebuilt) return;
    for (const auto& [key, value] : rebuilt->items())
        if (!tool.input_schema["properties"].contains(key)) std::abort();
    if (tool.name == "create_objects") (void)rhino::reshape_create_objects(*rebuilt);
}
