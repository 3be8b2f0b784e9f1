// SPDX-License-Identifier: MIT
// libFuzzer target for the gdk-pixbuf loader module: arbitrary bytes fed to
// its incremental interface in pieces, as viewers feed a file while it
// arrives. Pictures of more than a million pixels are asked for their size
// only (as gdk_pixbuf_get_file_info does), to keep each run short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

extern "C" void fill_vtable(GdkPixbufModule* module);

namespace {

void size_only_when_large(gint* width, gint* height, gpointer) {
    if (int64_t{*width} * *height > (int64_t{1} << 20)) *width = *height = 0;
}

void prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer) {
    // The loader gives RGB without alpha, or nothing.
    if (gdk_pixbuf_get_n_channels(pixbuf) != 3 || gdk_pixbuf_get_has_alpha(pixbuf)) std::abort();
    const gchar* comment = gdk_pixbuf_get_option(pixbuf, "comment");
    if (comment != nullptr && !g_utf8_validate(comment, -1, nullptr)) std::abort();
}

void updated(GdkPixbuf*, int, int, int, int, gpointer) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GdkPixbufModule module = [] {
        GdkPixbufModule m{};
        fill_vtable(&m);
        return m;
    }();
    // The length of the input picks the size of the pieces, so that every
    // input stays a file as it is.
    const size_t piece = 1 + size % 64;
    GError* error = nullptr;
    gpointer context = module.begin_load(size_only_when_large, prepared, updated, nullptr, &error);
    bool going = context != nullptr;
    for (size_t at = 0; going && at < size; at += piece)
        going = module.load_increment(context, data + at, static_cast<guint>(size - at < piece ? size - at : piece),
                                      &error);
    g_clear_error(&error);
    if (context != nullptr && !module.stop_load(context, &error) && error == nullptr) std::abort();
    g_clear_error(&error);
    return 0;
}
