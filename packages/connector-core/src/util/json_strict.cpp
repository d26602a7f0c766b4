#include "util/json_strict.hpp"

#include <vector>

#include <fmt/format.h>

namespace drevon_connector_core::util {
namespace {

using json = nlohmann::json;

// Builds the DOM like nlohmann's own SAX DOM parser, with the strict checks.
class StrictBuilder {
public:
    explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool value) { return put(json(value)); }
    bool number_integer(json::number_integer_t value) { return put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
    bool number_float(json::number_float_t value, const std::string& /*text*/) { return put(json(value)); }
    bool string(std::string& value) { return put(json(std::move(value))); }
    bool binary(json::binary_t& value) { return put(json(std::move(value))); }

    bool start_object(std::size_t /*elements*/) { return open(json::object()); }
    bool start_array(std::size_t /*elements*/) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        json& object = *stack_.back();
        if (object.contains(name)) {
            error_ = fmt::format("duplicate key `{}`", name);
            return false;
        }
        pending_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const json::exception& ex) {
        error_ = strip_exception_prefix(ex.what());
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

    bool put(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
        } else {
            *pending_ = std::move(value);
        }
        return true;
    }

    bool open(json container) {
        if (stack_.size() >= max_depth_) {
            error_ = fmt::format("nesting deeper than {} levels", max_depth_);
            return false;
        }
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
    StrictBuilder builder(max_depth);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
    if (!ok) {
        if (builder.error().empty()) return std::unexpected(std::string("invalid JSON"));
        return std::unexpected(builder.error());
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
        case json::value_t::string:
            return fmt::format("string {}", json(value).dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return value.type_name();
    }
}

}  // namespace drevon_connector_core::util
