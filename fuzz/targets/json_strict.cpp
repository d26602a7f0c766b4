// The strict JSON reader: never crashes; a value it accepts writes out and reads
// back as the same value; its error texts stay short whatever the input.
#include <cstdlib>

#include "fuzz_target.hpp"
#include "util/json_strict.hpp"

namespace util = drevon_connector_core::util;

FUZZ_TARGET(json_strict) {
    const auto text = zelvo_fuzz::as_text(data, size);
    auto parsed = util::parse_json_strict(text, 64);
    if (!parsed) {
        if (parsed.error().size() > 512) std::abort();
        return;
    }
    if (text.find('\0') != std::string_view::npos) std::abort();
    auto again = util::parse_json_strict(parsed->dump(), 64);
    if (!again || *again != *parsed) std::abort();
    (void)util::describe_json_value(*parsed);
}
