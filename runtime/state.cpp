/*
 * Holds the run's shared records and buffers as globals, and returns them all to their starting
 * values in one call.
 */
#include "runtime/types.h"

#include <cstring>

#include "platform/screen.h"

namespace ku98 {

RunSettings settings;
ImageHeader image;
PaletteTable palette_table;
LineOutput line_output;
RunMemory memory;
uint8_t file_buffer[file_buffer_size];
char path_buffer[path_capacity];

void reset_run_state() {
    settings = RunSettings{};
    settings.run_mode = RunMode::load;
    settings.run_flags = start_run_flags;
    settings.comment_text = "";

    image = ImageHeader{};
    image.width = pc98::screen_width;
    image.height = pc98::screen_height;
    // The two agree: 4 bits give 2^4 = 16 colours.
    image.bits_per_pixel = 4;
    image.colour_count = 16;

    palette_table = PaletteTable{};
    line_output = LineOutput{};
    // Forgets the segments without freeing them; a DOS block still held must go through free_block
    // first.
    memory = RunMemory{};
    std::memset(file_buffer, 0, sizeof file_buffer);
    std::memset(path_buffer, 0, sizeof path_buffer);
}

}  // namespace ku98
