/* ku.h: read and write Ku image files (the picture format of the NEC
 * PC-9801) from memory.
 *
 * The library works on bytes the caller holds: it opens no files, keeps no
 * global state, and allocates only in ku_encode (the returned file, given
 * back with ku_free) and for the decode's own work memory, which it frees
 * before returning. Every function may be called from several threads at
 * once on different data.
 *
 * Every function returns KU_OK (0) or one of the negative KU_ERROR_ codes
 * below; ku_strerror turns a code into a sentence. A malformed file is an
 * error, never a crash, an endless loop or a read outside [data, data+size).
 *
 * Pixels are one byte each, holding the colour number: 0-15 for a 16-colour
 * picture, 0-255 for a 256-colour one. Rows are `stride` bytes apart
 * (stride >= width).
 */
#ifndef KU_H
#define KU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KU_VERSION_MAJOR 1
#define KU_VERSION_MINOR 0
#define KU_VERSION_PATCH 0

/* What a Ku file's header says. */
struct ku_header {
    uint32_t width;    /* pixels, 1-65535 */
    uint32_t height;   /* lines, 1-65535 */
    uint32_t colours;  /* 16 or 256 */
    /* The aspect bytes as stored. 0 means 1; a stored 0 in either makes
     * both 1. aspect_x 2 with aspect_y 1 is a pixel twice as wide as high;
     * aspect_y 2 with aspect_x 1 a pixel twice as high as wide. */
    uint8_t aspect_x;
    uint8_t aspect_y;
    /* The position record (where the picture was saved from on the
     * 640 x 400 screen); 0, 0 when there is none. */
    uint32_t origin_x;
    uint32_t origin_y;
    /* 1 when the file carries a palette. When it carries none, palette
     * holds the format's default palette for its depth. */
    int has_palette;
    /* r, g, b as 0-255 display levels. A 16-colour file stores 4-bit
     * levels; they are expanded by 17 (level 15 is 255). A 256-colour file
     * stores one byte a level, given here as stored. Entries past
     * `colours` are 0. */
    uint8_t palette[256][3];
    /* The comment's bytes as stored (usually Shift-JIS text), not
     * terminated; they point into the caller's data. NULL and 0 when
     * empty. */
    const uint8_t* comment;
    size_t comment_size;
};

/* Error codes. */
#define KU_OK 0
#define KU_ERROR_ARGUMENT (-1)         /* a null pointer, a stride below width, or sizes out of range */
#define KU_ERROR_NOT_KU (-2)           /* the data does not begin with "Ku" */
#define KU_ERROR_HEADER_TRUNCATED (-3) /* the data ends inside the header */
#define KU_ERROR_MODE (-4)             /* reserved mode bits are set */
#define KU_ERROR_ASPECT (-5)           /* an aspect byte of 3 or more */
#define KU_ERROR_DEPTH (-6)            /* bits per pixel neither 4 nor 8 */
#define KU_ERROR_EMPTY (-7)            /* width or height is 0 */
#define KU_ERROR_STREAM_TRUNCATED (-8) /* the data ends before the picture is complete */
#define KU_ERROR_LENGTH_CODE (-9)      /* a copy length code longer than the format allows */
#define KU_ERROR_NO_MEMORY (-10)       /* work memory or the output could not be allocated */
#define KU_ERROR_PIXEL (-11)           /* encode: a pixel's colour number is not below `colours` */
#define KU_ERROR_COMMENT (-12)         /* encode: the comment holds the byte 1Ah, which would end it */
#define KU_ERROR_COLOURS (-13)         /* encode: colours is neither 16 nor 256 */

/* Reads the header at the start of data. On success every field of header
 * is set; data needs to hold only the header. */
int ku_read_header(const uint8_t* data, size_t size, struct ku_header* header);

/* Reads the header into *header and decodes the whole picture into pixels:
 * header->height rows of header->width bytes, `stride` bytes apart. Call
 * ku_read_header first to learn the size. On an error the pixels may be
 * partly written. */
int ku_decode(const uint8_t* data, size_t size, struct ku_header* header, uint8_t* pixels, size_t stride);

/* No place in the data: see ku_decode_ex. */
#define KU_NO_OFFSET ((size_t)-1)

/* As ku_read_header, and when offset is not NULL, *offset tells where in the
 * data a refused header was found at fault, as ku_decode_ex tells it. */
int ku_read_header_ex(const uint8_t* data, size_t size, struct ku_header* header, size_t* offset);

/* As ku_decode, and when offset is not NULL, *offset tells where a fault in
 * the data was found: the offset of the byte at fault, or size when the data
 * ends too soon. For a copy length code that is too long, the byte at fault
 * is the one holding the code's first one bit past the most allowed. It is
 * KU_NO_OFFSET on success and for faults that have no place in the data
 * (arguments, memory). */
int ku_decode_ex(const uint8_t* data, size_t size, struct ku_header* header, uint8_t* pixels, size_t stride,
                 size_t* offset);

/* Writes a Ku file of the picture described by header (width, height,
 * colours, aspect, origin, has_palette, palette, comment) into a new block
 * *out of *out_size bytes, to be given back with ku_free. A 16-colour
 * palette's levels are rounded to the nearest 4-bit level. For 16 colours
 * the file is the one the PC-98 program's save writes for the same screen
 * area, byte for byte. */
int ku_encode(const uint8_t* pixels, size_t stride, const struct ku_header* header, uint8_t** out,
              size_t* out_size);

void ku_free(void* block);

/* A sentence for an error code, in English, for a user to act on. */
const char* ku_strerror(int code);

/* The library's version, "MAJOR.MINOR.PATCH". */
const char* ku_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KU_H */
