// Build-time packer of the web page: every file under the page folder becomes one
// brotli stream (22-bit window) keyed by "/" + its relative path, script files get
// the SHA-256 digest the content security policy allows, and each HTML page gets
// the digests of its inline scripts. The result is a C++ source of constant data.
//
// usage: asset-packer <page folder> <output .cpp>
// A missing page folder gives an empty table. The output is rewritten only when
// its text changes, so an unchanged page rebuilds nothing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// "'sha256-<base64>'" of the bytes, the form a policy source takes.
std::string digest_source(const std::string& data) {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
    unsigned char encoded[64];
    const int length = EVP_EncodeBlock(encoded, hash, sizeof hash);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), length) + "'";
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The bodies of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    const std::string folded = lower(html);
    std::size_t at = 0;
    while ((at = folded.find("<script", at)) != std::string::npos) {
        const std::size_t tag_end = folded.find('>', at);
        if (tag_end == std::string::npos) break;
        const std::string tag = folded.substr(at, tag_end - at);
        const std::size_t close = folded.find("</script", tag_end);
        if (close == std::string::npos) break;
        const bool external = tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos;
        if (!external) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close;
    }
    return scripts;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string bytes_initializer(const std::string& data) {
    std::string out;
    out.reserve(data.size() * 5);
    char number[8];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(number, sizeof number, "%u,", static_cast<unsigned char>(data[i]));
        out += number;
        if (i % 32 == 31) out += '\n';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: asset-packer <page folder> <output .cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::vector<fs::path> files;
    std::error_code error;
    if (fs::is_directory(root, error)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());

    // Nothing to do when the same files are all older than the last output.
    const fs::path inputs_record = output.string() + ".inputs";
    std::string inputs;
    for (const auto& file : files) inputs += file.string() + "\n";
    if (fs::exists(output, error) && read_all(inputs_record) == inputs) {
        const auto packed_at = fs::last_write_time(output, error);
        const bool fresh = !error && std::all_of(files.begin(), files.end(), [&](const fs::path& file) {
            std::error_code stat_error;
            return fs::last_write_time(file, stat_error) <= packed_at && !stat_error;
        });
        if (fresh) return 0;
    }

    std::ostringstream table;
    std::ostringstream data;
    std::ostringstream scripts;
    std::ostringstream pages;
    data << "// Generated by asset-packer from the page folder; do not edit.\n"
            "#include \"assets.hpp\"\n\nnamespace drevon_connector_lib::assets {\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = read_all(files[i]);
        const std::string key = "/" + fs::relative(files[i], root).generic_string();
        data << "const unsigned char file_" << i << "[] = {\n" << bytes_initializer(compress(bytes)) << "};\n";
        table << "    {" << quoted(key) << ", {file_" << i << ", sizeof file_" << i << "}},\n";
        const std::string extension = lower(files[i].extension().string());
        if (extension == ".js" || extension == ".mjs") scripts << "    " << quoted(digest_source(bytes)) << ",\n";
        if (extension == ".html" || extension == ".htm") {
            pages << "    {" << quoted(key) << ", {";
            for (const auto& script : inline_scripts(bytes)) pages << quoted(digest_source(script)) << ", ";
            pages << "}},\n";
        }
    }
    data << "}  // namespace\n\nconst AssetTable& embedded_assets() {\n"
            "    static const AssetTable table{\n  {\n"
         << table.str() << "  },\n  {\n" << scripts.str() << "  },\n  {\n" << pages.str()
         << "  },\n    };\n    return table;\n}\n\n}  // namespace drevon_connector_lib::assets\n";

    const std::string text = data.str();
    if (read_all(output) != text) {
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::cerr << "asset-packer: cannot write " << output << "\n";
            return 1;
        }
    } else {
        fs::last_write_time(output, fs::file_time_type::clock::now(), error);
    }
    std::ofstream(inputs_record, std::ios::binary | std::ios::trunc) << inputs;
    return 0;
}
