/*
 * Turns the device's messages into frame text and the service's frame text into messages. Writing
 * assembles the outer object by hand, so the key order is the one written here, and hands every
 * free string or JSON value to the JSON library for escaping. Reading parses the whole text
 * strictly, finds the type, and passes a view of the parsed tree to the reader for that type. The
 * readers move strings and params out of that tree, so each field can be read once and the tree is
 * spent afterwards. Failures come back as text in the result.
 */
#include "relay/wire.hpp"

#include <fmt/format.h>

#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace drevon_connector_core::relay {

namespace {

using json = nlohmann::json;

constexpr std::size_t MAX_DEPTH = 128;

// Indent -1 gives compact output, and false keeps non-ASCII text as UTF-8. The replace handler
// matters: the library's default throws on invalid UTF-8, which would let one bad string from a
// connector break the sending of its answer.
void append(std::string& out, const json& value) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Wrapping the text in a JSON value adds the quotes and escapes, so a quote or newline inside it
// cannot end the string early.
void append_string(std::string& out, std::string_view text) { append(out, json(text)); }

// Inherits the call operator of each lambda, so std::visit picks the one for the held type. A new
// alternative in ClientMessage without a matching lambda fails to compile.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16, the fuzz build).
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The variant's fields, by name in the object form and by position (after the
// type) in the array form.
class Fields {
public:
    explicit Fields(json& message) : message_(message) {}

    // Index 0 of an array holds the type, hence the shift by one. In
    // ["mcp-request","7","files","tools/list"], "method" has position 2 and is read at index 3;
    // "params" has position 3, and index 4 is past the size of 4, so the result is null. A field
    // present with the JSON value null still yields a pointer.
    json* find(const char* name, std::size_t position) const {
        if (message_.is_array()) {
            return position + 1 < message_.size() ? &message_[position + 1] : nullptr;
        }
        auto it = message_.find(name);
        return it == message_.end() ? nullptr : &*it;
    }

    // An explicit null is reported as a wrong type, not as a missing field.
    std::expected<std::string, std::string> text(const char* name, std::size_t position) const {
        json* value = find(name, position);
        if (!value) return std::unexpected(fmt::format("missing field `{}`", name));
        if (!value->is_string())
            return std::unexpected(
                fmt::format("invalid type for `{}`: expected a string, found {}", name, value->type_name()));
        // Empties the string inside the message, although the method is const: the class holds the
        // message by reference.
        return std::move(value->get_ref<std::string&>());
    }

private:
    // Must outlive this object; the pointers from find lead into it as well.
    json& message_;
};

std::expected<ServerMessage, std::string> read_welcome(const Fields& fields) {
    auto device_id = fields.text("deviceId", 0);
    if (!device_id) return std::unexpected(device_id.error());
    return Welcome{std::move(*device_id)};
}

// The first bad field in reading order decides the error. The params are passed on whatever their
// JSON type.
std::expected<ServerMessage, std::string> read_request(const Fields& fields) {
    auto id = fields.text("id", 0);
    if (!id) return std::unexpected(id.error());
    auto connector = fields.text("connector", 1);
    if (!connector) return std::unexpected(connector.error());
    auto method = fields.text("method", 2);
    if (!method) return std::unexpected(method.error());
    // Moved, not copied: the params of a large request are most of its memory.
    json* params = fields.find("params", 3);
    return McpRequest{std::move(*id), std::move(*connector), std::move(*method),
                      params ? std::move(*params) : json()};
}

}  // namespace

std::string write_message(const ClientMessage& message) {
    std::string out;
    std::visit(overloaded{
                   [&](const Hello& hello) {
                       out += R"({"type":"hello","appVersion":)";
                       append_string(out, hello.app_version);
                       out += R"(,"appKind":)";
                       append_string(out, hello.app_kind);
                       out += R"(,"platform":)";
                       append_string(out, hello.platform);
                       out += '}';
                   },
                   [&](const Heartbeat& heartbeat) {
                       out += R"({"type":"heartbeat","connectors":[)";
                       for (std::size_t i = 0; i < heartbeat.connectors.size(); ++i) {
                           // The comma goes before each entry but the first, so an empty list
                           // gives [].
                           if (i > 0) out += ',';
                           append(out, heartbeat.connectors[i]);
                       }
                       out += "]}";
                   },
                   [&](const McpResponse& response) {
                       out += R"({"type":"mcp-response","id":)";
                       append_string(out, response.id);
                       // Exactly one of "result" and "error" is written. A successful null is
                       // still written as "result":null.
                       if (response.outcome) {
                           out += R"(,"result":)";
                           append(out, *response.outcome);
                       } else {
                           const auto& error = response.outcome.error();
                           out += R"(,"error":{"code":)";
                           out += std::to_string(error.code);
                           out += R"(,"message":)";
                           append_string(out, error.message);
                           // Without data the key is left out, not written as null.
                           if (error.data) {
                               out += R"(,"data":)";
                               append(out, *error.data);
                           }
                           out += '}';
                       }
                       out += '}';
                   },
               },
               message);
    return out;
}

std::expected<ServerMessage, std::string> read_server_message(std::string_view text) {
    auto parsed = util::parse_json_strict(text, MAX_DEPTH);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    json& message = *parsed;

    // Points into the parsed tree, so the tree must stay unchanged until the name has been copied.
    json* type = nullptr;
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end()) type = &*it;
    } else if (message.is_array()) {
        // An empty array leaves the pointer null and is reported below as a missing type, just
        // like an object without one.
        if (!message.empty()) type = &message.front();
    } else {
        return std::unexpected(fmt::format("invalid type: expected an object or an array, found {}",
                                           message.type_name()));
    }
    if (!type) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string())
        return std::unexpected(
            fmt::format("invalid type for `type`: expected a string, found {}", type->type_name()));

    // Copied: the array form moves its fields out of the same array.
    const std::string name = type->get_ref<const std::string&>();
    Fields fields(message);
    if (name == "welcome") return read_welcome(fields);
    if (name == "mcp-request") return read_request(fields);
    // The name comes from the frame and can be of any length, so it is shortened for the error
    // text.
    return std::unexpected(fmt::format("unknown variant `{}`, expected `welcome` or `mcp-request`",
                                       util::cut_with_ellipsis(name, 64)));
}

}  // namespace drevon_connector_core::relay
