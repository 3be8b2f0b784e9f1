// SPDX-License-Identifier: MIT
/* ku.h: read and write Ku image files (the picture format of the NEC
 * PC-9801) from memory.
 *
 * The library works on bytes the caller holds: it opens no files and keeps
 * no global state. It allocates only where a call says so (the file
 * ku_encode returns, given back with ku_free; a decoder object; the work
 * memory of a decode that is not handed any, freed before it returns).
 * Every function may be called from several threads at once on different
 * data; one decoder object is used by one thread at a time.
 *
 * The functions that return an int return KU_OK (0) or one of the negative
 * KU_ERROR_ codes below; ku_strerror turns a code into a sentence and
 * ku_error_text adds where in the data the fault was found. A malformed
 * file is an error, never a crash, an endless loop or a read outside
 * [data, data+size).
 *
 * Pixels are one byte each, holding the colour number: 0-15 for a 16-colour
 * picture, 0-255 for a 256-colour one. Rows are `stride` bytes apart
 * (stride >= width).
 *
 * A library of version 1.x runs every program built against an earlier
 * 1.y: records that grow (struct ku_info and the options records) begin
 * with their size, which the caller sets to the sizeof it was built with.
 */
#ifndef KU_H
#define KU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KU_VERSION_MAJOR 1
#define KU_VERSION_MINOR 1
#define KU_VERSION_PATCH 0
/* The version as one number, MAJOR * 10000 + MINOR * 100 + PATCH (10100
 * for 1.1.0); ku_version_number() gives the library's own at run time. */
#define KU_VERSION_NUMBER (KU_VERSION_MAJOR * 10000 + KU_VERSION_MINOR * 100 + KU_VERSION_PATCH)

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
#define KU_ERROR_ASPECT (-5)           /* an aspect byte of 3 or more beside one that is not 0 */
#define KU_ERROR_DEPTH (-6)            /* bits per pixel neither 4 nor 8 */
#define KU_ERROR_EMPTY (-7)            /* width or height is 0 */
#define KU_ERROR_STREAM_TRUNCATED (-8) /* the data ends before the picture is complete */
#define KU_ERROR_LENGTH_CODE (-9)      /* a copy length code longer than the format allows */
#define KU_ERROR_NO_MEMORY (-10)       /* work memory or the output could not be allocated */
#define KU_ERROR_PIXEL (-11)           /* encode: a pixel's colour number is not below `colours` */
#define KU_ERROR_COMMENT (-12)         /* encode: the comment holds the byte 1Ah, which would end it */
#define KU_ERROR_COLOURS (-13)         /* encode: colours is neither 16 nor 256 */
/* Since 1.1: */
#define KU_ERROR_TOO_LARGE (-14)       /* the picture has more pixels than the limit in force */
#define KU_ERROR_BUFFER_SIZE (-15)     /* the pixel buffer or the work memory is too small for the picture */
#define KU_ERROR_CANCELLED (-16)       /* a callback of the caller asked to stop */

/* Reads the header at the start of data. On success every field of header
 * is set (header->comment points into data, so it lives as long as data);
 * data needs to hold only the header. Returns KU_OK or the header's fault
 * (KU_ERROR_NOT_KU, _HEADER_TRUNCATED, _MODE, _ASPECT, _DEPTH, _EMPTY), or
 * KU_ERROR_ARGUMENT for a NULL pointer. */
int ku_read_header(const uint8_t* data, size_t size, struct ku_header* header);

/* Reads the header into *header and decodes the whole picture into pixels:
 * header->height rows of header->width bytes, `stride` bytes apart, in the
 * caller's buffer. Call ku_read_header first to learn the size; the call
 * trusts the buffer to hold the picture the data describes, so data that
 * may change between the two calls wants ku_decode_into instead. Returns
 * KU_OK, a header fault, a stream fault (KU_ERROR_STREAM_TRUNCATED,
 * _LENGTH_CODE), KU_ERROR_NO_MEMORY for its work memory (allocated and
 * freed inside the call) or KU_ERROR_ARGUMENT. On an error the pixels may
 * be partly written. */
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
 * *out of *out_size bytes, which the caller owns and gives back with
 * ku_free. A 16-colour palette's levels are rounded to the nearest 4-bit
 * level; a position record is written when origin is not 0, 0. For 16
 * colours the file is the one the PC-98 program's save writes for the same
 * screen area, byte for byte. Returns KU_OK, KU_ERROR_COLOURS, _EMPTY,
 * _ASPECT, _PIXEL, _COMMENT, _ARGUMENT or _NO_MEMORY; *out is NULL after
 * an error. */
int ku_encode(const uint8_t* pixels, size_t stride, const struct ku_header* header, uint8_t** out,
              size_t* out_size);

/* Gives back a block the library returned (ku_encode's file); NULL is
 * allowed and does nothing. Returns nothing. */
void ku_free(void* block);

/* A sentence for an error code, in English, for a user to act on: a static
 * string, never NULL, not to be freed ("Unknown error code." for a code
 * this library does not know). */
const char* ku_strerror(int code);

/* The library's version, "MAJOR.MINOR.PATCH": a static string. */
const char* ku_version(void);

/* ---- Since 1.1 ---------------------------------------------------------- */

/* The library's version as one number (see KU_VERSION_NUMBER): a program
 * can compare it with the KU_VERSION_NUMBER it was built with. */
int ku_version_number(void);

/* How a picture is shown: the aspect bytes applied as whole-number pixel
 * repeats. 0 means 1, and a stored 0 in either byte makes both 1; aspect_x
 * 2 with aspect_y 1 shows each pixel twice across (640 x 200 at aspect 2:1
 * is shown 1280 x 200), aspect_y 2 with aspect_x 1 each line twice (640 x
 * 200 at 1:2 is shown 640 x 400), and 2 with 2 both. */
struct ku_shape {
    uint32_t repeat_x; /* 1 or 2: the shown pixels of each stored pixel across */
    uint32_t repeat_y; /* 1 or 2: the shown lines of each stored line */
    uint32_t width;    /* width * repeat_x */
    uint32_t height;   /* height * repeat_y */
};

/* Sets *shape for the picture header describes (width, height and the
 * aspect bytes are read). Returns KU_OK, KU_ERROR_ARGUMENT for a NULL
 * pointer or a width or height above 65535, or KU_ERROR_ASPECT for aspect
 * bytes no file can hold (both non-zero and either 3 or more). */
int ku_shown_shape(const struct ku_header* header, struct ku_shape* shape);

/* The most pixels a program should take from a Ku file unless it says
 * otherwise: 2^28 (16384 x 16384). A file of a few hundred bytes can claim
 * 65535 x 65535 pixels; check the size before allocating for it. */
#define KU_DEFAULT_PIXEL_LIMIT ((uint64_t)1 << 28)

/* ku_check_pixels' flags: count the pixels of the shown shape (the aspect
 * applied) rather than the stored ones. */
#define KU_CHECK_SHOWN 1

/* Returns KU_OK when the picture has at most `limit` pixels (0 means
 * KU_DEFAULT_PIXEL_LIMIT), KU_ERROR_TOO_LARGE when it has more, and
 * KU_ERROR_ARGUMENT or KU_ERROR_ASPECT as ku_shown_shape. */
int ku_check_pixels(const struct ku_header* header, uint64_t limit, int flags);

/* Room for any sentence ku_error_text writes, its terminating 0 included. */
#define KU_ERROR_TEXT_SIZE 256

/* Writes the sentence for code (as ku_strerror) into text, and when offset
 * is not KU_NO_OFFSET where the fault was found in data of data_size
 * bytes: " Found at offset N (0xHEX)." for a byte at fault, or " The file
 * ends after N bytes." when offset is data_size or more (the data ends too
 * soon). text, of text_size bytes, is always terminated when text_size is
 * not 0 and cut when too small. Returns the length of the whole sentence
 * without its 0, as snprintf does; KU_ERROR_TEXT_SIZE bytes always hold
 * it. text may be NULL when text_size is 0. */
size_t ku_error_text(int code, size_t offset, size_t data_size, char* text, size_t text_size);

/* A header record that can grow: the 1.0 record and what 1.1 adds. The
 * caller sets size to sizeof(struct ku_info) before a call that fills it;
 * the library fills the fields it knows within size and sets any bytes past
 * them to 0, so a field a later version adds reads as 0 from an earlier
 * library. */
struct ku_info {
    size_t size;
    struct ku_header header;
    /* 1 when the file carries a position record: header.origin_x and
     * origin_y are then its place, 0, 0 included. 0 when it has none. */
    int has_position;
    /* The shown shape (ku_shown_shape of header). */
    struct ku_shape shape;
};

/* sizeof(struct ku_info) in this library, for bindings that lay the record
 * out themselves to check their layout. */
size_t ku_info_size(void);

/* As ku_read_header_ex, into info, whose size the caller has set (at least
 * the 1.1 size; else KU_ERROR_ARGUMENT). offset may be NULL. */
int ku_read_info(const uint8_t* data, size_t size, struct ku_info* info, size_t* offset);

/* The bytes of work memory ku_decode_into needs for the picture header
 * describes (width, height and colours are read): the colour lists and
 * either a ring of 64 KB (widths that are no multiple of 8, up to 8,192)
 * or the whole picture with two lines more. 0 for a header no file can
 * have. */
size_t ku_decode_work_size(const struct ku_header* header);

/* Decodes the file into pixels, bounded by what the caller gives: reads the
 * header into info (whose size the caller has set) and refuses, writing no
 * pixel, a picture that does not fit pixels_size bytes of rows `stride`
 * apart ((height - 1) * stride + width bytes, stride >= width) with
 * KU_ERROR_BUFFER_SIZE.
 * The header read by this call is the one that counts, so data that changed
 * since an earlier ku_read_info cannot make it write past the buffer.
 *
 * With work NULL (and work_size 0) the call allocates its work memory and
 * frees it before returning. With work memory of work_size bytes (any
 * alignment) it allocates nothing and refuses a picture that needs more
 * than work_size (ku_decode_work_size of the header read) with
 * KU_ERROR_BUFFER_SIZE. The work memory is the caller's again when the call
 * returns; one block must not serve two decodes at once.
 *
 * Rows in place: when the rows follow each other (stride == width, a width
 * that is a multiple of 8) and pixels begins right where the work memory
 * ends (work + work_size == pixels, both in one block of the caller's), the
 * picture is decoded into the rows themselves, with no copy, and the work
 * memory needs only ku_decode_work_size - height * width bytes (the lists
 * and two lines).
 *
 * offset may be NULL; otherwise it is set as ku_decode_ex sets it. On an
 * error in the stream the pixels may be partly written. */
int ku_decode_into(const uint8_t* data, size_t size, struct ku_info* info, uint8_t* pixels, size_t stride,
                   size_t pixels_size, void* work, size_t work_size, size_t* offset);

/* How ku_encode_ex chooses the copies and colour runs. */
#define KU_PARSE_SAVE 0     /* as the PC-98 program's save: for 16 colours its file, byte for byte */
#define KU_PARSE_SMALLEST 1 /* the smallest stream this library finds: a shortest path over the bits of
                               every way to code each part (copies of any length, colour runs), the
                               colours priced on the lists of two paths kept per state (16 colours,
                               parts of up to 524,288 pixels) or estimated from the lists the path
                               leaves; any reader decodes it to the same pixels. A part of more than
                               8,388,608 pixels is coded as by KU_PARSE_SAVE */

struct ku_encode_options {
    size_t size; /* sizeof(struct ku_encode_options), set by the caller */
    int parse;   /* KU_PARSE_ */
    /* 1: write the position record also when origin is 0, 0, so that a
     * file that had one (ku_info.has_position) keeps it; 0: only when the
     * origin is not 0, 0, as ku_encode does. */
    int position_record;
    /* Called after each part of up to 400 lines with the lines done so far
     * and all lines; returning anything but 0 stops the encode, which then
     * returns KU_ERROR_CANCELLED and no file. May be NULL. */
    int (*progress)(void* user, uint32_t lines_done, uint32_t lines_total);
    void* user; /* handed to progress */
};

/* As ku_encode, with options (NULL for the defaults: KU_PARSE_SAVE, no
 * progress). Returns what ku_encode returns, KU_ERROR_ARGUMENT for options
 * whose size is below the 1.1 size or a parse this library does not have,
 * and KU_ERROR_CANCELLED when progress asked to stop; *out is NULL after
 * any error. */
int ku_encode_ex(const uint8_t* pixels, size_t stride, const struct ku_header* header,
                 const struct ku_encode_options* options, uint8_t** out, size_t* out_size);

/* A decoder that takes the file in pieces as they arrive and hands over
 * each row as soon as it is complete: for loaders that get their data bit
 * by bit and show a picture as it comes in. */
struct ku_decoder;

struct ku_decoder_options {
    size_t size; /* sizeof(struct ku_decoder_options), set by the caller */
    /* The most pixels (width x height as stored) the decoder takes; a
     * larger picture is refused with KU_ERROR_TOO_LARGE as soon as its
     * header arrives. 0 means KU_DEFAULT_PIXEL_LIMIT. */
    uint64_t pixel_limit;
    /* Called once, when the whole header has arrived and been accepted,
     * before any row; info (its comment included) stays valid until
     * ku_decoder_free. May be NULL. */
    int (*header_ready)(void* user, const struct ku_info* info);
    /* Called for each row, in order from y = 0 to height - 1, each once;
     * row holds the row's `width` colour numbers and is valid only during
     * the call. May be NULL. */
    int (*row_ready)(void* user, uint32_t y, const uint8_t* row);
    /* Handed to the callbacks. A callback returns 0 to go on; anything else
     * stops the decode, and the call that ran it returns
     * KU_ERROR_CANCELLED. A callback must not call the decoder. */
    void* user;
};

/* A new decoder with the options given (copied; NULL for the defaults and
 * no callbacks). Returns NULL when out of memory or when options->size is
 * below the 1.1 size. Give it back with ku_decoder_free. */
struct ku_decoder* ku_decoder_new(const struct ku_decoder_options* options);

/* Hands the decoder the next size bytes of the file (copied; size may be
 * 0). The callbacks run inside this call for the header and rows the data
 * completes. Returns KU_OK while the data is sound so far; an error, with
 * *offset (offset may be NULL) as ku_decode_ex sets it in the data fed so
 * far, is final: every later feed and ku_decoder_finish return it again.
 * Rows come in runs: the decoder decodes afresh from the file's start
 * whenever the data has doubled since the last time, so the work stays
 * within twice that of one decode whatever the pieces. Data after the
 * picture's end is not kept. */
int ku_decoder_feed(struct ku_decoder* decoder, const uint8_t* data, size_t size, size_t* offset);

/* Says that the file is complete: decodes what is left, handing over the
 * remaining rows. Returns KU_OK when every row has been handed over, else
 * the error ku_decode_ex gives for the same bytes, and its place in
 * *offset; the rows handed over before such an error are the same whatever
 * pieces the file came in. Call it once; a feed after it returns KU_ERROR_ARGUMENT. */
int ku_decoder_finish(struct ku_decoder* decoder, size_t* offset);

/* Sets *info (its size set by the caller) to the header once it has
 * arrived; KU_ERROR_HEADER_TRUNCATED before. The comment points into the
 * decoder, valid until ku_decoder_free. */
int ku_decoder_info(const struct ku_decoder* decoder, struct ku_info* info);

/* The rows handed over so far. */
uint32_t ku_decoder_rows(const struct ku_decoder* decoder);

/* Frees the decoder and all it holds; NULL does nothing. */
void ku_decoder_free(struct ku_decoder* decoder);

#ifdef __cplusplus
}
#endif

#endif /* KU_H */
