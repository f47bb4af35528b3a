/*
 * Decodes the embedded PNG icon into packed RGBA through gdk-pixbuf, and assembles the application
 * context. build_app_context checks that the asset table holds the window's page, then decodes the
 * icon and requires it to be 64 x 64. In development builds it also points the start URL at the
 * development server. The overload without arguments feeds it the embedded table and icon, so
 * start-up fails with a descriptive text when either is unusable.
 */
#include "shell/app_config.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace brindova {

std::expected<RgbaIcon, std::string> decode_png_rgba(std::span<const unsigned char> png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader) {
        std::string msg = error ? error->message : "no PNG loader";
        if (error) g_error_free(error);
        return std::unexpected(msg);
    }
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
    // Close is always called so the loader finishes. It gets the error slot only when the write
    // succeeded, so a GError already set by the write is not overwritten by a second one.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pb) {
        std::string msg = error ? error->message : "the icon does not decode";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return std::unexpected(msg);
    }
    RgbaIcon icon;
    icon.width = gdk_pixbuf_get_width(pb);
    icon.height = gdk_pixbuf_get_height(pb);
    const int channels = gdk_pixbuf_get_n_channels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    // Only 8-bit RGB or RGBA is converted. Any other sample depth or channel count is refused
    // rather than misread.
    if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || (channels != 3 && channels != 4)) {
        g_object_unref(loader);
        return std::unexpected(std::string("unsupported icon pixel format"));
    }
    icon.rgba.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
            // Source rows are rowstride bytes apart, which can exceed width times channels, so
            // each pixel is addressed by row and column. The destination is packed at 4 bytes per
            // pixel, and RGB input gets an opaque alpha of 0xff.
            const guchar* s = px + y * stride + x * channels;
            std::uint8_t* d = &icon.rgba[(static_cast<std::size_t>(y) * icon.width + x) * 4];
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = channels == 4 ? s[3] : 0xff;
        }
    // The pixbuf belongs to the loader, so the copy into icon.rgba has to be finished before the
    // loader is released.
    g_object_unref(loader);
    return icon;
}

std::expected<AppContext, std::string> build_app_context(std::span<const AssetEntry> assets,
                                                         std::span<const unsigned char> icon_png) {
    AppContext ctx;
    ctx.assets = assets;
    // The page key is "/" plus the window's page, for example "/index.html". Its bytes must also
    // decompress, since asset_bytes answers nothing otherwise.
    if (!asset_bytes(assets, "/" + ctx.window.page))
        return std::unexpected("the embedded web UI has no readable /" + ctx.window.page);
    auto icon = decode_png_rgba(icon_png);
    if (!icon) return std::unexpected("the application icon does not decode: " + icon.error());
    if (icon->width != 64 || icon->height != 64)
        return std::unexpected(std::string("the application icon is not 64 x 64 pixels"));
    ctx.icon = std::move(*icon);
#if BRINDOVA_DEV_SERVER
    // Development builds load the page from the development server.
    ctx.allow_dev_server = true;
    ctx.start_url = "http://localhost:1420/";
#endif
    return ctx;
}

std::expected<AppContext, std::string> build_app_context() {
    return build_app_context(embedded_assets(), embedded_app_icon_png());
}

}  // namespace brindova
