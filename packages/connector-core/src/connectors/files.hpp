#pragma once
// The built-in "files" connector: moves files between the service's files proxy
// and this computer through MCP tool calls. It reads and checks the arguments,
// drives the transfer manager, waits a bounded time for the transfer and answers
// a small JSON record as the text of the tool result. All state lives in the
// manager; the connector holds none.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/connector.hpp"
#include "transfers.hpp"

namespace drevon_connector_core::connectors {

namespace files {

using DownloadArgs = transfers::DownloadArgs;
using UploadArgs = transfers::UploadArgs;

struct PrepareUploadArgs {
    std::string filename;
};

struct TransferStatusArgs {
    std::string transfer_id;
};

struct TransferResult {
    std::string transfer_id;
    std::string status;
    std::optional<std::string> path;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> bytes_transferred;
    std::optional<std::string> error;
};

struct PrepareUploadResult {
    std::string path;
};

// Keys in declared order; absent fields left out.
nlohmann::ordered_json to_json(const TransferResult& result);
nlohmann::ordered_json to_json(const PrepareUploadResult& result);

// Reads a tool's argument record from an object (keys camelCase, others ignored)
// or from an array of the values in field order. Error: -32602
// "invalid arguments: {}" with the first problem found.
template <class Args>
Result<Args> parse_args(const nlohmann::json& arguments);
template <>
Result<DownloadArgs> parse_args<DownloadArgs>(const nlohmann::json& arguments);
template <>
Result<UploadArgs> parse_args<UploadArgs>(const nlohmann::json& arguments);
template <>
Result<PrepareUploadArgs> parse_args<PrepareUploadArgs>(const nlohmann::json& arguments);
template <>
Result<TransferStatusArgs> parse_args<TransferStatusArgs>(const nlohmann::json& arguments);

// -32602 "invalid transferId" unless the id has the 8-4-4-4-12 hexadecimal form.
Result<void> require_valid_transfer_id(std::string_view id);

TransferResult transfer_result(std::string transfer_id, const std::optional<transfers::TransferSnapshot>& snapshot);

// One text item holding the record's compact JSON; -32603 "serialize result: {}"
// when it cannot be written.
Result<ToolResult> text_result(const TransferResult& record);
Result<ToolResult> text_result(const PrepareUploadResult& record);

}  // namespace files

struct FilesConfig {
    // How long a tool call waits for its transfer before answering "in_progress".
    runtime::Duration wait_limit = std::chrono::seconds(40);
};

class FilesConnector : public Connector {
public:
    explicit FilesConnector(std::shared_ptr<transfers::TransferManager> transfers, FilesConfig config = {});

    const std::string& slug() const override;
    Task<Result<std::vector<ToolDescriptor>>> list_tools() override;
    Task<Result<ToolResult>> call_tool(std::string name, nlohmann::json arguments) override;

    const std::shared_ptr<transfers::TransferManager>& transfers() const { return transfers_; }

private:
    Task<Result<ToolResult>> download_file(nlohmann::json arguments);
    Task<Result<ToolResult>> upload_file(nlohmann::json arguments);
    Result<ToolResult> prepare_upload(const nlohmann::json& arguments);
    Task<Result<ToolResult>> transfer_status(nlohmann::json arguments);
    Task<Result<ToolResult>> run_transfer(std::string transfer_id);

    std::shared_ptr<transfers::TransferManager> transfers_;
    FilesConfig config_;
};

}  // namespace drevon_connector_core::connectors
