// Build-time generator of the embedded asset table.
//
//   asset_gen <web UI build output folder> <icon.png> <output .cpp>
//
// Walks the folder (regular files, recursively), compresses each file with Brotli and writes a C++
// source that defines the sorted table of brindova::AssetEntry and the application icon's PNG bytes.
// Nothing about the folder's content is written by hand: names and sizes come from the walk.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_all(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

bool compress(const std::string& in, std::string& out) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    out.resize(cap);
    std::size_t len = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &len,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(len);
    return true;
}

void write_bytes(std::ostream& o, const std::string& name, const std::string& bytes) {
    o << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) o << "\n    ";
        o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    if (bytes.empty()) o << "0";
    o << "\n};\n";
}

// A C++ string literal with every byte outside printable ASCII (and quotes, backslashes, '?') escaped.
std::string literal(const std::string& s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            r.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            r += buf;
        }
    }
    return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: asset_gen <dist folder> <icon.png> <output.cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path icon = argv[2];
    const fs::path out_path = argv[3];

    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        std::cerr << "asset_gen: not a folder: " << root << "\n";
        return 1;
    }
    struct File {
        std::string key;
        std::string stored;
        std::size_t size;
    };
    std::vector<File> files;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    if (ec) {
        std::cerr << "asset_gen: cannot walk " << root << ": " << ec.message() << "\n";
        return 1;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            std::cerr << "asset_gen: cannot walk " << root << ": " << ec.message() << "\n";
            return 1;
        }
        if (!it->is_regular_file(ec)) continue;
        fs::path rel = fs::relative(it->path(), root, ec);
        if (ec) {
            std::cerr << "asset_gen: " << it->path() << ": " << ec.message() << "\n";
            return 1;
        }
        std::string key = "/" + rel.generic_string();
        std::string raw, stored;
        if (!read_all(it->path(), raw)) {
            std::cerr << "asset_gen: cannot read " << it->path() << "\n";
            return 1;
        }
        if (!compress(raw, stored)) {
            std::cerr << "asset_gen: cannot compress " << it->path() << "\n";
            return 1;
        }
        files.push_back({std::move(key), std::move(stored), raw.size()});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.key == "/index.html"; })) {
        std::cerr << "asset_gen: " << root << " holds no index.html (is the web UI built?)\n";
        return 1;
    }
    std::string icon_png;
    if (!read_all(icon, icon_png) || icon_png.size() < 8 || icon_png.compare(1, 3, "PNG") != 0) {
        std::cerr << "asset_gen: cannot read the PNG icon " << icon << "\n";
        return 1;
    }

    std::ostringstream o;
    o << "// Generated at build time by asset_gen from the web UI's build output. Do not edit.\n"
         "#include \"shell/assets.hpp\"\n\nnamespace brindova {\nnamespace {\n";
    std::size_t stored_total = 0, raw_total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        o << "// " << files[i].key << ": " << files[i].size << " bytes, " << files[i].stored.size() << " stored\n";
        write_bytes(o, "kAsset" + std::to_string(i), files[i].stored);
        stored_total += files[i].stored.size();
        raw_total += files[i].size;
    }
    write_bytes(o, "kIconPng", icon_png);
    o << "const AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        o << "    {" << literal(files[i].key) << ", " << files[i].key.size() << ", kAsset" << i << ", "
          << files[i].stored.size() << "},\n";
    o << "};\n}  // namespace\n\n"
         "std::span<const AssetEntry> embedded_assets() { return {kEntries, "
      << files.size()
      << "}; }\n"
         "std::span<const unsigned char> embedded_app_icon_png() { return {kIconPng, sizeof kIconPng}; }\n\n"
         "}  // namespace brindova\n";

    fs::path tmp = out_path;
    tmp += ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << o.str();
        f.flush();
        if (!f) {
            std::cerr << "asset_gen: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out_path, ec);
    if (ec) {
        std::cerr << "asset_gen: cannot write " << out_path << ": " << ec.message() << "\n";
        return 1;
    }
    std::cout << "asset_gen: " << files.size() << " files, " << raw_total << " bytes, " << stored_total << " stored\n";
    return 0;
}
