#pragma once
// The web UI's files, embedded in the executable at build time (Brotli-compressed), and the lookup that
// answers the window's requests from them. Nothing is read from disk at run time.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brindova {

// One embedded file: its URL path key ("/index.html") and its Brotli-compressed bytes.
struct AssetEntry {
    const char* key;
    std::size_t key_len;
    const unsigned char* data;
    std::size_t data_len;
};

// The generated table, sorted by key (byte order), so any exact-match search serves.
std::span<const AssetEntry> embedded_assets();
// The application icon as PNG bytes (embedded beside the table).
std::span<const unsigned char> embedded_app_icon_png();

struct Asset {
    std::string bytes;         // decompressed
    std::string content_type;  // e.g. "text/html", "image/png"
};

// The decompressed bytes of the entry whose key is exactly `key`, or nothing (also when the stored
// bytes do not decompress).
std::optional<std::string> asset_bytes(std::span<const AssetEntry> table, std::string_view key);

// Answers a request of the window for `path` (the URL path, still percent-encoded): drops one trailing
// "/", percent-decodes, maps "" to "index.html", drops one leading "/", then tries the path, the path +
// ".html", the path + "/index.html" and finally "index.html". Nothing only when the table has no page.
std::optional<Asset> lookup_asset(std::span<const AssetEntry> table, std::string_view path);
inline std::optional<Asset> lookup_asset(std::string_view path) { return lookup_asset(embedded_assets(), path); }

// Percent-decodes `s`; a "%" not followed by two hex digits stays as it is; invalid UTF-8 in the result
// is replaced with U+FFFD.
std::string percent_decode(std::string_view s);

// The content type of a file: PNG recognised by its signature, otherwise by the name's extension.
std::string content_type_for(std::string_view name, std::string_view bytes);

}  // namespace brindova
