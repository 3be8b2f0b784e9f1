// SPDX-License-Identifier: MIT
// A writer of Ku files for the tests, from pictures made in the tests.
#include "tests/support/ku_writer.h"

#include <stdexcept>

namespace ku98::test {

// The fields go out in one fixed order and none is checked against another: a palette is written
// whatever the mode byte says. Counts and sizes are stored high byte first, so a width of 640
// (0280h) becomes 02h 80h. The extension's length has two bytes, so an extension must stay under
// 65536 bytes for its count to be right.
std::vector<uint8_t> header_bytes(const KuHeader& h) {
    std::vector<uint8_t> out;
    out.reserve(64 + h.comment.size() + h.filler.size() + h.extension.size() + h.palette.size());
    out.push_back('K');
    out.push_back('u');
    for (char c : h.comment) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0x1A);
    out.insert(out.end(), h.filler.begin(), h.filler.end());
    out.push_back(0x00);
    out.push_back(h.mode);
    out.push_back(h.aspect_y);
    out.push_back(h.aspect_x);
    out.push_back(h.bits_per_pixel);
    for (char c : {'P', 'C', '9', '8'}) out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(h.extension.size() >> 8));
    out.push_back(static_cast<uint8_t>(h.extension.size()));
    out.insert(out.end(), h.extension.begin(), h.extension.end());
    out.push_back(static_cast<uint8_t>(h.width >> 8));
    out.push_back(static_cast<uint8_t>(h.width));
    out.push_back(static_cast<uint8_t>(h.height >> 8));
    out.push_back(static_cast<uint8_t>(h.height));
    out.insert(out.end(), h.palette.begin(), h.palette.end());
    return out;
}

std::vector<uint8_t> position_record(uint16_t x, uint16_t y, size_t n) {
    std::vector<uint8_t> r(n, 0);
    r[0] = 1;
    r[1] = static_cast<uint8_t>(x >> 8);
    r[2] = static_cast<uint8_t>(x);
    r[3] = static_cast<uint8_t>(y >> 8);
    r[4] = static_cast<uint8_t>(y);
    return r;
}

// The table holds one row of colours_ entries for each context colour, and entry k of row v starts
// as v - k, wrapped round. With 16 colours row 3 starts 3, 2, 1, 0, 15, 14 and so on. colours_ is
// added before k is taken off so that the unsigned difference cannot drop below zero.
StreamBuilder::StreamBuilder(uint32_t width, uint32_t colour_count)
    : width_(width), colours_(colour_count), table_(colour_count * colour_count) {
    for (uint32_t v = 0; v < colours_; ++v) {
        for (uint32_t k = 0; k < colours_; ++k) table_[v * colours_ + k] = static_cast<uint8_t>((v + colours_ - k) % colours_);
    }
}

// Returns where the colour stands in its context's row, then moves it to the front, so the calls
// must come in stream order. From the starting row 3, 2, 1, 0, 15, asking for 1 returns 2 and
// leaves 1, 3, 2, 0, 15.
uint32_t StreamBuilder::index_of(uint8_t context, uint8_t colour) {
    // Each row is a permutation of the colours below colours_, so the search below has no bound of
    // its own and ends only because of this check.
    if (colour >= colours_) throw std::invalid_argument("colour beyond the colour count");
    uint8_t* list = &table_[(context % colours_) * colours_];
    uint32_t i = 0;
    while (list[i] != colour) ++i;
    for (uint32_t j = i; j > 0; --j) list[j] = list[j - 1];
    list[0] = colour;
    return i;
}

// Must come before any copy or unit, since both read back into seq_. The first colour is looked up
// in context 0, the second in the context of the first. The pair then fills two seed lines, 2 *
// width_ pixels, which give copies at the top of the image something to read.
void StreamBuilder::first_unit(uint8_t a, uint8_t b) {
    uint32_t i = index_of(0, a);
    uint32_t j = index_of(a, b);
    if (colours_ == 16) {
        bits.colour16(i), bits.colour16(j);
    } else {
        bits.colour256(i), bits.colour256(j);
    }
    seq_.clear();
    for (uint32_t k = 0; k < width_; ++k) seq_.push_back(a), seq_.push_back(b);
}

// The length counts units of two pixels. The code is kept in last_code because announce_run must
// repeat it.
void StreamBuilder::copy(uint32_t code, uint32_t length) {
    bits.position(code);
    bits.length(length);
    last_code = code;
    size_t at = seq_.size();
    uint32_t dist = 0;
    switch (code) {
    // Distances count back along the sequence. Code 0 depends on the pixels just written: after 7
    // 7 it is 2, after 7 3 it is 4, which repeats the last two units. Codes 3 and 4 reach one line
    // up, a pixel to the right and to the left.
    case 0: dist = seq_[at - 2] == seq_[at - 1] ? 2 : 4; break;
    case 1: dist = width_; break;
    case 2: dist = 2 * width_; break;
    case 3: dist = width_ - 1; break;
    default: dist = width_ + 1; break;
    }
    if (dist == 0) throw std::logic_error("copy from the pixel itself");
    // Each source is read after the pushes before it, so a copy may overlap itself: distance 2
    // after 7 7 with length 3 adds six 7s.
    for (uint32_t k = 0; k < 2 * length; ++k) seq_.push_back(seq_[seq_.size() - dist]);
}

// Repeating the last copy's code is what marks a colour run, so a copy directly after another copy
// needs a different code.
void StreamBuilder::announce_run() { bits.position(last_code); }

void StreamBuilder::unit(uint8_t a, uint8_t b) {
    uint32_t i = index_of(seq_.back(), a);
    uint32_t j = index_of(a, b);
    if (colours_ == 16) {
        bits.colour16(i), bits.colour16(j);
    } else {
        bits.colour256(i), bits.colour256(j);
    }
    seq_.push_back(a);
    seq_.push_back(b);
}

std::vector<uint8_t> StreamBuilder::image() const {
    return std::vector<uint8_t>(seq_.begin() + 2 * width_, seq_.end());
}

std::vector<uint8_t> encode_stream(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                   uint32_t colour_count) {
    const size_t n = size_t{width} * height;
    if (pixels.size() < n || n < 2 || width < 2) throw std::invalid_argument("picture too small to encode");
    std::vector<uint8_t> target(pixels.begin(), pixels.begin() + static_cast<long>(n));
    // Units are pairs, so a 3 x 3 picture is padded from 9 pixels to 10.
    if (target.size() % 2) target.push_back(0);
    const size_t seed = 2 * size_t{width};
    std::vector<uint8_t> s;
    s.reserve(seed + target.size());
    // The same seed lines as first_unit makes, so that s matches the builder's own sequence and
    // distances mean the same in both.
    for (uint32_t k = 0; k < width; ++k) s.push_back(target[0]), s.push_back(target[1]);
    s.insert(s.end(), target.begin(), target.end());
    const size_t end = s.size();

    StreamBuilder out(width, colour_count);
    out.first_unit(target[0], target[1]);
    size_t i = seed;
    // The longest copy at i in units for a code, up to the unit before the
    // last one (the last unit is always coded as colours).
    auto run = [&](uint32_t code) -> size_t {
        // These distances must stay equal to those in StreamBuilder::copy, or the copies measured
        // here would rebuild other pixels.
        size_t dist;
        switch (code) {
        case 0: dist = s[i - 2] == s[i - 1] ? 2 : 4; break;
        case 1: dist = width; break;
        case 2: dist = 2 * size_t{width}; break;
        case 3: dist = width - 1; break;
        default: dist = width + 1; break;
        }
        size_t j = i;
        while (j + 2 <= end - 2 && s[j] == s[j - dist] && s[j + 1] == s[j + 1 - dist]) j += 2;
        return (j - i) / 2;
    };
    // A tie goes to the lowest code, as only a longer run replaces the best. With no match the
    // result is 0 and *code is left alone; an excluded value of -1 bars no code.
    auto best = [&](int excluded, uint32_t* code) -> size_t {
        size_t longest = 0;
        for (uint32_t c = 0; c < 5; ++c) {
            if (static_cast<int>(c) == excluded) continue;
            size_t r = run(c);
            if (r > longest) longest = r, *code = c;
        }
        return longest;
    };
    int last = -1;  // the copy before, or -1 after a colour run
    for (;;) {
        uint32_t code = 0;
        size_t units = i + 2 < end ? best(last, &code) : 0;
        if (units > 0) {
            out.copy(code, static_cast<uint32_t>(units));
            i += 2 * units;
            last = static_cast<int>(code);
            continue;
        }
        // In a picture of more than one unit the first step finds a copy, because the seed repeats
        // the first unit and code 0 matches it.
        if (last < 0) throw std::logic_error("no copy after a colour run");
        out.announce_run();
        for (;;) {
            out.unit(s[i], s[i + 1]);
            i += 2;
            if (i >= end) {
                // The last unit gets no continuation bit from more(); the closing zeros follow it
                // directly.
                out.end_stream();
                return out.bits.bytes();
            }
            uint32_t next = 0;
            // The run stops as soon as any code can copy. None is excluded, because after a colour
            // run the earlier copy's code is free again.
            if (best(-1, &next) > 0) break;
            out.more(true);
        }
        out.more(false);
        last = -1;
    }
}

std::vector<uint8_t> ku_file(const KuHeader& header, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> out = header_bytes(header);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

std::vector<uint8_t> encode_file(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                 uint32_t colour_count, const std::string& comment) {
    KuHeader h;
    h.comment = comment;
    h.mode = 0x80;
    h.bits_per_pixel = colour_count == 256 ? 8 : 4;
    // The header keeps 16 bits of each size while the stream uses the full values, so both must be
    // under 65536.
    h.width = static_cast<uint16_t>(width);
    h.height = static_cast<uint16_t>(height);
    return ku_file(h, encode_stream(pixels, width, height, colour_count));
}

}  // namespace ku98::test
