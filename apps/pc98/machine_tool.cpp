// SPDX-License-Identifier: MIT
// The work of the machine tool's commands on the attached machine.
#include "apps/pc98/machine_tool.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <unistd.h>

#include "platform/resident_driver.h"
#include "platform/dos.h"
#include "platform/hardware.h"
#include "platform/process.h"
#include "host/output_file.h"
#include "host/printable.h"
#include "imaging/picture.h"
#include "imaging/png.h"
#include "imaging/scale.h"
#include "imaging/screenshot.h"

namespace pc98tool {

namespace {

// Carries out the tool's commands on the one machine that pc98::machine() gives: moving pictures
// between files and pages, queueing keys, showing and limiting DOS memory, and managing the
// graphic charger and the resident palette driver. An import passes one ImportWork through its
// steps: the picture is read, taken as indexed, as an exact screen or reduced, and then stored.
// The pages and the palette change only in that last step, after everything that can fail. The
// machine state is shared with a window that may add keys meanwhile, hence the atomic reads of the
// key counters. Most functions that can fail return false and fill error.
constexpr uint16_t dos_owner = 0x0008;  // owner word of DOS's own blocks
constexpr uint8_t grcg_bios_bit = 0x02;  // bit 1 of 0000:054Ch

// Rounds an 8-bit value to the nearest of the 16 levels, which lie 17 apart: 8 gives 0, 9 gives 1,
// 255 gives 15. It undoes the multiplication in export_page, so exported levels come back
// unchanged: 5 is written as 85, and (85 + 8) / 17 is 5.
uint8_t level_of(uint8_t value) { return static_cast<uint8_t>((value + 8) / 17); }

std::string hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// A comma goes before a digit when the number of digits left, itself included, is a multiple of
// three: in 655360 that is so at the fourth digit, giving 655,360. The test for i > 0 keeps a
// three-digit number from starting with a comma.
std::string with_commas(uint32_t value) {
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Writes bytes as the whole new content of path (host/output_file.h).
bool write_whole_file(const std::string& path, const uint8_t* bytes, size_t count, std::string* error) {
    std::string reason;
    if (host::replace_file(path, std::vector<uint8_t>(bytes, bytes + count), &reason)) return true;
    *error = path + ": " + reason;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pages

std::vector<uint8_t> read_page(const pc98::MachineState& m, int page) {
    // One byte a pixel, row after row, each holding a colour number put together from one bit of
    // every plane. Plane 0 gives bit 0 of the number, plane 1 bit 1, and so on; write_page takes
    // the numbers apart the same way.
    std::vector<uint8_t> index(static_cast<size_t>(page_width) * page_height);
    // The machine has two pages, so only the lowest bit of the number counts and the index stays
    // in range for any argument.
    const int p = page & 1;
    for (int y = 0; y < page_height; ++y) {
        for (int x = 0; x < page_width; ++x) {
            const size_t byte = static_cast<size_t>(y) * pc98::plane_line_bytes + static_cast<size_t>(x / 8);
            // The leftmost pixel of a byte is its highest bit: x = 10 lies in byte 1 at bit 5.
            const int bit = 7 - (x & 7);
            uint8_t n = 0;
            for (int plane = 0; plane < pc98::plane_count; ++plane)
                n = static_cast<uint8_t>(n | (((m.vram[p][plane][byte] >> bit) & 1) << plane));
            index[static_cast<size_t>(y) * page_width + x] = n;
        }
    }
    return index;
}

// Sets the whole page to the colour fill and then draws the picture at its top left corner. A
// picture smaller than the page leaves fill around it, a larger one is cut at the right and at the
// bottom; a width or a number of lines of zero or less leaves just the fill.
void write_page(pc98::MachineState& m, int page, const uint8_t* index, int width, int lines, uint8_t fill) {
    const int p = page & 1;
    // The distance between source rows is the width before it is clamped. With the clamped width,
    // each row of a picture wider than the page would start too early and the picture would lean.
    const int source_width = std::max(width, 0);
    width = std::clamp(width, 0, page_width);
    lines = std::clamp(lines, 0, page_height);
    // Each plane holds one bit of every pixel, so a single colour is a plane of all ones or all
    // zeros: fill 5 sets planes 0 and 2 and clears the others.
    for (int plane = 0; plane < pc98::plane_count; ++plane)
        std::memset(m.vram[p][plane], ((fill >> plane) & 1) ? 0xFF : 0x00,
                    static_cast<size_t>(page_height) * pc98::plane_line_bytes);
    for (int y = 0; y < lines; ++y) {
        const uint8_t* row = index + static_cast<size_t>(y) * source_width;
        for (int x = 0; x < width; ++x) {
            const size_t byte = static_cast<size_t>(y) * pc98::plane_line_bytes + static_cast<size_t>(x / 8);
            const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
            // Both cases have to write, since the fill above may have left the bit set or clear.
            for (int plane = 0; plane < pc98::plane_count; ++plane) {
                if ((row[x] >> plane) & 1)
                    m.vram[p][plane][byte] |= mask;
                else
                    m.vram[p][plane][byte] &= static_cast<uint8_t>(~mask);
            }
        }
    }
}

bool export_page(const std::string& path, int page, std::string* error) {
    const pc98::MachineState& m = pc98::machine();
    const std::vector<uint8_t> index = read_page(m, page);
    uint8_t palette[16][3];
    // The register levels 0 to 15 are spread over 0 to 255 in steps of 17. The mask drops bits
    // above the four of a level, which would overflow the byte.
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c) palette[n][c] = static_cast<uint8_t>((m.palette[n][c] & 0x0F) * 17);
    std::string reason;
    if (!imaging::write_indexed_png(path, page_width, page_height, index.data(), palette, &reason)) {
        *error = path + ": " + reason;
        return false;
    }
    return true;
}

// Only a dot inside the last part of the path, and not at its start, begins an extension:
// "x/PIC.Ku" gives "x/PIC.rgb", "a.b/pic" gives "a.b/pic.rgb" and ".pic" gives ".pic.rgb". Both
// slashes separate folders.
std::string rgb_file_name(const std::string& name) {
    const size_t component = name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1;
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > component;
    return (has_extension ? name.substr(0, dot) : name) + ".rgb";
}

namespace {

// What the import works on from the reading of the picture to the writing of
// the pages: the picture, the palette registers it sets, its colour numbers
// and what is said about it.
struct ImportWork {
    // Its width and height must follow every change to the pixels, since store_import takes the
    // row length and the number of lines from here and not from pixels.
    imaging::Picture picture;
    std::vector<std::string> said;
    // The new palette registers: levels, with the current ones kept for the
    // entries that the picture does not give.
    uint8_t levels[16][3] = {};
    // One colour number from 0 to 15 for each pixel of the picture, row after row.
    std::vector<uint8_t> pixels;
    uint8_t fill = 0;     // the colour around a picture smaller than the screen
    bool exact = false;   // an exact PC-98 screen, taken as it is
};

// What the command line asks of the import, worked out once.
struct ImportPlan {
    bool fit = false;            // scaled down to fit the screen
    bool fixed_palette = false;  // reduced to the palette --palette names
    bool fewer = false;          // reduced to fewer than 16 colours
    int screen_height = 0;       // the lines an exact screen may have
    int fit_height = 0;          // the lines a fitted picture may have
};

ImportPlan plan_import(const ImportOptions& options) {
    const imaging::ReduceChoice& choice = options.reduction;
    ImportPlan plan;
    // --fit works only together with --reduce; without it the picture is held to the ordinary size
    // limits.
    plan.fit = options.fit && choice.reduce;
    plan.fixed_palette = !choice.palette_name.empty();
    // 0 means that no number was given and 16 is what the screen has anyway, so only 1 to 15 count
    // as fewer.
    plan.fewer = choice.colours > 0 && choice.colours < 16;
    // A negative page stands for both pages one below the other, which allows the greater height.
    // With a page named, the picture has to fit that one.
    plan.screen_height = options.page < 0 ? import_max_height : page_height;
    // Fitting aims at one page even when both are free; it takes the height of both only when tall
    // is asked for and no page is named.
    plan.fit_height = options.tall && options.page < 0 ? import_max_height : page_height;
    return plan;
}

std::string larger_than_screen(const std::string& path, const imaging::Picture& picture) {
    return path + ": " + std::to_string(picture.width) + " x " + std::to_string(picture.height) +
           " is larger than " + std::to_string(page_width) + " x " + std::to_string(import_max_height);
}

bool read_import_picture(const std::string& path, const ImportPlan& plan, imaging::Picture* picture,
                         std::string* error) {
    std::string reason;
    // Room for an emulator's screenshot at 3x, which comes back exactly.
    imaging::PictureLimits limits;
    // A picture that will be scaled down may be larger than the screen, so the reader gets a wider
    // limit for it.
    limits.max_width = plan.fit ? fit_largest_side : 3 * page_width;
    limits.max_height = plan.fit ? fit_largest_side : 3 * import_max_height;
    const imaging::PictureStatus status =
        imaging::read_picture(path, limits, imaging::PictureForm::natural, picture, &reason);
    if (status != imaging::PictureStatus::ok) {
        *error = path + ": " + reason;
        if (status == imaging::PictureStatus::too_large && !plan.fit)
            *error += " (--reduce --fit scales it down to fit)";
        return false;
    }
    return true;
}

// An indexed picture that is to be reduced is reduced through the colours
// its palette shows.
void unindex_when_reduced(const imaging::ReduceChoice& choice, const ImportPlan& plan, imaging::Picture* picture) {
    if (!picture->indexed) return;
    // A given palette or fewer than 16 colours always needs the reduction. With --reduce alone it
    // depends on the numbers the pixels use: a palette of 256 entries of which only 0 to 9 occur
    // stays indexed, and take_indexed accepts it.
    if (!(plan.fixed_palette || plan.fewer ||
          (choice.reduce && picture->palette_size > 16 &&
           *std::max_element(picture->index.begin(), picture->index.end()) > 15)))
        return;
    picture->rgb.resize(picture->index.size() * 3);
    for (size_t i = 0; i < picture->index.size(); ++i)
        std::memcpy(&picture->rgb[3 * i], picture->palette[picture->index[i]], 3);
    // From here the picture counts as true colour, and import_picture sends it on to
    // take_exact_screen.
    picture->index.clear();
    picture->indexed = false;
}

// An indexed picture of up to 16 colours goes in as its colour numbers.
bool take_indexed(const std::string& path, ImportWork* work, std::string* error) {
    imaging::Picture& picture = work->picture;
    if (picture.width > page_width || picture.height > import_max_height) {
        *error = larger_than_screen(path, picture);
        return false;
    }
    // The pixels decide, not the size of the palette: a picture with a long palette goes in when
    // no pixel uses a number above 15.
    const uint8_t highest = *std::max_element(picture.index.begin(), picture.index.end());
    if (highest > 15) {
        *error = path + ": uses colour number " + std::to_string(highest) +
                 "; at most 16 colours (0 to 15) can be imported, --reduce reduces it";
        return false;
    }
    // Entries past the end of a short palette keep the register values that import_picture put
    // into levels beforehand.
    for (int n = 0; n < std::min(picture.palette_size, 16); ++n)
        for (int c = 0; c < 3; ++c) work->levels[n][c] = level_of(picture.palette[n][c]);
    work->pixels = std::move(picture.index);
    return true;
}

// A 200-line screen is shown with each line twice.
std::vector<uint8_t> doubled_lines(const std::vector<uint8_t>& pixels, int width, int height) {
    // Lines A, B become A, A, B, B. The caller has to double the height itself.
    std::vector<uint8_t> doubled;
    const size_t w = static_cast<size_t>(width);
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
        for (int twice = 0; twice < 2; ++twice)
            doubled.insert(doubled.end(), pixels.begin() + static_cast<ptrdiff_t>(y * w),
                           pixels.begin() + static_cast<ptrdiff_t>((y + 1) * w));
    return doubled;
}

// A true-colour picture that is an exact PC-98 screen goes in as it is;
// any other needs --reduce. False with the error when it cannot go in.
bool take_exact_screen(const std::string& path, const imaging::ReduceChoice& choice, const ImportPlan& plan,
                       ImportWork* work, std::string* error) {
    imaging::Picture& picture = work->picture;
    imaging::ExactScreen screen;
    // Filled in advance because recognise_screenshot is not called when one of the plan's three
    // flags is set, and the messages below need a reason in that case too.
    std::string why = plan.fit ? "--fit scales it" : "a palette or fewer colours were asked for";
    if (!plan.fixed_palette && !plan.fewer && !plan.fit &&
        imaging::recognise_screenshot(picture.rgb.data(), picture.width, picture.height, page_width,
                                      plan.screen_height, &screen, &why)) {
        work->exact = true;
        picture.width = screen.width;
        picture.height = screen.height;
        work->pixels = std::move(screen.index);
        // The doubling reads the old height, so the height may be changed only after it.
        if (screen.lines_doubled) {
            work->pixels = doubled_lines(work->pixels, picture.width, picture.height);
            picture.height *= 2;
        }
        // All 16 levels are replaced here, also those the picture does not use; no current
        // register value is kept.
        std::memcpy(work->levels, screen.levels, sizeof work->levels);
        work->said.push_back("an exact PC-98 screen (" + imaging::describe(screen) + "): its " +
                             std::to_string(screen.colours) + " colours taken as they are, no reduction");
    } else if (choice.exact) {
        *error = path + ": not an exact PC-98 screenshot: " + why;
        return false;
    } else if (!choice.reduce) {
        *error = path + ": not an indexed picture (a true-colour " + picture.format +
                 "); --reduce imports it in 16 colours (it is not an exact PC-98 screenshot: " + why + ")";
        return false;
    }
    // True without exact being set means that --reduce was given, and import_picture goes on to
    // reduce_to_screen.
    return true;
}

// The picture to be reduced made the shape the screen shows: lower for a
// 4:3 screen, and scaled down to fit when asked.
void shape_for_screen(const imaging::ReduceChoice& choice, const ImportPlan& plan, ImportWork* work) {
    imaging::Picture& picture = work->picture;
    // A picture of 480 lines becomes 400 lines high (480 * 5 / 6) at the same width. At least one
    // line is kept, however flat the picture is.
    if (choice.aspect_4_3) {
        // 400 lines fill a 4:3 screen as 480 would: the picture is made
        // lower by as much, to look right there.
        const int lower = std::max(1, static_cast<int>(std::lround(picture.height * 5.0 / 6.0)));
        imaging::ScaledPicture squeezed =
            imaging::scale_to_size(picture.rgb.data(), picture.width, picture.height, picture.width, lower);
        picture.height = squeezed.height;
        picture.rgb = std::move(squeezed.rgb);
    }
    // Tested after the 4:3 step, which may already have made the picture low enough. A picture
    // that fits is left alone; nothing is scaled up.
    if (plan.fit && (picture.width > page_width || picture.height > plan.fit_height)) {
        imaging::ScaledPicture scaled;
        // Pixel art at a whole scale goes down by whole steps, its
        // colours unmixed.
        if (imaging::scale_down_whole(picture.rgb.data(), picture.width, picture.height, page_width,
                                      plan.fit_height, &scaled))
            work->said.push_back("scaled down by a whole step, each " +
                                 std::to_string(picture.width / scaled.width) + " x " +
                                 std::to_string(picture.width / scaled.width) + " block to one pixel");
        else
            scaled = imaging::scale_to_fit(picture.rgb.data(), picture.width, picture.height, page_width,
                                           plan.fit_height);
        // The note about the whole step divides the old width by the new one, so the old size has
        // to stay until here.
        picture.width = scaled.width;
        picture.height = scaled.height;
        picture.rgb = std::move(scaled.rgb);
    }
}

// The palette registers and the colour around the picture from a reduction.
void take_reduced_palette(const imaging::ReducedImage& reduced, bool need_black, ImportWork* work) {
    // Entries that the reduction did not fill become 0, so all 16 registers are set. An indexed
    // picture is different: there the missing entries keep their current values.
    for (int n = 0; n < 16; ++n)
        for (int c = 0; c < 3; ++c)
            work->levels[n][c] = n < reduced.colours ? static_cast<uint8_t>(reduced.palette[n][c] & 0x0F) : 0;
    if (!need_black) return;
    // A negative number means that the palette holds no black. fill then stays 0, and the note
    // tells the user which colour surrounds the picture.
    if (reduced.black >= 0) {
        work->fill = static_cast<uint8_t>(reduced.black);
        if (reduced.black_added)
            work->said.push_back("colour " + std::to_string(reduced.black) +
                                 " is black, added to the palette for the rest of the screen");
    } else {
        work->said.push_back("the palette has no black: the rest of the screen shows colour 0");
    }
}

// A true-colour picture reduced to the 16 colours of the screen.
bool reduce_to_screen(const std::string& path, const imaging::ReduceChoice& choice, const ImportPlan& plan,
                      ImportWork* work, std::string* error) {
    imaging::Picture& picture = work->picture;
    // Shaping comes first: the size test, the pixel count and the choice of dithering below all
    // work on the picture as it will be shown.
    shape_for_screen(choice, plan, work);
    if (picture.width > page_width || picture.height > import_max_height) {
        *error = larger_than_screen(path, picture) + (plan.fit ? "" : " (--reduce --fit scales it down to fit)");
        return false;
    }
    // Only a palette given by name can be too long here, as the reduction itself is asked for at
    // most 16 colours.
    if (plan.fixed_palette && choice.palette.size > 16) {
        *error = choice.palette_name + ": " + std::to_string(choice.palette.size) +
                 " entries, more than the 16 colours of the screen";
        return false;
    }
    const size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
    const imaging::Dither dither = imaging::chosen_dither(choice, picture.rgb.data(), count);
    imaging::ReduceSettings settings = imaging::reduce_settings(choice, 16, dither);
    // Around a fitted picture that does not fill the screen, black.
    settings.need_black = plan.fit && (picture.width < page_width || picture.height < plan.fit_height);
    const imaging::ReducedImage reduced =
        imaging::reduce_picture(picture.rgb.data(), picture.width, picture.height, settings);
    // store_import steps through the numbers by the picture's width and height, so a result of
    // another size would make it read past the end of the vector.
    if (reduced.width != picture.width || reduced.height != picture.height || reduced.index.size() != count) {
        *error = path + ": the colour reduction failed";
        return false;
    }
    take_reduced_palette(reduced, settings.need_black, work);
    work->pixels = reduced.index;
    return true;
}

// The colour numbers into the pages, the levels into the palette registers
// and the resident driver, and the .rgb file when asked.
bool store_import(const ImportOptions& options, const ImportWork& work, pc98::MachineState& m, std::string* error) {
    const uint8_t* index = work.pixels.data();
    // The file is written before the machine is touched because it is the only step here that can
    // fail; after an error the pages and the palette are as they were.
    if (!options.rgb_name.empty()) {
        uint8_t file[48];
        // Three bytes an entry in the order red, green, blue, each a level from 0 to 15 and not an
        // 8-bit value: entry 2 lies at bytes 6 to 8.
        for (int n = 0; n < 16; ++n)
            for (int c = 0; c < 3; ++c) file[n * 3 + c] = work.levels[n][c];
        if (!write_whole_file(rgb_file_name(options.rgb_name), file, sizeof file, error)) return false;
    }
    const int width = work.picture.width, height = work.picture.height;
    // With a page named the other page keeps its content.
    if (options.page >= 0) {
        write_page(m, options.page, index, width, height, work.fill);
    } else {
        // The lines beyond the first page go to the top of page 1. When there are none, page 1 is
        // not written and keeps what it showed.
        write_page(m, 0, index, width, std::min(height, page_height), work.fill);
        if (height > page_height)
            write_page(m, 1, index + static_cast<size_t>(page_height) * width, width, height - page_height,
                       work.fill);
    }
    std::memcpy(m.palette, work.levels, sizeof work.levels);
    return true;
}

}  // namespace

// Reads the picture, turns it into colour numbers in one of three ways and stores it. Each return
// of false before store_import leaves the machine unchanged. The notes are handed over only after
// success; notes may be null, error may not.
bool import_picture(const std::string& path, const ImportOptions& options, std::string* error,
                    std::vector<std::string>* notes) {
    const imaging::ReduceChoice& choice = options.reduction;
    const ImportPlan plan = plan_import(options);
    ImportWork work;
    if (!read_import_picture(path, plan, &work.picture, error)) return false;
    work.said = work.picture.notes;
    unindex_when_reduced(choice, plan, &work.picture);

    pc98::MachineState& m = pc98::machine();
    // The current registers are the starting values: an indexed picture with 4 palette entries
    // sets 0 to 3 and leaves 4 to 15. This has to happen before the picture's own levels are
    // taken, or it would overwrite them.
    std::memcpy(work.levels, m.palette, sizeof work.levels);
    if (work.picture.indexed) {
        if (!take_indexed(path, &work, error)) return false;
    } else if (!take_exact_screen(path, choice, plan, &work, error)) {
        return false;
    }
    // Two kinds are finished by now, the indexed ones and the exact screens. Only what is left
    // goes through the reduction.
    if (!work.picture.indexed && !work.exact && !reduce_to_screen(path, choice, plan, &work, error)) return false;
    // Tested this late because doubled lines, the 4:3 shape and fitting all change the height.
    if (options.page >= 0 && work.picture.height > page_height) {
        *error = path + ": " + std::to_string(work.picture.height) + " lines do not fit one page (at most " +
                 std::to_string(page_height) + " with --page)";
        return false;
    }
    if (!store_import(options, work, m, error)) return false;

    // A PC-98 program that sets the palette tells the resident driver too,
    // which is where a later save finds it: the registers cannot be read back.
    const uint16_t driver = find_palette_driver();
    // The driver gets all 16 entries, including those kept from the registers, so that its block
    // and the registers agree.
    if (driver != 0) store_driver_palette(driver, work.levels);
    if (notes != nullptr) notes->insert(notes->end(), work.said.begin(), work.said.end());
    // The warning is needed only when neither the driver nor a .rgb file holds the palette. It is
    // also left out when the levels equal the power-on palette, because the default that a save
    // uses is then the right one.
    if (notes != nullptr && driver == 0 && options.rgb_name.empty() &&
        std::memcmp(work.levels, pc98::power_on_palette, sizeof work.levels) != 0)
        notes->push_back(
            "a save (ku98 /s) will use the default palette, not this picture's, unless the palette driver is "
                         "resident (pc98 tsr palette-driver) or --rgb NAME writes NAME.rgb beside NAME.Ku");
    return true;
}

// ---------------------------------------------------------------------------
// Keys

namespace {

struct KeyName {
    const char* name;
    uint16_t key;
};

// Names must be in lower case, since same_letters lowers only what the user typed. Where two names
// share a key the first is the one shown: key_in_words says "return" for a key queued as "enter".
constexpr KeyName key_names[] = {
    {"up", pc98::key_up},          {"down", pc98::key_down},     {"kp8", pc98::key_keypad_8},
    {"kp2", pc98::key_keypad_2},   {"ins", pc98::key_insert},    {"del", pc98::key_delete},
    {"esc", pc98::key_escape},     {"return", pc98::key_return}, {"enter", pc98::key_return},
};

// Not in the table because it is no key for the buffer but a state of the machine, which
// queue_keys sets through two flags.
constexpr const char* esc_held_name = "esc-held";

// The ring's counters run free; an entry lives at keys[counter % capacity].
// The window may add keys while the tool looks, hence the atomic reads.
uint32_t keys_waiting(const pc98::MachineState& m) {
    // std::atomic_ref needs an object that is not const. The cast is used for reading alone.
    auto& state = const_cast<pc98::MachineState&>(m);
    const uint32_t head = std::atomic_ref<uint32_t>(state.key_head).load(std::memory_order_acquire);
    const uint32_t tail = std::atomic_ref<uint32_t>(state.key_tail).load(std::memory_order_acquire);
    // Unsigned subtraction stays right when the counters wrap: head FFFFFFFEh and tail 1 give 3.
    const uint32_t count = tail - head;
    // More entries than the ring holds cannot be a true count, so it is taken as empty. This also
    // keeps the room in queue_keys from going below zero and bounds the loop in describe_machine.
    return count > pc98::key_buffer_capacity ? 0 : count;
}

// Folds the letters A to Z by hand, so the result does not depend on the locale. b must already be
// in lower case.
bool same_letters(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

bool key_of_name(const std::string& name, uint16_t* key) {
    // A name is taken in any case; a single character is that character.
    for (const KeyName& k : key_names)
        if (same_letters(name, k.name)) {
            *key = k.key;
            return true;
        }
    // Reached only when no name in the table matched. The cast to an unsigned byte in the next
    // step keeps a byte of 80h or more from spreading into the upper half, which is the key code:
    // "A" gives 0041h.
    if (name.size() == 1) {
        *key = static_cast<uint8_t>(name[0]);  // key code 0, the character
        return true;
    }
    return false;
}

std::string accepted_key_names() {
    std::string names;
    for (const KeyName& k : key_names) names += std::string(k.name) + ", ";
    return names + esc_held_name + " (in any case), or a single character";
}

bool check_key_names(const std::vector<std::string>& names, std::string* error) {
    uint16_t key = 0;
    for (const std::string& name : names)
        if (!same_letters(name, esc_held_name) && !key_of_name(name, &key)) {
            *error = "\"" + name + "\": unknown key; the keys are " + accepted_key_names();
            return false;
        }
    return true;
}

void clear_keys() {
    pc98::MachineState& m = pc98::machine();
    // The buffer is emptied by moving head up to tail. tail is left alone because the window may
    // be raising it at this moment; a key that it adds after this read stays in the buffer.
    const uint32_t tail = std::atomic_ref<uint32_t>(m.key_tail).load(std::memory_order_acquire);
    std::atomic_ref<uint32_t>(m.key_head).store(tail, std::memory_order_release);
    std::atomic_ref<uint8_t>(m.esc_held).store(0, std::memory_order_release);
    std::atomic_ref<uint8_t>(m.esc_held_until_run_end).store(0, std::memory_order_release);
}

bool queue_keys(const std::vector<std::string>& names, std::string* error) {
    // All names are checked before the first key is queued, so one unknown name leaves the buffer
    // and the ESC flags untouched.
    if (!check_key_names(names, error)) return false;
    std::vector<uint16_t> keys;
    bool hold_escape = false;
    for (const std::string& name : names) {
        uint16_t key = 0;
        if (same_letters(name, esc_held_name)) hold_escape = true;
        else if (key_of_name(name, &key)) keys.push_back(key);
    }
    pc98::MachineState& m = pc98::machine();
    const uint32_t room = pc98::key_buffer_capacity - keys_waiting(m);
    // The whole list has to fit: with room for 3 keys and 5 asked, none is queued.
    if (keys.size() > room) {
        *error = "the key buffer is full: " + std::to_string(keys_waiting(m)) + " keys wait, room for " +
                 std::to_string(room) + ", " + std::to_string(keys.size()) + " asked";
        return false;
    }
    // The room was measured a moment ago and the window may have used some of it since, so each
    // answer is looked at.
    for (uint16_t key : keys)
        if (!pc98::queue_key(key)) {
            *error = "the key buffer is full";
            return false;
        }
    // Set after the keys, so that a full buffer does not leave ESC held. The second flag limits
    // the hold to the next run.
    if (hold_escape) {
        m.esc_held = 1;
        m.esc_held_until_run_end = 1;
    }
    return true;
}

// ---------------------------------------------------------------------------
// DOS memory

namespace {

// Low byte first, as the 8086 stores words. The offset of the second byte is cut to 16 bits and so
// wraps inside the segment.
void set_word_at(uint16_t segment, uint16_t offset, uint16_t value) {
    *pc98::dos_address(segment, offset) = static_cast<uint8_t>(value & 0xFF);
    *pc98::dos_address(segment, static_cast<uint16_t>(offset + 1)) = static_cast<uint8_t>(value >> 8);
}

// The largest block a program run can allocate, found by running an empty
// program: its own block and the free limit come into play exactly as for a
// real run. Looking changes nothing: the DOS memory and the ESC held for the
// next run are put back as they were.
uint32_t largest_free_for_run(bool* ok) {
    pc98::MachineState& m = pc98::machine();
    // Everything the trial run may change is copied before it: the ESC flags, the current program,
    // the reserved segment and the whole of conventional memory with its chain of blocks. A field
    // that a run changes has to be added here and to the restoring below.
    const uint8_t esc_held = m.esc_held, esc_until_end = m.esc_held_until_run_end;
    const uint16_t psp = m.current_psp, reserved = m.run_reserved_segment;
    const std::vector<uint8_t> memory(m.conventional, m.conventional + sizeof m.conventional);
    uint16_t largest = 0;
    uint16_t result = pc98::dos_insufficient_memory;
    const int code = pc98::run_process("pc98", [&] {
        uint16_t segment = 0;
        // FFFFh paragraphs are about a megabyte, more than conventional memory has, so the request
        // is meant to be refused; DOS then reports the largest block it could have given. That
        // refusal counts as a good answer below.
        result = pc98::dos_allocate(0xFFFF, &segment, &largest);
        // The memory is put back from the copy below, whatever the free says.
        if (result == pc98::dos_ok) static_cast<void>(pc98::dos_free(segment));
    });
    // Put back whatever the outcome of the run, before the result is judged.
    m.esc_held = esc_held;
    m.esc_held_until_run_end = esc_until_end;
    m.current_psp = psp;
    m.run_reserved_segment = reserved;
    std::memcpy(m.conventional, memory.data(), memory.size());
    *ok = code == 0 && (result == pc98::dos_ok || result == pc98::dos_insufficient_memory);
    // A paragraph is 16 bytes. The number is widened first, as 8000h paragraphs are already 524288
    // bytes.
    return static_cast<uint32_t>(largest) * 16;
}

std::string owner_in_words(const MemoryBlock& block) {
    if (block.owner == 0) return "free";
    if (block.owner == dos_owner) return "DOS";
    // A control block lies one paragraph before the memory it describes, so an owner of segment +
    // 1 is a block that belongs to itself: the control block at 1FFFh with owner 2000h.
    // load_palette_driver sets the driver's owner word in just this way.
    if (block.owner == block.segment + 1) return "resident program " + hex4(block.owner) + "h";
    return "program " + hex4(block.owner) + "h";
}

}  // namespace

std::vector<MemoryBlock> memory_chain(bool* damaged) {
    std::vector<MemoryBlock> blocks;
    // The callback returns false to let the walk go on. Blocks seen before a break in the chain
    // are kept, so the caller can show them together with the damage.
    const uint16_t walked = pc98::dos_walk_memory_blocks([&](const pc98::DosMemoryBlock& block) {
        blocks.push_back(MemoryBlock{block.segment, block.type, block.owner, block.paragraphs});
        return false;
    });
    *damaged = walked != pc98::dos_ok;
    return blocks;
}

std::string describe_memory() {
    bool damaged = false;
    const std::vector<MemoryBlock> blocks = memory_chain(&damaged);
    std::string text = "segment  type  size            owner\n";
    for (const MemoryBlock& b : blocks) {
        char line[96];
        // The size is turned from paragraphs into bytes and set right-aligned in nine places,
        // enough for 1,048,560, the most that 16 bits of paragraphs can give.
        std::snprintf(line, sizeof line, "%sh    %c     %9s bytes  ", hex4(b.segment).c_str(), b.type,
                      with_commas(static_cast<uint32_t>(b.paragraphs) * 16).c_str());
        text += line + owner_in_words(b) + "\n";
    }
    if (damaged) text += "the memory control block chain is damaged after the last block shown\n";
    const pc98::MachineState& m = pc98::machine();
    bool ok = false;
    // Asked by a trial run rather than read from the blocks above, because the program's own block
    // and the limit lower what a run gets.
    const uint32_t largest = largest_free_for_run(&ok);
    if (ok)
        text += "largest free block a run finds: " + with_commas(largest) + " bytes\n";
    else
        text += "largest free block a run finds: none (a run cannot start)\n";
    if (m.free_limit_paragraphs)
        text += "free memory limit: " + with_commas(static_cast<uint32_t>(m.free_limit_paragraphs) * 16) +
                " bytes\n";
    else
        text += "free memory limit: none\n";
    return text;
}

bool set_free_limit(const std::string& bytes, std::string* error) {
    // Stays 0 for "all". An explicit 0 gives the same, so both take the limit away.
    uint32_t paragraphs = 0;
    if (bytes != "all") {
        // Digits alone and at most seven of them: no sign or space gets through, and the largest
        // value, 9999999, cannot make std::stoul throw.
        if (bytes.empty() || bytes.size() > 7 || bytes.find_first_not_of("0123456789") != std::string::npos) {
            *error = "--free takes a number of bytes or \"all\", not \"" + bytes + "\"";
            return false;
        }
        // A size that is no multiple of 16 is rounded down: 1000 bytes give 62 paragraphs, which
        // is 992 bytes. 1 to 15 bytes give one.
        const uint32_t value = static_cast<uint32_t>(std::stoul(bytes));
        if (value > pc98::conventional_size) {
            *error = "--free " + bytes + " is more than the " + with_commas(pc98::conventional_size) +
                     " bytes of conventional memory";
            return false;
        }
        // 0 is the field's "no limit", so a few bytes still give one paragraph.
        paragraphs = value == 0 ? 0 : std::max<uint32_t>(value / 16, 1);
    }
    pc98::machine().free_limit_paragraphs = static_cast<uint16_t>(paragraphs);
    return true;
}

// ---------------------------------------------------------------------------
// Graphic charger

void fit_grcg(bool fitted) {
    pc98::MachineState& m = pc98::machine();
    // The flag and the bit in the BIOS data area say the same thing in two places, the second of
    // them in the form a PC-98 program reads, so they are changed together.
    m.grcg_fitted = fitted ? 1 : 0;
    if (fitted) {
        m.bios_data_054c |= grcg_bios_bit;
    } else {
        m.bios_data_054c = static_cast<uint8_t>(m.bios_data_054c & ~grcg_bios_bit);
        // A charger taken out leaves plain plane access behind.
        m.grcg_mode = 0;
    }
}

// ---------------------------------------------------------------------------
// The resident palette driver's block

namespace {

// The driver starts with the palette the machine has at power-on.
constexpr auto& driver_start_palette = pc98::power_on_palette;

namespace layout = pc98::resident_driver;
// DOS hands out memory in paragraphs of 16 bytes. The division is exact as long as data_bytes is a
// multiple of 16.
constexpr uint16_t driver_paragraphs = layout::data_bytes / 16;

}  // namespace

void store_driver_palette(uint16_t segment, const uint8_t (&levels)[16][3]) {
    *pc98::dos_address(segment, layout::handed_over_offset) = layout::handed_over;
    // The block keeps green first, then red, then blue, while levels has red, green, blue; hence
    // the crossed indices. Each entry takes three bytes, so entry 2 starts at entries_offset + 6.
    for (uint16_t n = 0; n < 16; ++n) {
        const auto at = static_cast<uint16_t>(layout::entries_offset + 3 * n);
        *pc98::dos_address(segment, at) = levels[n][1];                               // green
        *pc98::dos_address(segment, static_cast<uint16_t>(at + 1)) = levels[n][0];  // red
        *pc98::dos_address(segment, static_cast<uint16_t>(at + 2)) = levels[n][2];  // blue
    }
}

uint16_t find_palette_driver() { return pc98::resident_driver::find(); }

bool load_palette_driver(std::string* error) {
    // Only one block may exist, since find_palette_driver gives a single segment and a second one
    // could hold another palette.
    if (uint16_t found = find_palette_driver()) {
        *error = "the palette driver is already loaded (block at " + hex4(found) + "h)";
        return false;
    }
    pc98::MachineState& m = pc98::machine();
    const uint16_t saved_psp = m.current_psp;
    // A block needs an owner to stay allocated; the driver owns its own block,
    // so the owner word is set to the block once its segment is known.
    if (m.current_psp == 0) m.current_psp = dos_owner;
    uint16_t segment = 0, largest = 0;
    const uint16_t result = pc98::dos_allocate(driver_paragraphs, &segment, &largest);
    // Put back before the result is looked at, so that the failing path restores it as well.
    m.current_psp = saved_psp;
    if (result != pc98::dos_ok) {
        *error = "cannot allocate the palette driver's block (DOS error " + std::to_string(result) + ")";
        return false;
    }
    // The control block lies one paragraph below the memory, and its owner word starts at offset
    // 1, after the type letter. With the block as its own owner, it does not belong to the program
    // that was current.
    set_word_at(static_cast<uint16_t>(segment - 1), 1, segment);
    // Clearing comes first, since the signature and the palette are then written over parts of the
    // same block.
    for (uint16_t i = 0; i < layout::data_bytes; ++i) *pc98::dos_address(segment, i) = 0;
    for (uint16_t i = 0; i < sizeof layout::signature; ++i) *pc98::dos_address(segment, i) = layout::signature[i];
    store_driver_palette(segment, driver_start_palette);
    return true;
}

bool remove_palette_driver(std::string* error) {
    const uint16_t found = find_palette_driver();
    if (!found) {
        *error = "no palette driver is loaded";
        return false;
    }
    // The driver is nothing but this block of memory, so freeing it is all there is to removing
    // it. The palette registers keep their values.
    const uint16_t result = pc98::dos_free(found);
    if (result != pc98::dos_ok) {
        *error = "cannot free the palette driver's block (DOS error " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

bool dump_palette_driver(std::string* out, std::string* error) {
    const uint16_t found = find_palette_driver();
    if (!found) {
        *error = "no palette driver is loaded";
        return false;
    }
    out->clear();
    // Sixteen bytes a row: a space follows each byte but the last of a row, which gets the line
    // break.
    for (uint16_t i = 0; i < layout::data_bytes; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", *pc98::dos_address(found, i));
        *out += byte;
        *out += (i % 16 == 15) ? '\n' : ' ';
    }
    return true;
}

// ---------------------------------------------------------------------------
// The machine's state in words

namespace {

std::string key_in_words(uint16_t key) {
    for (const KeyName& k : key_names)
        if (k.key == key) return k.name;
    const auto character = static_cast<uint8_t>(key & 0xFF);
    // Only a key without a key code and with a visible ASCII character is shown in quotes. A space
    // or a control character would be hard to see there and appears as a number, such as 0020h.
    if ((key >> 8) == 0 && character >= 0x21 && character < 0x7F) return std::string("'") + char(character) + "'";
    return hex4(key) + "h";
}

const char* on_off(uint8_t value) { return value ? "on" : "off"; }

}  // namespace

std::string describe_machine(const std::string& path) {
    const pc98::MachineState& m = pc98::machine();
    std::string text = "machine: " + host::printable(path) + "\n";
    text += "pages: page " + std::to_string(m.display_page & 1) + " shown, page " +
            std::to_string(m.drawing_page & 1) + " drawn\n";
    text += std::string("graphics: ") + on_off(m.graphics_on) + ", text: " + on_off(m.text_display_on) +
            ", cursor: " + on_off(m.cursor_on) + "\n";
    text += std::string("colours: ") +
            (m.analog_mode ? "analog, 16 from the palette registers" : "digital, 8 at full level") + "\n";
    text += std::string("line repeat: ") + (m.gdc_line_repeat & 1 ? "on (200 plane lines fill the screen)" : "off") +
            "\n";
    for (int a = 0; a < 2; ++a) {
        const pc98::GdcArea& area = m.gdc_areas[a];
        // Keeps the 18 bits of a display address, which five hexadecimal digits can show.
        const uint32_t address = area.start_address & 0x3FFFF;
        char start[16];
        std::snprintf(start, sizeof start, "%05X", address);
        text += "display area " + std::to_string(a + 1) + ": start " + start + "h (plane line " +
                std::to_string((address & 0x3FFF) / 40 % pc98::screen_height) + "), " +
                std::to_string(area.lines & 0x3FF) + " lines\n";
    }
    text += "palette registers (red, green, blue levels):\n";
    for (int n = 0; n < 16; ++n) {
        char entry[40];
        std::snprintf(entry, sizeof entry, "%3d: %2d %2d %2d", n, m.palette[n][0] & 0x0F, m.palette[n][1] & 0x0F,
                      m.palette[n][2] & 0x0F);
        text += entry;
        // Four entries to a row; the break after entries 3, 7, 11 and 15 also ends the table.
        text += (n % 4 == 3) ? "\n" : "   ";
    }
    if (m.grcg_fitted) {
        char mode[80];
        // Bit 7 switches the charger on and bit 6 chooses how it works: 80h is fill and C0h
        // read-modify-write. Without bit 7 it is off, whatever bit 6 says.
        std::snprintf(mode, sizeof mode, "graphic charger: fitted, mode %02Xh (%s)\n", m.grcg_mode,
                      !(m.grcg_mode & 0x80) ? "off" : (m.grcg_mode & 0x40) ? "read-modify-write" : "fill");
        text += mode;
    } else {
        text += "graphic charger: not fitted\n";
    }
    const uint32_t waiting = keys_waiting(m);
    text += "keys waiting: " + std::to_string(waiting);
    // Starts at the oldest key. Looking does not move key_head, so the keys still wait for the
    // program afterwards.
    for (uint32_t i = 0; i < waiting; ++i)
        text += (i == 0 ? " (" : ", ") + key_in_words(m.keys[(m.key_head + i) % pc98::key_buffer_capacity]);
    text += waiting ? ")\n" : "\n";
    text += std::string("ESC held: ") +
            (m.esc_held ? (m.esc_held_until_run_end ? "yes, until the next run ends" : "yes") : "no") + "\n";
    // The figure comes from a trial run that is undone again, so asking for the description does
    // not change the machine. The limit is named beside it because it may be what keeps the figure
    // low.
    text += "free memory: " + [&] {
        bool ok = false;
        const uint32_t largest = largest_free_for_run(&ok);
        std::string free = ok ? with_commas(largest) + " bytes for a run" : std::string("none, a run cannot start");
        if (m.free_limit_paragraphs)
            free += " (limit " + with_commas(static_cast<uint32_t>(m.free_limit_paragraphs) * 16) + " bytes)";
        return free;
    }() + "\n";
    const uint16_t driver = find_palette_driver();
    text += "resident palette driver: " + (driver ? "loaded, block at " + hex4(driver) + "h" : std::string("none")) +
            "\n";
    return text;
}

}  // namespace pc98tool
