/*
 * Answers four RhinoScript reference tools from JSON embedded in the program, without contacting
 * Rhino. The text is parsed once into modules and functions, and lower-cased search text is
 * prepared at that point. `documentation` picks the answer by tool name; two of the answers rank
 * functions through `search`, which adds up word scores, and two list modules or one module's
 * functions. Matches are pointers into the loaded reference, so the reference must outlive them.
 * The parsed data does not change after loading.
 */
#include "connectors/rhino/docs.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "rhino_files.hpp"
#include "util/ascii.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::connectors::rhino {

using nlohmann::json;

namespace {

constexpr std::string_view LOG_TARGET = "drevon_connector_core::connectors::rhino";

// `record` must already be known to be an object: on another type the look-up finds nothing and
// the error would wrongly speak of a missing field. An empty string is accepted.
std::expected<std::string, std::string> text_field(const json& record, const char* key) {
    auto found = record.find(key);
    if (found == record.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", util::describe_json_value(*found)));
    return found->get<std::string>();
}

// All six fields are required and the first failure, in the order they are read, is returned.
// Unknown fields are ignored.
std::expected<DocFunction, std::string> read_function(const json& record) {
    if (!record.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct DocFunction", util::describe_json_value(record)));
    DocFunction function;
    // Pairs each JSON key with the member it fills, so the five text fields share one check. The
    // pointers refer to the local `function` and are used only before it is returned.
    std::pair<const char*, std::string*> texts[] = {{"Name", &function.name},
                                                    {"Signature", &function.signature},
                                                    {"Description", &function.description},
                                                    {"ArgumentDesc", &function.argument_desc},
                                                    {"Returns", &function.returns}};
    for (auto& [key, target] : texts) {
        auto value = text_field(record, key);
        if (!value) return std::unexpected(value.error());
        *target = std::move(*value);
    }
    // Handled apart from the others because it is a list of lines. An empty list is valid, but the
    // key must be present.
    auto example = record.find("Example");
    if (example == record.end()) return std::unexpected(std::string("missing field `Example`"));
    if (!example->is_array())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", util::describe_json_value(*example)));
    for (const auto& line : *example) {
        if (!line.is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string", util::describe_json_value(line)));
        function.example.push_back(line.get<std::string>());
    }
    // Prepared while loading so that a search does not convert the whole reference again. The
    // query goes through the same `lower`, which is what makes matching ignore case. The space
    // keeps the name from running into the first word of the description.
    function.lower_text = lower(function.name + " " + function.description);
    function.lower_signature = lower(function.signature);
    return function;
}

// One unreadable function fails the whole module, and through `parse_reference` the whole
// reference, so a partly loaded one is not used.
std::expected<DocModule, std::string> read_module(const json& record) {
    if (!record.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected struct DocModule", util::describe_json_value(record)));
    DocModule module;
    auto name = text_field(record, "ModuleName");
    if (!name) return std::unexpected(name.error());
    module.module_name = std::move(*name);
    auto functions = record.find("functions");
    if (functions == record.end()) return std::unexpected(std::string("missing field `functions`"));
    if (!functions->is_array())
        return std::unexpected(
            fmt::format("invalid type: {}, expected a sequence", util::describe_json_value(*functions)));
    for (const auto& entry : *functions) {
        auto function = read_function(entry);
        if (!function) return std::unexpected(function.error());
        module.functions.push_back(std::move(*function));
    }
    return module;
}

// The words of a lower-cased query, split at runs of Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        // Remembers where the character began, so its original bytes can be appended below without
        // encoding it again.
        const std::size_t start = pos;
        auto ch = util::next_char(text, pos);
        if (!ch) {
            ++pos;  // not reached for valid text; keeps the loop finite
            continue;
        }
        if (util::is_unicode_whitespace(*ch)) {
            // Runs of white space must not yield empty words: an empty word is found in any text
            // and would score for each function. "  add  curve " gives "add" and "curve".
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    // The last word has no white space after it to end it, so it is added here.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// A missing argument and one of the wrong type both give an empty string. As a query it has no
// words, so the search finds nothing and the caller gets the "no functions" answer.
std::string text_argument(const json& arguments, const char* key) {
    if (!arguments.is_object()) return {};
    auto found = arguments.find(key);
    return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Anything but a non-negative whole number gives 0, including -1, 2.5 and "10", and `search`
// returns nothing for 0. No default limit is set here; it has to arrive in the arguments, as it
// does when `rebuild_arguments` fills it from the schema.
std::size_t count_argument(const json& arguments, const char* key) {
    if (!arguments.is_object()) return 0;
    auto found = arguments.find(key);
    if (found == arguments.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::size_t>();
    // The JSON parser stores non-negative numbers as unsigned, but a value built in code from a
    // signed integer arrives here.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::size_t>();
    return 0;
}

// The answer is an array in both cases. With no match it holds a single element with "message" and
// "suggestion" in place of function entries.
json search_answer(const Reference& reference, const json& arguments) {
    const std::string query = text_argument(arguments, "query");
    const auto matches = search(reference, query, count_argument(arguments, "limit"));
    json answer = json::array();
    if (matches.empty()) {
        answer.push_back({{"message", fmt::format("No functions found matching '{}'. Try different keywords.", query)},
                          {"suggestion", "Try broader terms like 'curve', 'surface', 'mesh', 'transform', etc."}});
        return answer;
    }
    // Descriptions are cut to 300 characters to keep a result list short; `docs_answer` gives them
    // in full.
    for (const auto& match : matches)
        answer.push_back({{"name", match.function->name},
                          {"signature", match.function->signature},
                          {"description", std::string(util::take_chars(match.function->description, 300))},
                          {"module", match.module->module_name}});
    return answer;
}

json docs_answer(const Reference& reference, const json& arguments) {
    const std::string topic = text_argument(arguments, "topic");
    const auto matches = search(reference, topic, count_argument(arguments, "max_functions"));
    if (matches.empty()) {
        std::string modules;
        // The separator is added only once the string has content, so names A and B give "A, B"
        // with no comma at the start.
        for (const auto& name : module_names(reference)) modules += (modules.empty() ? "" : ", ") + name;
        return {{"success", false},
                {"message", fmt::format("No functions found for topic '{}'", topic)},
                {"suggestion", "Try different keywords. Available modules: " + modules}};
    }
    // Examples are included unless the argument is exactly false; a missing key or another value
    // keeps them. The order of the tests matters, because reading a key that is absent from a
    // const JSON object is undefined behaviour.
    const bool examples = !(arguments.is_object() && arguments.contains("include_examples") &&
                            arguments["include_examples"] == false);
    json documentation = json::array();
    for (const auto& match : matches) {
        json entry = {{"name", match.function->name},
                      {"module", match.module->module_name},
                      {"signature", match.function->signature},
                      {"description", match.function->description},
                      {"parameters", match.function->argument_desc},
                      {"returns", match.function->returns}};
        if (examples) entry["example"] = match.function->example;
        documentation.push_back(std::move(entry));
    }
    // "functions_found" counts the entries returned, after the limit. If 40 functions match and
    // `max_functions` is 5, it says 5.
    return {{"success", true},
            {"topic", topic},
            {"functions_found", matches.size()},
            {"documentation", std::move(documentation)},
            {"usage_reminder",
             "Use these EXACT function signatures when writing code. Import with: import rhinoscriptsyntax as rs"}};
}

json modules_answer(const Reference& reference) {
    // Sorts pointers, so the modules are not copied and the shared reference keeps its own order.
    std::vector<const DocModule*> sorted;
    for (const auto& module : reference) sorted.push_back(&module);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DocModule* a, const DocModule* b) { return a->module_name < b->module_name; });
    json modules = json::array();
    std::size_t total = 0;
    for (const DocModule* module : sorted) {
        json examples = json::array();
        // Takes the first five names in the order the reference lists them. A module of 12
        // functions shows 5 names but still reports a "function_count" of 12.
        for (std::size_t i = 0; i < module->functions.size() && i < 5; ++i) examples.push_back(module->functions[i].name);
        modules.push_back({{"module", module->module_name},
                           {"function_count", module->functions.size()},
                           {"example_functions", std::move(examples)}});
        total += module->functions.size();
    }
    return {{"total_modules", reference.size()}, {"total_functions", total}, {"modules", std::move(modules)}};
}

json module_answer(const Reference& reference, const json& arguments) {
    const std::string wanted = text_argument(arguments, "module_name");
    for (const auto& module : reference) {
        // ASCII case is ignored, and the first module that matches is used. The answer then
        // carries the module's own spelling, not the caller's.
        if (!util::iequals_ascii(module.module_name, wanted)) continue;
        json functions = json::array();
        for (const auto& function : module.functions)
            functions.push_back({{"name", function.name},
                                 {"signature", function.signature},
                                 {"description", std::string(util::take_chars(function.description, 150))}});
        return {{"module", module.module_name},
                {"function_count", module.functions.size()},
                {"functions", std::move(functions)}};
    }
    // An unknown or missing name is answered with the sorted list of modules, so the caller can
    // choose a valid one on the next try.
    return {{"error", fmt::format("Module '{}' not found", wanted)}, {"available_modules", module_names(reference)}};
}

}  // namespace

// Uses the root locale so that the result does not depend on the system's language: "I" becomes
// "i" even on a Turkish system, where local rules would give a dotless letter. Stored text and
// queries must both pass through here to be comparable.
std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Stops at the first module that fails and returns its error. An empty array is valid and gives an
// empty reference.
std::expected<Reference, std::string> parse_reference(std::string_view text) {
    auto parsed = util::parse_json_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_array())
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", util::describe_json_value(*parsed)));
    Reference reference;
    for (const auto& entry : *parsed) {
        auto module = read_module(entry);
        if (!module) return std::unexpected(module.error());
        reference.push_back(std::move(*module));
    }
    return reference;
}

// Loaded on the first call and kept until the program ends, so the pointers in a `Match` taken
// from it stay valid. Text that does not parse ends the program, as the tool table does.
const Reference& reference() {
    static const Reference loaded = [] {
        auto parsed = parse_reference(embedded::REFERENCE_JSON.bytes);
        if (!parsed) {
            log::error(LOG_TARGET, "rhino/rhinoscriptsyntax.json is valid: {}", parsed.error());
            std::abort();
        }
        // Without the move, returning the contents of `parsed` would copy the whole reference.
        return std::move(*parsed);
    }();
    return loaded;
}

// A word found in the text adds 2 if it stands between spaces or the text starts or ends with it,
// and 1 if it is only found inside. For "addcurve adds a curve", "curve" and "add" each add 2,
// "dcur" adds 1 and "mesh" nothing. A word repeated in the query is counted again.
unsigned score(const std::vector<std::string>& words, std::string_view text) {
    // The added spaces let the first and last words pass the same whole-word test as those in the
    // middle. Only spaces separate words here: in "addcurve(points)" the word "points" adds just
    // 1.
    const std::string padded = " " + std::string(text) + " ";
    unsigned total = 0;
    for (const auto& word : words) {
        if (text.find(word) == std::string_view::npos) continue;
        if (padded.find(" " + word + " ") != std::string::npos || text.starts_with(word) || text.ends_with(word))
            total += 2;
        else
            total += 1;
    }
    return total;
}

// The results point into `reference`, so do not pass a temporary and keep the matches.
std::vector<Match> search(const Reference& reference, std::string_view query, std::size_t limit) {
    const auto words = words_of(lower(query));
    std::vector<std::pair<unsigned, Match>> kept;
    if (words.empty() || limit == 0) return {};
    for (const auto& module : reference)
        for (const auto& function : module.functions) {
            // The two texts are scored apart and added, so one query word can give up to 4. With
            // the text "addcurve adds a curve" and the signature "addcurve(points)", "addcurve"
            // gives 2 + 2 and "curve" gives 2 + 1. A function is kept if a single word matches;
            // the others need not.
            const unsigned total = score(words, function.lower_text) + score(words, function.lower_signature);
            if (total > 0) kept.push_back({total, Match{&module, &function}});
        }
    // Highest score first, then name in byte order. The stable sort leaves functions with equal
    // score and name in reference order, so the same query gives the same list each time.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.function->name < b.second.function->name;
    });
    std::vector<Match> matches;
    // The limit is applied after sorting, so it drops the weakest matches and not those that
    // happen to come last in the reference.
    for (std::size_t i = 0; i < kept.size() && i < limit; ++i) matches.push_back(kept[i].second);
    return matches;
}

// Returns sorted copies, which do not depend on the reference's lifetime. Repeated names are kept.
std::vector<std::string> module_names(const Reference& reference) {
    std::vector<std::string> names;
    for (const auto& module : reference) names.push_back(module.module_name);
    std::sort(names.begin(), names.end());
    return names;
}

// Works on the reference it is handed, so it can answer from a small one built with
// `parse_reference`. An empty result means the tool is not one of the four, which is different
// from an answer saying nothing was found.
std::optional<json> documentation(const Reference& reference, std::string_view tool, const json& arguments) {
    if (tool == "search_rhinoscript_functions") return search_answer(reference, arguments);
    if (tool == "get_rhinoscript_docs") return docs_answer(reference, arguments);
    if (tool == "list_rhinoscript_modules") return modules_answer(reference);
    if (tool == "get_module_functions") return module_answer(reference, arguments);
    return std::nullopt;
}

std::optional<json> documentation(std::string_view tool, const json& arguments) {
    // The name is checked before `reference()` is called, so a tool meant for the plug-in does not
    // trigger the load. These names must match those in the overload above: a tool added only
    // there would return nothing here, and `call_tool` would send it to Rhino.
    if (tool != "search_rhinoscript_functions" && tool != "get_rhinoscript_docs" && tool != "list_rhinoscript_modules" &&
        tool != "get_module_functions")
        return std::nullopt;
    return documentation(reference(), tool, arguments);
}

}  // namespace drevon_connector_core::connectors::rhino
