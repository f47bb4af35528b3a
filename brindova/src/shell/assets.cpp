/*
 * Serves the embedded web UI. lookup_asset normalises and percent-decodes a request path, then
 * tries it against the table's keys with fallbacks. asset_bytes finds the entry and
 * Brotli-decompresses it, and content_type_for tags the result. Every lookup decompresses the
 * entry again; no decoded bytes are kept between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "platform/utf8.hpp"

namespace brindova {

namespace {

// Decompresses one stored entry; nothing when the bytes are not a complete Brotli stream.
std::optional<std::string> decompress(const unsigned char* data, std::size_t len) {
    constexpr std::size_t kMaxOutput = 256u << 20;  // far above any web UI file
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    const uint8_t* next_in = data;
    std::size_t avail_in = len;
    BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t old = out.size();
        // Each round grows the output by four times the compressed size, at least 4096 bytes, and
        // lets the decoder fill it. For example, 10,000 compressed bytes add 40,000 bytes per
        // round. When the next round would pass 256 MiB the loop stops, res stays
        // NEEDS_MORE_OUTPUT, and the entry counts as not decompressing.
        std::size_t grow = std::max<std::size_t>(len * 4, 4096);
        if (old + grow > kMaxOutput) break;
        out.resize(old + grow);
        uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + old;
        std::size_t avail_out = grow;
        res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Shrinks the string back to what the decoder actually wrote, so out holds exactly the
        // bytes produced so far.
        out.resize(old + grow - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    // A truncated or corrupt stream yields nothing. So does a complete stream followed by leftover
    // input bytes.
    if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> asset_bytes(std::span<const AssetEntry> table, std::string_view key) {
    // Binary search in byte-wise key order, the same order the table is sorted in.
    auto it = std::lower_bound(table.begin(), table.end(), key, [](const AssetEntry& e, std::string_view k) {
        return std::string_view(e.key, e.key_len) < k;
    });
    if (it == table.end() || std::string_view(it->key, it->key_len) != key) {
        // The generator sorts the table; a linear search keeps lookups right should it ever not be.
        it = std::find_if(table.begin(), table.end(),
                          [&](const AssetEntry& e) { return std::string_view(e.key, e.key_len) == key; });
        if (it == table.end()) return std::nullopt;
    }
    return decompress(it->data, it->data_len);
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A "%" needs two more characters after it. A "%4" at the very end, or "%zz", falls
        // through and is copied literally. A decoded "%2F" becomes a real "/" in the path.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return platform::utf8::sanitize(out);
}

std::string content_type_for(std::string_view name, std::string_view bytes) {
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The PNG signature wins over the name, so PNG bytes are served as image/png under any
    // extension.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return "image/png";
    struct Ext {
        std::string_view ext, type;
    };
    static constexpr Ext kTypes[] = {
        {".html", "text/html"},      {".htm", "text/html"},  {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},   {".png", "image/png"},  {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},  {".webp", "image/webp"},
        {".ico", "image/x-icon"},    {".woff", "font/woff"}, {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},        {".txt", "text/plain"}, {".wasm", "application/wasm"},
    };
    // Extensions are compared as case-sensitive suffixes of the whole key, so "/app.JS" falls
    // through to application/octet-stream.
    for (const auto& t : kTypes)
        if (name.ends_with(t.ext)) return std::string(t.type);
    return "application/octet-stream";
}

std::optional<Asset> lookup_asset(std::span<const AssetEntry> table, std::string_view path) {
    // For "/docs/" the trailing slash goes first, then the leading one. The keys tried are then
    // "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last candidate makes any
    // unknown path fall back to the app's page.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string p = percent_decode(path);
    if (p.empty())
        p = "index.html";
    else if (p.front() == '/')
        p.erase(0, 1);
    const std::string candidates[] = {p, p + ".html", p + "/index.html", "index.html"};
    for (const auto& c : candidates) {
        std::string key = "/" + c;
        if (auto bytes = asset_bytes(table, key)) {
            Asset a;
            // The type comes from the key that matched, so "/docs" served from "/docs.html" is
            // text/html.
            a.content_type = content_type_for(key, *bytes);
            a.bytes = std::move(*bytes);
            return a;
        }
    }
    return std::nullopt;
}

}  // namespace brindova
