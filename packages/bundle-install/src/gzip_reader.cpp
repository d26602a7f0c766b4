/*
 * Inflates a gzip package held in memory or behind a descriptor and hands it out in chunks of at
 * most 64 KiB. next() tops up the input buffer through fill(), which draws on read_package(), and
 * returns a view into the output buffer that the following call overwrites. stream_ keeps the
 * unread input between calls, and at a member's end another_member() decides whether inflating
 * goes on.
 */
#include "gzip_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelvo::bundle_install {
namespace {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;
// zlib's window bits for a gzip header and trailer only.
constexpr int GZIP_ONLY = 15 + 16;

std::string not_gzip(const char* detail) {
    return std::string("the package is not a gzip-compressed tar archive: ") + (detail ? detail : "unreadable");
}

}  // namespace

GzipReader::GzipReader(std::string_view memory, int fd)
    : memory_(memory), fd_(fd), input_(CHUNK_BYTES), output_(CHUNK_BYTES) {
    // The constructor cannot return an error, so a failed setup is kept in ready_ for next() to
    // report.
    ready_ = ::inflateInit2(&stream_, GZIP_ONLY) == Z_OK;
    stream_.next_in = input_.data();
    stream_.avail_in = 0;
}

GzipReader::~GzipReader() {
    if (ready_) ::inflateEnd(&stream_);
}

std::expected<std::size_t, std::string> GzipReader::read_package(unsigned char* into, std::size_t size) {
    if (fd_ < 0) {
        // substr throws past the end, hence the clamp; at the end this answers 0, as pread does.
        const auto taken = memory_.substr(std::min<std::uint64_t>(read_offset_, memory_.size()), size);
        if (!taken.empty()) std::memcpy(into, taken.data(), taken.size());
        read_offset_ += taken.size();
        return taken.size();
    }
    for (;;) {
        const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(read_offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(std::string("couldn't read the package: ") + std::strerror(errno));
        read_offset_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

std::expected<std::size_t, std::string> GzipReader::fill(std::size_t wanted) {
    // With 1 byte left and 2 wanted, that byte moves to the front and up to 65535 more are read
    // after it. At the package's end fewer than `wanted` may remain, so callers check the count.
    while (stream_.avail_in < wanted) {
        // What is left moves to the front, and more is read after it.
        std::memmove(input_.data(), stream_.next_in, stream_.avail_in);
        stream_.next_in = input_.data();
        auto got = read_package(input_.data() + stream_.avail_in, input_.size() - stream_.avail_in);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        stream_.avail_in += static_cast<uInt>(*got);
    }
    return stream_.avail_in;
}

std::expected<bool, std::string> GzipReader::another_member() {
    auto have = fill(2);
    if (!have) return std::unexpected(have.error());
    if (*have < 2 || stream_.next_in[0] != 0x1f || stream_.next_in[1] != 0x8b) return false;
    // The reset leaves next_in and avail_in alone, so the two bytes just checked are inflated as
    // the new member's header.
    if (::inflateReset(&stream_) != Z_OK) return std::unexpected(not_gzip(stream_.msg));
    return true;
}

std::expected<std::string_view, std::string> GzipReader::next() {
    if (!ready_) return std::unexpected(std::string("the package couldn't be decompressed: out of memory"));
    while (!finished_) {
        auto have = fill(1);
        if (!have) return std::unexpected(have.error());
        if (*have == 0)
            return std::unexpected(produced_ == 0 ? not_gzip("it is empty")
                                                  : std::string("the package is damaged: it ends part-way through"));
        stream_.next_out = output_.data();
        stream_.avail_out = static_cast<uInt>(output_.size());
        const int status = ::inflate(&stream_, Z_NO_FLUSH);
        const std::size_t out = output_.size() - stream_.avail_out;
        if (status == Z_STREAM_END) {
            auto follows = another_member();
            if (!follows) return std::unexpected(follows.error());
            finished_ = !*follows;
        } else if (status == Z_MEM_ERROR) {
            return std::unexpected(std::string("the package couldn't be decompressed: out of memory"));
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return std::unexpected(produced_ == 0 ? not_gzip(stream_.msg)
                                                  : "the package is damaged: " + std::string(stream_.msg ? stream_.msg : "bad data"));
        }
        // A call that only consumed a header yields nothing, and returning then would look like
        // the end. A last member's bytes still go out here with finished_ set; the empty view
        // comes on the next call.
        if (out > 0) {
            produced_ += out;
            return std::string_view(reinterpret_cast<const char*>(output_.data()), out);
        }
    }
    return std::string_view();
}

}  // namespace zelvo::bundle_install
