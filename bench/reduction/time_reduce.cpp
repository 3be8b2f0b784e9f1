// SPDX-License-Identifier: MIT
// The time of a colour reduction alone, in-process: each picture given is
// read once, then reduced again and again (interleaved over the pictures,
// so that a busy machine weighs on all alike) and the median printed, for
// 16 or 256 colours and any dither.
//
//     bench_time_reduce [--colours N] [--dither none|diffuse|ordered|compact] [--rounds N] PICTURE...
#include "imaging/picture.h"
#include "imaging/quantize.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Turns the command line into one ReduceSettings shared by every reduction, and loads all pictures
// as RGB before the first clock reading, so file reading stays out of the times. Each picture then
// has its own row of times, which is sorted for its median, and those medians are sorted in turn
// for the closing line. A bad command line ends with 2, a picture that cannot be read or a result
// of the wrong width with 1.
int main(int argc, char** argv) {
    imaging::ReduceSettings settings;
    settings.colours = 256;
    settings.grid_4bit = false;
    int rounds = 9;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::puts("usage: bench_time_reduce [--colours N] [--dither none|diffuse|ordered|compact] [--rounds N] "
                      "PICTURE...\nPrints the median seconds of a reduction of each picture, read once.");
            return 0;
        }
        // An option given last, with no value after it, fails this test and ends up reported as
        // unknown below.
        if ((a == "--colours" || a == "--dither" || a == "--rounds") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--colours") {
                settings.colours = std::atoi(v.c_str());
                // The flag follows the count: 16 sets it, 17 clears it. Text that is no number
                // gives 0, which the range check after the loop refuses.
                settings.grid_4bit = settings.colours <= 16;
            } else if (a == "--rounds") {
                // At least one round, so that no picture's row of times is empty when its median
                // is taken.
                rounds = std::max(1, std::atoi(v.c_str()));
            } else if (v == "none") {
                settings.dither = imaging::Dither::none;
            } else if (v == "diffuse") {
                settings.dither = imaging::Dither::error_diffusion;
            } else if (v == "ordered") {
                settings.dither = imaging::Dither::ordered;
            } else if (v == "compact") {
                settings.dither = imaging::Dither::compact;
            } else {
                std::fprintf(stderr, "bench_time_reduce: unknown dither %s\n", v.c_str());
                return 2;
            }
            continue;
        }
        if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "bench_time_reduce: unknown option %s (try --help)\n", a.c_str());
            return 2;
        }
        paths.push_back(a);
    }
    if (paths.empty() || settings.colours < 2 || settings.colours > 256) {
        std::fprintf(stderr, "bench_time_reduce: give pictures, and --colours from 2 to 256 (try --help)\n");
        return 2;
    }
    std::vector<imaging::Picture> pictures(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string error;
        if (imaging::read_picture(paths[i], {}, imaging::PictureForm::rgb, &pictures[i], &error) !=
            imaging::PictureStatus::ok) {
            std::fprintf(stderr, "bench_time_reduce: %s: %s\n", paths[i].c_str(), error.c_str());
            return 1;
        }
    }
    std::vector<std::vector<double>> seconds(paths.size());
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < paths.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            // The result outlives the second clock reading, so freeing it is not timed.
            const imaging::ReducedImage out =
                imaging::reduce_picture(pictures[i].rgb.data(), pictures[i].width, pictures[i].height, settings);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (out.width != pictures[i].width) return 1;
            seconds[i].push_back(took.count());
        }
    std::vector<double> medians;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::sort(seconds[i].begin(), seconds[i].end());
        // With 9 rounds this is index 4, the true middle; with an even number, say 4, index 2 is
        // the upper of the two middle times, not their mean.
        const double m = seconds[i][seconds[i].size() / 2];
        medians.push_back(m);
        std::printf("%-40s %dx%d %.4f s\n", paths[i].c_str(), pictures[i].width, pictures[i].height, m);
    }
    // Sorting breaks the match with paths, so it waits until each picture's line is printed.
    std::sort(medians.begin(), medians.end());
    std::printf("median of the pictures' medians %.4f s, largest %.4f s\n", medians[medians.size() / 2],
                medians.back());
    return 0;
}
