// SPDX-License-Identifier: MIT
/* io-ku.c: a gdk-pixbuf loader module for Ku pictures, so that every
 * program that reads images through gdk-pixbuf (GTK image viewers, file
 * managers, gdk-pixbuf-thumbnailer) opens them.
 *
 * The module hands the file's bytes to libku's decoder as they arrive. As
 * soon as the header is complete it reports the size and makes the pixbuf;
 * each row the decoder completes goes into it and is reported as updated,
 * so a viewer shows the picture as it comes in. The pixbuf is RGB without
 * alpha, in the picture's own palette colours, in the shape the picture is
 * shown in: each pixel repeated as the aspect bytes say (a 640 x 200
 * picture of aspect 1:2 is 640 x 400). The stored size is the pixbuf's
 * option "ku-stored-size" ("640x200"); the comment, converted from
 * Shift-JIS to UTF-8, its "comment" option.
 */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <string.h>

#include "codec/ku.h"

/* The largest file the loader takes in: far more than the coded pixels of
 * the largest picture it opens, and well below what a gsize counts. */
#define MAX_FILE_SIZE ((gsize)1 << 30)

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    struct ku_decoder* decoder;
    gsize fed;
    GdkPixbuf* pixbuf;
    struct ku_shape shape;
    guint32 width;
    guint8 palette[256][3];
    /* The caller asked for the size only (it answered 0 x 0). */
    gboolean size_only;
    /* The picture is larger than the loader opens, or its pixbuf could
     * not be made: the error to give instead of the decoder's. */
    GError* refusal;
    /* Stored rows placed in the pixbuf, and of them those reported. */
    guint32 rows;
    guint32 rows_reported;
} KuLoadContext;

/* The library's sentence for the refused data, with where in it the fault
 * was found. */
static void set_error(GError** error, int code, gsize size, size_t offset) {
    int kind = code == KU_ERROR_NO_MEMORY || code == KU_ERROR_TOO_LARGE ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
             : code == KU_ERROR_NOT_KU                                  ? GDK_PIXBUF_ERROR_UNKNOWN_TYPE
                                                                        : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    char text[KU_ERROR_TEXT_SIZE];
    ku_error_text(code, offset, size, text, sizeof text);
    g_set_error_literal(error, GDK_PIXBUF_ERROR, kind, text);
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

/* The header has arrived: the size is reported and the pixbuf made, in
 * the shape the picture is shown in. */
static int header_ready(void* user, const struct ku_info* info) {
    KuLoadContext* context = user;
    context->shape = info->shape;
    context->width = info->header.width;
    memcpy(context->palette, info->header.palette, sizeof context->palette);
    int width = (int)info->shape.width;
    int height = (int)info->shape.height;
    if (ku_check_pixels(&info->header, KU_DEFAULT_PIXEL_LIMIT, KU_CHECK_SHOWN) != KU_OK) {
        g_set_error(&context->refusal, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "A picture of %d x %d pixels is larger than the %" G_GUINT64_FORMAT " pixels this loader opens",
                    width, height, (guint64)KU_DEFAULT_PIXEL_LIMIT);
        return 1;
    }
    if (context->size_func != NULL) {
        context->size_func(&width, &height, context->user_data);
        if (width == 0 || height == 0) {
            context->size_only = TRUE;
            return 1;
        }
    }
    context->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, (int)info->shape.width, (int)info->shape.height);
    if (context->pixbuf == NULL) {
        g_set_error(&context->refusal, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Not enough memory for a picture of %u x %u pixels", info->shape.width, info->shape.height);
        return 1;
    }
    /* Black until the rows arrive. */
    gdk_pixbuf_fill(context->pixbuf, 0);
    gchar* stored = g_strdup_printf("%ux%u", info->header.width, info->header.height);
    gdk_pixbuf_set_option(context->pixbuf, "ku-stored-size", stored);
    g_free(stored);
    if (info->header.comment_size > 0) {
        gchar* text = comment_text(&info->header);
        gdk_pixbuf_set_option(context->pixbuf, "comment", text);
        g_free(text);
    }
    if (context->prepared_func != NULL) context->prepared_func(context->pixbuf, NULL, context->user_data);
    return 0;
}

/* A row of colour numbers into the pixbuf: each pixel repeat_x times across,
 * the row repeat_y times down. */
static int row_ready(void* user, uint32_t y, const uint8_t* row) {
    KuLoadContext* context = user;
    guchar* pixels = gdk_pixbuf_get_pixels(context->pixbuf);
    gsize stride = (gsize)gdk_pixbuf_get_rowstride(context->pixbuf);
    guint32 rx = context->shape.repeat_x;
    guint32 ry = context->shape.repeat_y;
    guchar* out = pixels + (gsize)y * ry * stride;
    for (guint32 x = 0; x < context->width; ++x) {
        const guint8* rgb = context->palette[row[x]];
        for (guint32 k = 0; k < rx; ++k, out += 3) memcpy(out, rgb, 3);
    }
    gsize bytes = (gsize)context->shape.width * 3;
    for (guint32 k = 1; k < ry; ++k) memcpy(pixels + ((gsize)y * ry + k) * stride, pixels + (gsize)y * ry * stride, bytes);
    context->rows = y + 1;
    return 0;
}

/* Reports the rows placed since the last report. */
static void report_rows(KuLoadContext* context) {
    if (context->pixbuf == NULL || context->rows == context->rows_reported) return;
    guint32 ry = context->shape.repeat_y;
    if (context->updated_func != NULL)
        context->updated_func(context->pixbuf, 0, (int)(context->rows_reported * ry), (int)context->shape.width,
                              (int)((context->rows - context->rows_reported) * ry), context->user_data);
    context->rows_reported = context->rows;
}

/* After the decoder has stopped with code: the error for the caller, or
 * none when the caller asked only for the size. */
static gboolean refuse(KuLoadContext* context, int code, size_t offset, GError** error) {
    if (context->size_only) return TRUE;
    if (context->refusal != NULL) {
        g_propagate_error(error, context->refusal);
        context->refusal = NULL;
    } else {
        set_error(error, code, context->fed, offset);
    }
    return FALSE;
}

static gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    KuLoadContext* context = g_new0(KuLoadContext, 1);
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    struct ku_decoder_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    /* The limit is on the pixbuf, the shown pixels, checked at the header. */
    options.pixel_limit = UINT64_MAX;
    options.header_ready = header_ready;
    options.row_ready = row_ready;
    options.user = context;
    context->decoder = ku_decoder_new(&options);
    if (context->decoder == NULL) {
        set_error(error, KU_ERROR_NO_MEMORY, 0, KU_NO_OFFSET);
        g_free(context);
        return NULL;
    }
    return context;
}

static gboolean load_increment(gpointer data, const guchar* buffer, guint size, GError** error) {
    KuLoadContext* context = data;
    if (context->size_only) return TRUE;
    if (size > MAX_FILE_SIZE - context->fed) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "The file is larger than the 1 GB this loader reads");
        return FALSE;
    }
    context->fed += size;
    size_t offset = KU_NO_OFFSET;
    int code = ku_decoder_feed(context->decoder, buffer, size, &offset);
    report_rows(context);
    return code == KU_OK ? TRUE : refuse(context, code, offset, error);
}

static gboolean stop_load(gpointer data, GError** error) {
    KuLoadContext* context = data;
    gboolean done = TRUE;
    if (!context->size_only && context->fed == 0) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "The file is empty: it holds no Ku picture.");
        done = FALSE;
    } else if (!context->size_only) {
        size_t offset = KU_NO_OFFSET;
        int code = ku_decoder_finish(context->decoder, &offset);
        report_rows(context);
        if (code != KU_OK) done = refuse(context, code, offset, error);
    }
    ku_decoder_free(context->decoder);
    if (context->pixbuf != NULL) g_object_unref(context->pixbuf);
    g_clear_error(&context->refusal);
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
