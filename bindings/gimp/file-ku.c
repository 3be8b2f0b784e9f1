// SPDX-License-Identifier: MIT
/* file-ku.c: a GIMP 2.10 file plug-in that opens and exports Ku pictures,
 * on libku alone.
 *
 * Opening gives an indexed image with the file's palette as its colormap
 * (16-colour levels times 17, 256-colour palettes as stored) and the stored
 * pixels; the pixel aspect becomes the image resolution, so that the image
 * is shown in its true shape when "Dot for Dot" is off. The comment becomes
 * the "gimp-comment" parasite (from Shift-JIS), the position record the
 * "ku-position" parasite ("x,y"), and what an export needs to write the same
 * file again (the aspect bytes, the comment's bytes, whether the file
 * carried its palette) the "ku-header" parasite.
 *
 * Exporting takes an indexed image of up to 256 colours: up to 16 make a
 * 16-colour file, the same file the converter makes from a PNG of the same
 * pixels, palette, resolution and comment; more make a 256-colour file.
 * Interactively GIMP offers to make other images indexed first.
 */
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <errno.h>
#include <glib/gstdio.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "codec/ku.h"

#define LOAD_PROC "file-ku-load"
#define SAVE_PROC "file-ku-save"
#define PLUG_IN_BINARY "file-ku"

#define POSITION_PARASITE "ku-position"
#define HEADER_PARASITE "ku-header"
/* The "ku-header" parasite: a version byte, flags, the aspect bytes (y, x)
 * as stored, then the comment's bytes as stored. */
#define HEADER_VERSION 1
#define HEADER_FIXED 4
#define FLAG_NO_PALETTE 1

/* The largest file the plug-in reads: far more than the coded pixels of the
 * largest picture it opens. */
#define MAX_FILE_SIZE ((gsize)1 << 30)
/* Dots per inch of square pixels; a stored pixel twice as long in one
 * direction has half as many in that direction. */
#define SQUARE_DPI 72.0

static void query(void);
static void run(const gchar* name, gint n_params, const GimpParam* params, gint* n_return_vals,
                GimpParam** return_vals);

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void) {
    static const GimpParamDef load_args[] = {
        {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_STRING, "filename", "The name of the file to load"},
        {GIMP_PDB_STRING, "raw-filename", "The name entered"},
    };
    static const GimpParamDef load_return[] = {
        {GIMP_PDB_IMAGE, "image", "Output image"},
    };
    static const GimpParamDef save_args[] = {
        {GIMP_PDB_INT32, "run-mode", "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_IMAGE, "image", "Input image"},
        {GIMP_PDB_DRAWABLE, "drawable", "Drawable to export"},
        {GIMP_PDB_STRING, "filename", "The name of the file to export the image in"},
        {GIMP_PDB_STRING, "raw-filename", "The name entered"},
    };

    gimp_install_procedure(LOAD_PROC, "Loads Ku pictures of the NEC PC-9801",
                           "Opens a Ku picture as an indexed image with its palette; the pixel aspect becomes "
                           "the resolution, the comment the image comment.",
                           "Ku98", "Ku98", "2026", "Ku image", NULL, GIMP_PLUGIN, G_N_ELEMENTS(load_args),
                           G_N_ELEMENTS(load_return), load_args, load_return);
    gimp_register_file_handler_mime(LOAD_PROC, "image/x-ku");
    gimp_register_magic_load_handler(LOAD_PROC, "ku", "", "0,string,Ku");

    gimp_install_procedure(SAVE_PROC, "Exports Ku pictures of the NEC PC-9801",
                           "Exports an indexed image of up to 16 colours as a 16-colour Ku picture, of up to 256 "
                           "as a 256-colour one, with its comment, pixel aspect (from the resolution) and "
                           "position.",
                           "Ku98", "Ku98", "2026", "Ku image", "INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(save_args), 0,
                           save_args, NULL);
    gimp_register_file_handler_mime(SAVE_PROC, "image/x-ku");
    gimp_register_save_handler(SAVE_PROC, "ku", "");
}

/* ---- Text ---------------------------------------------------------------- */

/* The comment as UTF-8 text for a person to read. A byte that does not
 * start a Shift-JIS character becomes U+FFFD, and so does a control
 * character, so that nothing from the file acts on a terminal or a text
 * widget. */
static gchar* comment_text(const guint8* bytes, gsize size) {
    GString* text = g_string_sized_new(size * 3 / 2);
    GIConv cd = g_iconv_open("UTF-8", "CP932");
    if (cd == (GIConv)-1) {
        for (gsize i = 0; i < size; ++i)
            g_string_append_unichar(text, bytes[i] >= 0x20 && bytes[i] < 0x7F ? bytes[i] : 0xFFFD);
        return g_string_free(text, FALSE);
    }
    gchar* in = (gchar*)bytes;
    gsize in_left = size;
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
            g_string_append_unichar(text, 0xFFFD);
            ++in;
            --in_left;
            g_iconv(cd, NULL, NULL, NULL, NULL);
        }
    }
    g_iconv_close(cd);
    return g_string_free(text, FALSE);
}

/* Text as a Ku comment: Shift-JIS, a character without a Shift-JIS form as
 * "?", and the byte 1Ah, which would end the comment, as "?" too. */
static GByteArray* comment_bytes(const gchar* text) {
    GByteArray* bytes = g_byte_array_new();
    gsize written = 0;
    gchar* converted = g_convert_with_fallback(text, -1, "CP932", "UTF-8", "?", NULL, &written, NULL);
    if (converted == NULL) {
        for (const gchar* p = text; *p != '\0'; p = g_utf8_next_char(p)) {
            gunichar c = g_utf8_get_char(p);
            guint8 b = c < 0x80 ? (guint8)c : '?';
            g_byte_array_append(bytes, &b, 1);
        }
    } else {
        g_byte_array_append(bytes, (const guint8*)converted, (guint)written);
        g_free(converted);
    }
    for (guint i = 0; i < bytes->len; ++i)
        if (bytes->data[i] == 0x1A) bytes->data[i] = '?';
    return bytes;
}

/* ---- Opening -------------------------------------------------------------- */

static void set_refusal(GError** error, const gchar* filename, int code, size_t offset, size_t size) {
    char text[KU_ERROR_TEXT_SIZE];
    ku_error_text(code, offset, size, text, sizeof text);
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "'%s': %s", gimp_filename_to_utf8(filename), text);
}

static void attach(gint32 image, const gchar* name, guint flags, gsize size, gconstpointer data) {
    GimpParasite* parasite = gimp_parasite_new(name, flags, (guint32)size, data);
    gimp_image_attach_parasite(image, parasite);
    gimp_parasite_free(parasite);
}

/* The whole file, when it is a regular file of a size this plug-in reads. */
static gboolean read_file(const gchar* filename, gchar** data, gsize* size, GError** error) {
    GStatBuf st;
    if (g_stat(filename, &st) != 0) {
        int why = errno;
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(why), "Could not open '%s': %s",
                    gimp_filename_to_utf8(filename), g_strerror(why));
        return FALSE;
    }
    if (!S_ISREG(st.st_mode)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Could not open '%s': not a regular file",
                    gimp_filename_to_utf8(filename));
        return FALSE;
    }
    if ((guint64)st.st_size > MAX_FILE_SIZE) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "'%s' is larger than the %" G_GSIZE_FORMAT
                    " bytes this plug-in reads", gimp_filename_to_utf8(filename), MAX_FILE_SIZE);
        return FALSE;
    }
    gimp_progress_init_printf("Opening '%s'", gimp_filename_to_utf8(filename));
    return g_file_get_contents(filename, data, size, error);
}

/* What the file's header says beyond the pixels and the palette, kept
 * with the image: its comment, its position, and its header bytes so that
 * an export can write them again. */
static void attach_header(gint32 image, const struct ku_info* info) {
    const struct ku_header* header = &info->header;
    if (header->comment_size > 0) {
        gchar* text = comment_text(header->comment, header->comment_size);
        attach(image, "gimp-comment", GIMP_PARASITE_PERSISTENT, strlen(text) + 1, text);
        g_free(text);
    }
    if (info->has_position) {
        gchar* text = g_strdup_printf("%u,%u", header->origin_x, header->origin_y);
        attach(image, POSITION_PARASITE, GIMP_PARASITE_PERSISTENT, strlen(text) + 1, text);
        g_free(text);
    }
    GByteArray* stored = g_byte_array_sized_new(HEADER_FIXED + (guint)header->comment_size);
    const guint8 fixed[HEADER_FIXED] = {HEADER_VERSION, header->has_palette ? 0 : FLAG_NO_PALETTE, header->aspect_y,
                                        header->aspect_x};
    g_byte_array_append(stored, fixed, HEADER_FIXED);
    if (header->comment_size > 0) g_byte_array_append(stored, header->comment, (guint)header->comment_size);
    attach(image, HEADER_PARASITE, GIMP_PARASITE_PERSISTENT, stored->len, stored->data);
    g_byte_array_unref(stored);
}

static gint32 load_image(const gchar* filename, GError** error) {
    gchar* data = NULL;
    gsize size = 0;
    if (!read_file(filename, &data, &size, error)) return -1;
    const guint8* bytes = (const guint8*)data;

    struct ku_info info;
    info.size = sizeof info;
    size_t offset = KU_NO_OFFSET;
    int code = ku_read_info(bytes, size, &info, &offset);
    if (code == KU_OK) code = ku_check_pixels(&info.header, 0, 0);
    if (code != KU_OK) {
        set_refusal(error, filename, code, offset, size);
        g_free(data);
        return -1;
    }
    struct ku_header* header = &info.header;
    guint8* pixels = g_try_malloc((gsize)header->width * header->height);
    if (pixels == NULL) {
        set_refusal(error, filename, KU_ERROR_NO_MEMORY, KU_NO_OFFSET, size);
        g_free(data);
        return -1;
    }
    code = ku_decode_ex(bytes, size, header, pixels, header->width, &offset);
    if (code != KU_OK) {
        set_refusal(error, filename, code, offset, size);
        g_free(pixels);
        g_free(data);
        return -1;
    }
    gimp_progress_update(0.5);

    const gint width = (gint)header->width, height = (gint)header->height;
    gint32 image = gimp_image_new(width, height, GIMP_INDEXED);
    gimp_image_set_filename(image, filename);
    guchar colormap[256 * 3];
    for (guint i = 0; i < header->colours; ++i)
        for (int k = 0; k < 3; ++k) colormap[3 * i + k] = header->palette[i][k];
    gimp_image_set_colormap(image, colormap, (gint)header->colours);
    gimp_image_set_resolution(image, SQUARE_DPI * info.shape.repeat_y, SQUARE_DPI * info.shape.repeat_x);

    gint32 layer = gimp_layer_new(image, "Background", width, height, GIMP_INDEXED_IMAGE, 100,
                                  gimp_image_get_default_new_layer_mode(image));
    gimp_image_insert_layer(image, layer, -1, 0);
    GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, width, height), 0, NULL, pixels, GEGL_AUTO_ROWSTRIDE);
    g_object_unref(buffer);
    g_free(pixels);

    attach_header(image, &info);
    g_free(data);
    gimp_progress_update(1.0);
    return image;
}

/* ---- Exporting ------------------------------------------------------------ */

/* The format's default palette for a depth, as a file without a palette
 * gives it. */
static void default_palette(guint colours, guint8 palette[256][3]) {
    static const guint8 no_palette[] = {'K', 'u', 0x1A, 0x00, 0x80, 0, 0, 0, 'P', 'C', '9', '8', 0, 0, 0, 1, 0, 1};
    guint8 file[sizeof no_palette];
    memcpy(file, no_palette, sizeof file);
    file[7] = colours == 16 ? 4 : 8;
    struct ku_header header;
    memset(palette, 0, 256 * 3);
    if (ku_read_header(file, sizeof file, &header) == KU_OK) memcpy(palette, header.palette, 256 * 3);
}

/* The parasite's data as text, or NULL when there is none or it is not a
 * terminated text. */
static gchar* parasite_text(gint32 image, const gchar* name) {
    GimpParasite* parasite = gimp_image_get_parasite(image, name);
    if (parasite == NULL) return NULL;
    gchar* text = NULL;
    const gchar* data = gimp_parasite_data(parasite);
    const glong size = gimp_parasite_data_size(parasite);
    if (size > 0 && memchr(data, '\0', (size_t)size) != NULL) text = g_strdup(data);
    gimp_parasite_free(parasite);
    return text;
}

/* Whether the drawable is a picture a Ku file holds: indexed, without
 * transparency, of a size the format has. */
static gboolean check_exportable(gint32 drawable, gint width, gint height, const gchar* shown_name,
                                 GError** error) {
    if (!gimp_drawable_is_indexed(drawable)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "A Ku file holds an indexed picture of up to 256 colours: make the image indexed "
                    "(Image > Mode > Indexed) to export it as '%s'", shown_name);
        return FALSE;
    }
    if (gimp_drawable_has_alpha(drawable)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "A Ku file cannot hold transparency: remove the layer's alpha channel "
                    "(Layer > Transparency > Remove Alpha Channel) to export it as '%s'", shown_name);
        return FALSE;
    }
    if (width < 1 || height < 1 || width > 65535 || height > 65535) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                    "A Ku file holds from 1 x 1 to 65535 x 65535 pixels, not %d x %d", width, height);
        return FALSE;
    }
    return TRUE;
}

/* The aspect bytes from the image's resolution, the stored ones while
 * they give the same shape. */
static void keep_aspect(gint32 image, const guint8* stored, struct ku_header* header) {
    /* The aspect: the resolution of pixels twice as high as wide is half
     * as fine down as across, and the other way round. */
    gdouble xres = 0, yres = 0;
    gimp_image_get_resolution(image, &xres, &yres);
    guint repeat_x = 1, repeat_y = 1;
    if (xres > 0 && yres > 0) {
        if (fabs(xres - 2 * yres) <= 0.02 * xres) repeat_y = 2;
        else if (fabs(yres - 2 * xres) <= 0.02 * yres) repeat_x = 2;
    }
    if (stored != NULL) {
        struct ku_header as_stored = *header;
        as_stored.aspect_y = stored[2];
        as_stored.aspect_x = stored[3];
        struct ku_shape shape;
        if (ku_shown_shape(&as_stored, &shape) == KU_OK &&
            shape.repeat_x * repeat_y == shape.repeat_y * repeat_x) {
            header->aspect_y = stored[2];
            header->aspect_x = stored[3];
        }
    }
    if (header->aspect_x == 0 && header->aspect_y == 0 && repeat_x != repeat_y) {
        header->aspect_x = (uint8_t)repeat_x;
        header->aspect_y = (uint8_t)repeat_y;
    }
}

/* A position that came with the image is written back, 0,0 too. */
static void keep_position(gint32 image, struct ku_header* header, struct ku_encode_options* options) {
    gchar* position = parasite_text(image, POSITION_PARASITE);
    guint x = 0, y = 0;
    char end = 0;
    if (position != NULL && sscanf(position, "%u,%u%c", &x, &y, &end) == 2 && x <= 65535 && y <= 65535) {
        header->origin_x = x;
        header->origin_y = y;
        options->position_record = 1;
    }
    g_free(position);
}

/* The comment: the stored bytes while they read as the image comment. */
static GByteArray* comment_of(gint32 image, const guint8* stored, gsize stored_size) {
    gchar* comment = parasite_text(image, "gimp-comment");
    GByteArray* comment_data = g_byte_array_new();
    if (comment != NULL && *comment != '\0') {
        gchar* stored_text = stored != NULL ? comment_text(stored + HEADER_FIXED, stored_size - HEADER_FIXED) : NULL;
        if (stored_text != NULL && strcmp(stored_text, comment) == 0 &&
            memchr(stored + HEADER_FIXED, 0x1A, stored_size - HEADER_FIXED) == NULL) {
            g_byte_array_append(comment_data, stored + HEADER_FIXED, (guint)(stored_size - HEADER_FIXED));
        } else {
            g_byte_array_unref(comment_data);
            comment_data = comment_bytes(comment);
        }
        g_free(stored_text);
    }
    g_free(comment);
    return comment_data;
}

/* Writes the file's bytes at the name. */
static gboolean write_file(const gchar* filename, const gchar* shown_name, const uint8_t* file, size_t file_size,
                           GError** error) {
    /* Only a regular file is replaced: a FIFO or a device at the name
     * would take the picture elsewhere or wait for a reader. */
    GStatBuf st;
    if (g_stat(filename, &st) == 0 && !S_ISREG(st.st_mode)) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Could not write '%s': not a regular file",
                    shown_name);
        return FALSE;
    }
    FILE* out = g_fopen(filename, "wb");
    gboolean written = out != NULL && fwrite(file, 1, file_size, out) == file_size;
    int why = errno;
    if (out != NULL && fclose(out) != 0 && written) {
        written = FALSE;
        why = errno;
    }
    if (!written) {
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(why), "Could not write '%s': %s", shown_name,
                    g_strerror(why));
        return FALSE;
    }
    return TRUE;
}

static gboolean save_image(const gchar* filename, gint32 image, gint32 drawable, GError** error) {
    const gchar* shown_name = gimp_filename_to_utf8(filename);
    const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
    if (!check_exportable(drawable, width, height, shown_name, error)) return FALSE;
    gint entries = 0;
    guchar* colormap = gimp_image_get_colormap(image, &entries);
    if (entries < 1 || entries > 256) {
        g_free(colormap);
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "The image has no colormap of 1 to 256 colours");
        return FALSE;
    }
    gimp_progress_init_printf("Exporting '%s'", shown_name);

    struct ku_header header;
    memset(&header, 0, sizeof header);
    header.width = (uint32_t)width;
    header.height = (uint32_t)height;
    header.colours = entries <= 16 ? 16 : 256;
    header.has_palette = 1;
    for (gint i = 0; i < entries; ++i)
        for (int k = 0; k < 3; ++k) header.palette[i][k] = colormap[3 * i + k];
    g_free(colormap);

    guint8* pixels = g_try_malloc((gsize)width * (gsize)height);
    if (pixels == NULL) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "%s", ku_strerror(KU_ERROR_NO_MEMORY));
        return FALSE;
    }
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, 0, width, height), 1.0, NULL, pixels, GEGL_AUTO_ROWSTRIDE,
                    GEGL_ABYSS_NONE);
    g_object_unref(buffer);

    /* What opening the file kept of its header, to write the same bytes
     * where the image still agrees with them. */
    const guint8* stored = NULL;
    gsize stored_size = 0;
    GimpParasite* kept = gimp_image_get_parasite(image, HEADER_PARASITE);
    if (kept != NULL && gimp_parasite_data_size(kept) >= HEADER_FIXED &&
        ((const guint8*)gimp_parasite_data(kept))[0] == HEADER_VERSION) {
        stored = gimp_parasite_data(kept);
        stored_size = (gsize)gimp_parasite_data_size(kept);
    }

    keep_aspect(image, stored, &header);
    if (stored != NULL && (stored[1] & FLAG_NO_PALETTE) && (guint)entries == header.colours) {
        guint8 standard[256][3];
        default_palette(header.colours, standard);
        if (memcmp(standard, header.palette, sizeof standard) == 0) header.has_palette = 0;
    }

    struct ku_encode_options options = {0};
    options.size = sizeof options;
    options.parse = KU_PARSE_SAVE;
    keep_position(image, &header, &options);

    GByteArray* comment_data = comment_of(image, stored, stored_size);
    header.comment = comment_data->len > 0 ? comment_data->data : NULL;
    header.comment_size = comment_data->len;

    uint8_t* file = NULL;
    size_t file_size = 0;
    int code = ku_encode_ex(pixels, (size_t)width, &header, &options, &file, &file_size);
    g_byte_array_unref(comment_data);
    if (kept != NULL) gimp_parasite_free(kept);
    g_free(pixels);
    if (code != KU_OK) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "'%s': %s", shown_name, ku_strerror(code));
        return FALSE;
    }
    gimp_progress_update(0.5);

    gboolean written = write_file(filename, shown_name, file, file_size, error);
    ku_free(file);
    if (!written) return FALSE;
    gimp_progress_update(1.0);
    return TRUE;
}

/* ---- Entry ---------------------------------------------------------------- */

static void run(const gchar* name, gint n_params, const GimpParam* params, gint* n_return_vals,
                GimpParam** return_vals) {
    static GimpParam values[2];
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    GError* error = NULL;
    gegl_init(NULL, NULL);

    *n_return_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;

    if (strcmp(name, LOAD_PROC) == 0 && n_params >= 2) {
        gint32 image = load_image(params[1].data.d_string, &error);
        if (image != -1) {
            *n_return_vals = 2;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
        } else {
            status = GIMP_PDB_EXECUTION_ERROR;
        }
    } else if (strcmp(name, SAVE_PROC) == 0 && n_params >= 4) {
        GimpRunMode run_mode = (GimpRunMode)params[0].data.d_int32;
        gint32 image = params[1].data.d_int32;
        gint32 drawable = params[2].data.d_int32;
        GimpExportReturn export = GIMP_EXPORT_IGNORE;
        if (run_mode == GIMP_RUN_INTERACTIVE || run_mode == GIMP_RUN_WITH_LAST_VALS) {
            gimp_ui_init(PLUG_IN_BINARY, FALSE);
            /* GIMP offers to flatten the image and to make it indexed. */
            export = gimp_export_image(&image, &drawable, "Ku", GIMP_EXPORT_CAN_HANDLE_INDEXED);
            if (export == GIMP_EXPORT_CANCEL) {
                values[0].data.d_status = GIMP_PDB_CANCEL;
                return;
            }
        }
        if (!save_image(params[3].data.d_string, image, drawable, &error)) status = GIMP_PDB_EXECUTION_ERROR;
        if (export == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
    } else {
        status = GIMP_PDB_CALLING_ERROR;
    }

    if (status != GIMP_PDB_SUCCESS && error != NULL) {
        *n_return_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = error->message;
    }
    values[0].data.d_status = status;
}
