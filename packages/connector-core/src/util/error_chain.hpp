#pragma once
// An error with its context layers, outermost first. Its plain form is the
// outermost layer; its alternate form joins every layer with ": ", down to the
// root cause ("saving custom connectors: permission denied").
#include <string>
#include <utility>
#include <vector>

namespace drevon_connector_core::util {

class ErrorChain {
public:
    explicit ErrorChain(std::string root_cause) { layers_.push_back(std::move(root_cause)); }

    // Wraps this error in one more layer of context (the new outermost layer).
    [[nodiscard]] ErrorChain context(std::string outer) const& {
        ErrorChain wrapped = *this;
        wrapped.layers_.insert(wrapped.layers_.begin(), std::move(outer));
        return wrapped;
    }
    [[nodiscard]] ErrorChain context(std::string outer) && {
        layers_.insert(layers_.begin(), std::move(outer));
        return std::move(*this);
    }

    // Outermost layer only.
    [[nodiscard]] const std::string& message() const { return layers_.front(); }
    // Every layer, outermost first, joined by ": ".
    [[nodiscard]] std::string alternate() const {
        std::string text;
        for (const auto& layer : layers_) {
            if (!text.empty()) text += ": ";
            text += layer;
        }
        return text;
    }
    [[nodiscard]] const std::vector<std::string>& layers() const { return layers_; }

private:
    std::vector<std::string> layers_;
};

}  // namespace drevon_connector_core::util
