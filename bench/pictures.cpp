// SPDX-License-Identifier: MIT
// The decode and the save on whole pictures, each contender beside the
// others in one process: every round times each contender once on the same
// picture, in an order that turns from round to round, and the table gives
// the median of each. The pictures are the real ones in bench/pictures
// (NAME-16, NAME-16d, NAME-256) and the generated ones of the other
// benchmarks (gen-KIND-COLOURS).
//
// Decode contenders, each from the file's bytes: "ku98" decodes the Ku file
// to the planes as `ku98 NAME` runs it (its default writer), "ku98-fast"
// with the writer of /386, "ku_decode" the library's decode to one byte per
// pixel (when built with the library), "ku_decode_into" the same into work
// memory kept from one round to the next, "ku_decode_in_place" the same with
// the rows right after the work memory (no copy out; widths that are a
// multiple of 8), "libpng" and "libspng" the PNG of the
// same picture from memory to packed rows; on the noise pictures
// "mtf-chain" runs the move-to-front chain alone, the floor of their decode.
// "engine", "engine-generic", "engine-v2" and "engine-v3" run the engine
// alone (the best build for the processor, or the one named) into an area
// that is kept from one round to the next, with no copy out: the floor of
// ku_decode's own work; "engine-packed" the 16-colour engine of two pixels a
// byte that the DOS program's whole-image decode runs.
// Save contenders: "ku98-save" writes the planes as a Ku file as `ku98 /s`
// does, "libpng-write" the same picture as a 4-bit PNG at zlib level 6; both
// to a file in /dev/shm. The sets "real", "generated" and "sizes" (one
// picture from 320 x 200 to 640 x 4000) are chosen with --set.
//
// --callgrind runs each contender once per picture under callgrind (a child
// process per measurement) and gives instructions instead of times.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "runtime/types.h"
#include "encode/encode.h"
#include "format/format.h"
#include "platform/machine.h"
#include "platform/process.h"

#ifdef KU98_BENCH_LIBKU
#include "codec/ku.h"
#endif
#include "codec/bit_reader.h"
#include "codec/decode.h"
#include "codec/header.h"
#include "tests/support/ku_writer.h"

namespace {

using namespace ku98::bench;

struct Entry {
    std::string name;
    Picture picture;
    std::string ku_path;
    std::vector<uint8_t> ku;
    std::vector<uint8_t> png;
    std::vector<uint8_t> indices;  // noise: each pixel's index in its context's list
};

// The move-to-front lists at their start: list v reads v, v - 1, ...
std::vector<uint8_t> start_lists(uint32_t colours) {
    std::vector<uint8_t> lists(colours * colours);
    for (uint32_t v = 0; v < colours; ++v)
        for (uint32_t k = 0; k < colours; ++k) lists[v * colours + k] = static_cast<uint8_t>((v - k) % colours);
    return lists;
}

// Each pixel's index in the list of the pixel before it (0 before the
// first), the lists moved to the front as the stream moves them.
std::vector<uint8_t> chain_indices(const Picture& p) {
    std::vector<uint8_t> lists = start_lists(p.colours), indices(p.pixels.size());
    uint32_t context = 0;
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        uint8_t* list = lists.data() + context * p.colours;
        const uint8_t* at = std::find(list, list + p.colours, p.pixels[i]);
        indices[i] = static_cast<uint8_t>(at - list);
        std::memmove(list + 1, list, indices[i]);
        list[0] = p.pixels[i];
        context = p.pixels[i];
    }
    return indices;
}

// The chain alone, the floor of a picture where every pixel is a colour
// code: one dependent lookup and update per pixel, with the indices known.
// 16 colours keep each list in one word, as the decoder does; 256 colours
// a byte list each.
void mtf_chain(const Entry& e, uint8_t* out) {
    const size_t n = e.indices.size();
    if (e.picture.colours == 16) {
        uint64_t lists[16] = {};
        const std::vector<uint8_t> start = start_lists(16);
        for (uint32_t v = 0; v < 16; ++v)
            for (uint32_t k = 0; k < 16; ++k) lists[v] |= uint64_t{start[v * 16 + k]} << (4 * k);
        uint32_t context = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t w = lists[context];
            const uint32_t shift = 4 * e.indices[i];
            const uint64_t value = w >> shift & 15;
            const uint64_t through = shift == 60 ? ~uint64_t{0} : (uint64_t{16} << shift) - 1;
            lists[context] = (w & ~through) | ((w << 4) & through) | value;
            out[i] = static_cast<uint8_t>(value);
            context = static_cast<uint32_t>(value);
        }
        return;
    }
    std::vector<uint8_t> lists = start_lists(256);
    uint32_t context = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t* list = lists.data() + context * 256;
        const uint8_t value = list[e.indices[i]];
        std::memmove(list + 1, list, e.indices[i]);
        list[0] = value;
        out[i] = value;
        context = value;
    }
}

struct Contender {
    const char* name;
    bool save;  // a save contender (16-colour pictures only)
};

const Contender contenders[] = {
    {"ku98", false},
#ifdef KU98_BENCH_LIBKU
    {"ku_decode", false}, {"ku_decode_into", false}, {"ku_decode_in_place", false},
#endif
    {"engine", false}, {"engine-generic", false}, {"engine-v2", false}, {"engine-v3", false},
    {"engine-packed", false},
    {"ku98-fast", false}, {"libpng", false}, {"libspng", false}, {"mtf-chain", false}, {"ku98-save", true},
    {"libpng-write", true},
};

// What the contenders work on; one set for the whole program.
struct Work {
    std::vector<uint8_t> planes_work = std::vector<uint8_t>(40000 * 16);
    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t{width} * 4000);  // the tallest picture
    std::vector<uint8_t> capture = std::vector<uint8_t>(ku98::capture_buffer_size);
    std::vector<uint8_t> packed;
    std::string save_path;
    std::string png_path;
    const Entry* on_planes = nullptr;
};

Work work;

void ku98_decode(const Entry& e, ku98::RunFlags writer) {
    static ku98::Program program;
    program = ku98::Program{};
    ku98::DecodeRun run{};
    const ku98::RunFlags flags = (ku98::start_run_flags & ~ku98::fast_writer) | writer;
    const ku98::ResultCode code = ku98::decode_file(
        ku98::decode_target(program), run,
        ku98::DecodeRequest{e.ku_path.c_str(), program.file_buffer, ku98::file_buffer_size, work.planes_work.data(),
                            static_cast<uint32_t>(work.planes_work.size()), 0, 0, 0, 0, flags});
    if (code != ku98::result_ok) {
        std::fprintf(stderr, "bench: ku98 could not decode %s (%d)\n", e.name.c_str(), int(code));
        std::exit(1);
    }
}

// The engine alone on the entry's stream, as ku_decode runs it, into an
// area and lists kept between the rounds.
void engine_decode(const Entry& e, ku98::EngineVariant variant, bool packed = false) {
    static std::vector<uint8_t> area, table;
    ku98::MemorySource source{e.ku.data(), e.ku.size()};
    ku98::DecodeContext ctx;
    ctx.bits = ku98::memory_reader(source);
    ctx.variant = variant;
    try {
        ku98::StoredHeader header;
        ku98::read_ku_header(ctx.bits, header, nullptr);
        const bool deep = header.bits_per_pixel == ku98::bits_per_pixel_256;
        const ku98::Depth depth = deep ? ku98::Depth::colours256 : ku98::Depth::colours16;
        table.resize(deep ? ku98::colour_table256_size : ku98::colour_table16_size);
        if (deep) {
            ku98::fill_colour_table256(table.data());
        } else {
            ku98::fill_colour_table16(table.data());
        }
        ctx.width = header.width;
        ctx.height = header.height;
        ctx.colour_table = table.data();
        if (header.width % 8 != 0) {
            area.resize(ku98::ring_size);
            ctx.area = area.data();
            ku98::decode_bands(ctx, depth, ku98::BandSink{[](void*, int32_t, uint32_t) {}, nullptr});
            return;
        }
        const uint64_t t = (uint64_t{header.height} + 2) * header.width;
        area.resize(static_cast<size_t>(t + (t & 1)));
        ctx.area = area.data();
        ctx.area_size = static_cast<uint32_t>(area.size());
        if (packed && !deep) {
            ctx.area_size = static_cast<uint32_t>(t / 2);
            ku98::decode_packed16(ctx);
            return;
        }
        ku98::decode_pixels(ctx, depth);
    } catch (const ku98::DecodeAbort&) {
        std::fprintf(stderr, "bench: the engine could not decode %s\n", e.name.c_str());
        std::exit(1);
    }
}

// Puts the entry's picture on the planes for the save contenders, once.
void ready_for_save(const Entry& e) {
    if (work.on_planes == &e) return;
    put_on_planes(e.picture);
    work.packed = packed_rows(e.picture);
    work.on_planes = &e;
}

void run(const Contender& c, const Entry& e) {
    const std::string name = c.name;
    if (name == "ku98") {
        ku98_decode(e, 0);
    } else if (name == "ku98-fast") {
        ku98_decode(e, ku98::fast_writer);
    } else if (name == "engine") {
        engine_decode(e, ku98::EngineVariant::best);
    } else if (name == "engine-generic") {
        engine_decode(e, ku98::EngineVariant::generic);
    } else if (name == "engine-v2") {
        engine_decode(e, ku98::EngineVariant::x86_64_v2);
    } else if (name == "engine-v3") {
        engine_decode(e, ku98::EngineVariant::x86_64_v3);
    } else if (name == "engine-packed") {
        engine_decode(e, ku98::EngineVariant::best, true);
    } else if (name == "libpng") {
        libpng_read(e.png, work.pixels.data());
    } else if (name == "libspng") {
        libspng_read(e.png, work.pixels.data(), work.pixels.size());
    } else if (name == "mtf-chain") {
        mtf_chain(e, work.pixels.data());
    } else if (name == "ku98-save") {
        ready_for_save(e);
        prepare_save(work.capture.data());
        save_screen(work.save_path);
    } else if (name == "libpng-write") {
        ready_for_save(e);
        if (!libpng_write(work.png_path, work.packed, e.picture.height)) {
            std::fprintf(stderr, "bench: libpng could not write %s\n", work.png_path.c_str());
            std::exit(1);
        }
    }
#ifdef KU98_BENCH_LIBKU
    else if (name == "ku_decode_into") {
        static std::vector<uint8_t> memory;
        ku_info info{};
        info.size = sizeof info;
        ku_header header;
        if (ku_read_header(e.ku.data(), e.ku.size(), &header) == KU_OK) memory.resize(ku_decode_work_size(&header));
        if (ku_decode_into(e.ku.data(), e.ku.size(), &info, work.pixels.data(), width, work.pixels.size(),
                           memory.data(), memory.size(), nullptr) != KU_OK) {
            std::fprintf(stderr, "bench: ku_decode_into failed on %s\n", e.name.c_str());
            std::exit(1);
        }
    } else if (name == "ku_decode_in_place") {
        // One block: the lists and two lines of work memory, then the rows.
        static std::vector<uint8_t> block;
        ku_info info{};
        info.size = sizeof info;
        ku_header header;
        size_t small = 0;
        const size_t rows = size_t{e.picture.width} * e.picture.height;
        if (ku_read_header(e.ku.data(), e.ku.size(), &header) == KU_OK) small = ku_decode_work_size(&header) - rows;
        block.resize(small + rows);
        if (ku_decode_into(e.ku.data(), e.ku.size(), &info, block.data() + small, e.picture.width, rows,
                           block.data(), small, nullptr) != KU_OK) {
            std::fprintf(stderr, "bench: ku_decode_into in place failed on %s\n", e.name.c_str());
            std::exit(1);
        }
    } else if (name == "ku_decode") {
        ku_header header;
        if (ku_decode(e.ku.data(), e.ku.size(), &header, work.pixels.data(), width) != KU_OK) {
            std::fprintf(stderr, "bench: ku_decode failed on %s\n", e.name.c_str());
            std::exit(1);
        }
    }
#endif
}

Entry make_entry(const std::string& name, Picture picture, bool any_size = false) {
    Entry e;
    e.name = name;
    e.picture = std::move(picture);
    e.ku = any_size ? ku98::test::encode_file(e.picture.pixels, e.picture.width, e.picture.height, e.picture.colours)
                    : ku_file(e.picture);
    e.ku_path = scratch_path(name + ".ku");
    write_file(e.ku_path, e.ku);
    e.png = png_file(e.picture);
    if (name.find("noisy") != std::string::npos) e.indices = chain_indices(e.picture);
    return e;
}

// The pictures of a set whose names hold `only`, or with exact set are `only`.
std::vector<Entry> load_set(const std::string& set, const std::string& folder, const std::string& only,
                            bool exact = false) {
    std::vector<Entry> entries;
    auto wanted = [&](const std::string& name) {
        return only.empty() || (exact ? name == only : name.find(only) != std::string::npos);
    };
    if (set == "real" || set == "all") {
        std::vector<std::string> names;
        for (const auto& f : std::filesystem::directory_iterator(folder)) {
            if (f.path().extension() == ".png") names.push_back(f.path().stem().string());
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            if (!wanted(n)) continue;
            // The PNG contenders read the file as it is committed.
            entries.push_back(make_entry(n, read_picture(folder + "/" + n + ".png")));
            std::ifstream in(folder + "/" + n + ".png", std::ios::binary);
            entries.back().png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (set == "generated" || set == "all") {
        for (const char* kind : {"flat", "dithered", "noisy", "drawing"})
            for (uint32_t colours : {16u, 256u}) {
                const std::string n = std::string("gen-") + kind + "-" + std::to_string(colours);
                if (wanted(n)) entries.push_back(make_entry(n, decode_picture(kind, colours)));
            }
        for (const char* kind : save_kinds) {
            const std::string n = std::string("gen-save-") + kind + "-16";
            if (wanted(n)) entries.push_back(make_entry(n, save_picture(kind)));
        }
    }
    if (set == "sizes") {
        // One real picture at several sizes, all through the same encoder:
        // its top left quarter, itself, and itself stacked two to ten times.
        for (const char* name : {"photo-coffee-16d", "photo-coffee-256"}) {
            const Picture whole = read_picture(folder + "/" + name + ".png");
            for (const uint32_t lines : {200u, 400u, 800u, 1600u, 4000u}) {
                Picture p = whole;
                if (lines == 200) {
                    p.width = width / 2;
                    p.pixels.clear();
                    for (uint32_t y = 0; y < lines; ++y)
                        p.pixels.insert(p.pixels.end(), whole.pixels.begin() + y * width,
                                        whole.pixels.begin() + y * width + width / 2);
                } else {
                    for (uint32_t copies = 1; copies < lines / height; ++copies)
                        p.pixels.insert(p.pixels.end(), whole.pixels.begin(), whole.pixels.end());
                }
                p.height = lines;
                const std::string n = std::string(name) + "-" + std::to_string(p.width) + "x" + std::to_string(lines);
                if (wanted(n)) entries.push_back(make_entry(n, std::move(p), true));
            }
        }
    }
    return entries;
}

bool applies(const Contender& c, const Entry& e, bool decode, bool save) {
    if (c.save) return save && e.picture.colours == 16 && e.picture.width == width && e.picture.height == height;
    if (!decode) return false;
    // The program shows at most two pages of 400 lines.
    if (std::strncmp(c.name, "ku98", 4) == 0 && e.picture.height > 2 * height) return false;
    if (std::strcmp(c.name, "ku98-fast") == 0) return e.picture.colours == 16;
    if (std::strcmp(c.name, "engine-packed") == 0) return e.picture.colours == 16 && e.picture.width % 8 == 0;
    if (std::strcmp(c.name, "ku_decode_in_place") == 0) return e.picture.width % 8 == 0;
    if (std::strcmp(c.name, "mtf-chain") == 0) return !e.indices.empty();
    // A build the processor lacks would run the one below it.
    if (std::strcmp(c.name, "engine-v2") == 0) return ku98::best_engine_variant() >= ku98::EngineVariant::x86_64_v2;
    if (std::strcmp(c.name, "engine-v3") == 0) return ku98::best_engine_variant() >= ku98::EngineVariant::x86_64_v3;
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Instructions of one contender on one picture: a child under callgrind
// runs it once to warm up and once counted.
double callgrind_count(const char* self, const std::string& folder, const Contender& c, const Entry& e) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 1);
        execlp("valgrind", "valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=/dev/null",
               self, "--pictures", folder.c_str(), "--once", c.name, e.name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const size_t at = out.find("Collected : ");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return -1;
    return std::strtod(out.c_str() + at + 12, nullptr);
}

void usage() {
    std::printf(
        "usage: bench_pictures [--set real|generated|all|sizes] [--only TEXT] [--rounds N] [--decode | --save]\n"
        "                      [--callgrind] [--pictures DIR]\n"
        "Times (or with --callgrind counts the instructions of) ku98's decode and save on whole\n"
        "pictures beside libpng and libspng, interleaved in one process; medians of N rounds.\n"
        "The set sizes holds one picture at 320 x 200 up to 640 x 4000, for the cost per pixel.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string set = "all", only, folder = KU98_PICTURES_DIR, once_contender, once_picture;
    int rounds = 31;
    bool decode = true, save = true, callgrind = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--set") set = value();
        else if (a == "--only") only = value();
        else if (a == "--rounds") rounds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--decode") save = false;
        else if (a == "--save") decode = false;
        else if (a == "--callgrind") callgrind = true;
        else if (a == "--pictures") folder = value();
        else if (a == "--once") {
            once_contender = value();
            once_picture = value();
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (set != "real" && set != "generated" && set != "all" && set != "sizes") {
        usage();
        return 2;
    }
    pc98::attach_fresh_machine();
    work.save_path = scratch_path("save.ku");
    work.png_path = scratch_path("write.png");
    pc98::begin_console_capture();

    if (!once_contender.empty()) {
        std::vector<Entry> entries = load_set("all", folder, once_picture, true);
        if (entries.empty()) entries = load_set("sizes", folder, once_picture, true);
        for (const Entry& e : entries) {
            if (e.name != once_picture) continue;
            for (const Contender& c : contenders) {
                if (once_contender != c.name) continue;
                run(c, e);
                CALLGRIND_TOGGLE_COLLECT;
                run(c, e);
                CALLGRIND_TOGGLE_COLLECT;
                return 0;
            }
        }
        std::fprintf(stderr, "bench: no contender %s or picture %s\n", once_contender.c_str(), once_picture.c_str());
        return 1;
    }

    std::vector<Entry> entries = load_set(set, folder, only);
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("%-24s %7s %7s", "picture", "Ku", "PNG");
    for (const Contender& c : contenders)
        if ((c.save ? save : decode)) std::printf(" %12s", c.name);
    std::printf(decode ? "  ku98/best gener/best engin/best" : "");
#ifdef KU98_BENCH_LIBKU
    std::printf(decode ? " ku_dec/best ku98/ku_dec" : "");
#endif
    std::printf(save ? " save/png" : "");
    std::printf("\n%-24s %7s %7s %s\n", "", "bytes", "bytes", callgrind ? "(instructions)" : "(microseconds, median)");
    // The ratios of the real pictures and of the generated ones, apart.
    std::vector<double> ratios[2][6];
    for (const Entry& e : entries) {
        std::vector<const Contender*> here;
        for (const Contender& c : contenders)
            if (applies(c, e, decode, save)) here.push_back(&c);
        std::vector<std::vector<double>> samples(here.size());
        if (callgrind) {
            for (size_t k = 0; k < here.size(); ++k) samples[k].push_back(callgrind_count(argv[0], folder, *here[k], e));
        } else {
            for (const Contender* c : here) run(*c, e);
            for (int r = 0; r < rounds; ++r) {
                for (size_t j = 0; j < here.size(); ++j) {
                    const size_t k = (j + static_cast<size_t>(r)) % here.size();
                    const auto start = std::chrono::steady_clock::now();
                    run(*here[k], e);
                    const auto end = std::chrono::steady_clock::now();
                    samples[k].push_back(std::chrono::duration<double, std::micro>(end - start).count());
                }
                pc98::end_console_capture();
                pc98::begin_console_capture();
            }
        }
        auto result = [&](const char* name) {
            for (size_t k = 0; k < here.size(); ++k)
                if (std::strcmp(here[k]->name, name) == 0) return median(samples[k]);
            return -1.0;
        };
        const bool generated = e.name.rfind("gen-", 0) == 0;
        std::vector<double>& ku98_ratios = ratios[generated][0];
        std::vector<double>& libku_ratios = ratios[generated][1];
        std::vector<double>& save_ratios = ratios[generated][2];
        std::printf("%-24s %7zu %7zu", e.name.c_str(), e.ku.size(), e.png.size());
        for (const Contender& c : contenders) {
            if (!(c.save ? save : decode)) continue;
            const double v = result(c.name);
            if (v < 0) std::printf(" %12s", "-");
            else if (callgrind) std::printf(" %12.0f", v);
            else std::printf(" %12.1f", v);
        }
        if (decode) {
            const double best = std::min(result("libpng"), result("libspng"));
            auto ratio = [&](const char* name, std::vector<double>& ratios, int field) {
                if (result(name) < 0) {
                    std::printf(" %*s", field, "-");
                    return;
                }
                ratios.push_back(result(name) / best);
                std::printf(" %*.2f", field, ratios.back());
            };
            ratio("ku98", ku98_ratios, 10);
            ratio("engine-generic", ratios[generated][3], 10);
            ratio("engine", ratios[generated][4], 10);
#ifdef KU98_BENCH_LIBKU
            ratio("ku_decode", libku_ratios, 11);
            if (result("ku98") >= 0 && result("ku_decode") > 0) {
                ratios[generated][5].push_back(result("ku98") / result("ku_decode"));
                std::printf(" %11.2f", ratios[generated][5].back());
            } else {
                std::printf(" %11s", "-");
            }
#endif
        }
        if (save && result("ku98-save") >= 0) {
            const double s = result("ku98-save") / result("libpng-write");
            save_ratios.push_back(s);
            std::printf(" %8.2f", s);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    auto summary = [](const char* what, const std::vector<double>& v) {
        if (v.empty()) return;
        std::printf("%s: median %.2f, highest %.2f\n", what, median(v), *std::max_element(v.begin(), v.end()));
    };
    for (int g = 0; g < 2; ++g) {
        const std::string kind = g == 0 ? "real pictures: " : "generated pictures: ";
        summary((kind + "ku98 decode / faster PNG decode").c_str(), ratios[g][0]);
        summary((kind + "ku_decode / faster PNG decode").c_str(), ratios[g][1]);
        summary((kind + "generic engine / faster PNG decode").c_str(), ratios[g][3]);
        summary((kind + "best engine / faster PNG decode").c_str(), ratios[g][4]);
        summary((kind + "ku98 decode / ku_decode").c_str(), ratios[g][5]);
        summary((kind + "ku98 save / libpng level-6 write").c_str(), ratios[g][2]);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    pc98::end_console_capture();
    pc98::detach_machine();
    return 0;
}
