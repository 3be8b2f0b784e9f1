// SPDX-License-Identifier: MIT
// The whole-image engines against a plain model of the stream: one pixel an
// element, the bits read one by one, the move-to-front lists as byte lists
// moved with a plain shift. Each engine build the processor runs decodes
// the same streams (valid ones of generated and real pictures, and random
// bits of several densities, in chunks of several sizes), and must leave
// the same pixels, write position, last position code, lists and bit
// position as the model, or fail at the same byte for the same reason,
// whatever the area held before the decode (zeros or other bytes). The
// banded engine's builds are held against its generic build.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/decode.h"
#include "codec/format.h"
#include "codec/header.h"
#include "codec/ku.h"
#include "codec/result.h"
#include "tests/support/ku_writer.h"

namespace ku98::test {
namespace {

// How a decode ended, in the terms both the model and the engines give.
struct Outcome {
    ResultCode code = result_ok;
    Reason reason = Reason::none;
    uint64_t fault_byte = 0;      // length code refused: the byte at fault
    std::vector<uint8_t> pixels;  // the area, one pixel an element
    uint32_t written = 0;         // in pixels
    uint32_t last = 0;
    std::vector<uint8_t> table;
    uint64_t bits_taken = 0;
};

// The model. area_pixels is the area's size in pixels.
class Model {
public:
    Model(const std::vector<uint8_t>& stream, uint32_t width, uint32_t height, uint32_t colours, uint32_t area_pixels)
        : s_(stream), w_(width), h_(height), colours_(colours), area_(area_pixels) {}

    Outcome run() {
        Outcome o;
        o.table.resize(colours_ * colours_);
        for (uint32_t v = 0; v < colours_; ++v)
            for (uint32_t k = 0; k < colours_; ++k) o.table[v * colours_ + k] = static_cast<uint8_t>((v - k) % colours_);
        o.pixels.assign(area_, 0);
        try {
            decode(o);
        } catch (const DecodeAbort& abort) {
            o.code = abort.code;
            o.reason = abort.reason;
            o.fault_byte = abort.offset;
            o.pixels.clear();
        }
        o.bits_taken = bit_;
        return o;
    }

private:
    uint32_t bit() {
        if (bit_ / 8 >= s_.size()) abort_decode(result_data_ends, Reason::stream_ends);
        const uint32_t b = s_[bit_ / 8] >> (7 - bit_ % 8) & 1;
        ++bit_;
        return b;
    }
    uint32_t bits(uint32_t n) {
        uint32_t v = 0;
        while (n-- > 0) v = v << 1 | bit();
        return v;
    }
    uint32_t index() {
        if (bit()) return bit();
        if (!bit()) return 2 + bit();
        if (!bit()) return 4 + bits(2);
        if (colours_ == 16) return 8 + bits(3);
        uint32_t j = 0;
        while (j < 4 && bit()) ++j;
        return (1u << (j + 3)) + bits(j + 3);
    }
    uint8_t colour(std::vector<uint8_t>& table, uint32_t context) {
        uint8_t* list = table.data() + context * colours_;
        const uint32_t i = index();
        const uint8_t value = list[i];
        for (uint32_t k = i; k > 0; --k) list[k] = list[k - 1];
        list[0] = value;
        return value;
    }
    uint32_t length() {
        uint32_t k = 0;
        while (bit()) {
            if (++k > max_length_bits) abort_decode_at(result_not_supported, Reason::length_code, (bit_ - 1) / 8);
        }
        if (k == 0) return 1;
        return (1u << k) + bits(k);
    }
    void decode(Outcome& o) {
        std::vector<uint8_t>& px = o.pixels;
        const uint8_t a = colour(o.table, 0);
        const uint8_t b = colour(o.table, a);
        for (uint32_t i = 0; i < 2 * w_; i += 2) {
            px[i] = a;
            px[i + 1] = b;
        }
        const uint64_t end = uint64_t{h_ + 2} * w_;
        uint32_t pos = 2 * w_;
        uint32_t expect = 5;  // none: every code opens a copy
        for (;;) {
            uint32_t code = bits(2);
            if (code == 3) code += bit();
            if (code == expect) {
                bool complete = false;
                for (;;) {
                    if (area_ - pos < 2) {
                        complete = true;
                        break;
                    }
                    px[pos] = colour(o.table, px[pos - 1]);
                    px[pos + 1] = colour(o.table, px[pos]);
                    pos += 2;
                    if (!bit()) break;
                }
                if (complete || pos >= end) break;
                expect = 5;
                continue;
            }
            const uint64_t wanted = 2 * uint64_t{length()};
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(wanted, area_ - pos));
            const uint32_t dist[5] = {px[pos - 1] == px[pos - 2] ? 2u : 4u, w_, 2 * w_, w_ - 1, w_ + 1};
            for (uint32_t i = 0; i < n; ++i) px[pos + i] = px[pos + i - dist[code]];
            pos += n;
            o.last = code;
            if (pos >= area_) break;
            expect = code;
        }
        o.written = pos;
    }

    const std::vector<uint8_t>& s_;
    uint32_t w_, h_, colours_, area_;
    uint64_t bit_ = 0;
};

// The stream handed over in chunks of at most `piece` bytes.
struct Pieces {
    const uint8_t* next;
    size_t left;
    size_t piece;
    size_t handed = 0;
};

Chunk refill_pieces(void* source) {
    auto* p = static_cast<Pieces*>(source);
    if (p->left == 0) abort_decode(result_data_ends, Reason::stream_ends);
    const size_t n = std::min(p->left, p->piece);
    const Chunk chunk{p->next, static_cast<uint32_t>(n)};
    p->next += n;
    p->left -= n;
    p->handed += n;
    return chunk;
}

enum class Engine { packed16, pixels16, pixels256, bands16, bands256 };

void ignore_band(void*, int32_t, uint32_t) {}

// What the area holds before a decode: zeros, or bytes a decode must not
// depend on (the library hands the engines memory it has not cleared).
enum class Fill { zeros, ones, ramp };

Outcome run_engine(Engine engine, EngineVariant variant, const std::vector<uint8_t>& stream, uint32_t w, uint32_t h,
                   size_t piece, uint32_t area_pixels, Fill fill = Fill::zeros) {
    const bool deep = engine == Engine::pixels256 || engine == Engine::bands256;
    const bool packed = engine == Engine::packed16;
    const bool banded = engine == Engine::bands16 || engine == Engine::bands256;
    Outcome o;
    o.table.resize(deep ? colour_table256_size : colour_table16_size);
    if (deep) {
        fill_colour_table256(o.table.data());
    } else {
        fill_colour_table16(o.table.data());
    }
    std::vector<uint8_t> area(banded ? ring_size : packed ? area_pixels / 2 : area_pixels);
    for (size_t i = 0; i < area.size(); ++i)
        area[i] = fill == Fill::ones ? 0xFF : fill == Fill::ramp ? static_cast<uint8_t>(i * 37 + 11) : 0;
    Pieces source{stream.data(), stream.size(), piece};
    DecodeContext ctx;
    ctx.bits.refill = refill_pieces;
    ctx.bits.source = &source;
    ctx.variant = variant;
    ctx.width = w;
    ctx.height = h;
    ctx.area = area.data();
    ctx.area_size = static_cast<uint32_t>(area.size());
    ctx.colour_table = o.table.data();
    const Depth depth = deep ? Depth::colours256 : Depth::colours16;
    try {
        switch (engine) {
        case Engine::packed16: decode_packed16(ctx); break;
        case Engine::pixels16:
        case Engine::pixels256: decode_pixels(ctx, depth); break;
        case Engine::bands16:
        case Engine::bands256: decode_bands(ctx, depth, BandSink{ignore_band, nullptr}); break;
        }
    } catch (const DecodeAbort& abort) {
        o.code = abort.code;
        o.reason = abort.reason;
        o.fault_byte = abort.chunk_rest != 0 ? source.handed - abort.chunk_rest : abort.offset;
        if (!deep) o.table.clear();  // the 16-colour lists are stored back only at the end
        return o;
    }
    if (packed) {
        for (uint8_t byte : area) {
            o.pixels.push_back(byte >> 4);
            o.pixels.push_back(byte & 15);
        }
        o.written = 2 * ctx.written;
    } else {
        o.pixels = area;
        o.written = ctx.written;
    }
    o.last = ctx.last_position_code;
    o.bits_taken = (source.handed - static_cast<size_t>(ctx.bits.end - ctx.bits.next)) * 8 + ctx.bits.offset;
    return o;
}

std::vector<EngineVariant> variants_here() {
    std::vector<EngineVariant> v{EngineVariant::generic};
    if (best_engine_variant() >= EngineVariant::x86_64_v2) v.push_back(EngineVariant::x86_64_v2);
    if (best_engine_variant() >= EngineVariant::x86_64_v3) v.push_back(EngineVariant::x86_64_v3);
    return v;
}

void expect_same(const Outcome& want, const Outcome& got) {
    ASSERT_EQ(got.code, want.code);
    ASSERT_EQ(got.reason, want.reason);
    if (want.code != result_ok) {
        if (want.reason == Reason::length_code) {
            ASSERT_EQ(got.fault_byte, want.fault_byte);
        }
        if (!want.table.empty() && !got.table.empty()) {
            ASSERT_EQ(got.table, want.table);
        }
        return;
    }
    ASSERT_EQ(got.written, want.written);
    ASSERT_EQ(got.last, want.last);
    ASSERT_EQ(got.bits_taken, want.bits_taken);
    ASSERT_EQ(got.table, want.table);
    ASSERT_TRUE(got.pixels == want.pixels) << "the pixels differ";
}

// Every build of every whole-image engine of the depth against the model,
// and the banded builds against each other when the width suits them.
void check_stream(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, uint32_t colours) {
    const uint64_t t = uint64_t{h + 2} * w;
    const uint32_t area = static_cast<uint32_t>(t + (t & 1));
    const Outcome want = Model(stream, w, h, colours, area).run();
    std::vector<Engine> engines;
    if (colours == 16) {
        engines = {Engine::pixels16};
        if (w % 2 == 0 && w >= 4) engines.push_back(Engine::packed16);
    } else {
        engines = {Engine::pixels256};
    }
    // An area that runs on past the picture (a program's work memory): the
    // picture still ends where its lines end, and a copy may run on into the
    // rest, whose bytes are no pixels of the picture.
    const uint32_t roomy = area + 4096;
    Outcome want_roomy = Model(stream, w, h, colours, roomy).run();
    want_roomy.pixels.resize(std::min<size_t>(want_roomy.pixels.size(), area));
    for (size_t piece : {size_t{1} << 30, size_t{7}}) {
        for (Engine engine : engines) {
            for (EngineVariant variant : variants_here()) {
                SCOPED_TRACE(testing::Message() << "engine " << int(engine) << ", build " << int(variant)
                                                << ", chunks of " << piece << ", roomy area");
                for (Fill fill : {Fill::zeros, Fill::ones, Fill::ramp}) {
                    SCOPED_TRACE(testing::Message() << "area filled " << int(fill) << " before");
                    Outcome got = run_engine(engine, variant, stream, w, h, piece, roomy, fill);
                    got.pixels.resize(std::min<size_t>(got.pixels.size(), area));
                    expect_same(want_roomy, got);
                }
            }
        }
    }
    for (size_t piece : {size_t{1} << 30, size_t{4096}, size_t{61}, size_t{7}}) {
        for (Engine engine : engines) {
            for (EngineVariant variant : variants_here()) {
                SCOPED_TRACE(testing::Message() << "engine " << int(engine) << ", build " << int(variant)
                                                << ", chunks of " << piece);
                expect_same(want, run_engine(engine, variant, stream, w, h, piece, area));
                // Whatever the area held before, the same pixels, positions
                // and faults: all ones, and a ramp unlike any list's order.
                for (Fill fill : {Fill::ones, Fill::ramp}) {
                    SCOPED_TRACE(testing::Message() << "area filled " << int(fill) << " before");
                    expect_same(want, run_engine(engine, variant, stream, w, h, piece, area, fill));
                }
            }
        }
        if (w > max_banded_width) continue;
        const Engine banded = colours == 16 ? Engine::bands16 : Engine::bands256;
        const Outcome generic = run_engine(banded, EngineVariant::generic, stream, w, h, piece, 0);
        for (EngineVariant variant : variants_here()) {
            SCOPED_TRACE(testing::Message() << "banded, build " << int(variant) << ", chunks of " << piece);
            const Outcome got = run_engine(banded, variant, stream, w, h, piece, 0);
            ASSERT_EQ(got.code, generic.code);
            ASSERT_EQ(got.written, generic.written);
            ASSERT_EQ(got.bits_taken, generic.bits_taken);
            ASSERT_TRUE(got.pixels == generic.pixels);
            ASSERT_EQ(got.table, generic.table);
        }
    }
}

// The stream of a file the library writes (past its header).
std::vector<uint8_t> library_stream(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, uint32_t colours) {
    ku_header header{};
    header.width = w;
    header.height = h;
    header.colours = colours;
    header.has_palette = 0;
    uint8_t* file = nullptr;
    size_t size = 0;
    EXPECT_EQ(ku_encode(pixels.data(), w, &header, &file, &size), KU_OK);
    MemorySource source{file, size};
    BitReader bits = memory_reader(source);
    StoredHeader stored;
    read_ku_header(bits, stored, nullptr);
    std::vector<uint8_t> stream(bits.next, static_cast<const uint8_t*>(file + size));
    ku_free(file);
    return stream;
}

// Width 17 is the narrowest whose far codes all reach 16 bytes back, where
// the 16-colour engine's piece copies read bytes the copy itself wrote;
// width 16 is one narrower, which those copies must leave alone.
TEST(EngineModel, RandomBitsDecodeAsTheModelDoes) {
    std::mt19937 random(98);
    const struct {
        uint32_t w, h;
    } sizes[] = {{64, 6}, {40, 3}, {6, 5}, {24, 40}, {7, 9}, {16, 12}, {17, 12}};
    for (uint32_t colours : {16u, 256u}) {
        for (const auto& size : sizes) {
            // Ones with these odds: few give long runs of short copies and
            // code 0, many give long length codes and runaway copies.
            for (double ones : {0.5, 0.15, 0.3, 0.7, 0.9}) {
                for (int trial = 0; trial < 12; ++trial) {
                    std::bernoulli_distribution one(ones);
                    std::vector<uint8_t> stream(static_cast<size_t>(16 + trial * 40));
                    for (uint8_t& byte : stream)
                        for (int k = 0; k < 8; ++k) byte = static_cast<uint8_t>(byte << 1 | (one(random) ? 1 : 0));
                    SCOPED_TRACE(testing::Message() << colours << " colours, " << size.w << " x " << size.h
                                                    << ", odds " << ones << ", trial " << trial);
                    check_stream(stream, size.w, size.h, colours);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Pictures whose streams reach every path: noise (colour codes of every
// length), stripes and blocks (long copies of each code), and a mix.
std::vector<uint8_t> generated(const std::string& kind, uint32_t w, uint32_t h, uint32_t colours, uint32_t seed) {
    std::mt19937 random(seed);
    auto draw = [&random] { return static_cast<uint32_t>(random()); };
    std::vector<uint8_t> p(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v;
            if (kind == "noise") {
                v = draw();
            } else if (kind == "stripes") {
                v = (x / 3 + y / 2) * 7;
            } else {
                v = ((x / 16) ^ (y / 8)) * 5 + (draw() % 9 == 0 ? draw() % 4 : 0);
            }
            p[size_t{y} * w + x] = static_cast<uint8_t>(v % colours);
        }
    }
    return p;
}

TEST(EngineModel, EncodedPicturesDecodeAsTheModelDoes) {
    for (uint32_t colours : {16u, 256u}) {
        for (const char* kind : {"noise", "stripes", "mixed"}) {
            for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{64, 48}, {640, 40}, {36, 21}, {7, 9}, {16, 30}, {17, 30}}) {
                SCOPED_TRACE(testing::Message() << kind << ", " << colours << " colours, " << w << " x " << h);
                const std::vector<uint8_t> pixels = generated(kind, w, h, colours, w * h + colours);
                check_stream(library_stream(pixels, w, h, colours), w, h, colours);
                check_stream(encode_stream(pixels, w, h, colours), w, h, colours);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// The benchmark's real pictures, read as indexed PNGs.
TEST(EngineModel, RealPicturesDecodeAsTheModelDoes) {
    const std::filesystem::path folder = std::filesystem::path(KU98_SOURCE_DIR) / "bench" / "pictures";
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(folder))
        if (f.path().extension() == ".png") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "no pictures in " << folder;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
        image.format = PNG_FORMAT_RGB_COLORMAP;
        std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
        std::vector<uint8_t> colourmap(PNG_IMAGE_COLORMAP_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, colourmap.data()));
        const uint32_t colours = file.stem().string().ends_with("-256") ? 256 : 16;
        for (uint8_t& p : pixels) p = static_cast<uint8_t>(p % colours);
        check_stream(library_stream(pixels, image.width, image.height, colours), image.width, image.height, colours);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace ku98::test
