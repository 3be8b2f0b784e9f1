// SPDX-License-Identifier: MIT
// The operations of the pc98 machine tool on the attached machine, apart
// from the command line: pages to and from PNG, keys, the resident palette
// driver, memory, the graphic charger and the state in words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/screen.h"
#include "imaging/options.h"

namespace pc98tool {

inline constexpr int page_width = static_cast<int>(pc98::screen_width);
inline constexpr int page_height = static_cast<int>(pc98::screen_height);
inline constexpr int import_max_height = 800;  // both pages
// The largest side of a picture that --fit scales down; it bounds the memory
// that a picture can ask for.
inline constexpr int fit_largest_side = 8192;

// ---------------------------------------------------------------------------
// Pages

// The colour numbers of one page, 640 x 400, rows top to bottom.
std::vector<uint8_t> read_page(const pc98::MachineState& m, int page);

// Puts `lines` rows of `width` colour numbers (width <= 640, lines <= 400) at
// the top of page; the rest of the page is cleared to colour 0.
void write_page(pc98::MachineState& m, int page, const uint8_t* index, int width, int lines, uint8_t fill = 0);

// Writes one page of the attached machine as a 4-bit indexed PNG with the
// palette registers (level x 17) as its palette.
bool export_page(const std::string& path, int page, std::string* error);

struct ImportOptions {
    int page = -1;            // -1: lines 0-399 to page 0, 400-799 to page 1
    // --reduce and its options: any picture, reduced to 16 colours (the
    // palette that --palette names already loaded).
    imaging::ReduceChoice reduction;
    bool fit = false;         // with reduce: a larger picture is scaled down to fit 640 x 400
    bool tall = false;        // with fit: to fit 640 x 800, both pages
    std::string rgb_name;     // when set, the palette is also written as NAME.rgb
};

// The palette file that ku98 looks for when it saves NAME: NAME with its
// extension, if any, replaced by ".rgb" (photo and photo.Ku give photo.rgb).
std::string rgb_file_name(const std::string& name);

// Reads the PNG whole and checks it; only then writes the .rgb file (if
// asked), the planes and the palette registers of the attached machine, and
// the resident palette driver's table when the driver is loaded. On failure
// *error names the file at fault and the machine is unchanged. *note gets a
// line for the user when a save would not find the picture's palette (no
// driver, no .rgb, a palette other than the default).
bool import_picture(const std::string& path, const ImportOptions& options, std::string* error,
                    std::vector<std::string>* notes = nullptr);

// ---------------------------------------------------------------------------
// Keys

// PC-98 key data of a key name (in any case; "enter" is return) or a single
// character; false for anything else.
bool key_of_name(const std::string& name, uint16_t* key);
std::string accepted_key_names();
// True when every name is a key or esc-held; else *error begins with the
// first name refused.
bool check_key_names(const std::vector<std::string>& names, std::string* error);
// Empties the key buffer and lets go of a held ESC.
void clear_keys();

// Queues the keys in the machine's key buffer, or with "esc-held" holds ESC
// down until the next run ends. Checks every name and the room in the buffer
// first: on failure nothing is queued.
bool queue_keys(const std::vector<std::string>& names, std::string* error);

// ---------------------------------------------------------------------------
// DOS memory

struct MemoryBlock {
    uint16_t segment;     // of the header
    uint8_t type;         // 'M' or 'Z'
    uint16_t owner;       // 0 free
    uint16_t paragraphs;  // data, without the header
};

// The chain from the list of lists; *damaged set when the walk met a header
// that is neither 'M' nor 'Z' or a block reaching past conventional memory.
std::vector<MemoryBlock> memory_chain(bool* damaged);

// The chain in words and the largest free block a program run finds.
std::string describe_memory();

// BYTES rounded down to paragraphs (at least one), or "0" / "all" for no limit.
bool set_free_limit(const std::string& bytes, std::string* error);

// ---------------------------------------------------------------------------
// Graphic charger

void fit_grcg(bool fitted);

// ---------------------------------------------------------------------------
// The resident palette driver's block

// Segment of the driver's data (platform/resident_driver.h), 0 when none.
uint16_t find_palette_driver();
// Stores the 16 colour levels (red, green, blue) in the driver's table as a
// program hands it a palette: green, red, blue a byte each, and 100 at byte 10.
void store_driver_palette(uint16_t segment, const uint8_t (&levels)[16][3]);
bool load_palette_driver(std::string* error);
bool remove_palette_driver(std::string* error);
// The first 64 bytes of the block's data, 16 a line, as upper-case hex.
bool dump_palette_driver(std::string* out, std::string* error);

// ---------------------------------------------------------------------------
// The machine's state in words.
std::string describe_machine(const std::string& path);

}  // namespace pc98tool
