#pragma once
// The package's gzip layer, inflated here rather than inside libarchive, so
// that every byte the tar reader is handed (headers, skipped data, padding) is
// seen and can be capped before libarchive spends work on it.
#include <zlib.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::bundle_install {

class GzipReader {
public:
    // Inflates `memory`, or, when `fd` is a descriptor, what it holds from its
    // start (read with pread, so its file offset is left alone).
    GzipReader(std::string_view memory, int fd);
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;
    ~GzipReader();

    // The next inflated bytes, valid until the next call; none at the end.
    // Members that follow one another are read as one stream, as gzip does;
    // what follows the last member without a gzip header of its own is ignored.
    std::expected<std::string_view, std::string> next();
    // How many inflated bytes were handed out so far.
    std::uint64_t produced() const { return produced_; }

private:
    // Reads on until at least `wanted` bytes of input are in hand, or the
    // package ends; answers how many are.
    std::expected<std::size_t, std::string> fill(std::size_t wanted);
    // Up to `size` more bytes of the package into `into`.
    std::expected<std::size_t, std::string> read_package(unsigned char* into, std::size_t size);
    // After a member's end: whether another member follows.
    std::expected<bool, std::string> another_member();

    z_stream stream_{};
    bool ready_ = false;
    bool finished_ = false;
    std::string_view memory_;
    int fd_ = -1;
    std::uint64_t read_offset_ = 0;  // of the package
    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    std::uint64_t produced_ = 0;
};

}  // namespace zelvo::bundle_install
