#include "net/sse.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace drevon_connector_core::net {

namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `bytes` (shorter than its sequence) can still become a valid character.
bool valid_prefix(std::string_view bytes) {
    auto lead = static_cast<unsigned char>(bytes[0]);
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (i == 1) {
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (byte < low || byte > high) return false;
    }
    return true;
}

// How many bytes at the end of `bytes` start a character that is not complete yet.
std::size_t unfinished_tail(std::string_view bytes) {
    std::size_t look = std::min<std::size_t>(3, bytes.size());
    for (std::size_t back = 1; back <= look; ++back) {
        auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for the lead
        std::size_t needed = sequence_length(byte);
        if (needed > back && valid_prefix(bytes.substr(bytes.size() - back))) return back;
        return 0;
    }
    return 0;
}

}  // namespace

void SseEventSplitter::append_decoded(std::string_view bytes) {
    std::string text = util::decode_utf8_lossy(bytes);
    std::erase(text, '\r');
    buffer_ += text;
}

void SseEventSplitter::feed(std::string_view bytes) {
    std::string joined;
    if (!held_.empty()) {
        joined = std::move(held_);
        held_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    std::size_t tail = unfinished_tail(bytes);
    held_.assign(bytes.substr(bytes.size() - tail));
    append_decoded(bytes.substr(0, bytes.size() - tail));
}

std::optional<std::string> SseEventSplitter::next_event() {
    // A blank line may straddle the previous scan's end, so step back one.
    std::size_t from = std::max(start_, scanned_ > start_ ? scanned_ - 1 : start_);
    auto end = buffer_.find("\n\n", from);
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        return std::nullopt;
    }
    end += 2;
    std::string event = buffer_.substr(start_, end - start_);
    start_ = end;
    scanned_ = end;
    // Drop taken text once it dominates the buffer, so the buffer stays small.
    if (start_ > 4096 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    return event;
}

std::string SseEventSplitter::finish() {
    if (!held_.empty()) {
        std::string held = std::move(held_);
        held_.clear();
        append_decoded(held);
    }
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    return rest;
}

std::string sse_event_data(std::string_view event) {
    std::string data;
    std::size_t pos = 0;
    while (pos < event.size()) {
        auto newline = event.find('\n', pos);
        std::string_view line =
            newline == std::string_view::npos ? event.substr(pos) : event.substr(pos, newline - pos);
        pos = newline == std::string_view::npos ? event.size() : newline + 1;
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        std::string_view value = line.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += value;
    }
    return data;
}

}  // namespace drevon_connector_core::net
