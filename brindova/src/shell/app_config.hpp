#pragma once
// The application context: identity, the one window's settings, the default window icon and the
// embedded asset table. Built once at start-up (on the context thread) and read by the window.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace brindova {

struct AppIdentity {
    std::string product_name = "Brindova";
    std::string version = "1.2.3";
    std::string package_name = "brindova";
    std::string identifier = BRINDOVA_APP_IDENTIFIER;
};

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "Brindova";
    int width = 1400;  // inner size, logical pixels
    int height = 900;
    bool centered = true;
    bool focused = true;
    bool resizable = true;
};

// 64 x 64 pixels, 8 bits per channel RGBA, rows packed (16,384 bytes).
struct RgbaIcon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    AppIdentity identity;
    WindowConfig window;
    RgbaIcon icon;
    std::span<const AssetEntry> assets;
    // The origin the page is served under, and (development builds only) the development server.
    std::string app_origin = "brindova://localhost";
    std::string start_url = "brindova://localhost/";
    bool allow_dev_server = false;
};

// Builds the context from the embedded table and icon: checks that the table holds the page and decodes
// the icon. The error text says what is missing.
std::expected<AppContext, std::string> build_app_context();
std::expected<AppContext, std::string> build_app_context(std::span<const AssetEntry> assets,
                                                         std::span<const unsigned char> icon_png);

// Decodes a PNG into 8-bit RGBA rows (gdk-pixbuf; touches no display).
std::expected<RgbaIcon, std::string> decode_png_rgba(std::span<const unsigned char> png);

}  // namespace brindova
