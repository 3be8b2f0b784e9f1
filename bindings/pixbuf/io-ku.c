/* io-ku.c: a gdk-pixbuf loader module for Ku pictures, so that every
 * program that reads images through gdk-pixbuf (GTK image viewers, file
 * managers, gdk-pixbuf-thumbnailer) opens them.
 *
 * The module gathers the file's bytes as they arrive, reports the size as
 * soon as the header is complete, and decodes the whole picture with libku
 * when the data ends. The pixbuf is RGB without alpha, in the picture's own
 * palette colours; the comment, converted from Shift-JIS to UTF-8, becomes
 * the pixbuf's "comment" option.
 */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <string.h>

#include "codec/ku.h"

/* The largest picture the loader opens: 2^28 pixels (16384 x 16384), the
 * bound kuconv has too. The format allows 65535 x 65535, which a file of
 * a few hundred bytes can claim; its pixbuf would take 12 GB. */
#define MAX_PIXELS ((guint64)1 << 28)
/* The largest file the loader gathers: far more than the coded pixels of
 * the largest picture, and well below the 4 GB a GByteArray holds. */
#define MAX_FILE_SIZE ((gsize)1 << 30)

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray* data;
    /* Set once the whole header has arrived and its size was reported. */
    gboolean size_reported;
    /* The caller asked for the size only (it answered 0 x 0). */
    gboolean size_only;
    /* How much data the next look for the header waits for. */
    gsize next_try;
} KuLoadContext;

/* The library's sentence for the refused data, and where in it the fault
 * was found when the library can say: the offset of the byte at fault, or
 * the data's size when the file ends too soon. */
static void set_error(GError** error, int code, const GByteArray* data, size_t offset) {
    int kind = code == KU_ERROR_NO_MEMORY ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
             : code == KU_ERROR_NOT_KU    ? GDK_PIXBUF_ERROR_UNKNOWN_TYPE
                                          : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    if (offset == KU_NO_OFFSET)
        g_set_error_literal(error, GDK_PIXBUF_ERROR, kind, ku_strerror(code));
    else if (offset >= data->len)
        g_set_error(error, GDK_PIXBUF_ERROR, kind, "%s The file ends after %u bytes.", ku_strerror(code), data->len);
    else
        g_set_error(error, GDK_PIXBUF_ERROR, kind, "%s Found at offset %zu (0x%zX).", ku_strerror(code), offset,
                    offset);
}


/* The comment as UTF-8 text for a person to read. A byte that does not
 * start a Shift-JIS character becomes U+FFFD, and so does a control
 * character, so that nothing from the file reaches a terminal or a text
 * widget as a control code. */
static gchar* comment_text(const struct ku_header* header) {
    GString* text = g_string_sized_new(header->comment_size * 3 / 2);
    GIConv cd = g_iconv_open("UTF-8", "CP932");
    if (cd == (GIConv)-1) {
        /* No Shift-JIS converter: only ASCII letters can be shown. */
        for (size_t i = 0; i < header->comment_size; ++i) {
            guchar c = header->comment[i];
            g_string_append_unichar(text, c >= 0x20 && c < 0x7F ? c : 0xFFFD);
        }
        return g_string_free(text, FALSE);
    }
    gchar* in = (gchar*)header->comment;
    gsize in_left = header->comment_size;
    while (in_left > 0) {
        gchar out[256];
        gchar* out_at = out;
        gsize out_left = sizeof out;
        gsize result = g_iconv(cd, &in, &in_left, &out_at, &out_left);
        for (const gchar* p = out; p < out_at; p = g_utf8_next_char(p)) {
            gunichar c = g_utf8_get_char(p);
            g_string_append_unichar(text, g_unichar_iscntrl(c) ? 0xFFFD : c);
        }
        if (result == (gsize)-1 && out_at == out) {
            /* Not a character here (or cut off at the end): skip one byte. */
            g_string_append_unichar(text, 0xFFFD);
            ++in;
            --in_left;
        }
    }
    g_iconv_close(cd);
    return g_string_free(text, FALSE);
}

/* Decodes the gathered file into a new pixbuf. The colour numbers are
 * decoded into the last third of each pixbuf row, then widened to RGB
 * from the left in place: pixel x's three bytes end at 3x + 2, before its
 * colour number at 2w + x, so no number is overwritten before it is read.
 * The picture thus needs no memory beyond the pixbuf itself. */
static GdkPixbuf* decode(const GByteArray* data, GError** error) {
    struct ku_header header;
    size_t offset = KU_NO_OFFSET;
    int code = ku_read_header_ex(data->data, data->len, &header, &offset);
    if (code != KU_OK) {
        set_error(error, code, data, offset);
        return NULL;
    }
    int width = (int)header.width;
    int height = (int)header.height;
    if ((guint64)width * (guint64)height > MAX_PIXELS) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "A picture of %d x %d pixels is larger than the %" G_GUINT64_FORMAT " pixels this loader opens",
                    width, height, MAX_PIXELS);
        return NULL;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (pixbuf == NULL) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Not enough memory for a picture of %d x %d pixels", width, height);
        return NULL;
    }
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    size_t stride = (size_t)gdk_pixbuf_get_rowstride(pixbuf);
    size_t numbers = 2 * (size_t)width;
    code = ku_decode_ex(data->data, data->len, &header, pixels + numbers, stride, &offset);
    if (code != KU_OK) {
        g_object_unref(pixbuf);
        set_error(error, code, data, offset);
        return NULL;
    }
    for (int y = 0; y < height; ++y) {
        guchar* row = pixels + (size_t)y * stride;
        for (int x = 0; x < width; ++x) {
            const uint8_t* rgb = header.palette[row[numbers + (size_t)x]];
            row[3 * x] = rgb[0];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[2];
        }
    }
    if (header.comment_size > 0) {
        gchar* text = comment_text(&header);
        gdk_pixbuf_set_option(pixbuf, "comment", text);
        g_free(text);
    }
    return pixbuf;
}

static gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    (void)error;
    KuLoadContext* context = g_new0(KuLoadContext, 1);
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    context->data = g_byte_array_new();
    return context;
}

/* Reads the header from the data gathered so far and reports the size.
 * KU_ERROR_HEADER_TRUNCATED: not all of it has arrived yet. A refused
 * header's place goes to *offset. */
static int report_size(KuLoadContext* context, size_t* offset) {
    struct ku_header header;
    int code = ku_read_header_ex(context->data->data, context->data->len, &header, offset);
    if (code != KU_OK) return code;
    context->size_reported = TRUE;
    int width = (int)header.width;
    int height = (int)header.height;
    if (context->size_func != NULL) {
        context->size_func(&width, &height, context->user_data);
        if (width == 0 || height == 0) context->size_only = TRUE;
    }
    return KU_OK;
}

static gboolean load_increment(gpointer data, const guchar* buffer, guint size, GError** error) {
    KuLoadContext* context = data;
    if (context->size_only) return TRUE;
    if (size > MAX_FILE_SIZE - context->data->len) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "The file is larger than the 1 GB this loader reads");
        return FALSE;
    }
    g_byte_array_append(context->data, buffer, size);
    /* The comment and the filler before the size may be of any length, and
     * the header is read again from the start on each try: trying only when
     * the data has doubled keeps the reading linear in the file's size. */
    if (context->size_reported || context->data->len < context->next_try) return TRUE;
    context->next_try = 2 * (gsize)context->data->len;
    size_t offset = KU_NO_OFFSET;
    int code = report_size(context, &offset);
    if (code != KU_OK && code != KU_ERROR_HEADER_TRUNCATED) {
        set_error(error, code, context->data, offset);
        return FALSE;
    }
    return TRUE;
}

static gboolean stop_load(gpointer data, GError** error) {
    KuLoadContext* context = data;
    gboolean done = TRUE;
    if (!context->size_reported) report_size(context, NULL);
    if (!context->size_only) {
        GdkPixbuf* pixbuf = decode(context->data, error);
        if (pixbuf == NULL) {
            done = FALSE;
        } else {
            if (context->prepared_func != NULL) context->prepared_func(pixbuf, NULL, context->user_data);
            if (context->updated_func != NULL)
                context->updated_func(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                                      context->user_data);
            g_object_unref(pixbuf);
        }
    }
    g_byte_array_unref(context->data);
    g_free(context);
    return done;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    /* Every Ku file begins with "Ku". Two bytes say little, so the match
     * counts for less than a loader with a longer signature. */
    static GdkPixbufModulePattern signature[] = {
        {"Ku", NULL, 80},
        {NULL, NULL, 0},
    };
    static gchar* mime_types[] = {"image/x-ku", NULL};
    static gchar* extensions[] = {"ku", NULL};

    info->name = "ku";
    info->signature = signature;
    info->description = "Ku image of the NEC PC-9801";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "";
}
