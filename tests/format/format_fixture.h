// SPDX-License-Identifier: MIT
// What the decoder tests share: a fresh machine, files in a temporary
// folder, the bit input opened on bytes, a work block with canaries on both
// sides, a band flush that records what it is handed, and the planes read
// back as colour numbers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "format/format.h"
#include "platform/dos.h"
#include "platform/hardware.h"
#include "runtime/types.h"
#include "tests/support/ku_writer.h"
#include "tests/support/support.h"

namespace ku98::test {

inline constexpr uint8_t canary = 0xA5;
inline constexpr size_t canary_bytes = 4096;

class FormatTest : public MachineTest {
protected:
    void TearDown() override {
        close_stream();
        MachineTest::TearDown();
    }

    std::string put(const std::vector<uint8_t>& bytes, const std::string& name = "pic.ku") {
        std::string path = dir_.file(name);
        write_file(path, bytes);
        return path;
    }

    // Opens bytes as a file on the bit input, with a buffer of size bytes;
    // the stream opened before is closed first.
    void open_stream(const std::vector<uint8_t>& bytes, uint16_t size = file_buffer_size) {
        close_stream();
        std::string path = put(bytes, "stream.bin");
        ASSERT_EQ(pc98::dos_open(path.c_str(), pc98::dos_read_only, &handle_), 0);
        handle_open_ = true;
        reset_bit_input(decode_run_, program_.file_buffer, size, handle_);
    }
    void close_stream() {
        if (handle_open_) static_cast<void>(pc98::dos_close(handle_));
        handle_open_ = false;
    }

    // A work block of the given paragraphs between two canary areas.
    uint8_t* make_work(uint32_t paragraphs) {
        work_.assign(canary_bytes + size_t{paragraphs} * 16 + canary_bytes, canary);
        return work_.data() + canary_bytes;
    }
    bool canaries_intact() const {
        for (size_t i = 0; i < canary_bytes; ++i) {
            if (work_[i] != canary || work_[work_.size() - 1 - i] != canary) return false;
        }
        return true;
    }
    // Sets up the work block for a direct engine call.
    void engine_memory(uint32_t paragraphs) {
        program_.memory.work_base = make_work(paragraphs);
        program_.memory.work_paragraphs = paragraphs;
    }

    ResultCode decode(const std::vector<uint8_t>& file, uint32_t paragraphs, RunFlags flags = start_run_flags & ~print_comment,
                      uint16_t origin_x = 0, uint16_t origin_y = 0, uint16_t limit_width = 0,
                      uint16_t limit_height = 0) {
        std::string path = put(file);
        uint8_t* block = make_work(paragraphs);
        return decode_file(decode_target(program_), decode_run_,
                           DecodeRequest{path.c_str(), program_.file_buffer, file_buffer_size, block, paragraphs * 16u,
                                         origin_x, origin_y, limit_width, limit_height, flags});
    }

    // The decode context the decoder functions under test run on.
    DecodeRun decode_run_{};
    TempDir dir_;
    std::vector<uint8_t> work_;
    uint16_t handle_ = 0;
    bool handle_open_ = false;
};

// The colour number of a pixel of a page.
inline uint8_t plane_pixel(int page, uint32_t x, uint32_t y) {
    uint32_t at = 80 * y + x / 8;
    int bit = 7 - static_cast<int>(x % 8);
    uint8_t colour = 0;
    for (int k = 0; k < 4; ++k) colour = static_cast<uint8_t>(colour | ((pc98::page_plane(page, k)[at] >> bit) & 1) << k);
    return colour;
}

// Both pages' planes, for comparing two displays.
inline std::vector<uint8_t> all_planes() {
    std::vector<uint8_t> out;
    for (int page = 0; page < 2; ++page) {
        for (int k = 0; k < 4; ++k) out.insert(out.end(), pc98::page_plane(page, k), pc98::page_plane(page, k) + 32000);
    }
    return out;
}

// A band flush that follows the band flush's contract and records every
// line it is handed, and every call with no band left to hand over.
struct FlushLog {
    std::vector<uint8_t> lines;         // width bytes a line, as handed over
    std::vector<uint16_t> band_lines;   // band_lines of each call
    std::vector<uint32_t> thresholds;   // flush_threshold at each call
    std::vector<int16_t> bands_left;    // bands_left at each call
};
inline FlushLog flush_log;

inline void recording_flush(const LineTarget& target, RunFlags) {
    LineOutput& out = target.out;
    flush_log.band_lines.push_back(out.band_lines);
    flush_log.thresholds.push_back(out.flush_threshold);
    flush_log.bands_left.push_back(out.bands_left);
    --out.bands_left;
    for (uint32_t i = 0; i < out.band_lines; ++i) {
        for (uint32_t x = 0; x < target.image.width; ++x) {
            flush_log.lines.push_back(out.source_base[(out.source_cursor + x) & out.ring_mask]);
        }
        out.source_cursor += target.image.width;
        ++out.lines_written;
    }
    out.flush_threshold += out.band_bytes;
}

// The engines on the fixture's records, all of one form.
inline void whole16(Program& program, DecodeRun& run) { decode_whole16(program.image, program.memory, run); }
inline void whole256(Program& program, DecodeRun& run) { decode_whole256(program.image, program.memory, run); }
inline void banded(Program& program, DecodeRun& run) { decode_banded(line_target(program), run); }

// Runs the banded engine on a stream with the recording flush.
inline void run_banded(Program& program, DecodeRun& run, uint32_t colour_count) {
    flush_log = FlushLog{};
    run.state.depth = colour_count == 16 ? Depth::colours16 : Depth::colours256;
    run.state.band_flush = recording_flush;
    decode_banded(line_target(program), run);
}

// A picture of w x h pixels with values below colours, from a small set of
// shapes: flat stretches, stripes, steps and noise, so that every position
// code and colour runs all appear.
inline std::vector<uint8_t> test_picture(uint32_t w, uint32_t h, uint32_t colours, uint32_t seed = 1) {
    std::vector<uint8_t> p(size_t{w} * h);
    uint32_t state = seed * 2654435761u + 12345;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            state = state * 1103515245u + 12345;
            uint32_t noise = (state >> 16) % colours;
            uint32_t region = (x / 13 + y / 7) % 5;
            uint32_t v;
            switch (region) {
            case 0: v = 3; break;
            case 1: v = (x / 2) % colours; break;
            case 2: v = (x + y) % colours; break;
            case 3: v = (y & 1) ? 5 : 9; break;
            default: v = noise; break;
            }
            p[size_t{y} * w + x] = static_cast<uint8_t>(v % colours);
        }
    }
    return p;
}

}  // namespace ku98::test
