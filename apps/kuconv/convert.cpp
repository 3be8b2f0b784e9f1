// SPDX-License-Identifier: MIT
// The conversions of kuconv: Ku to PNG, PNG to Ku, thumbnails and header facts.
#include "apps/kuconv/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/ku.h"
#include "apps/kuconv/containers.h"
#include "apps/kuconv/text.h"
#include "host/output_file.h"
#include "imaging/picture.h"
#include "imaging/png.h"
#include "imaging/quantize.h"
#include "imaging/scale.h"
#include "imaging/screenshot.h"

namespace kuconv {

namespace {

// Bounds on what kuconv takes in: a larger input is refused before anything
// is allocated for it. A Ku file's stream can describe a huge picture in a
// few bytes, so the picture's size is bounded apart from the file's.
constexpr size_t max_file_bytes = size_t{512} << 20;
constexpr uint64_t max_pixels = KU_DEFAULT_PIXEL_LIMIT;

// The most pixels a conversion takes from a Ku file: of the picture itself,
// or of the picture as shown, its aspect applied.
struct PixelLimit {
    uint64_t pixels;
    bool shown;
    const char* what;  // what kuconv does with them
};
constexpr PixelLimit convert_limit{max_pixels, false, "converts"};
constexpr PixelLimit stretch_limit{max_pixels, true, "converts"};
// A thumbnail is made from the picture in true colour, three bytes per pixel.
constexpr PixelLimit thumbnail_limit{uint64_t{1} << 26, true, "makes thumbnails of"};
constexpr int max_side = 65535;

// The private PNG chunk that carries what the standard chunks cannot hold
// exactly, so that a Ku file converted to PNG and back comes out the same.
// Its name marks it ancillary, private and unsafe to copy: an editor that
// changes the picture drops it. Layout:
//   byte 0     version, 1
//   byte 1     bit 0: the Ku file carries no palette
//   byte 2     the vertical aspect byte as stored
//   byte 3     the horizontal aspect byte as stored
//   bytes 4-7  a check of the PLTE entries written beside it (FNV-1a, big-endian)
//   bytes 8-   the comment's bytes as stored
// It is believed only where it agrees with the standard chunks beside it,
// so that a PNG edited by a tool that kept the chunk still converts as seen.
constexpr char header_chunk[] = "kuHD";
constexpr uint8_t header_chunk_version = 1;
constexpr size_t header_chunk_fixed = 8;
constexpr uint8_t flag_no_palette = 0x01;

uint32_t palette_check(const uint8_t (*palette)[3], int entries) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < entries; ++i)
        for (int c = 0; c < 3; ++c) h = (h ^ palette[i][c]) * 16777619u;
    return h;
}

bool read_input(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    if (is_member_name(path)) return read_member(path, max_file_bytes, bytes, error);
    // Only a regular file is read, and the open does not wait: a FIFO or a
    // device would block or never end.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        *error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > max_file_bytes) {
        *error = "larger than " + std::to_string(max_file_bytes >> 20) + " MiB";
        close(fd);
        return false;
    }
    bytes->clear();
    bytes->reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        if (bytes->size() + static_cast<size_t>(n) > max_file_bytes) {
            *error = "larger than " + std::to_string(max_file_bytes >> 20) + " MiB";
            close(fd);
            return false;
        }
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    close(fd);
    return true;
}

// A Ku file read and decoded. header.comment points into data.
struct KuPicture {
    std::vector<uint8_t> data;
    ku_header header{};
    std::vector<uint8_t> pixels;  // width * height colour numbers
    bool has_position = false;    // a position record, 0, 0 included
};

std::string too_many_pixels(uint64_t width, uint64_t height, const PixelLimit& limit) {
    return std::to_string(width) + " x " + std::to_string(height) + " is more than the " +
           std::to_string(limit.pixels) + " pixels kuconv " + limit.what;
}

// The horizontal and vertical repeats of the picture as shown.
void scales(const ku_header& h, int* sx, int* sy) {
    ku_shape shape{1, 1, h.width, h.height};
    ku_shown_shape(&h, &shape);
    *sx = static_cast<int>(shape.repeat_x);
    *sy = static_cast<int>(shape.repeat_y);
}

// The library's sentence for a Ku file it refused, and where in the file
// the fault was found when the library can say.
std::string refusal(int code, size_t offset, size_t size) {
    char text[KU_ERROR_TEXT_SIZE];
    ku_error_text(code, offset, size, text, sizeof text);
    return text;
}

// Reads the header; a header refused is described with its place.
int read_header(const std::vector<uint8_t>& data, ku_header* header, std::string* error) {
    if (data.empty()) {
        *error = "the file is empty: it holds no Ku picture";
        return KU_ERROR_HEADER_TRUNCATED;
    }
    size_t offset = KU_NO_OFFSET;
    const int code = ku_read_header_ex(data.data(), data.size(), header, &offset);
    if (code != KU_OK) *error = refusal(code, offset, data.size());
    return code;
}

// A Ku file read (or given, when data is not null) and decoded.
bool load_ku(const std::string& path, const PixelLimit& limit, KuPicture* picture, std::string* error,
             std::vector<uint8_t>* data = nullptr) {
    if (data) picture->data = std::move(*data);
    else if (!read_input(path, &picture->data, error)) return false;
    if (read_header(picture->data, &picture->header, error) != KU_OK) return false;
    ku_info info{};
    info.size = sizeof info;
    picture->has_position = ku_read_info(picture->data.data(), picture->data.size(), &info, nullptr) == KU_OK &&
                            info.has_position != 0;
    const ku_header& h = picture->header;
    int sx = 1, sy = 1;
    if (limit.shown) scales(h, &sx, &sy);
    const uint64_t width = uint64_t{h.width} * static_cast<uint64_t>(sx);
    const uint64_t height = uint64_t{h.height} * static_cast<uint64_t>(sy);
    if (ku_check_pixels(&h, limit.pixels, limit.shown ? KU_CHECK_SHOWN : 0) != KU_OK) {
        *error = too_many_pixels(width, height, limit);
        return false;
    }
    try {
        picture->pixels.assign(size_t{h.width} * h.height, 0);
    } catch (const std::bad_alloc&) {
        *error = ku_strerror(KU_ERROR_NO_MEMORY);
        return false;
    }
    size_t offset = KU_NO_OFFSET;
    const int code = ku_decode_ex(picture->data.data(), picture->data.size(), &picture->header,
                                  picture->pixels.data(), h.width, &offset);
    if (code != KU_OK) {
        *error = refusal(code, offset, picture->data.size());
        return false;
    }
    return true;
}

std::string colours_name(uint32_t colours) { return std::to_string(colours) + "-colour"; }

// A failed write names the output: the caller names the input.
Outcome cannot_write(const std::string& out, const std::string& reason) {
    return Outcome{false, "cannot write " + out + ": " + reason, {}};
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

Kind kind_of(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return Kind::unknown;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "ku") return Kind::ku;
    if (ext == "png") return Kind::png;
    if (imaging::has_picture_extension(name)) return Kind::picture;
    return Kind::unknown;
}

std::string converted_name(const std::string& name, Kind kind) {
    const std::string stem = name.substr(0, name.rfind('.'));
    return stem + (kind == Kind::ku ? ".png" : ".Ku");
}

static Outcome ku_data_to_png(const std::string& in, std::vector<uint8_t> data, bool given, const std::string& out,
                              const Options& options);

Outcome ku_to_png(const std::string& in, const std::string& out, const Options& options) {
    return ku_data_to_png(in, {}, false, out, options);
}

Outcome ku_to_png(const std::string& in, std::vector<uint8_t> data, const std::string& out, const Options& options) {
    return ku_data_to_png(in, std::move(data), true, out, options);
}

static Outcome ku_data_to_png(const std::string& in, std::vector<uint8_t> data, bool given, const std::string& out,
                              const Options& options) {
    Outcome result;
    KuPicture picture;
    if (!load_ku(in, options.stretch ? stretch_limit : convert_limit, &picture, &result.error, given ? &data : nullptr))
        return result;
    const ku_header& h = picture.header;
    int sx = 1, sy = 1;
    scales(h, &sx, &sy);
    if (!h.has_palette)
        result.notes.push_back("the file carries no palette; the PNG has the default " + colours_name(h.colours) +
                               " palette");

    imaging::PngFacts facts;
    if (h.origin_x != 0 || h.origin_y != 0 || picture.has_position) {
        facts.has_offs = true;
        facts.offs_x = static_cast<int32_t>(h.origin_x * (options.stretch ? sx : 1));
        facts.offs_y = static_cast<int32_t>(h.origin_y * (options.stretch ? sy : 1));
    }
    if (h.comment_size > 0) {
        facts.has_comment = true;
        facts.comment = cp932_to_utf8(h.comment, h.comment_size);
    }
    if (!options.provenance.empty()) facts.texts.push_back({"Provenance", options.provenance});
    const int entries = static_cast<int>(h.colours);
    if (!options.stretch) {
        // A pixel sx wide and sy high: sy pixels a unit across, sx down.
        facts.has_phys = true;
        facts.phys_x = static_cast<uint32_t>(sy);
        facts.phys_y = static_cast<uint32_t>(sx);
        std::vector<uint8_t> chunk{header_chunk_version, static_cast<uint8_t>(h.has_palette ? 0 : flag_no_palette),
                                   h.aspect_y, h.aspect_x};
        put_be32(chunk, palette_check(h.palette, entries));
        if (h.comment_size > 0) chunk.insert(chunk.end(), h.comment, h.comment + h.comment_size);
        facts.private_chunks.push_back({header_chunk, std::move(chunk)});
    }

    std::vector<uint8_t> stretched;
    const uint8_t* pixels = picture.pixels.data();
    int width = static_cast<int>(h.width), height = static_cast<int>(h.height);
    if (options.stretch && (sx > 1 || sy > 1)) {
        const size_t w = h.width, out_w = w * static_cast<size_t>(sx);
        stretched.resize(out_w * h.height * static_cast<size_t>(sy));
        for (size_t y = 0; y < h.height; ++y)
            for (int r = 0; r < sy; ++r) {
                uint8_t* row = &stretched[(y * static_cast<size_t>(sy) + static_cast<size_t>(r)) * out_w];
                for (size_t x = 0; x < w; ++x)
                    for (int k = 0; k < sx; ++k) row[x * static_cast<size_t>(sx) + static_cast<size_t>(k)] = pixels[y * w + x];
            }
        pixels = stretched.data();
        width *= sx;
        height *= sy;
    }
    const imaging::IndexedPicture png{width, height, h.colours == 16 ? 4 : 8, pixels, h.palette, entries};
    std::string reason;
    if (!imaging::write_indexed_png(out, png, facts, &reason)) return cannot_write(out, reason);
    result.ok = true;
    return result;
}

namespace {

// The header facts that a PNG's chunks give, for ku_encode.
struct KuFacts {
    uint8_t aspect_x = 0;
    uint8_t aspect_y = 0;
    uint32_t origin_x = 0;
    uint32_t origin_y = 0;
    bool has_position = false;  // oFFs given, 0, 0 included
    bool no_palette = false;
    std::vector<uint8_t> comment;
};

KuFacts facts_for_ku(const imaging::Picture& png, int colours, int palette_entries, Outcome* result) {
    const imaging::PngFacts& f = png.facts;
    KuFacts k;
    const std::vector<uint8_t>* chunk = nullptr;
    for (const auto& c : f.private_chunks)
        if (c.name == header_chunk && c.data.size() >= header_chunk_fixed && c.data[0] == header_chunk_version) {
            chunk = &c.data;
            break;
        }
    const bool has_phys = f.has_phys && f.phys_x != 0 && f.phys_y != 0;

    // Aspect: the stored bytes where they agree with pHYs, else what pHYs says.
    bool aspect_known = false;
    if (chunk) {
        const uint8_t ay = (*chunk)[2], ax = (*chunk)[3];
        const bool square = ax == 0 || ay == 0;
        const uint64_t sx = square ? 1 : ax, sy = square ? 1 : ay;
        const bool agrees = has_phys ? uint64_t{f.phys_x} * sx == uint64_t{f.phys_y} * sy : sx == sy;
        if (agrees && (square || (ax < 3 && ay < 3))) {
            k.aspect_x = ax;
            k.aspect_y = ay;
            aspect_known = true;
        }
    }
    if (!aspect_known && has_phys && f.phys_x != f.phys_y) {
        if (uint64_t{f.phys_x} == 2 * uint64_t{f.phys_y}) {
            k.aspect_y = 2;  // twice as high as wide
            k.aspect_x = 1;
        } else if (uint64_t{f.phys_y} == 2 * uint64_t{f.phys_x}) {
            k.aspect_x = 2;
            k.aspect_y = 1;
        } else {
            result->notes.push_back("the PNG's pixel aspect " + std::to_string(f.phys_y) + ":" +
                                    std::to_string(f.phys_x) +
                                    " (width:height) has no place in a Ku file; the file says square pixels");
        }
    }

    if (f.has_offs) {
        if (f.offs_unit != 0 || f.offs_x < 0 || f.offs_y < 0 || f.offs_x > max_side || f.offs_y > max_side) {
            result->notes.push_back("the PNG's position (oFFs) is not in pixels from 0 to 65535; the file has none");
        } else {
            k.origin_x = static_cast<uint32_t>(f.offs_x);
            k.origin_y = static_cast<uint32_t>(f.offs_y);
            k.has_position = true;
        }
    }

    if (chunk && ((*chunk)[1] & flag_no_palette) && palette_entries == colours) {
        uint32_t check = 0;
        for (int i = 4; i < 8; ++i) check = (check << 8) | (*chunk)[static_cast<size_t>(i)];
        k.no_palette = check == palette_check(png.palette, palette_entries);
    }

    // The comment: the stored bytes where they read as the PNG's comment. A
    // PNG text ends at a NUL, so a comment that holds one is its part up to
    // there in the PNG, and the stored bytes keep the rest.
    const std::string text = f.has_comment ? f.comment : std::string();
    std::string stored_text;
    if (chunk) {
        stored_text = cp932_to_utf8(chunk->data() + header_chunk_fixed, chunk->size() - header_chunk_fixed);
        stored_text.resize(std::min(stored_text.size(), stored_text.find('\0')));
    }
    if (chunk && stored_text == text &&
        std::find(chunk->begin() + header_chunk_fixed, chunk->end(), 0x1A) == chunk->end()) {
        k.comment.assign(chunk->begin() + header_chunk_fixed, chunk->end());
    } else if (!text.empty()) {
        size_t lost = 0;
        k.comment = utf8_to_cp932(text, &lost);
        if (lost > 0)
            result->notes.push_back(std::to_string(lost) +
                                    " character(s) of the comment have no Shift-JIS form and are written as \"?\"");
    }
    return k;
}

// What the conversion to Ku works on: the picture as read, then as colour
// numbers and its palette as 8-bit levels.
struct KuWork {
    imaging::Picture png;
    int colours = 0;  // of the file to write: 16 or 256, 0 while not chosen
    std::vector<uint8_t> pixels;
    uint8_t palette[256][3] = {};
    int entries = 0;
    bool exact = false;  // an exact PC-98 screen, taken as it is
};

bool read_for_ku(const std::string& in, imaging::Picture* png, Outcome* result) {
    std::string reason;
    imaging::PictureLimits limits;
    limits.max_width = max_side;
    limits.max_height = max_side;
    limits.max_pixels = max_pixels;
    const imaging::PictureStatus status =
        imaging::read_picture(in, limits, imaging::PictureForm::natural, png, &reason);
    if (status != imaging::PictureStatus::ok) {
        result->error = reason;
        return false;
    }
    for (const std::string& note : png->notes) result->notes.push_back(note);
    return true;
}

// An indexed picture keeps its colour numbers, unless it is to be reduced:
// then the colours its palette shows are reduced.
bool take_indexed_png(const imaging::ReduceChoice& choice, KuWork* work, Outcome* result) {
    imaging::Picture& png = work->png;
    const size_t count = static_cast<size_t>(png.width) * static_cast<size_t>(png.height);
    const int used = count == 0 ? 0 : *std::max_element(png.index.begin(), png.index.end()) + 1;
    if (used > png.palette_size) {
        result->error = "a pixel's colour number is beyond the PNG's palette of " +
                        std::to_string(png.palette_size) + " entries";
        return false;
    }
    int& colours = work->colours;
    if (colours == 0) colours = png.palette_size <= 16 ? 16 : 256;
    if (used > colours && !choice.reduce) {
        result->error = "the picture uses colour numbers up to " + std::to_string(used - 1) + ", more than a " +
                        colours_name(static_cast<uint32_t>(colours)) + " file holds; --reduce reduces it";
        return false;
    }
    if (used > colours || !choice.palette_name.empty() || (choice.colours > 0 && used > choice.colours)) {
        png.rgb.resize(count * 3);
        for (size_t i = 0; i < count; ++i) std::memcpy(&png.rgb[3 * i], png.palette[png.index[i]], 3);
        png.indexed = false;
        png.index.clear();
    } else {
        work->pixels = std::move(png.index);
        work->entries = std::min(png.palette_size, colours);
        std::memcpy(work->palette, png.palette, sizeof work->palette[0] * static_cast<size_t>(work->entries));
    }
    return true;
}

// An exact PC-98 screen taken as its colour numbers and levels.
void take_exact_png(const imaging::ExactScreen& screen, KuWork* work, Outcome* result) {
    imaging::Picture& png = work->png;
    work->exact = true;
    work->colours = 16;
    png.width = screen.width;
    png.height = screen.height;
    work->pixels = screen.index;
    work->entries = 16;
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 3; ++c) work->palette[i][c] = static_cast<uint8_t>(screen.levels[i][c] * 17);
    if (screen.lines_doubled) {
        // A 200-line screen: the file says its lines are shown twice.
        png.facts.has_phys = true;
        png.facts.phys_x = 2;
        png.facts.phys_y = 1;
    } else if (screen.scale > 1) {
        png.facts.has_phys = false;
    }
    result->notes.push_back("an exact PC-98 screen (" + imaging::describe(screen) + "): its " +
                            std::to_string(screen.colours) + " colours taken as they are, no reduction");
}

// A true-colour picture: an emulator's screenshot comes back exactly, unless
// a palette or fewer colours were asked for; any other needs --reduce.
// False with the error when it cannot be converted.
bool take_true_colour(const imaging::ReduceChoice& choice, KuWork* work, Outcome* result) {
    const imaging::Picture& png = work->png;
    const bool fixed_palette = !choice.palette_name.empty();
    if (!png.indexed && !fixed_palette && (choice.colours == 0 || choice.colours >= 16) &&
        (work->colours == 0 || work->colours == 16)) {
        imaging::ExactScreen screen;
        std::string why;
        if (imaging::recognise_screenshot(png.rgb.data(), png.width, png.height, max_side, max_side, &screen, &why)) {
            take_exact_png(screen, work, result);
        } else if (choice.exact) {
            result->error = "not an exact PC-98 screenshot: " + why;
            return false;
        } else if (!choice.reduce) {
            result->error = std::string("not an indexed picture (a true-colour ") + png.format +
                            "); --reduce converts it (it is not an exact PC-98 screenshot: " + why + ")";
            return false;
        }
    } else if (!png.indexed && !choice.reduce) {
        result->error = std::string("not an indexed picture (a true-colour ") + png.format + "); --reduce converts it";
        return false;
    } else if (choice.exact && !png.indexed) {
        result->error = "not an exact PC-98 screenshot: a palette or a number of colours was asked for";
        return false;
    }
    return true;
}

// A note when a 16-colour file is to take a palette whose levels are not
// all 4-bit ones.
void note_palette_off_grid(const imaging::ReduceChoice& choice, int colours, Outcome* result) {
    if (choice.palette_name.empty() || colours != 16 || choice.palette.levels_4bit) return;
    bool off_grid = false;
    for (int i = 0; i < choice.palette.size; ++i)
        for (int c = 0; c < 3; ++c) off_grid = off_grid || choice.palette.colour[i][c] % 17 != 0;
    if (off_grid)
        result->notes.push_back("the palette's levels that are not a multiple of 17 are rounded to the nearest "
                                "4-bit level");
}

// A true-colour picture reduced to the colours of the file.
bool reduce_for_ku(const imaging::ReduceChoice& choice, KuWork* work, Outcome* result) {
    imaging::Picture& png = work->png;
    int& colours = work->colours;
    if (colours == 0) colours = 16;
    if (choice.aspect_4_3) {
        // 400 lines fill a 4:3 screen as 480 would: the picture is made
        // lower by as much, to look right there.
        const int lower = std::max(1, static_cast<int>(std::lround(png.height * 5.0 / 6.0)));
        imaging::ScaledPicture squeezed = imaging::scale_to_size(png.rgb.data(), png.width, png.height, png.width, lower);
        png.height = squeezed.height;
        png.rgb = std::move(squeezed.rgb);
        png.facts.has_phys = false;
    }
    const size_t reduced_count = static_cast<size_t>(png.width) * static_cast<size_t>(png.height);
    if (!choice.palette_name.empty() && choice.palette.size > colours) {
        result->error = "the palette " + choice.palette_name + " has " + std::to_string(choice.palette.size) +
                        " entries, more than a " + colours_name(static_cast<uint32_t>(colours)) +
                        " file holds" + (colours == 16 ? " (--colours 256 takes up to 256)" : "");
        return false;
    }
    const imaging::Dither dither = imaging::chosen_dither(choice, png.rgb.data(), reduced_count);
    const imaging::ReduceSettings settings = imaging::reduce_settings(choice, colours, dither);
    imaging::ReducedImage reduced = imaging::reduce_picture(png.rgb.data(), png.width, png.height, settings);
    if (reduced.index.size() != reduced_count) {
        result->error = "the reduction gave no picture";
        return false;
    }
    const int scale = colours == 16 ? 17 : 1;
    work->entries = reduced.colours;
    for (int i = 0; i < work->entries; ++i)
        for (int c = 0; c < 3; ++c) work->palette[i][c] = static_cast<uint8_t>(reduced.palette[i][c] * scale);
    work->pixels = std::move(reduced.index);
    note_palette_off_grid(choice, colours, result);
    return true;
}

// A note when a 16-colour file's palette has levels that are not 4-bit ones.
void note_levels_off_grid(const KuWork& work, Outcome* result) {
    if (work.colours != 16) return;
    bool off_grid = false;
    for (int i = 0; i < work.entries; ++i)
        for (int c = 0; c < 3; ++c) off_grid = off_grid || work.palette[i][c] % 17 != 0;
    if (off_grid)
        result->notes.push_back("palette levels that are not a multiple of 17 are rounded to the nearest 4-bit level");
}

// The Ku file's bytes for the colour numbers and palette, its header's facts
// taken from the picture.
bool encode_for_ku(const KuWork& work, const Options& options, std::vector<uint8_t>* file, Outcome* result) {
    const imaging::Picture& png = work.png;
    const KuFacts facts = facts_for_ku(png, work.colours, png.indexed ? png.palette_size : -1, result);
    ku_header header{};
    header.width = static_cast<uint32_t>(png.width);
    header.height = static_cast<uint32_t>(png.height);
    header.colours = static_cast<uint32_t>(work.colours);
    header.aspect_x = facts.aspect_x;
    header.aspect_y = facts.aspect_y;
    header.origin_x = facts.origin_x;
    header.origin_y = facts.origin_y;
    header.has_palette = facts.no_palette ? 0 : 1;
    std::memcpy(header.palette, work.palette, sizeof work.palette);
    header.comment = facts.comment.empty() ? nullptr : facts.comment.data();
    header.comment_size = facts.comment.size();

    uint8_t* bytes = nullptr;
    size_t size = 0;
    // A position of 0, 0 that the PNG gives stays a position record.
    ku_encode_options encoding{};
    encoding.size = sizeof encoding;
    encoding.position_record = facts.has_position ? 1 : 0;
    encoding.parse = options.smallest ? KU_PARSE_SMALLEST : KU_PARSE_SAVE;
    const int code = ku_encode_ex(work.pixels.data(), header.width, &header, &encoding, &bytes, &size);
    if (code != KU_OK) {
        result->error = ku_strerror(code);
        return false;
    }
    file->assign(bytes, bytes + size);
    ku_free(bytes);
    return true;
}

}  // namespace

Outcome png_to_ku(const std::string& in, const std::string& out, const Options& options) {
    Outcome result;
    const imaging::ReduceChoice& choice = options.reduction;
    KuWork work;
    if (!read_for_ku(in, &work.png, &result)) return result;
    work.colours = options.colours;
    if (work.png.indexed && !take_indexed_png(choice, &work, &result)) return result;
    if (!take_true_colour(choice, &work, &result)) return result;
    if (!work.png.indexed && !work.exact && !reduce_for_ku(choice, &work, &result)) return result;
    note_levels_off_grid(work, &result);

    std::vector<uint8_t> file;
    if (!encode_for_ku(work, options, &file, &result)) return result;
    std::string reason;
    if (!host::replace_file(out, file, &reason)) return cannot_write(out, reason);
    result.ok = true;
    return result;
}

Outcome thumbnail(const std::string& in, const std::string& out, int size) {
    Outcome result;
    KuPicture picture;
    if (!load_ku(in, thumbnail_limit, &picture, &result.error)) return result;
    const ku_header& h = picture.header;
    int sx = 1, sy = 1;
    scales(h, &sx, &sy);
    // The picture in its colours as shown, each pixel sx by sy, then scaled
    // down to fit size x size.
    const size_t shown_w = size_t{h.width} * static_cast<size_t>(sx);
    const size_t shown_h = size_t{h.height} * static_cast<size_t>(sy);
    std::vector<uint8_t> shown(shown_w * shown_h * 3);
    for (size_t y = 0; y < shown_h; ++y)
        for (size_t x = 0; x < shown_w; ++x) {
            const uint8_t colour = picture.pixels[y / static_cast<size_t>(sy) * h.width + x / static_cast<size_t>(sx)];
            std::memcpy(&shown[(y * shown_w + x) * 3], h.palette[colour], 3);
        }
    imaging::ScaledPicture scaled =
        imaging::scale_to_fit(shown.data(), static_cast<int>(shown_w), static_cast<int>(shown_h), size, size);
    imaging::RgbImage image{scaled.width, scaled.height, std::move(scaled.rgb)};
    std::string reason;
    if (!imaging::write_rgb_png(out, image, &reason)) return cannot_write(out, reason);
    result.ok = true;
    return result;
}

namespace {

// The palette the file carries, one #RRGGBB entry a colour, each in quotes
// and between separators as given; empty when it carries none.
std::string palette_entries(const ku_header& h, const char* quote, const char* separator) {
    std::string text;
    if (!h.has_palette) return text;
    for (uint32_t i = 0; i < h.colours; ++i) {
        char entry[8];
        std::snprintf(entry, sizeof entry, "#%02X%02X%02X", h.palette[i][0], h.palette[i][1], h.palette[i][2]);
        if (i != 0) text += separator;
        text += quote;
        text += entry;
        text += quote;
    }
    return text;
}

}  // namespace

Outcome describe(const std::string& in, bool json, std::string* line) {
    Outcome result;
    std::vector<uint8_t> data;
    if (!read_input(in, &data, &result.error)) return result;
    ku_header h{};
    if (read_header(data, &h, &result.error) != KU_OK) return result;
    const std::string comment = cp932_to_utf8(h.comment, h.comment_size);
    if (json) {
        // A name that is not UTF-8 cannot be a JSON string as it is: its
        // bytes come beside it, so that two such names never print the same.
        const std::string name_bytes = is_utf8(in) ? "" : ",\"file_bytes\":\"" + hex_bytes(in) + "\"";
        *line = "{\"file\":" + json_string(in) + name_bytes + ",\"bytes\":" + std::to_string(data.size()) +
                ",\"width\":" + std::to_string(h.width) + ",\"height\":" + std::to_string(h.height) +
                ",\"colours\":" + std::to_string(h.colours) + ",\"aspect_x\":" + std::to_string(h.aspect_x) +
                ",\"aspect_y\":" + std::to_string(h.aspect_y) + ",\"origin_x\":" + std::to_string(h.origin_x) +
                ",\"origin_y\":" + std::to_string(h.origin_y) +
                ",\"palette\":" + (h.has_palette ? "true" : "false") + ",\"comment\":" + json_string(comment) +
                ",\"palette_entries\":[" + palette_entries(h, "\"", ",") + "]}";
    } else {
        int sx = 1, sy = 1;
        scales(h, &sx, &sy);
        const std::string aspect = sx == sy ? "square pixels"
                                   : sy > sx ? "pixels twice as high as wide"
                                             : "pixels twice as wide as high";
        *line = printable(in) + ": " + std::to_string(h.width) + " x " + std::to_string(h.height) + ", " +
                std::to_string(h.colours) + " colours, " + aspect + ", origin " + std::to_string(h.origin_x) + "," +
                std::to_string(h.origin_y) + ", " + (h.has_palette ? "palette" : "no palette") + ", " +
                (comment.empty() ? "no comment" : "comment \"" + printable(comment) + "\"");
        if (h.has_palette) *line += "\n  palette: " + palette_entries(h, "", " ");
    }
    result.ok = true;
    return result;
}

}  // namespace kuconv
