// SPDX-License-Identifier: MIT
/* pixbuf_check: opens a Ku file through gdk-pixbuf, the way an image viewer
 * does, with the loader modules that GDK_PIXBUF_MODULE_FILE lists.
 *
 *   pixbuf_check load FILE.Ku EXPECTED.ppm REPEAT_X REPEAT_Y [COMMENT]
 *       gdk_pixbuf_new_from_file, a GdkPixbufLoader fed a few bytes at a
 *       time, and gdk_pixbuf_get_file_info all give the picture of the PPM
 *       (RGB, 8 bits, no alpha) with each pixel repeated REPEAT_X times
 *       across and REPEAT_Y times down, the PPM's size as the
 *       "ku-stored-size" option and COMMENT as the "comment" option (none
 *       when not given).
 *   pixbuf_check progressive FILE.Ku
 *       a GdkPixbufLoader fed 4096 bytes at a time reports rows before it
 *       is closed, and its updates cover the picture from the top, in
 *       order, each row once.
 *   pixbuf_check fail FILE.Ku CODE|TEXT [PLACE]
 *       gdk_pixbuf_new_from_file gives no pixbuf but a GError whose message
 *       ends with ku_strerror(CODE) (gdk-pixbuf puts the file's name first),
 *       then a space and PLACE when given, or holds TEXT (which does not
 *       begin with a digit or "-").
 *   pixbuf_check fail-loader FILE.Ku TEXT
 *       a GdkPixbufLoader for the type "ku", fed the whole file (nothing,
 *       for an empty one) and closed, gives a GError that holds TEXT.
 *
 * Prints what differs and exits 1 on a mismatch.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codec/ku.h"

static int failures = 0;

static void fail(const char* what, const char* detail) {
    fprintf(stderr, "pixbuf_check: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    ++failures;
}

typedef struct {
    int width;
    int height;
    guchar* rgb;
} Expected;

/* The PPM's pixels each repeated rx times across and ry times down. */
static Expected repeated(Expected stored, int rx, int ry) {
    Expected e = {stored.width * rx, stored.height * ry, NULL};
    if (stored.rgb == NULL) return e;
    e.rgb = g_malloc((gsize)e.width * (gsize)e.height * 3);
    for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < e.width; ++x)
            memcpy(e.rgb + ((gsize)y * (gsize)e.width + (gsize)x) * 3,
                   stored.rgb + ((gsize)(y / ry) * (gsize)stored.width + (gsize)(x / rx)) * 3, 3);
    return e;
}

static Expected read_ppm(const char* path) {
    Expected e = {0, 0, NULL};
    gchar* data = NULL;
    gsize size = 0;
    if (!g_file_get_contents(path, &data, &size, NULL)) {
        fail("cannot read", path);
        return e;
    }
    int top = 0;
    int header = 0;
    if (sscanf(data, "P6 %d %d %d%n", &e.width, &e.height, &top, &header) != 3 || top != 255 ||
        size != (gsize)header + 1 + (gsize)e.width * (gsize)e.height * 3) {
        fail("not a binary PPM", path);
        g_free(data);
        e.width = e.height = 0;
        return e;
    }
    e.rgb = g_memdup2(data + header + 1, (gsize)e.width * (gsize)e.height * 3);
    g_free(data);
    return e;
}

static void check_pixbuf(const char* how, GdkPixbuf* pixbuf, const Expected* e, const char* comment,
                         const char* stored) {
    if (pixbuf == NULL) {
        fail(how, "no pixbuf");
        return;
    }
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_has_alpha(pixbuf) ||
        gdk_pixbuf_get_n_channels(pixbuf) != 3 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
        fail(how, "not 8-bit RGB without alpha");
    int width = gdk_pixbuf_get_width(pixbuf);
    int height = gdk_pixbuf_get_height(pixbuf);
    if (width != e->width || height != e->height) {
        gchar* sizes = g_strdup_printf("%d x %d, not %d x %d", width, height, e->width, e->height);
        fail(how, sizes);
        g_free(sizes);
        return;
    }
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
        const guchar* got = pixels + (gsize)y * (gsize)stride;
        const guchar* want = e->rgb + (gsize)y * (gsize)width * 3;
        for (int x = 0; x < width; ++x) {
            if (memcmp(got + 3 * x, want + 3 * x, 3) != 0) {
                gchar* where = g_strdup_printf("pixel %d,%d is %d,%d,%d, not %d,%d,%d", x, y, got[3 * x],
                                               got[3 * x + 1], got[3 * x + 2], want[3 * x], want[3 * x + 1],
                                               want[3 * x + 2]);
                fail(how, where);
                g_free(where);
                return;
            }
        }
    }
    const gchar* size = gdk_pixbuf_get_option(pixbuf, "ku-stored-size");
    if (g_strcmp0(size, stored) != 0) {
        gchar* text = g_strdup_printf("ku-stored-size \"%s\", not \"%s\"", size ? size : "(none)", stored);
        fail(how, text);
        g_free(text);
    }
    const gchar* option = gdk_pixbuf_get_option(pixbuf, "comment");
    if (g_strcmp0(option, comment) != 0) {
        gchar* text = g_strdup_printf("comment \"%s\", not \"%s\"", option ? option : "(none)",
                                      comment ? comment : "(none)");
        fail(how, text);
        g_free(text);
    }
}

static int check_load(const char* path, const char* ppm, int rx, int ry, const char* comment) {
    Expected stored_picture = read_ppm(ppm);
    if (stored_picture.rgb == NULL) return 1;
    Expected e = repeated(stored_picture, rx, ry);
    gchar* stored = g_strdup_printf("%dx%d", stored_picture.width, stored_picture.height);
    g_free(stored_picture.rgb);

    GError* error = NULL;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
    if (error != NULL) fail("gdk_pixbuf_new_from_file", error->message);
    g_clear_error(&error);
    check_pixbuf("gdk_pixbuf_new_from_file", pixbuf, &e, comment, stored);
    if (pixbuf != NULL) g_object_unref(pixbuf);

    /* A viewer that reads the file as it arrives: the header too comes in
     * pieces. */
    gchar* data = NULL;
    gsize size = 0;
    g_file_get_contents(path, &data, &size, NULL);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-ku", &error);
    for (gsize at = 0; loader != NULL && error == NULL && at < size; at += 7)
        gdk_pixbuf_loader_write(loader, (const guchar*)data + at, MIN(7, size - at), &error);
    if (loader != NULL && error == NULL) gdk_pixbuf_loader_close(loader, &error);
    if (error != NULL) fail("GdkPixbufLoader", error->message);
    g_clear_error(&error);
    if (loader != NULL) {
        check_pixbuf("GdkPixbufLoader", gdk_pixbuf_loader_get_pixbuf(loader), &e, comment, stored);
        g_object_unref(loader);
    }
    g_free(data);

    int width = 0;
    int height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path, &width, &height);
    if (format == NULL || strcmp(gdk_pixbuf_format_get_name(format), "ku") != 0 || width != e.width ||
        height != e.height)
        fail("gdk_pixbuf_get_file_info", "not the Ku format with the picture's shown size");
    g_free(e.rgb);
    g_free(stored);
    return failures == 0 ? 0 : 1;
}

typedef struct {
    int rows;    /* rows covered by the updates so far */
    int height;  /* the pixbuf's, once prepared */
    gboolean closed;
    int before_close;
} Progress;

static void on_prepared(GdkPixbufLoader* loader, gpointer user) {
    Progress* p = user;
    p->height = gdk_pixbuf_get_height(gdk_pixbuf_loader_get_pixbuf(loader));
}

static void on_updated(GdkPixbufLoader* loader, int x, int y, int width, int height, gpointer user) {
    Progress* p = user;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (x != 0 || width != gdk_pixbuf_get_width(pixbuf) || y != p->rows || height <= 0) {
        gchar* text = g_strdup_printf("%d,%d %dx%d after %d rows", x, y, width, height, p->rows);
        fail("an update out of order", text);
        g_free(text);
    }
    p->rows = y + height;
    if (!p->closed) p->before_close = p->rows;
}

static int check_progressive(const char* path) {
    gchar* data = NULL;
    gsize size = 0;
    GError* error = NULL;
    g_file_get_contents(path, &data, &size, NULL);
    Progress p = {0, 0, FALSE, 0};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-ku", &error);
    if (loader == NULL) {
        fail("no loader", error ? error->message : NULL);
        return 1;
    }
    g_signal_connect(loader, "area-prepared", G_CALLBACK(on_prepared), &p);
    g_signal_connect(loader, "area-updated", G_CALLBACK(on_updated), &p);
    for (gsize at = 0; error == NULL && at < size; at += 4096)
        gdk_pixbuf_loader_write(loader, (const guchar*)data + at, MIN(4096, size - at), &error);
    p.closed = TRUE;
    if (error == NULL) gdk_pixbuf_loader_close(loader, &error);
    if (error != NULL) fail("GdkPixbufLoader", error->message);
    g_clear_error(&error);
    if (p.before_close == 0) fail("no rows before the data was complete", NULL);
    if (p.rows != p.height || p.height == 0) fail("the updates do not cover the picture", NULL);
    g_object_unref(loader);
    g_free(data);
    return failures == 0 ? 0 : 1;
}

static int check_fail(const char* path, const char* expected, const char* place) {
    gchar* reason = g_ascii_isdigit(expected[0]) || expected[0] == '-'
                        ? g_strconcat(ku_strerror(atoi(expected)), place ? " " : "", place ? place : "", NULL)
                        : NULL;
    GError* error = NULL;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
    if (pixbuf != NULL) {
        fail("a damaged file gave a pixbuf", path);
        g_object_unref(pixbuf);
    }
    if (error == NULL) {
        fail("a damaged file gave no error", path);
    } else {
        if (error->domain != GDK_PIXBUF_ERROR) fail("the error is not a GdkPixbufError", error->message);
        if (reason != NULL ? !g_str_has_suffix(error->message, reason) : strstr(error->message, expected) == NULL) {
            gchar* text = g_strdup_printf("\"%s\", not \"%s\"", error->message, reason ? reason : expected);
            fail("the error", text);
            g_free(text);
        }
        g_error_free(error);
    }
    g_free(reason);
    return failures == 0 ? 0 : 1;
}

static int check_fail_loader(const char* path, const char* expected) {
    gchar* data = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (!g_file_get_contents(path, &data, &size, &error)) {
        fail("cannot read", error->message);
        g_error_free(error);
        return 1;
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ku", &error);
    if (loader == NULL) {
        fail("no loader for ku", error->message);
        g_error_free(error);
        g_free(data);
        return 1;
    }
    gboolean ok = size == 0 || gdk_pixbuf_loader_write(loader, (const guchar*)data, size, &error);
    if (ok) ok = gdk_pixbuf_loader_close(loader, &error);
    else gdk_pixbuf_loader_close(loader, NULL);
    if (ok) fail("a damaged file loaded", path);
    else if (error == NULL || strstr(error->message, expected) == NULL) fail("the error", error ? error->message : "none");
    if (error != NULL) g_error_free(error);
    g_object_unref(loader);
    g_free(data);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if ((argc == 6 || argc == 7) && strcmp(argv[1], "load") == 0)
        return check_load(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]), argv[6]);
    if (argc == 3 && strcmp(argv[1], "progressive") == 0) return check_progressive(argv[2]);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "fail") == 0) return check_fail(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "fail-loader") == 0) return check_fail_loader(argv[2], argv[3]);
    fprintf(stderr, "usage: pixbuf_check load FILE.Ku EXPECTED.ppm REPEAT_X REPEAT_Y [COMMENT] | progressive FILE.Ku | "
                    "fail FILE.Ku CODE|TEXT [PLACE] | fail-loader FILE.Ku TEXT\n");
    return 2;
}
