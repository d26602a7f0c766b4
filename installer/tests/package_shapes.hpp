#pragma once
// Hand-made packages for the root tool: raw tar headers of any type, and the
// shapes that ask libarchive's own parsing for memory or work (a sparse map
// read whole, data skipped unseen, header upon header), written through zlib
// so that large runs of zeros cost little to make. The tests and the install
// benchmark share them.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelvo_installer::testing {

inline const std::string SHAPES_APP = "Applications/Zelvo Connector.app";

// Octal `value` in a tar field of `width` bytes, NUL-ended.
inline void tar_octal(std::string& header, std::size_t at, std::size_t width, std::uint64_t value) {
    std::snprintf(header.data() + at, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

inline void tar_checksum(std::string& header) {
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
}

// One raw tar header (ustar) of `type` for `name`, declaring `declared` bytes:
// what a hand-made hostile package holds, whatever an archive writer would make.
inline std::string tar_header(const std::string& name, char type, std::uint64_t declared,
                              const std::string& link = {}) {
    std::string header(512, '\0');
    name.copy(header.data(), std::min<std::size_t>(name.size(), 99));
    tar_octal(header, 100, 8, 0644);
    tar_octal(header, 108, 8, 0);
    tar_octal(header, 116, 8, 0);
    tar_octal(header, 124, 12, declared);
    tar_octal(header, 136, 12, 0);
    header[156] = type;
    link.copy(header.data() + 157, std::min<std::size_t>(link.size(), 99));
    std::memcpy(header.data() + 257, "ustar\00000", 8);
    tar_checksum(header);
    return header;
}

// `data` padded to whole tar blocks.
inline std::string tar_data(const std::string& data) {
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// The two empty blocks that end an archive.
inline std::string tar_end() { return std::string(1024, '\0'); }

// A gzip file written piece by piece, as small as deflate makes it.
class GzipWriter {
public:
    explicit GzipWriter(const std::filesystem::path& file) : out_(::gzopen(file.c_str(), "wb9")) {
        if (!out_) throw std::runtime_error("couldn't write " + file.string());
    }
    ~GzipWriter() {
        if (out_) ::gzclose(out_);
    }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    void write(const std::string& bytes) { put(bytes.data(), bytes.size()); }
    void zeros(std::uint64_t count) {
        static const std::string block(1 << 20, '\0');
        for (; count > 0; count -= std::min<std::uint64_t>(count, block.size()))
            put(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size())));
    }

private:
    void put(const char* data, std::size_t size) {
        if (size > 0 && ::gzwrite(out_, data, static_cast<unsigned>(size)) != static_cast<int>(size))
            throw std::runtime_error("couldn't compress");
    }
    gzFile out_;
};

// `count` empty files in the bundle: each widens what the tar stream may hold
// for headers, as any package of many entries does.
inline void empty_files(GzipWriter& out, int count, const std::string& stem = "f") {
    for (int i = 0; i < count; ++i) out.write(tar_header(SHAPES_APP + "/" + stem + std::to_string(i), '0', 0));
}

// One entry of an old-GNU sparse map: `bytes` of data at `offset`.
inline void sparse_entry(std::string& block, std::size_t at, std::uint64_t offset, std::uint64_t bytes) {
    tar_octal(block, at, 12, offset);
    tar_octal(block, at + 12, 12, bytes);
}

// An old-GNU sparse file's header: `stored` bytes of data that make `real`
// bytes, mapped by the header's four entries (offset 2i, one byte each) and,
// when `extended`, by blocks after it.
inline std::string old_gnu_sparse_header(const std::string& name, std::uint64_t stored, std::uint64_t real,
                                         bool extended) {
    std::string header = tar_header(name, 'S', stored);
    std::memcpy(header.data() + 257, "ustar  ", 8);  // the old GNU magic and version
    for (std::size_t i = 0; i < 4; ++i) sparse_entry(header, 386 + 24 * i, 2 * i, 1);
    header[482] = extended ? 1 : 0;
    tar_octal(header, 483, 12, real);
    tar_checksum(header);
    return header;
}

// A plain old-GNU sparse file: four bytes of data spread over eight.
inline void write_sparse_file_package(const std::filesystem::path& file) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    out.write(old_gnu_sparse_header(SHAPES_APP + "/sparse", 4, 8, false));
    out.write(tar_data("abcd"));
    out.write(tar_end());
}

// An old-GNU sparse file whose map goes on for `extension_blocks` blocks, each
// entry the same: libarchive reads the whole map into a list before it hands
// the entry over. `files_before` empty files come first.
inline void write_sparse_map_package(const std::filesystem::path& file, std::uint64_t extension_blocks,
                                     int files_before) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    empty_files(out, files_before);
    out.write(old_gnu_sparse_header(SHAPES_APP + "/sparse", 0, 8, true));
    std::string extension(512, '\0');
    for (std::size_t i = 0; i < 21; ++i) sparse_entry(extension, 24 * i, 0, 1);
    extension[504] = 1;  // the map goes on
    for (std::uint64_t i = 1; i < extension_blocks; ++i) out.write(extension);
    extension[504] = 0;
    out.write(extension);
    out.write(tar_end());
}

// An entry of `type` carrying `bytes` zeros.
inline void zero_filled_entry(GzipWriter& out, const std::string& name, char type, std::uint64_t bytes) {
    out.write(tar_header(name, type, bytes));
    out.zeros(bytes);
    out.zeros((512 - bytes % 512) % 512);
}

// A GNU dumpdir declaring `declared` bytes, followed by them, then a file.
inline void write_dumpdir_package(const std::filesystem::path& file, std::uint64_t declared) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    zero_filled_entry(out, SHAPES_APP + "/dump/", 'D', declared);
    out.write(tar_header(SHAPES_APP + "/after", '0', 0));
    out.write(tar_end());
}

// `entries` files, each behind a pax extended header of `header_bytes` (libarchive
// takes up to about 1 MB).
inline void write_pax_header_package(const std::filesystem::path& file, int entries, std::size_t header_bytes) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    // One record, "<length> comment=<a...>\n", whose length counts itself.
    const std::string key = " comment=";
    const std::string length = std::to_string(header_bytes);
    const std::string record = length + key + std::string(header_bytes - length.size() - key.size() - 1, 'a') + "\n";
    for (int i = 0; i < entries; ++i) {
        out.write(tar_header("PaxHeader/p" + std::to_string(i), 'x', record.size()));
        out.write(tar_data(record));
        out.write(tar_header(SHAPES_APP + "/p" + std::to_string(i), '0', 0));
    }
    out.write(tar_end());
}

// One entry of `type` (a multi-volume piece 'M', say) carrying `data`.
inline void write_typed_entry_package(const std::filesystem::path& file, char type, const std::string& data) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    out.write(tar_header(SHAPES_APP + "/piece", type, data.size()));
    out.write(tar_data(data));
    out.write(tar_end());
}

// One file of `bytes` zeros: as much writing as the smallest package can ask.
inline void write_zeros_package(const std::filesystem::path& file, std::uint64_t bytes) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    zero_filled_entry(out, SHAPES_APP + "/zeros", '0', bytes);
    out.write(tar_end());
}

// The largest package the caps allow: 100,000 entries, empty files in ten folders.
inline void write_largest_package(const std::filesystem::path& file) {
    GzipWriter out(file);
    out.write(tar_header(SHAPES_APP + "/", '5', 0));
    out.write(tar_header(SHAPES_APP + "/Contents/", '5', 0));
    for (int folder = 0; folder < 10; ++folder) {
        const std::string name = SHAPES_APP + "/Contents/d" + std::to_string(folder);
        out.write(tar_header(name + "/", '5', 0));
        for (int i = 0; i < 9'998; ++i) out.write(tar_header(name + "/f" + std::to_string(i), '0', 0));
    }
    out.write(tar_end());
}

}  // namespace zelvo_installer::testing
