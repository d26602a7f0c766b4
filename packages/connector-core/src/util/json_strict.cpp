#include "util/json_strict.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace drevon_connector_core::util {
namespace {

using json = nlohmann::json;

// Error texts quote outside input (a key, a value) only this far, so a secret
// in a broken document cannot fill a log line.
constexpr std::size_t MAX_QUOTED_CHARS = 64;
constexpr std::size_t MAX_ERROR_CHARS = 240;  // with the ellipsis, under 250 bytes of ASCII

// What the DOM may hold, per byte of text and at least. The cost of a value is
// an estimate of the memory the DOM spends on it: the value itself, its heap
// part with the allocator's overhead, a map node per key. Documents of data
// (numbers, strings, records with keys) cost at most about 20 bytes per byte of
// text; one made of little but empty containers costs more and is refused, so
// no text can make the reader take more than this multiple of its size.
constexpr std::size_t BUDGET_PER_BYTE = 24;
constexpr std::size_t BUDGET_FLOOR = 64 * 1024;
constexpr std::size_t ALLOCATION_OVERHEAD = 16;
constexpr std::size_t VALUE_COST = sizeof(json);
constexpr std::size_t STRING_COST = sizeof(json) + sizeof(std::string) + ALLOCATION_OVERHEAD;
constexpr std::size_t ARRAY_COST = sizeof(json) + sizeof(json::array_t) + ALLOCATION_OVERHEAD;
constexpr std::size_t OBJECT_COST = sizeof(json) + sizeof(json::object_t) + ALLOCATION_OVERHEAD;
// A map node: its links and colour, the key, and the allocator's overhead (the
// value is counted when it is read).
constexpr std::size_t KEY_COST = 32 + sizeof(std::string) + ALLOCATION_OVERHEAD;

// Builds the DOM like nlohmann's own SAX DOM parser, with the strict checks.
class StrictBuilder {
public:
    StrictBuilder(std::size_t max_depth, std::size_t budget) : max_depth_(max_depth), budget_(budget) {}

    bool null() { return put(json(nullptr), VALUE_COST); }
    bool boolean(bool value) { return put(json(value), VALUE_COST); }
    bool number_integer(json::number_integer_t value) { return put(json(value), VALUE_COST); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value), VALUE_COST); }
    bool number_float(json::number_float_t value, const std::string& /*text*/) {
        return put(json(value), VALUE_COST);
    }
    bool string(std::string& value) {
        const std::size_t cost = STRING_COST + value.size();
        return put(json(std::move(value)), cost);
    }
    bool binary(json::binary_t& value) {
        const std::size_t cost = STRING_COST + value.size();
        return put(json(std::move(value)), cost);
    }

    bool start_object(std::size_t /*elements*/) { return open(json::object(), OBJECT_COST); }
    bool start_array(std::size_t /*elements*/) { return open(json::array(), ARRAY_COST); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        json& object = *stack_.back();
        if (object.contains(name)) {
            error_ = fmt::format("duplicate key `{}`", cut_with_ellipsis(name, MAX_QUOTED_CHARS));
            return false;
        }
        if (!spend(KEY_COST + name.size())) return false;
        pending_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const json::exception& ex) {
        error_ = without_quoted_input(strip_exception_prefix(ex.what()));
        return false;
    }

    json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // nlohmann's messages begin "[json.exception.parse_error.101] parse error at ...".
    static std::string strip_exception_prefix(std::string_view what) {
        if (!what.empty() && what.front() == '[') {
            const auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return std::string(what);
    }

    // nlohmann ends a syntax error with "; last read: '<the input read so far>'":
    // the position and the reason stay, the input goes.
    static std::string without_quoted_input(std::string message) {
        const auto quoted = message.find("; last read: ");
        if (quoted != std::string::npos) message.erase(quoted);
        return message;
    }

    bool spend(std::size_t cost) {
        if (cost > budget_) {
            error_ = "document too large for its size: it expands beyond the memory allowed for it";
            return false;
        }
        budget_ -= cost;
        return true;
    }

    bool put(json value, std::size_t cost) {
        if (!spend(cost)) return false;
        if (stack_.empty()) {
            root_ = std::move(value);
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
        } else {
            *pending_ = std::move(value);
        }
        return true;
    }

    bool open(json container, std::size_t cost) {
        if (stack_.size() >= max_depth_) {
            error_ = fmt::format("nesting deeper than {} levels", max_depth_);
            return false;
        }
        if (!spend(cost)) return false;
        json* slot = nullptr;
        if (stack_.empty()) {
            root_ = std::move(container);
            slot = &root_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(container));
            slot = &stack_.back()->back();
        } else {
            *pending_ = std::move(container);
            slot = pending_;
        }
        stack_.push_back(slot);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    std::size_t budget_;
    json root_;
    std::vector<json*> stack_;
    json* pending_ = nullptr;
    std::string error_;
};

}  // namespace

std::expected<json, std::string> parse_json_strict(std::string_view text, std::size_t max_depth) {
    // nlohmann quietly skips a leading byte-order mark; standard JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("unexpected byte-order mark at line 1, column 1"));
    }
    // nlohmann's lexer takes a raw NUL for the end of the input and would accept
    // a document with anything after it; a raw NUL is never valid JSON text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(fmt::format("unexpected NUL byte at offset {}", nul));
    }
    StrictBuilder builder(max_depth, BUDGET_FLOOR + BUDGET_PER_BYTE * text.size());
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& ex) {
        return std::unexpected(cut_with_ellipsis(decode_utf8_lossy(ex.what()), MAX_ERROR_CHARS));
    }
    if (!ok) {
        if (builder.error().empty()) return std::unexpected(std::string("invalid JSON"));
        // Some reasons quote the input themselves ("number overflow parsing '<the number>'").
        return std::unexpected(cut_with_ellipsis(decode_utf8_lossy(builder.error()), MAX_ERROR_CHARS));
    }
    return builder.take();
}

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::string: {
            // Quoted in error texts: a long string (a token, a signed URL) is cut.
            const auto& text = value.get_ref<const std::string&>();
            const std::string shown =
                is_valid_utf8(text) ? cut_with_ellipsis(text, MAX_QUOTED_CHARS) : decode_utf8_lossy(text.substr(0, MAX_QUOTED_CHARS));
            return fmt::format("string {}", json(shown).dump(-1, ' ', false, json::error_handler_t::replace));
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return value.type_name();
    }
}

}  // namespace drevon_connector_core::util
