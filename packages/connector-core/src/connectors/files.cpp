/*
 * Offers file transfers as a connector with four tools, and holds the argument parsing and result
 * formatting they need. A call is picked by name, its arguments are read against a small field
 * table, and the transfer manager does the work. Downloads and uploads are started and then waited
 * on up to the configured limit, so a reply can describe a transfer that is still running;
 * `transfer_status` waits on the same id again. Results travel as one text item that contains
 * compact JSON.
 */
#include "connectors/files.hpp"

#include <array>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace drevon_connector_core::connectors {

using nlohmann::json;
using nlohmann::ordered_json;

namespace files {

namespace {

// Compact output with non-ASCII characters left as they are. The replace handler substitutes
// invalid UTF-8, where the default one would throw.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What a value is, as the argument messages name it.
std::string unexpected(const json& value) {
    // Signed and unsigned integers share one wording but are read through their own types, so a
    // value above the signed 64-bit range is not printed as a negative number. Strings go through
    // the JSON writer to be quoted and escaped, again with replacement so that building an error
    // message does not throw on bad UTF-8.
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case json::value_t::string:
            return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "bytes";
    }
}

// The kind in a field's table entry decides which alternative of `Value` is stored for it. The
// `text` and `number` helpers must be used to match, since `std::get` throws on the wrong
// alternative.
enum class Kind { text, u64 };
struct Field {
    std::string_view key;
    Kind kind;
};
using Value = std::variant<std::string, std::uint64_t>;

std::expected<Value, std::string> read_value(const json& value, Kind kind) {
    if (kind == Kind::text) {
        if (!value.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", unexpected(value)));
        return Value{value.get<std::string>()};
    }
    // Must come before the signed test, because `is_number_integer` is also true for unsigned
    // values: 18446744073709551615 read as signed would turn into -1 and be refused.
    if (value.is_number_unsigned()) return Value{value.get<std::uint64_t>()};
    // Reached by integers stored as signed. A value of 5 is accepted and converted; -1 is an
    // "invalid value", while 5.0 or "5" falls through to "invalid type".
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < 0) return std::unexpected(fmt::format("invalid value: {}, expected u64", unexpected(value)));
        return Value{static_cast<std::uint64_t>(number)};
    }
    return std::unexpected(fmt::format("invalid type: {}, expected u64", unexpected(value)));
}

// Returns the values in the order of `fields`, whichever form the arguments take, so callers can
// pick them by index. The object form ignores unknown keys; the array form insists on the exact
// length. `name` is used just for error texts.
std::expected<std::vector<Value>, std::string> read_record(const json& arguments, std::string_view name,
                                                           std::span<const Field> fields) {
    // One slot per field, empty until its key turns up, which is how a missing field is told from
    // one that was read.
    std::vector<std::optional<Value>> values(fields.size());
    if (arguments.is_object()) {
        // Keys in the object's order (ascending), so the first problem is stable.
        for (const auto& [key, value] : arguments.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key != key) continue;
                auto read = read_value(value, fields[i].kind);
                if (!read) return std::unexpected(std::move(read.error()));
                values[i] = std::move(*read);
            }
        }
        std::vector<Value> out;
        // Runs after all present keys have been read, so a type error wins over a missing field:
        // `{"maxBytes": -1}` for an upload reports the negative number, not the absent
        // `transferId`. Missing fields are then reported in table order.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!values[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
            out.push_back(std::move(*values[i]));
        }
        return out;
    }
    if (arguments.is_array()) {
        std::vector<Value> out;
        // Elements are read before a short array is noticed, so `["a", 5]` for an upload complains
        // about the 5, while `["a"]` gives "invalid length 1, expected struct UploadArgs with 4
        // elements".
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= arguments.size())
                return std::unexpected(fmt::format("invalid length {}, expected {} with {} element{}", arguments.size(),
                                                   name, fields.size(), fields.size() == 1 ? "" : "s"));
            auto read = read_value(arguments[i], fields[i].kind);
            if (!read) return std::unexpected(std::move(read.error()));
            out.push_back(std::move(*read));
        }
        // Extra elements are refused once the expected ones have been read without error.
        if (arguments.size() > fields.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", arguments.size()));
        return out;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected(arguments), name));
}

ConnectorError invalid_arguments(const std::string& problem) {
    return ConnectorError::make(codes::INVALID_PARAMS, fmt::format("invalid arguments: {}", problem));
}

// Moves the string out, so a slot can be read once.
std::string text(Value& value) { return std::move(std::get<std::string>(value)); }
std::uint64_t number(const Value& value) { return std::get<std::uint64_t>(value); }

}  // namespace

template <>
Result<DownloadArgs> parse_args<DownloadArgs>(const json& arguments) {
    // The table order is a contract twice over: it fixes the positions in the array form and the
    // indexes into `v` below. Reordering or inserting an entry means changing both the indexes and
    // what array callers send.
    static constexpr std::array<Field, 5> fields{{{"transferId", Kind::text},
                                                  {"url", Kind::text},
                                                  {"filename", Kind::text},
                                                  {"sha256", Kind::text},
                                                  {"size", Kind::u64}}};
    auto values = read_record(arguments, "struct DownloadArgs", fields);
    if (!values) return std::unexpected(invalid_arguments(values.error()));
    auto& v = *values;
    return DownloadArgs{text(v[0]), text(v[1]), text(v[2]), text(v[3]), number(v[4])};
}

template <>
Result<UploadArgs> parse_args<UploadArgs>(const json& arguments) {
    // The size limit is the last entry here, so it is read from index 3 as a number; the three
    // before it are text.
    static constexpr std::array<Field, 4> fields{
        {{"transferId", Kind::text}, {"path", Kind::text}, {"url", Kind::text}, {"maxBytes", Kind::u64}}};
    auto values = read_record(arguments, "struct UploadArgs", fields);
    if (!values) return std::unexpected(invalid_arguments(values.error()));
    auto& v = *values;
    return UploadArgs{text(v[0]), text(v[1]), text(v[2]), number(v[3])};
}

template <>
Result<PrepareUploadArgs> parse_args<PrepareUploadArgs>(const json& arguments) {
    static constexpr std::array<Field, 1> fields{{{"filename", Kind::text}}};
    auto values = read_record(arguments, "struct PrepareUploadArgs", fields);
    if (!values) return std::unexpected(invalid_arguments(values.error()));
    return PrepareUploadArgs{text((*values)[0])};
}

template <>
Result<TransferStatusArgs> parse_args<TransferStatusArgs>(const json& arguments) {
    static constexpr std::array<Field, 1> fields{{{"transferId", Kind::text}}};
    auto values = read_record(arguments, "struct TransferStatusArgs", fields);
    if (!values) return std::unexpected(invalid_arguments(values.error()));
    return TransferStatusArgs{text((*values)[0])};
}

// Kept apart from parsing, which checks just that the id is a string. The tools that take an id
// call this before they touch the transfer manager.
Result<void> require_valid_transfer_id(std::string_view id) {
    if (!transfers::is_valid_transfer_id(id))
        return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "invalid transferId"));
    return {};
}

// Turns what the manager knows about a transfer into the record sent back. With no snapshot it
// reports a transfer in progress with 0 bytes; `transfer_status` rejects that case beforehand, so
// this applies to the replies of `run_transfer`.
TransferResult transfer_result(std::string transfer_id, const std::optional<transfers::TransferSnapshot>& snapshot) {
    TransferResult result;
    result.transfer_id = std::move(transfer_id);
    if (!snapshot) {
        result.status = std::string(transfers::state_name(transfers::TransferState::in_progress));
        result.bytes_transferred = 0;
        return result;
    }
    result.status = std::string(transfers::state_name(snapshot->state));
    result.path = snapshot->path;
    result.sha256 = snapshot->sha256;
    result.size = snapshot->size;
    // A failed transfer leaves the count unset, so `bytesTransferred` is missing from its JSON
    // rather than shown as 0.
    if (snapshot->state != transfers::TransferState::failed) result.bytes_transferred = snapshot->bytes;
    result.error = snapshot->error;
    return result;
}

ordered_json to_json(const TransferResult& result) {
    // The ordered type keeps keys in the order they are added, so the statements below fix the
    // order in the text. Unset optionals leave their key out instead of writing null.
    ordered_json out = ordered_json::object();
    out["transferId"] = result.transfer_id;
    out["status"] = result.status;
    if (result.path) out["path"] = *result.path;
    if (result.sha256) out["sha256"] = *result.sha256;
    if (result.size) out["size"] = *result.size;
    if (result.bytes_transferred) out["bytesTransferred"] = *result.bytes_transferred;
    if (result.error) out["error"] = *result.error;
    return out;
}

ordered_json to_json(const PrepareUploadResult& result) {
    ordered_json out = ordered_json::object();
    out["path"] = result.path;
    return out;
}

namespace {
// Shared by both public overloads: the record type selects the matching `to_json`. The
// `connectors::` prefix is needed because `files` has its own `text_result`, which hides the outer
// one. Exceptions from building or dumping the JSON become an INTERNAL_ERROR result.
template <class Record>
Result<ToolResult> text_of(const Record& record) {
    try {
        return connectors::text_result(dump(to_json(record)));
    } catch (const std::exception& error) {
        return std::unexpected(
            ConnectorError::make(codes::INTERNAL_ERROR, fmt::format("serialize result: {}", error.what())));
    }
}
}  // namespace

Result<ToolResult> text_result(const TransferResult& record) { return text_of(record); }
Result<ToolResult> text_result(const PrepareUploadResult& record) { return text_of(record); }

}  // namespace files

namespace {
// Has static storage because `slug()` returns a reference to it.
const std::string FILES_SLUG = "files";

// The schema says no more than "an object"; field names and types are enforced by `parse_args`
// when the tool is called.
ToolDescriptor descriptor(std::string name, std::string description) {
    return ToolDescriptor{std::move(name), std::move(description), json{{"type", "object"}}};
}
}  // namespace

FilesConnector::FilesConnector(std::shared_ptr<transfers::TransferManager> transfers, FilesConfig config)
    : transfers_(std::move(transfers)), config_(config) {}

const std::string& FilesConnector::slug() const { return FILES_SLUG; }

// These names must match the strings compared in `call_tool`; a tool renamed here alone would be
// listed but answered with "Unknown tool".
Task<Result<std::vector<ToolDescriptor>>> FilesConnector::list_tools() {
    std::vector<ToolDescriptor> tools;
    tools.push_back(descriptor("download_file", "Download a signed URL into the device staging dir."));
    tools.push_back(descriptor("prepare_upload", "Reserve a staging path for a CAD export."));
    tools.push_back(descriptor("upload_file", "Stream a staged file to a signed upload URL."));
    tools.push_back(descriptor("transfer_status", "Long-poll a transfer until it is terminal."));
    co_return tools;
}

// Common tail of downloads and uploads, called after the transfer has been started. The id is a
// by-value parameter, so it lives in the coroutine frame, and it is moved into the result only
// once the wait has finished.
Task<Result<ToolResult>> FilesConnector::run_transfer(std::string transfer_id) {
    auto waiting = transfers_->wait(transfer_id, config_.wait_limit);
    auto snapshot = co_await std::move(waiting);
    co_return files::text_result(files::transfer_result(std::move(transfer_id), snapshot));
}

// Arguments and id are checked before anything starts, so a bad request leaves no transfer behind.
// The value returned by `start_download` is dropped; the reply is built from what waiting on the
// id yields.
Task<Result<ToolResult>> FilesConnector::download_file(json arguments) {
    auto args = files::parse_args<files::DownloadArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (auto valid = files::require_valid_transfer_id(args->transfer_id); !valid)
        co_return std::unexpected(std::move(valid.error()));
    // Copied now because `args` is moved into the manager below, while the id is still needed for
    // the wait.
    std::string id = args->transfer_id;
    auto executor = co_await runtime::current_executor();
    (void)transfers_->start_download(std::move(executor), std::move(*args));
    auto running = run_transfer(std::move(id));
    co_return co_await std::move(running);
}

// Same order as a download: parse, check the id, copy it, start, then wait. Keep the two in step
// when changing either.
Task<Result<ToolResult>> FilesConnector::upload_file(json arguments) {
    auto args = files::parse_args<files::UploadArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (auto valid = files::require_valid_transfer_id(args->transfer_id); !valid)
        co_return std::unexpected(std::move(valid.error()));
    std::string id = args->transfer_id;
    auto executor = co_await runtime::current_executor();
    (void)transfers_->start_upload(std::move(executor), std::move(*args));
    auto running = run_transfer(std::move(id));
    co_return co_await std::move(running);
}

// Awaits nothing, so it is a plain function and may take its arguments by reference. Failure to
// reserve a path is reported as INTERNAL_ERROR, unlike bad arguments, which give INVALID_PARAMS.
Result<ToolResult> FilesConnector::prepare_upload(const json& arguments) {
    auto args = files::parse_args<files::PrepareUploadArgs>(arguments);
    if (!args) return std::unexpected(std::move(args.error()));
    auto path = transfers_->prepare_upload(args->filename);
    if (!path)
        return std::unexpected(
            ConnectorError::make(codes::INTERNAL_ERROR, fmt::format("prepare upload: {}", path.error())));
    return files::text_result(files::PrepareUploadResult{util::decode_utf8_lossy(path->native())});
}

Task<Result<ToolResult>> FilesConnector::transfer_status(json arguments) {
    auto args = files::parse_args<files::TransferStatusArgs>(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (auto valid = files::require_valid_transfer_id(args->transfer_id); !valid)
        co_return std::unexpected(std::move(valid.error()));
    auto waiting = transfers_->wait(args->transfer_id, config_.wait_limit);
    auto snapshot = co_await std::move(waiting);
    // Here a missing snapshot is the caller's mistake, since this tool starts nothing itself;
    // `run_transfer` reports the same case as in progress.
    if (!snapshot) co_return std::unexpected(ConnectorError::make(codes::INVALID_PARAMS, "Unknown transferId"));
    co_return files::text_result(files::transfer_result(std::move(args->transfer_id), snapshot));
}

// Arguments are moved into the chosen coroutine so that it owns them across its awaits. Names are
// compared exactly, including case, and an unmatched one gives METHOD_NOT_FOUND.
Task<Result<ToolResult>> FilesConnector::call_tool(std::string name, json arguments) {
    if (name == "download_file") {
        auto call = download_file(std::move(arguments));
        co_return co_await std::move(call);
    }
    if (name == "upload_file") {
        auto call = upload_file(std::move(arguments));
        co_return co_await std::move(call);
    }
    if (name == "prepare_upload") co_return prepare_upload(arguments);
    if (name == "transfer_status") {
        auto call = transfer_status(std::move(arguments));
        co_return co_await std::move(call);
    }
    co_return std::unexpected(ConnectorError::make(codes::METHOD_NOT_FOUND, fmt::format("Unknown tool: {}", name)));
}

}  // namespace drevon_connector_core::connectors
