// SPDX-License-Identifier: MIT
// Reduction of a true-colour picture to the PC-98's 16 analog colours, or to
// 256 colours of 8-bit levels.
//
// The palette is chosen in CIELAB, where distances follow what the eye sees:
//   1. the picture's colours are gathered in a histogram of 5-bit cells;
//   2. a variance split of the cells gives 16 (or 256) starting colours,
//      which k-means then settles;
//   3. for 16 colours each colour is snapped to the nearest colour of the
//      4-bit level grid (16 x 16 x 16), and a descent on the grid moves single
//      entries one level at a time while that lowers the picture's total
//      error, since the best grid palette is often not the snapped best free
//      palette. For 256 colours each is rounded to the nearest 8-bit levels,
//      a step too small for the descent to matter.
// A picture that already has few enough colours keeps them (snapped).
// Mapping takes the nearest palette colour in CIELAB, optionally with
// serpentine Floyd-Steinberg error diffusion.
// Everything is sequential and uses no random numbers: the same picture
// always gives the same result.
#include "imaging/quantize.h"

#include "imaging/palette_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

namespace imaging {

namespace {

constexpr int max_palette_size = 256;
constexpr int level_count = 16;  // the 4-bit grid
constexpr int grid_colours = level_count * level_count * level_count;

// The palette a reduction aims for: how many entries, on which level grid.
struct Target {
    int colours;  // 16 or 256
    int levels;   // levels per channel: 16 (4 bits) or 256 (8 bits)
    int scale() const { return 255 / (levels - 1); }  // byte value of one level step
    int pack(int r, int g, int b) const { return (r * levels + g) * levels + b; }
    int level(int packed, int channel) const {
        return channel == 0 ? packed / (levels * levels) : channel == 1 ? (packed / levels) % levels : packed % levels;
    }
};
constexpr int cell_bits = 5;
constexpr int cell_count = 1 << (3 * cell_bits);

struct Lab {
    float l, a, b;
};

float distance_squared(const Lab& x, const Lab& y) {
    const float dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
    return dl * dl + da * da + db * db;
}

// The nearest of many colours: sorted by lightness, the search goes out
// from the lightness of the colour sought and stops where the lightness
// difference alone exceeds the best distance found. Ties go to the lowest
// index, as a plain search from the first colour gives them.
class Finder {
public:
    Finder(const Lab* colours, int count) : colours_(colours, colours + count), count_(count) {
        if (count_ <= 24) return;
        order_.resize(static_cast<size_t>(count_));
        for (int i = 0; i < count_; ++i) order_[static_cast<size_t>(i)] = i;
        std::sort(order_.begin(), order_.end(), [&](int x, int y) {
            return colours_[x].l < colours_[y].l || (colours_[x].l == colours_[y].l && x < y);
        });
        for (int i : order_) lightness_.push_back(colours_[i].l);
    }
    int nearest(const Lab& c) const {
        int best = 0;
        float best_d = std::numeric_limits<float>::max();
        auto consider = [&](int e) {
            const float d = distance_squared(c, colours_[e]);
            if (d < best_d || (d == best_d && e < best)) {
                best_d = d;
                best = e;
            }
        };
        if (order_.empty()) {
            for (int e = 0; e < count_; ++e) consider(e);
            return best;
        }
        const ptrdiff_t n = static_cast<ptrdiff_t>(order_.size());
        ptrdiff_t up = std::lower_bound(lightness_.begin(), lightness_.end(), c.l) - lightness_.begin();
        ptrdiff_t down = up - 1;
        while (up < n || down >= 0) {
            const float du = up < n ? lightness_[static_cast<size_t>(up)] - c.l : std::numeric_limits<float>::max();
            const float dd = down >= 0 ? c.l - lightness_[static_cast<size_t>(down)] : std::numeric_limits<float>::max();
            if (du <= dd) {
                if (du * du > best_d) break;
                consider(order_[static_cast<size_t>(up++)]);
            } else {
                if (dd * dd > best_d) break;
                consider(order_[static_cast<size_t>(down--)]);
            }
        }
        return best;
    }

private:
    std::vector<Lab> colours_;
    int count_;
    std::vector<int> order_;
    std::vector<float> lightness_;
};

float srgb_to_linear(float c) {
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float lab_f(float t) {
    constexpr float epsilon = 216.0f / 24389.0f;
    constexpr float kappa = 24389.0f / 27.0f;
    return t > epsilon ? std::cbrt(t) : (kappa * t + 16.0f) / 116.0f;
}

// D65 white.
Lab linear_to_lab(float r, float g, float b) {
    const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
    const float y = 0.2126729f * r + 0.7151522f * g + 0.0721750f * b;
    const float z = (0.0193339f * r + 0.1191920f * g + 0.9503041f * b) / 1.08883f;
    const float fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// Linear values of the 256 byte levels.
const std::array<float, 256>& linear_table() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear(static_cast<float>(i) / 255.0f);
        return t;
    }();
    return table;
}

Lab bytes_to_lab(uint8_t r, uint8_t g, uint8_t b) {
    const auto& lin = linear_table();
    return linear_to_lab(lin[r], lin[g], lin[b]);
}

float linear_to_srgb(float c) {
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

float lab_f_inverse(float t) {
    constexpr float epsilon = 6.0f / 29.0f;
    return t > epsilon ? t * t * t : 3.0f * epsilon * epsilon * (t - 4.0f / 29.0f);
}

// The nearest 8-bit levels to a CIELAB colour (D65 white), clipped to the
// displayable range.
int lab_to_bytes(const Lab& c, const Target& target) {
    const float fy = (c.l + 16.0f) / 116.0f, fx = fy + c.a / 500.0f, fz = fy - c.b / 200.0f;
    const float x = lab_f_inverse(fx) * 0.95047f, y = lab_f_inverse(fy), z = lab_f_inverse(fz) * 1.08883f;
    const float linear[3] = {3.2404542f * x - 1.5371385f * y - 0.4985314f * z,
                             -0.9692660f * x + 1.8760108f * y + 0.0415560f * z,
                             0.0556434f * x - 0.2040259f * y + 1.0572252f * z};
    int bytes[3];
    for (int i = 0; i < 3; ++i) {
        const float v = linear_to_srgb(std::clamp(linear[i], 0.0f, 1.0f));
        bytes[i] = static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    }
    return target.pack(bytes[0], bytes[1], bytes[2]);
}

// Any RGB in 0..255, as the error diffusion produces.
Lab rgb_to_lab(float r, float g, float b) {
    return linear_to_lab(srgb_to_linear(r / 255.0f), srgb_to_linear(g / 255.0f),
                         srgb_to_linear(b / 255.0f));
}

int grid_index(int r, int g, int b) { return (r * level_count + g) * level_count + b; }

// The colour of a packed palette entry on the target's grid.
Lab entry_lab(int packed, const Target& target) {
    const int s = target.scale();
    return bytes_to_lab(static_cast<uint8_t>(target.level(packed, 0) * s),
                        static_cast<uint8_t>(target.level(packed, 1) * s),
                        static_cast<uint8_t>(target.level(packed, 2) * s));
}

// The grid colours in CIELAB, level x 17 being the byte value shown.
const std::array<Lab, grid_colours>& grid_lab() {
    static const std::array<Lab, grid_colours> table = [] {
        std::array<Lab, grid_colours> t{};
        for (int r = 0; r < level_count; ++r)
            for (int g = 0; g < level_count; ++g)
                for (int b = 0; b < level_count; ++b)
                    t[grid_index(r, g, b)] = bytes_to_lab(static_cast<uint8_t>(r * 17),
                                                          static_cast<uint8_t>(g * 17),
                                                          static_cast<uint8_t>(b * 17));
        return t;
    }();
    return table;
}

struct Cell {
    Lab lab;       // mean colour of the cell's pixels
    double weight;  // pixel count
};

std::vector<Cell> gather_cells(const uint8_t* rgb, size_t pixels) {
    struct Sum {
        uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::vector<Sum> sums(cell_count);
    constexpr int shift = 8 - cell_bits;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3 * i;
        Sum& s = sums[((p[0] >> shift) << (2 * cell_bits)) | ((p[1] >> shift) << cell_bits) |
                      (p[2] >> shift)];
        s.r += p[0];
        s.g += p[1];
        s.b += p[2];
        ++s.n;
    }
    std::vector<Cell> cells;
    for (const Sum& s : sums) {
        if (s.n == 0) continue;
        const double n = static_cast<double>(s.n);
        cells.push_back({rgb_to_lab(static_cast<float>(static_cast<double>(s.r) / n),
                                    static_cast<float>(static_cast<double>(s.g) / n),
                                    static_cast<float>(static_cast<double>(s.b) / n)),
                         n});
    }
    return cells;
}

// Splits the cells into up to `count` groups, always the group with the largest
// weighted squared error, along its widest axis at the weighted mean.
std::vector<Lab> split_cells(std::vector<Cell> cells, size_t count) {
    struct Group {
        size_t begin, end;
        double error;
        int axis;
        double mean;
        Lab centre;
    };
    auto component = [](const Lab& c, int axis) { return axis == 0 ? c.l : axis == 1 ? c.a : c.b; };
    auto measure = [&](size_t begin, size_t end) {
        double w = 0, sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
        for (size_t i = begin; i < end; ++i)
            for (int a = 0; a < 3; ++a) {
                const double v = component(cells[i].lab, a);
                sum[a] += cells[i].weight * v;
                sq[a] += cells[i].weight * v * v;
            }
        for (size_t i = begin; i < end; ++i) w += cells[i].weight;
        Group g{begin, end, 0, 0, 0, {}};
        double widest = -1;
        for (int a = 0; a < 3; ++a) {
            const double var = sq[a] - sum[a] * sum[a] / w;
            g.error += var;
            if (var > widest) {
                widest = var;
                g.axis = a;
                g.mean = sum[a] / w;
            }
        }
        g.centre = {static_cast<float>(sum[0] / w), static_cast<float>(sum[1] / w),
                    static_cast<float>(sum[2] / w)};
        if (end - begin < 2) g.error = 0;
        return g;
    };
    std::vector<Group> groups{measure(0, cells.size())};
    while (groups.size() < count) {
        size_t worst = 0;
        for (size_t i = 1; i < groups.size(); ++i)
            if (groups[i].error > groups[worst].error) worst = i;
        Group g = groups[worst];
        if (g.error <= 0) break;
        auto middle = std::partition(cells.begin() + static_cast<std::ptrdiff_t>(g.begin),
                                     cells.begin() + static_cast<std::ptrdiff_t>(g.end),
                                     [&](const Cell& c) { return component(c.lab, g.axis) < g.mean; });
        size_t cut = static_cast<size_t>(middle - cells.begin());
        if (cut == g.begin || cut == g.end) {
            groups[worst].error = 0;  // all on one value of that axis: cannot split here
            continue;
        }
        groups[worst] = measure(g.begin, cut);
        groups.push_back(measure(cut, g.end));
    }
    std::vector<Lab> centres;
    for (const Group& g : groups) centres.push_back(g.centre);
    return centres;
}

void settle_centres(const std::vector<Cell>& cells, std::vector<Lab>& centres) {
    constexpr int rounds = 24;
    std::vector<int> owner(cells.size(), -1);
    for (int round = 0; round < rounds; ++round) {
        bool moved = false;
        const Finder finder(centres.data(), static_cast<int>(centres.size()));
        for (size_t i = 0; i < cells.size(); ++i) {
            const int best = finder.nearest(cells[i].lab);
            if (owner[i] != best) moved = true;
            owner[i] = best;
        }
        if (!moved) break;
        std::vector<double> sum(centres.size() * 4, 0.0);
        for (size_t i = 0; i < cells.size(); ++i) {
            double* s = &sum[static_cast<size_t>(owner[i]) * 4];
            s[0] += cells[i].weight * cells[i].lab.l;
            s[1] += cells[i].weight * cells[i].lab.a;
            s[2] += cells[i].weight * cells[i].lab.b;
            s[3] += cells[i].weight;
        }
        for (size_t k = 0; k < centres.size(); ++k) {
            const double* s = &sum[k * 4];
            if (s[3] > 0)
                centres[k] = {static_cast<float>(s[0] / s[3]), static_cast<float>(s[1] / s[3]),
                              static_cast<float>(s[2] / s[3])};
        }
    }
}

int nearest_grid_colour(const Lab& c) {
    const auto& grid = grid_lab();
    int best = 0;
    float best_d = std::numeric_limits<float>::max();
    for (int i = 0; i < grid_colours; ++i) {
        const float d = distance_squared(c, grid[i]);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// Moves single palette entries to a neighbouring grid colour (one level up or
// down in any of the channels) while the total error of the cells falls. The
// error of a cell is its distance to the nearest entry; keeping each cell's
// best and second-best entry lets one candidate be judged in one pass.
void refine_on_grid(const std::vector<Cell>& cells, std::vector<int>& entries) {
    constexpr int max_passes = 12;
    const auto& grid = grid_lab();
    const size_t k = entries.size();
    std::vector<float> best(cells.size()), second(cells.size());
    std::vector<int> best_entry(cells.size());
    auto rank_cells = [&] {
        for (size_t i = 0; i < cells.size(); ++i) {
            float d1 = std::numeric_limits<float>::max(), d2 = d1;
            int e1 = 0;
            for (size_t e = 0; e < k; ++e) {
                const float d = std::sqrt(distance_squared(cells[i].lab, grid[entries[e]]));
                if (d < d1) {
                    d2 = d1;
                    d1 = d;
                    e1 = static_cast<int>(e);
                } else if (d < d2) {
                    d2 = d;
                }
            }
            best[i] = d1;
            second[i] = d2;
            best_entry[i] = e1;
        }
    };
    auto total_with = [&](size_t e, const Lab& candidate) {
        double total = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            const float without = best_entry[i] == static_cast<int>(e) ? second[i] : best[i];
            const float d = std::sqrt(distance_squared(cells[i].lab, candidate));
            total += cells[i].weight * std::min(without, d);
        }
        return total;
    };
    rank_cells();
    double current = 0;
    for (size_t i = 0; i < cells.size(); ++i) current += cells[i].weight * best[i];
    for (int pass = 0; pass < max_passes; ++pass) {
        bool improved = false;
        for (size_t e = 0; e < k; ++e) {
            const int here = entries[e];
            const int r = here / (level_count * level_count), g = (here / level_count) % level_count,
                      b = here % level_count;
            int best_candidate = -1;
            double best_total = current;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dg = -1; dg <= 1; ++dg)
                    for (int db = -1; db <= 1; ++db) {
                        const int nr = r + dr, ng = g + dg, nb = b + db;
                        if ((dr | dg | db) == 0 || nr < 0 || ng < 0 || nb < 0 || nr >= level_count ||
                            ng >= level_count || nb >= level_count)
                            continue;
                        const int candidate = grid_index(nr, ng, nb);
                        if (std::find(entries.begin(), entries.end(), candidate) != entries.end()) continue;
                        const double t = total_with(e, grid[candidate]);
                        if (t < best_total - 1e-9 * current) {
                            best_total = t;
                            best_candidate = candidate;
                        }
                    }
            if (best_candidate >= 0) {
                entries[e] = best_candidate;
                current = best_total;
                rank_cells();
                improved = true;
            }
        }
        if (!improved) break;
    }
}

// The picture's distinct colours when there are at most `most` of them.
bool few_colours(const uint8_t* rgb, size_t pixels, size_t most, std::vector<uint32_t>& colours) {
    colours.clear();
    uint32_t last = 0xFFFFFFFF;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t c = (uint32_t{rgb[3 * i]} << 16) | (uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
        if (c == last || std::find(colours.begin(), colours.end(), c) != colours.end()) {
            last = c;
            continue;
        }
        if (colours.size() == most) return false;
        colours.push_back(c);
        last = c;
    }
    return true;
}

int level_of_byte(uint32_t v, const Target& target) {
    const uint32_t s = static_cast<uint32_t>(target.scale());
    return static_cast<int>((v + s / 2) / s);
}

std::vector<int> choose_palette(const uint8_t* rgb, size_t pixels, const Target& target) {
    std::vector<int> entries;
    std::vector<uint32_t> colours;
    auto add = [&entries](int e) {
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    };
    if (few_colours(rgb, pixels, static_cast<size_t>(target.colours), colours)) {
        for (uint32_t c : colours)
            add(target.pack(level_of_byte(c >> 16, target), level_of_byte((c >> 8) & 0xFF, target),
                            level_of_byte(c & 0xFF, target)));
        return entries;
    }
    const std::vector<Cell> cells = gather_cells(rgb, pixels);
    std::vector<Lab> centres = split_cells(cells, static_cast<size_t>(target.colours));
    settle_centres(cells, centres);
    for (const Lab& c : centres) add(nearest_grid_colour(c));
    refine_on_grid(cells, entries);
    return entries;
}


// The palette a mapping works with: each entry in CIELAB and as the 8-bit
// levels shown.
struct Palette {
    std::vector<Lab> lab;
    std::vector<std::array<float, 3>> bytes;  // 0..255
    int size() const { return static_cast<int>(lab.size()); }
    int nearest(const Lab& c) const {
        if (!finder) finder = std::make_shared<Finder>(lab.data(), size());
        return finder->nearest(c);
    }
    mutable std::shared_ptr<Finder> finder;
};

Palette palette_of(const std::vector<int>& entries, const Target& target) {
    Palette p;
    const int s = target.scale();
    for (int e : entries) {
        p.lab.push_back(entry_lab(e, target));
        p.bytes.push_back({static_cast<float>(target.level(e, 0) * s), static_cast<float>(target.level(e, 1) * s),
                           static_cast<float>(target.level(e, 2) * s)});
    }
    return p;
}

// An error larger than the palette's neighbouring colours can absorb (a
// colour outside their range) would otherwise pile up and smear across the
// picture, so each pixel passes on at most a bounded error.
constexpr float max_error = 10.0f;
// A pixel this close to an entry takes it and passes nothing on, so that
// flat areas (a white background, a screenshot's panels) stay flat.
// With many entries, close together, the zone is smaller, so that the
// diffusion still mixes neighbouring entries where it helps.
constexpr float dead_zone = 2.5f;
constexpr float dead_zone_many = 0.6f;

float clip_error(float v) { return std::clamp(v, -max_error, max_error); }

void map_nearest(const uint8_t* rgb, size_t pixels, const Palette& palette, uint8_t* out) {
    // Neighbouring pixels are often alike: the last colour's answer is kept.
    uint32_t last = 0xFFFFFFFF;
    uint8_t last_index = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3 * i;
        const uint32_t c = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        if (c != last) {
            last = c;
            last_index = static_cast<uint8_t>(palette.nearest(bytes_to_lab(p[0], p[1], p[2])));
        }
        out[i] = last_index;
    }
}

// Serpentine Floyd-Steinberg in CIELAB, the space the nearest colour is
// chosen in, so that every choice lowers the error it passes on: the error
// of each pixel goes 7/16 ahead, 3/16 behind below, 5/16 below and 1/16
// ahead below, in the direction of the row being walked. Two error rows
// with a pixel of margin on each side.
//
// compact: rows left to right only, and a pixel takes, instead of the
// nearest colour, one that continues a copy of the Ku stream (the colour
// two or four pixels back, or one or two lines up, or up and one across)
// when it is nearly as near; the error it leaves is diffused as any other.
void map_diffused(const uint8_t* rgb, size_t w, size_t h, const Palette& palette, bool compact, uint8_t* out) {
    std::vector<Lab> err_this(w + 2, Lab{0, 0, 0}), err_next(w + 2, Lab{0, 0, 0});
    const Lab* pal = palette.lab.data();
    // The copy sources of the stream, as pixel offsets back; the source the
    // pixel before continued is tried first.
    const ptrdiff_t iw = static_cast<ptrdiff_t>(w);
    const ptrdiff_t sources[6] = {2, 4, iw, 2 * iw, iw - 1, iw + 1};
    int followed = -1;
    const float zone = palette.size() > 16 ? dead_zone_many : dead_zone;
    for (size_t y = 0; y < h; ++y) {
        const bool forward = compact || (y % 2) == 0;
        std::fill(err_next.begin(), err_next.end(), Lab{0, 0, 0});
        for (size_t n = 0; n < w; ++n) {
            const size_t x = forward ? n : w - 1 - n;
            const size_t at = y * w + x;
            const uint8_t* p = rgb + 3 * at;
            const Lab here = bytes_to_lab(p[0], p[1], p[2]);
            const int own = palette.nearest(here);
            if (std::sqrt(distance_squared(here, pal[own])) < zone) {
                out[at] = static_cast<uint8_t>(own);
                followed = -1;
                continue;
            }
            const Lab& e_in = err_this[x + 1];
            const Lab want{here.l + e_in.l, here.a + e_in.a, here.b + e_in.b};
            int e = palette.nearest(want);
            if (compact) {
                const float best = std::sqrt(distance_squared(want, pal[e]));
                const float allowed = best + 0.5f + 0.05f * best;
                int chosen = -1;
                for (int k = -1; k < 6 && chosen < 0; ++k) {
                    const int source = k < 0 ? followed : k;
                    if (source < 0 || (k >= 0 && source == followed)) continue;
                    const ptrdiff_t back = sources[source];
                    const ptrdiff_t from = static_cast<ptrdiff_t>(at) - back;
                    if (from < 0 || (back <= 4 && static_cast<size_t>(back) > x)) continue;
                    const int c = out[from];
                    if (std::sqrt(distance_squared(want, pal[c])) <= allowed) {
                        chosen = c;
                        followed = source;
                    }
                }
                if (chosen >= 0)
                    e = chosen;
                else
                    followed = -1;
            }
            out[at] = static_cast<uint8_t>(e);
            const Lab q{clip_error(want.l - pal[e].l), clip_error(want.a - pal[e].a), clip_error(want.b - pal[e].b)};
            auto spread = [&q](Lab& to, float share) {
                to.l += q.l * share;
                to.a += q.a * share;
                to.b += q.b * share;
            };
            const size_t ahead = forward ? x + 2 : x, behind = forward ? x : x + 2;
            spread(err_this[ahead], 7.0f / 16.0f);
            spread(err_next[behind], 3.0f / 16.0f);
            spread(err_next[x + 1], 5.0f / 16.0f);
            spread(err_next[ahead], 1.0f / 16.0f);
        }
        std::swap(err_this, err_next);
    }
}

// An ordered (Bayer) dither: each pixel is moved by its place's threshold
// in the pattern, up to the palette's typical step between neighbouring
// colours, then takes the nearest colour. With a palette of full levels (the
// digital 8) this is the classic pattern of the PC-98's own pictures.
void map_ordered(const uint8_t* rgb, size_t w, size_t h, const Palette& palette, int size, uint8_t* out) {
    int n = size == 2 || size == 8 ? size : 4;
    std::vector<int> matrix{0};
    for (int side = 1; side < n; side *= 2) {
        std::vector<int> next(static_cast<size_t>(4 * side * side));
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const int v = 4 * matrix[static_cast<size_t>(y * side + x)];
                const int s2 = 2 * side;
                next[static_cast<size_t>(y * s2 + x)] = v;
                next[static_cast<size_t>(y * s2 + x + side)] = v + 2;
                next[static_cast<size_t>((y + side) * s2 + x)] = v + 3;
                next[static_cast<size_t>((y + side) * s2 + x + side)] = v + 1;
            }
        matrix = std::move(next);
    }
    // The step: the median distance (in 8-bit levels, the largest channel
    // difference) from each entry to its nearest other entry.
    std::vector<float> steps;
    for (int a = 0; a < palette.size(); ++a) {
        float nearest = 255.0f;
        for (int b = 0; b < palette.size(); ++b) {
            if (a == b) continue;
            float d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(palette.bytes[a][c] - palette.bytes[b][c]));
            if (d > 0) nearest = std::min(nearest, d);
        }
        steps.push_back(nearest);
    }
    std::nth_element(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(steps.size() / 2), steps.end());
    const float step = steps.empty() ? 255.0f : steps[steps.size() / 2];
    const float cells = static_cast<float>(n * n);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const size_t at = y * w + x;
            const float t = (static_cast<float>(matrix[(y % n) * static_cast<size_t>(n) + x % n]) + 0.5f) / cells - 0.5f;
            const uint8_t* p = rgb + 3 * at;
            float c[3];
            for (int k = 0; k < 3; ++k) c[k] = std::clamp(static_cast<float>(p[k]) + t * step, 0.0f, 255.0f);
            out[at] = static_cast<uint8_t>(palette.nearest(rgb_to_lab(c[0], c[1], c[2])));
        }
}

void map_pixels(const uint8_t* rgb, size_t w, size_t h, const Palette& palette, const ReduceSettings& settings,
                uint8_t* out) {
    switch (settings.dither) {
        case Dither::none: map_nearest(rgb, w * h, palette, out); break;
        case Dither::error_diffusion: map_diffused(rgb, w, h, palette, false, out); break;
        case Dither::compact: map_diffused(rgb, w, h, palette, true, out); break;
        case Dither::ordered: map_ordered(rgb, w, h, palette, settings.ordered_size, out); break;
    }
}

int packed_of_bytes(const uint8_t* p, const Target& target) {
    return target.pack(level_of_byte(p[0], target), level_of_byte(p[1], target), level_of_byte(p[2], target));
}

// A chosen palette whose entries the mapping left unused, while the picture
// has colours it lacks: each unused entry takes the colour of the grid cell
// (4-bit levels) with the largest total error, until every entry is used.
// This also gives a small colour of its own to what the palette's large
// groups had swallowed.
void use_every_entry(const uint8_t* rgb, size_t w, size_t h, const Target& target, const ReduceSettings& settings,
                     std::vector<int>& entries, int protected_entry, std::vector<uint8_t>& index) {
    const size_t pixels = w * h;
    constexpr int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        std::vector<size_t> used(entries.size(), 0);
        for (uint8_t v : index) ++used[v];
        int unused = -1;
        for (size_t e = 0; e < entries.size(); ++e)
            if (used[e] == 0 && static_cast<int>(e) != protected_entry) {
                unused = static_cast<int>(e);
                break;
            }
        const bool room = static_cast<int>(entries.size()) < settings.colours;
        if (unused < 0 && !room) return;
        // The error of every grid cell, as mapped now.
        const Palette palette = palette_of(entries, target);
        std::vector<double> error(grid_colours, 0.0);
        std::vector<int> cell_colour(grid_colours, -1);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* p = rgb + 3 * i;
            const int cell = grid_index(p[0] * 15 / 255, p[1] * 15 / 255, p[2] * 15 / 255);
            const Lab lab = bytes_to_lab(p[0], p[1], p[2]);
            error[static_cast<size_t>(cell)] += std::sqrt(distance_squared(lab, palette.lab[index[i]]));
            if (cell_colour[static_cast<size_t>(cell)] < 0) cell_colour[static_cast<size_t>(cell)] = static_cast<int>(i);
        }
        int worst = -1;
        for (int cell = 0; cell < grid_colours; ++cell) {
            if (cell_colour[static_cast<size_t>(cell)] < 0 || error[static_cast<size_t>(cell)] <= 0) continue;
            const int candidate = packed_of_bytes(rgb + 3 * static_cast<size_t>(cell_colour[static_cast<size_t>(cell)]), target);
            if (std::find(entries.begin(), entries.end(), candidate) != entries.end()) continue;
            if (worst < 0 || error[static_cast<size_t>(cell)] > error[static_cast<size_t>(worst)]) worst = cell;
        }
        if (worst < 0) return;
        // The cell's mean colour, on the target's grid.
        double sum[3] = {0, 0, 0};
        double n = 0;
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* p = rgb + 3 * i;
            if (grid_index(p[0] * 15 / 255, p[1] * 15 / 255, p[2] * 15 / 255) != worst) continue;
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
            n += 1;
        }
        const uint8_t mean[3] = {static_cast<uint8_t>(std::lround(sum[0] / n)), static_cast<uint8_t>(std::lround(sum[1] / n)),
                                 static_cast<uint8_t>(std::lround(sum[2] / n))};
        int candidate = packed_of_bytes(mean, target);
        if (std::find(entries.begin(), entries.end(), candidate) != entries.end())
            candidate = packed_of_bytes(rgb + 3 * static_cast<size_t>(cell_colour[static_cast<size_t>(worst)]), target);
        if (unused >= 0)
            entries[static_cast<size_t>(unused)] = candidate;
        else
            entries.push_back(candidate);
        map_pixels(rgb, w, h, palette_of(entries, target), settings, index.data());
    }
}

// The palette of up to 256 colours of 8-bit levels, chosen apart from the
// 16-colour one: the histogram, the start and the settling suit many close
// entries, and a level step is too small for a descent on the grid.
std::vector<Cell> gather_cells_256(const uint8_t* rgb, size_t pixels) {
    struct Sum {
        uint64_t r = 0, g = 0, b = 0, n = 0;
    };
    std::vector<Sum> sums(cell_count);
    constexpr int shift = 8 - cell_bits;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3 * i;
        Sum& s = sums[((p[0] >> shift) << (2 * cell_bits)) | ((p[1] >> shift) << cell_bits) |
                      (p[2] >> shift)];
        s.r += p[0];
        s.g += p[1];
        s.b += p[2];
        ++s.n;
    }
    std::vector<Cell> cells;
    for (const Sum& s : sums) {
        if (s.n == 0) continue;
        const double n = static_cast<double>(s.n);
        cells.push_back({rgb_to_lab(static_cast<float>(static_cast<double>(s.r) / n),
                                    static_cast<float>(static_cast<double>(s.g) / n),
                                    static_cast<float>(static_cast<double>(s.b) / n)),
                         n});
    }
    return cells;
}

// Splits the cells into up to `count` groups, always the group with the largest
// weighted squared error, along its widest axis at the weighted mean.
std::vector<Lab> split_cells_256(std::vector<Cell> cells, size_t count) {
    struct Group {
        size_t begin, end;
        double error;
        int axis;
        double mean;
        Lab centre;
    };
    auto component = [](const Lab& c, int axis) { return axis == 0 ? c.l : axis == 1 ? c.a : c.b; };
    auto measure = [&](size_t begin, size_t end) {
        double w = 0, sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
        for (size_t i = begin; i < end; ++i)
            for (int a = 0; a < 3; ++a) {
                const double v = component(cells[i].lab, a);
                sum[a] += cells[i].weight * v;
                sq[a] += cells[i].weight * v * v;
            }
        for (size_t i = begin; i < end; ++i) w += cells[i].weight;
        Group g{begin, end, 0, 0, 0, {}};
        double widest = -1;
        for (int a = 0; a < 3; ++a) {
            const double var = sq[a] - sum[a] * sum[a] / w;
            g.error += var;
            if (var > widest) {
                widest = var;
                g.axis = a;
                g.mean = sum[a] / w;
            }
        }
        g.centre = {static_cast<float>(sum[0] / w), static_cast<float>(sum[1] / w),
                    static_cast<float>(sum[2] / w)};
        if (end - begin < 2) g.error = 0;
        return g;
    };
    std::vector<Group> groups{measure(0, cells.size())};
    while (groups.size() < count) {
        size_t worst = 0;
        for (size_t i = 1; i < groups.size(); ++i)
            if (groups[i].error > groups[worst].error) worst = i;
        Group g = groups[worst];
        if (g.error <= 0) break;
        auto middle = std::partition(cells.begin() + static_cast<std::ptrdiff_t>(g.begin),
                                     cells.begin() + static_cast<std::ptrdiff_t>(g.end),
                                     [&](const Cell& c) { return component(c.lab, g.axis) < g.mean; });
        size_t cut = static_cast<size_t>(middle - cells.begin());
        if (cut == g.begin || cut == g.end) {
            groups[worst].error = 0;  // all on one value of that axis: cannot split here
            continue;
        }
        groups[worst] = measure(g.begin, cut);
        groups.push_back(measure(cut, g.end));
    }
    std::vector<Lab> centres;
    for (const Group& g : groups) centres.push_back(g.centre);
    return centres;
}

void settle_centres_256(const std::vector<Cell>& cells, std::vector<Lab>& centres) {
    constexpr int rounds = 24;
    std::vector<int> owner(cells.size(), -1);
    for (int round = 0; round < rounds; ++round) {
        bool moved = false;
        const Finder finder(centres.data(), static_cast<int>(centres.size()));
        for (size_t i = 0; i < cells.size(); ++i) {
            const int best = finder.nearest(cells[i].lab);
            if (owner[i] != best) moved = true;
            owner[i] = best;
        }
        if (!moved) break;
        std::vector<double> sum(centres.size() * 4, 0.0);
        for (size_t i = 0; i < cells.size(); ++i) {
            double* s = &sum[static_cast<size_t>(owner[i]) * 4];
            s[0] += cells[i].weight * cells[i].lab.l;
            s[1] += cells[i].weight * cells[i].lab.a;
            s[2] += cells[i].weight * cells[i].lab.b;
            s[3] += cells[i].weight;
        }
        for (size_t k = 0; k < centres.size(); ++k) {
            const double* s = &sum[k * 4];
            if (s[3] > 0)
                centres[k] = {static_cast<float>(s[0] / s[3]), static_cast<float>(s[1] / s[3]),
                              static_cast<float>(s[2] / s[3])};
        }
    }
}

std::vector<int> choose_palette_256(const uint8_t* rgb, size_t pixels, const Target& target) {
    std::vector<int> entries;
    std::vector<uint32_t> colours;
    auto add = [&entries](int e) {
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    };
    if (few_colours(rgb, pixels, static_cast<size_t>(target.colours), colours)) {
        for (uint32_t c : colours)
            add(target.pack(level_of_byte(c >> 16, target), level_of_byte((c >> 8) & 0xFF, target),
                            level_of_byte(c & 0xFF, target)));
        return entries;
    }
    const std::vector<Cell> cells = gather_cells_256(rgb, pixels);
    std::vector<Lab> centres = split_cells_256(cells, static_cast<size_t>(target.colours));
    settle_centres_256(cells, centres);
    for (const Lab& c : centres) add(lab_to_bytes(c, target));
    return entries;
}


// The same filling of unused entries for a palette of 8-bit levels, while the picture
// has colours it lacks: each unused entry takes the colour of the grid cell
// (4-bit levels) with the largest total error, until every entry is used.
// This also gives a small colour of its own to what the palette's large
// groups had swallowed.
void use_every_entry_256(const uint8_t* rgb, size_t w, size_t h, const Target& target, const ReduceSettings& settings,
                     std::vector<int>& entries, int protected_entry, std::vector<uint8_t>& index) {
    const size_t pixels = w * h;
    constexpr int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        std::vector<size_t> used(entries.size(), 0);
        for (uint8_t v : index) ++used[v];
        int unused = -1;
        for (size_t e = 0; e < entries.size(); ++e)
            if (used[e] == 0 && static_cast<int>(e) != protected_entry) {
                unused = static_cast<int>(e);
                break;
            }
        const bool room = static_cast<int>(entries.size()) < settings.colours;
        if (unused < 0 && !room) return;
        // The error of every grid cell, as mapped now.
        const Palette palette = palette_of(entries, target);
        std::vector<double> error(grid_colours, 0.0);
        std::vector<int> cell_colour(grid_colours, -1);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* p = rgb + 3 * i;
            const int cell = grid_index(p[0] * 15 / 255, p[1] * 15 / 255, p[2] * 15 / 255);
            const Lab lab = bytes_to_lab(p[0], p[1], p[2]);
            error[static_cast<size_t>(cell)] += std::sqrt(distance_squared(lab, palette.lab[index[i]]));
            if (cell_colour[static_cast<size_t>(cell)] < 0) cell_colour[static_cast<size_t>(cell)] = static_cast<int>(i);
        }
        int worst = -1;
        for (int cell = 0; cell < grid_colours; ++cell) {
            if (cell_colour[static_cast<size_t>(cell)] < 0 || error[static_cast<size_t>(cell)] <= 0) continue;
            const int candidate = packed_of_bytes(rgb + 3 * static_cast<size_t>(cell_colour[static_cast<size_t>(cell)]), target);
            if (std::find(entries.begin(), entries.end(), candidate) != entries.end()) continue;
            if (worst < 0 || error[static_cast<size_t>(cell)] > error[static_cast<size_t>(worst)]) worst = cell;
        }
        if (worst < 0) return;
        // The cell's mean colour, on the target's grid.
        double sum[3] = {0, 0, 0};
        double n = 0;
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* p = rgb + 3 * i;
            if (grid_index(p[0] * 15 / 255, p[1] * 15 / 255, p[2] * 15 / 255) != worst) continue;
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
            n += 1;
        }
        const uint8_t mean[3] = {static_cast<uint8_t>(std::lround(sum[0] / n)), static_cast<uint8_t>(std::lround(sum[1] / n)),
                                 static_cast<uint8_t>(std::lround(sum[2] / n))};
        int candidate = packed_of_bytes(mean, target);
        if (std::find(entries.begin(), entries.end(), candidate) != entries.end())
            candidate = packed_of_bytes(rgb + 3 * static_cast<size_t>(cell_colour[static_cast<size_t>(worst)]), target);
        if (unused >= 0)
            entries[static_cast<size_t>(unused)] = candidate;
        else
            entries.push_back(candidate);
        map_pixels(rgb, w, h, palette_of(entries, target), settings, index.data());
    }
}

bool is_black(int packed, const Target& target) {
    return target.level(packed, 0) == 0 && target.level(packed, 1) == 0 && target.level(packed, 2) == 0;
}

ReducedImage reduce(const uint8_t* rgb, int width, int height, const ReduceSettings& settings) {
    ReducedImage out;
    if (rgb == nullptr || width <= 0 || height <= 0) return out;
    const Target target{std::clamp(settings.colours, 1, max_palette_size), settings.grid_4bit ? level_count : 256};
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const size_t pixels = w * h;

    std::vector<int> entries;
    const bool fixed = settings.palette != nullptr;
    if (fixed) {
        for (int i = 0; i < std::min(settings.palette->size, max_palette_size); ++i)
            entries.push_back(packed_of_bytes(settings.palette->colour[i], target));
    } else {
        entries = settings.grid_4bit ? choose_palette(rgb, pixels, target) : choose_palette_256(rgb, pixels, target);
        if (entries.size() > static_cast<size_t>(target.colours)) entries.resize(static_cast<size_t>(target.colours));
    }
    int black = -1;
    for (size_t e = 0; e < entries.size(); ++e)
        if (is_black(entries[e], target)) {
            black = static_cast<int>(e);
            break;
        }
    if (settings.need_black && black < 0) {
        const int limit = fixed ? (settings.grid_4bit ? 16 : max_palette_size) : target.colours;
        if (static_cast<int>(entries.size()) < limit) {
            entries.push_back(0);
            black = static_cast<int>(entries.size()) - 1;
            out.black_added = true;
        } else if (!fixed) {
            // In place of the entry that the fewest pixels take.
            std::vector<uint8_t> index(pixels);
            map_nearest(rgb, pixels, palette_of(entries, target), index.data());
            std::vector<size_t> used(entries.size(), 0);
            for (uint8_t v : index) ++used[v];
            black = static_cast<int>(std::min_element(used.begin(), used.end()) - used.begin());
            entries[static_cast<size_t>(black)] = 0;
            out.black_added = true;
        }
    }
    if (!fixed) {
        // Darkest first, so that colour 0 is the background a cleared
        // screen shows.
        const Palette unsorted = palette_of(entries, target);
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            return unsorted.lab[x].l < unsorted.lab[y].l ||
                   (unsorted.lab[x].l == unsorted.lab[y].l && entries[x] < entries[y]);
        });
        std::vector<int> sorted;
        int new_black = -1;
        for (size_t i = 0; i < order.size(); ++i) {
            sorted.push_back(entries[order[i]]);
            if (static_cast<int>(order[i]) == black) new_black = static_cast<int>(i);
        }
        entries = std::move(sorted);
        black = new_black;
    }

    out.width = width;
    out.height = height;
    out.index.assign(pixels, 0);
    map_pixels(rgb, w, h, palette_of(entries, target), settings, out.index.data());
    if (!fixed) {
        if (settings.grid_4bit)
            use_every_entry(rgb, w, h, target, settings, entries, settings.need_black ? black : -1, out.index);
        else
            use_every_entry_256(rgb, w, h, target, settings, entries, settings.need_black ? black : -1, out.index);
        // Entries added at the end keep the darkest-first order only roughly;
        // the numbers stay as mapped.
    }
    out.colours = static_cast<int>(entries.size());
    out.black = black;
    for (size_t e = 0; e < entries.size(); ++e)
        for (int c = 0; c < 3; ++c) out.palette[e][c] = static_cast<uint8_t>(target.level(entries[e], c));
    return out;
}

}  // namespace

ReducedImage reduce_picture(const uint8_t* rgb, int width, int height, const ReduceSettings& settings) {
    return reduce(rgb, width, height, settings);
}

ReducedImage reduce_to_16_colours(const uint8_t* rgb, int width, int height, Dither dither) {
    ReduceSettings settings;
    settings.dither = dither;
    return reduce(rgb, width, height, settings);
}

ReducedImage reduce_to_256_colours(const uint8_t* rgb, int width, int height, Dither dither) {
    ReduceSettings settings;
    settings.colours = max_palette_size;
    settings.grid_4bit = false;
    settings.dither = dither;
    return reduce(rgb, width, height, settings);
}

bool few_coloured(const uint8_t* rgb, size_t pixels) {
    std::vector<uint8_t> seen(1u << 21, 0);  // one bit per 24-bit colour
    size_t distinct = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3 * i;
        const uint32_t c = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        uint8_t& byte = seen[c >> 3];
        const uint8_t bit = static_cast<uint8_t>(1u << (c & 7));
        if (byte & bit) continue;
        byte = static_cast<uint8_t>(byte | bit);
        if (++distinct > 256) return false;
    }
    return true;
}

double mean_delta_e(const uint8_t* a, const uint8_t* b, size_t pixels) {
    if (pixels == 0) return 0.0;
    double total = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = a + 3 * i;
        const uint8_t* q = b + 3 * i;
        total += std::sqrt(static_cast<double>(
            distance_squared(bytes_to_lab(p[0], p[1], p[2]), bytes_to_lab(q[0], q[1], q[2]))));
    }
    return total / static_cast<double>(pixels);
}

}  // namespace imaging
