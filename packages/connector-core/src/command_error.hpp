#pragma once
// The error of the engine operations behind the window's commands: a plain
// sentence shown as it is, or an error chain shown in its alternate form.
#include <string>
#include <utility>
#include <variant>

#include "util/error_chain.hpp"

namespace drevon_connector_core {

class CommandError {
public:
    static CommandError message(std::string text) { return CommandError(std::move(text)); }
    static CommandError chain(util::ErrorChain chain) { return CommandError(std::move(chain)); }

    [[nodiscard]] std::string text() const {
        if (const auto* plain = std::get_if<std::string>(&error_)) return *plain;
        return std::get<util::ErrorChain>(error_).alternate();
    }
    // True for the error-chain form (the window then shows a generic sentence).
    [[nodiscard]] bool is_chain() const { return std::holds_alternative<util::ErrorChain>(error_); }

private:
    explicit CommandError(std::variant<std::string, util::ErrorChain> error) : error_(std::move(error)) {}
    std::variant<std::string, util::ErrorChain> error_;
};

}  // namespace drevon_connector_core
