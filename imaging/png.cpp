// SPDX-License-Identifier: MIT
// PNG reading and writing with libpng. libpng reports errors by longjmp, so
// the functions that arm setjmp keep every object they change in a state
// record owned by the caller, never in their own locals, and nothing with a
// destructor lives in a frame that the jump leaves.
#include "imaging/png.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/output_file.h"

namespace imaging {

namespace {

struct PngMessage {
    char text[200] = {};
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto* slot = static_cast<PngMessage*>(png_get_error_ptr(png));
    std::snprintf(slot->text, sizeof slot->text, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// A chunk larger than this (a text or profile chunk, say) is refused rather
// than allocated; picture data is read in rows and is not bounded by it.
constexpr png_alloc_size_t chunk_allocation_limit = 8u << 20;

// Latin-1 text as UTF-8.
std::string latin1_to_utf8(const char* text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void read_facts(png_structp png, png_infop info, PngFacts* facts) {
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit)) {
        facts->has_phys = true;
        facts->phys_x = x;
        facts->phys_y = y;
        facts->phys_unit = unit;
    }
    png_int_32 ox = 0, oy = 0;
    if (png_get_oFFs(png, info, &ox, &oy, &unit)) {
        facts->has_offs = true;
        facts->offs_x = ox;
        facts->offs_y = oy;
        facts->offs_unit = unit;
    }
    png_textp texts = nullptr;
    const int text_count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < text_count; ++i) {
        if (std::strcmp(texts[i].key, "Comment") != 0) continue;
        const bool utf8 = texts[i].compression == PNG_ITXT_COMPRESSION_NONE ||
                          texts[i].compression == PNG_ITXT_COMPRESSION_zTXt;
        const size_t size = texts[i].text == nullptr ? 0 : utf8 ? texts[i].itxt_length : texts[i].text_length;
        facts->comment = utf8 ? std::string(texts[i].text ? texts[i].text : "", size) : latin1_to_utf8(texts[i].text, size);
        facts->has_comment = true;
        break;
    }
    png_charp profile_name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    int profile_compression = 0;
    if (png_get_iCCP(png, info, &profile_name, &profile_compression, &profile, &profile_size) && profile)
        facts->icc_profile.assign(profile, profile + profile_size);
    png_bytep exif = nullptr;
    png_uint_32 exif_size = 0;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) && exif) facts->exif.assign(exif, exif + exif_size);
    png_unknown_chunkp chunks = nullptr;
    const int chunk_count = png_get_unknown_chunks(png, info, &chunks);
    for (int i = 0; i < chunk_count; ++i) {
        const char* name = reinterpret_cast<const char*>(chunks[i].name);
        if ((name[1] & 0x20) == 0) continue;  // a public chunk this reader does not know
        facts->private_chunks.push_back(
            {std::string(name, 4), std::vector<uint8_t>(chunks[i].data, chunks[i].data + chunks[i].size)});
    }
}

// The parts of a PNG file that libpng is given, found from the chunks'
// lengths before any of it is read: every chunk must lie within the file
// (so that no length makes libpng allocate more than the file holds), and of
// the text chunks only the first "Comment" is passed on (so that many
// compressed texts do not each take their inflated size).
struct ChunkPlan {
    std::vector<std::pair<long, long>> spans;  // offset and length, in order
    size_t span = 0;                           // the span being read
    long done = 0;                             // bytes of it read
};

// Plans the reading of file, whose signature has been read, into *plan.
// False with *error set when a chunk runs past the end of the file.
bool plan_chunks(FILE* file, long file_size, ChunkPlan* plan, std::string* error) {
    bool comment_seen = false;
    long at = 8;
    plan->spans.clear();
    while (at + 8 <= file_size) {
        unsigned char head[8];
        if (std::fseek(file, at, SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8) break;
        const uint32_t length = png_get_uint_32(head);
        if (length > PNG_UINT_31_MAX || static_cast<long>(length) > file_size - at - 12) {
            *error = "a chunk of " + std::to_string(length) + " bytes runs past the end of the file";
            return false;
        }
        const long whole = 12 + static_cast<long>(length);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        bool keep = true;
        if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            char keyword[8] = {};
            const size_t got = std::fread(keyword, 1, std::min<size_t>(sizeof keyword, length), file);
            keep = !comment_seen && got == sizeof keyword && std::memcmp(keyword, "Comment", 8) == 0;
            comment_seen = comment_seen || keep;
        }
        if (keep) {
            if (!plan->spans.empty() && plan->spans.back().first + plan->spans.back().second == at)
                plan->spans.back().second += whole;
            else
                plan->spans.emplace_back(at, whole);
        }
        at += whole;
        if (type == "IEND") break;
    }
    // What is left (a cut chunk head, bytes after the end) goes as it is,
    // for libpng to judge.
    if (at < file_size) plan->spans.emplace_back(at, file_size - at);
    plan->span = 0;
    plan->done = 0;
    return std::fseek(file, 8, SEEK_SET) == 0;
}

struct ReadState;
void read_planned(png_structp png, png_bytep data, size_t size);

struct ReadState {
    FILE* file = nullptr;
    ChunkPlan plan;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMessage message;
    std::vector<png_bytep> rows;
};

void read_planned(png_structp png, png_bytep data, size_t size) {
    auto* st = static_cast<ReadState*>(png_get_io_ptr(png));
    ChunkPlan& plan = st->plan;
    while (size > 0) {
        if (plan.span >= plan.spans.size()) png_error(png, "the file ends too early");
        const auto& [offset, length] = plan.spans[plan.span];
        if (plan.done == 0 && std::fseek(st->file, offset, SEEK_SET) != 0) png_error(png, "read error");
        const size_t part = std::min<size_t>(size, static_cast<size_t>(length - plan.done));
        if (std::fread(data, 1, part, st->file) != part) png_error(png, "the file ends too early");
        data += part;
        size -= part;
        plan.done += static_cast<long>(part);
        if (plan.done == length) {
            ++plan.span;
            plan.done = 0;
        }
    }
}

// The steps of read_body below hold no local that needs a destructor:
// libpng's errors jump from them straight back to read_body.

// What the PNG's header says of its pixels.
struct PngLayout {
    png_uint_32 width = 0, height = 0;
    int colour_type = 0;
    int bit_depth = 0;
};

// The reader and its info record; false when memory runs out.
bool create_reader(ReadState* st) {
    st->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st->message, on_png_error, on_png_warning);
    if (!st->png) {
        std::snprintf(st->message.text, sizeof st->message.text, "out of memory");
        return false;
    }
    st->info = png_create_info_struct(st->png);
    if (!st->info) {
        std::snprintf(st->message.text, sizeof st->message.text, "out of memory");
        return false;
    }
    return true;
}

// The size allowed, and a palette unless true colour is wanted.
PngStatus check_layout(ReadState* st, const PngLayout& layout, int max_width, int max_height, size_t max_pixels,
                       bool want_rgb) {
    const png_uint_32 width = layout.width, height = layout.height;
    if (width > static_cast<png_uint_32>(max_width) || height > static_cast<png_uint_32>(max_height)) {
        std::snprintf(st->message.text, sizeof st->message.text, "%u x %u is larger than %d x %d",
                      static_cast<unsigned>(width), static_cast<unsigned>(height), max_width, max_height);
        return PngStatus::too_large;
    }
    if (static_cast<uint64_t>(width) * height > max_pixels) {
        std::snprintf(st->message.text, sizeof st->message.text, "%u x %u is more than %zu pixels",
                      static_cast<unsigned>(width), static_cast<unsigned>(height), max_pixels);
        return PngStatus::too_large;
    }
    if (layout.colour_type != PNG_COLOR_TYPE_PALETTE && !want_rgb) {
        std::snprintf(st->message.text, sizeof st->message.text, "not an indexed PNG (%s)",
                      (layout.colour_type & PNG_COLOR_MASK_COLOR) ? "true colour" : "greyscale");
        return PngStatus::not_indexed;
    }
    return PngStatus::ok;
}

// Colour numbers a byte each, with the palette taken.
void read_as_indexed(ReadState* st, const PngLayout& layout, PngPicture* out) {
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(st->png, st->info, &entries, &count) && count > 0) {
        if (count > 256) count = 256;
        for (int i = 0; i < count; ++i) {
            out->palette[i][0] = entries[i].red;
            out->palette[i][1] = entries[i].green;
            out->palette[i][2] = entries[i].blue;
        }
        out->palette_size = count;
    }
    if (layout.bit_depth < 8) png_set_packing(st->png);
}

// Any PNG as 8-bit red, green, blue.
void read_as_rgb(ReadState* st, const PngLayout& layout) {
    png_set_expand(st->png);
    if (layout.bit_depth == 16) png_set_scale_16(st->png);
    if (!(layout.colour_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(st->png);
    if ((layout.colour_type & PNG_COLOR_MASK_ALPHA) || png_get_valid(st->png, st->info, PNG_INFO_tRNS)) {
        // Transparent parts become black, as the screen behind a picture is.
        png_color_16 black{};
        png_set_background(st->png, &black, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    }
}

// The rows into the picture's pixels, then the chunks after them.
PngStatus read_rows(ReadState* st, const PngLayout& layout, bool indexed, PngPicture* out) {
    const png_uint_32 width = layout.width, height = layout.height;
    const size_t channels = indexed ? 1 : 3;
    if (png_get_rowbytes(st->png, st->info) != width * channels) {
        std::snprintf(st->message.text, sizeof st->message.text, "unexpected pixel layout");
        return PngStatus::damaged;
    }
    std::vector<uint8_t>& pixels = indexed ? out->index : out->rgb;
    pixels.assign(static_cast<size_t>(width) * height * channels, 0);
    st->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) st->rows[y] = pixels.data() + y * width * channels;
    png_read_image(st->png, st->rows.data());
    png_read_end(st->png, st->info);
    return PngStatus::ok;
}

PngStatus read_body(ReadState* st, int max_width, int max_height, size_t max_pixels, bool want_rgb,
                    PngPicture* out) {
    if (!create_reader(st)) return PngStatus::damaged;
    if (setjmp(png_jmpbuf(st->png))) return PngStatus::damaged;

    png_set_read_fn(st->png, st, read_planned);
    png_set_sig_bytes(st->png, 8);
    png_set_chunk_malloc_max(st->png, chunk_allocation_limit);
    png_set_keep_unknown_chunks(st->png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_read_info(st->png, st->info);

    PngLayout layout;
    layout.width = png_get_image_width(st->png, st->info);
    layout.height = png_get_image_height(st->png, st->info);
    layout.colour_type = png_get_color_type(st->png, st->info);
    layout.bit_depth = png_get_bit_depth(st->png, st->info);
    const PngStatus allowed = check_layout(st, layout, max_width, max_height, max_pixels, want_rgb);
    if (allowed != PngStatus::ok) return allowed;

    const bool indexed = layout.colour_type == PNG_COLOR_TYPE_PALETTE && !want_rgb;
    if (indexed)
        read_as_indexed(st, layout, out);
    else
        read_as_rgb(st, layout);
    png_set_interlace_handling(st->png);
    png_read_update_info(st->png, st->info);

    if (read_rows(st, layout, indexed, out) != PngStatus::ok) return PngStatus::damaged;
    read_facts(st->png, st->info, &out->facts);
    out->width = static_cast<int>(layout.width);
    out->height = static_cast<int>(layout.height);
    out->indexed = indexed;
    return PngStatus::ok;
}

struct WriteState {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMessage message;
    std::vector<png_unknown_chunk> chunks;
};

struct WriteRequest {
    int width;
    int height;
    int colour_type;
    int bit_depth;
    const uint8_t* pixels;  // one byte a sample, rows packed
    size_t row_bytes;
    const uint8_t (*palette)[3];
    int palette_size;
    const PngFacts* facts;
};

void write_facts(png_structp png, png_infop info, const PngFacts& facts, std::vector<png_unknown_chunk>* chunks) {
    if (facts.has_phys) png_set_pHYs(png, info, facts.phys_x, facts.phys_y, facts.phys_unit);
    if (facts.has_offs) png_set_oFFs(png, info, facts.offs_x, facts.offs_y, facts.offs_unit);
    if (facts.has_comment) {
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>(facts.comment.c_str());
        text.itxt_length = facts.comment.size();
        text.lang = const_cast<char*>("");
        text.lang_key = const_cast<char*>("");
        png_set_text(png, info, &text, 1);
    }
    for (const auto& [keyword, value] : facts.texts) {
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<char*>(keyword.c_str());
        text.text = const_cast<char*>(value.c_str());
        text.itxt_length = value.size();
        text.lang = const_cast<char*>("");
        text.lang_key = const_cast<char*>("");
        png_set_text(png, info, &text, 1);
    }
    for (const PngFacts::Chunk& c : facts.private_chunks) {
        png_unknown_chunk chunk{};
        std::memcpy(chunk.name, c.name.c_str(), std::min<size_t>(c.name.size(), 4));
        chunk.data = const_cast<png_bytep>(c.data.data());
        chunk.size = c.data.size();
        chunk.location = PNG_HAVE_PLTE;
        chunks->push_back(chunk);
    }
    if (!chunks->empty()) {
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
        png_set_unknown_chunks(png, info, chunks->data(), static_cast<int>(chunks->size()));
    }
}

// Writes through the stream, and names the system's reason (a full disk,
// say) when a write fails, where libpng's own writer says only "Write Error".
void write_stream(png_structp png, png_bytep data, size_t size) {
    auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, size, st->file) != size) png_error(png, std::strerror(errno ? errno : EIO));
}

void flush_stream(png_structp png) {
    auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
    if (std::fflush(st->file) != 0) png_error(png, std::strerror(errno ? errno : EIO));
}

bool write_body(WriteState* st, const WriteRequest& request) {
    st->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st->message, on_png_error, on_png_warning);
    if (!st->png) return false;
    st->info = png_create_info_struct(st->png);
    if (!st->info) return false;
    if (setjmp(png_jmpbuf(st->png))) return false;

    png_set_write_fn(st->png, st, write_stream, flush_stream);
    png_set_IHDR(st->png, st->info, static_cast<png_uint_32>(request.width),
                 static_cast<png_uint_32>(request.height), request.bit_depth, request.colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (request.palette) {
        png_color entries[256];
        for (int i = 0; i < request.palette_size; ++i) {
            entries[i].red = request.palette[i][0];
            entries[i].green = request.palette[i][1];
            entries[i].blue = request.palette[i][2];
        }
        png_set_PLTE(st->png, st->info, entries, request.palette_size);
    }
    if (request.facts) write_facts(st->png, st->info, *request.facts, &st->chunks);
    png_write_info(st->png, st->info);
    if (request.bit_depth < 8) png_set_packing(st->png);
    for (int y = 0; y < request.height; ++y)
        png_write_row(st->png, request.pixels + static_cast<size_t>(y) * request.row_bytes);
    png_write_end(st->png, st->info);
    return true;
}

// Writes through an host::OutputFile, so that a reader never sees a half-written
// picture and a failure leaves the old file.
bool write_png_file(const std::string& path, const WriteRequest& request, std::string* error) {
    host::OutputFile output(path);
    if (!output.open(error)) return false;
    WriteState st;
    st.file = output.stream();
    const bool written = write_body(&st, request);
    png_destroy_write_struct(&st.png, &st.info);
    if (!written) {
        *error = st.message.text[0] ? st.message.text : "cannot write the PNG";
        return false;
    }
    return output.commit(error);
}

}  // namespace

PngStatus read_png(const std::string& path, int max_width, int max_height, bool want_rgb,
                   PngPicture* picture, std::string* error, size_t max_pixels) {
    *picture = PngPicture{};
    // Only a regular file is read, and the open does not wait: a FIFO
    // without a writer would hold the machine for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat about {};
    if (fd >= 0 && (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        *error = "not a regular file";
        return PngStatus::cannot_open;
    }
    FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        *error = std::strerror(errno);
        if (fd >= 0) close(fd);
        return PngStatus::cannot_open;
    }
    unsigned char signature[8];
    if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        std::fclose(file);
        *error = "not a PNG file";
        return PngStatus::not_png;
    }
    ReadState st;
    st.file = file;
    if (!plan_chunks(file, static_cast<long>(about.st_size), &st.plan, error)) {
        std::fclose(file);
        *error = "damaged or truncated PNG (" + *error + ")";
        return PngStatus::damaged;
    }
    PngStatus status = read_body(&st, max_width, max_height, max_pixels, want_rgb, picture);
    png_destroy_read_struct(&st.png, &st.info, nullptr);
    std::fclose(file);
    if (status != PngStatus::ok) {
        *error = st.message.text[0] ? st.message.text : "damaged PNG";
        if (status == PngStatus::damaged) *error = "damaged or truncated PNG (" + *error + ")";
        *picture = PngPicture{};
    }
    return status;
}

bool write_indexed_png(const std::string& path, const IndexedPicture& picture, const PngFacts& facts,
                       std::string* error) {
    WriteRequest request{picture.width,  picture.height,       PNG_COLOR_TYPE_PALETTE,
                         picture.bit_depth, picture.index,     static_cast<size_t>(picture.width),
                         picture.palette, picture.palette_size, &facts};
    return write_png_file(path, request, error);
}

bool write_indexed_png(const std::string& path, int width, int height, const uint8_t* index,
                       const uint8_t palette[16][3], std::string* error) {
    return write_indexed_png(path, IndexedPicture{width, height, 4, index, palette, 16}, PngFacts{}, error);
}

bool write_rgb_png(const std::string& path, const RgbImage& image, std::string* error) {
    WriteRequest request{image.width, image.height, PNG_COLOR_TYPE_RGB, 8, image.rgb.data(),
                         static_cast<size_t>(image.width) * 3, nullptr, 0, nullptr};
    return write_png_file(path, request, error);
}

}  // namespace imaging
