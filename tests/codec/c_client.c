// SPDX-License-Identifier: MIT
/* A C program on the installed library: encodes a 16- and a 256-colour
 * picture, decodes them again and checks every pixel, the palette and the
 * comment. Built with the C compiler, so ku.h is proven to be C. */
#include <ku.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Generates a picture, encodes it to memory, then reads the header and pixels back from those
// bytes and compares both sides. The main function first checks the version and the refusal of two
// bytes that are not a Ku file, then makes the round trip at each depth. A result of 0 means
// success, and it becomes the exit status.
static int round_trip(unsigned colours, unsigned width, unsigned height) {
    struct ku_header header;
    memset(&header, 0, sizeof header);
    header.width = width;
    header.height = height;
    header.colours = colours;
    header.has_palette = 1;
    for (unsigned i = 0; i < colours; ++i) {
        // Levels are multiples of 17, so the 4-bit rounding of a 16-colour palette leaves them
        // alone. Index 10 gives 170, 85, 34.
        header.palette[i][0] = (uint8_t)(17 * (i % 16));
        header.palette[i][1] = (uint8_t)(17 * ((i / 2) % 16));
        header.palette[i][2] = (uint8_t)(17 * ((i / 4) % 16));
    }
    static const char comment[] = "from C";
    header.comment = (const uint8_t*)comment;
    // Leaves out the terminating zero, so six bytes are stored.
    header.comment_size = sizeof comment - 1;
    uint8_t* pixels = malloc((size_t)width * height);
    uint8_t* back = malloc((size_t)width * height);
    if (pixels == NULL || back == NULL) return 1;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) pixels[y * width + x] = (uint8_t)((x / 3 + y * 7 + (x * y) % 5) % colours);

    uint8_t* file = NULL;
    size_t file_size = 0;
    int error = ku_encode(pixels, width, &header, &file, &file_size);
    if (error != KU_OK) {
        fprintf(stderr, "ku_encode: %s\n", ku_strerror(error));
        return 1;
    }
    struct ku_header read;
    error = ku_read_header(file, file_size, &read);
    if (error == KU_OK) error = ku_decode(file, file_size, &read, back, width);
    if (error != KU_OK) {
        fprintf(stderr, "ku_decode: %s\n", ku_strerror(error));
        return 1;
    }
    // The comment sizes are compared before the bytes, so the last memcmp stays inside the
    // literal.
    int failed = read.width != width || read.height != height || read.colours != colours ||
                 memcmp(pixels, back, (size_t)width * height) != 0 ||
                 memcmp(read.palette, header.palette, colours * 3) != 0 || read.comment_size != header.comment_size ||
                 memcmp(read.comment, comment, read.comment_size) != 0;
    if (failed) fprintf(stderr, "%u colours: the picture did not come back\n", colours);
    ku_free(file);
    free(pixels);
    free(back);
    return failed;
}

int main(void) {
    if (strcmp(ku_version(), "1.1.0") != 0 || ku_version_number() != KU_VERSION_NUMBER) {
        fprintf(stderr, "version %s\n", ku_version());
        return 1;
    }
    if (ku_read_header((const uint8_t*)"Kx", 2, &(struct ku_header){0}) != KU_ERROR_NOT_KU) return 1;
    // Starts at a value other than 1, so the 1 checked below must come from the call.
    size_t offset = KU_NO_OFFSET;
    if (ku_decode_ex((const uint8_t*)"Kx", 2, &(struct ku_header){0}, NULL, 0, &offset) != KU_ERROR_NOT_KU || offset != 1)
        return 1;
    // A plain | runs both depths even when one fails, where || would skip the second.
    return round_trip(16, 37, 21) | round_trip(256, 64, 50);
}
