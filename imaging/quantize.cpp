// SPDX-License-Identifier: MIT
// Reduction of a true-colour picture to the PC-98's 16 analog colours, or to
// 256 colours of 8-bit levels.
//
// The palette is chosen in CIELAB, where distances follow what the eye sees:
//   1. the picture's colours are gathered in a histogram of 5-bit cells;
//   2. a variance split of the cells gives 16 (or 256) starting colours,
//      which k-means then settles;
//   3. for 16 colours, k-means again by perceived difference (CIELAB with
//      lightness, chroma and hue each weighed by how much of it the eye
//      tolerates at that colour), then each colour is snapped to the
//      perceptually nearest colour of the 4-bit level grid (16 x 16 x 16),
//      and a descent on the grid moves single entries one level at a time,
//      or trades one for a colour of the worst-served, where that lowers the
//      picture's total cost, since the best grid palette is often
//      not the snapped best free palette.
// 256 colours of 8-bit levels go their own way (see choose_palette_256):
// with so many entries the histogram must be fine, so the picture's own
// distinct colours are clustered, in a space where a plain distance follows
// the CIEDE2000 difference, and each centre becomes the 8-bit levels nearest
// to it there; a level step is too small for a descent on the grid.
// A picture that already has few enough colours keeps them (snapped).
// Mapping without a dither takes the entry that looks nearest (on the
// 4-bit grid and with 8-bit levels alike); otherwise the nearest palette
// colour in CIELAB, or a dither: a serpentine error diffusion refined
// against the error seen through a small blur, with flat areas kept to two
// colours, or a Bayer pattern.
// Everything is sequential and uses no random numbers: the same picture
// always gives the same result.
#include "imaging/quantize.h"

#include "imaging/palette_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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


// How different two colours look, as the eye judges small differences: the
// lightness, chroma and hue differences of CIELAB, each divided by how much
// of it the eye tolerates at that colour. The eye forgives a chroma change
// of a saturated colour more than the same change near grey, and a change of
// lightness far from mid grey more than near it; near grey, red-green is
// stretched, and blues have a term coupling chroma and hue.
//
// Near a colour this is a quadratic form of the CIELAB difference: the
// `Sensitivity` of that colour, with no term coupling lightness to the
// other two. It is cheap to evaluate, so the palette search and the mapping
// use it; `perceived_difference` is the full formula, for colours far apart
// or where the exact answer matters.
struct Sensitivity {
    float l;            // per squared lightness difference
    float aa, ab, bb;   // the form of the (a, b) difference: aa da^2 + 2 ab da db + bb db^2
};

constexpr float pi_f = 3.14159265358979f;
constexpr float degree = pi_f / 180.0f;

float lightness_tolerance(float l) {
    const float m = (l - 50.0f) * (l - 50.0f);
    return 1.0f + 0.015f * m / std::sqrt(20.0f + m);
}

// 0.5 (1 - sqrt(C^7 / (C^7 + 25^7))): how much a is stretched near grey.
float grey_stretch(float chroma) {
    const float c7 = std::pow(chroma, 7.0f);
    return 0.5f * (1.0f - std::sqrt(c7 / (c7 + 6103515625.0f)));
}

float hue_weight(float h) {  // h in degrees
    return 1.0f - 0.17f * std::cos((h - 30.0f) * degree) + 0.24f * std::cos(2.0f * h * degree) +
           0.32f * std::cos((3.0f * h + 6.0f) * degree) - 0.20f * std::cos((4.0f * h - 63.0f) * degree);
}

// The chroma-hue coupling of the blues.
float blue_rotation(float chroma, float h) {
    const float c7 = std::pow(chroma, 7.0f);
    const float turn = 30.0f * std::exp(-((h - 275.0f) / 25.0f) * ((h - 275.0f) / 25.0f));
    return -std::sin(2.0f * turn * degree) * 2.0f * std::sqrt(c7 / (c7 + 6103515625.0f));
}

Sensitivity sensitivity_at(const Lab& c) {
    const float sl = lightness_tolerance(c.l);
    const float stretch = 1.0f + grey_stretch(std::sqrt(c.a * c.a + c.b * c.b));
    const float a = c.a * stretch;
    const float chroma = std::sqrt(a * a + c.b * c.b);
    Sensitivity s{1.0f / (sl * sl), 0, 0, 0};
    if (chroma < 1e-3f) {
        s.aa = stretch * stretch;
        s.bb = 1.0f;
        return s;
    }
    float h = std::atan2(c.b, a) / degree;
    if (h < 0) h += 360.0f;
    const float sc = 1.0f + 0.045f * chroma, sh = 1.0f + 0.015f * chroma * hue_weight(h);
    const float rt = blue_rotation(chroma, h);
    // Chroma and hue differences in terms of the stretched (a, b) difference:
    // along and across the colour's direction.
    const float ua = a / chroma, ub = c.b / chroma;
    const float j[2][2] = {{ua * stretch, ub}, {-ub * stretch, ua}};
    const float q[2][2] = {{1.0f / (sc * sc), rt / (2.0f * sc * sh)}, {rt / (2.0f * sc * sh), 1.0f / (sh * sh)}};
    // s = j^T q j
    float m[2][2];
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k) {
            float v = 0;
            for (int x = 0; x < 2; ++x)
                for (int y = 0; y < 2; ++y) v += j[x][r] * q[x][y] * j[y][k];
            m[r][k] = v;
        }
    s.aa = m[0][0];
    s.ab = 0.5f * (m[0][1] + m[1][0]);
    s.bb = m[1][1];
    return s;
}

float perceived_squared(const Lab& x, const Sensitivity& s, const Lab& y) {
    const float dl = x.l - y.l, da = x.a - y.a, db = x.b - y.b;
    return s.l * dl * dl + s.aa * da * da + 2.0f * s.ab * da * db + s.bb * db * db;
}

// The mean of both colours' forms: the formula judges by the two colours'
// mean chroma and hue, which this follows far more closely than the form of
// either colour alone.
float perceived_squared(const Lab& x, const Sensitivity& sx, const Lab& y, const Sensitivity& sy) {
    const Sensitivity both{sx.l + sy.l, sx.aa + sy.aa, sx.ab + sy.ab, sx.bb + sy.bb};
    return 0.5f * perceived_squared(x, both, y);
}

// The forms of the grid colours.
const std::vector<Sensitivity>& grid_forms() {
    static const std::vector<Sensitivity> table = [] {
        std::vector<Sensitivity> t;
        for (const Lab& c : grid_lab()) t.push_back(sensitivity_at(c));
        return t;
    }();
    return table;
}

// The full formula, symmetric in its two colours. Hue angles are kept as
// directions (cosine and sine), so that only the blues need an angle.
float perceived_difference(const Lab& x, const Lab& y) {
    constexpr float pow25_7 = 6103515625.0f;
    const float c1 = std::sqrt(x.a * x.a + x.b * x.b), c2 = std::sqrt(y.a * y.a + y.b * y.b);
    const float mc = 0.5f * (c1 + c2), mc2 = mc * mc, mc7 = mc2 * mc2 * mc2 * mc;
    const float stretch = 1.5f - 0.5f * std::sqrt(mc7 / (mc7 + pow25_7));
    const float a1 = x.a * stretch, a2 = y.a * stretch;
    const float cp1 = std::sqrt(a1 * a1 + x.b * x.b), cp2 = std::sqrt(a2 * a2 + y.b * y.b);
    const float dl = y.l - x.l, dc = cp2 - cp1;
    // The hue difference 2 sqrt(C1 C2) sin(dh / 2), squared, and its sign.
    const float cross = a1 * y.b - x.b * a2;
    const float dh2 = std::max(0.0f, 2.0f * (cp1 * cp2 - a1 * a2 - x.b * y.b));
    // The mean hue: the direction halfway between the two, or the one hue
    // when the other colour is grey.
    float ca = 1.0f, sa = 0.0f;
    if (cp1 > 0 && cp2 > 0) {
        float u = a1 / cp1 + a2 / cp2, v = x.b / cp1 + y.b / cp2;
        float n = std::sqrt(u * u + v * v);
        if (n < 1e-6f) {  // opposite hues: halfway by the angles
            float h1 = std::atan2(x.b, a1), h2 = std::atan2(y.b, a2);
            if (h1 < 0) h1 += 2 * pi_f;
            if (h2 < 0) h2 += 2 * pi_f;
            u = std::cos(0.5f * (h1 + h2));
            v = std::sin(0.5f * (h1 + h2));
            n = 1.0f;
        }
        ca = u / n;
        sa = v / n;
    } else if (cp1 > 0) {
        ca = a1 / cp1;
        sa = x.b / cp1;
    } else if (cp2 > 0) {
        ca = a2 / cp2;
        sa = y.b / cp2;
    }
    // 1 - 0.17 cos(h - 30) + 0.24 cos 2h + 0.32 cos(3h + 6) - 0.20 cos(4h - 63)
    const float c2h = 2 * ca * ca - 1, s2h = 2 * sa * ca;
    const float c3h = ca * (4 * ca * ca - 3), s3h = sa * (3 - 4 * sa * sa);
    const float c4h = 2 * c2h * c2h - 1, s4h = 2 * s2h * c2h;
    const float t = 1.0f - 0.17f * (ca * 0.8660254f + sa * 0.5f) + 0.24f * c2h +
                    0.32f * (c3h * 0.9945219f - s3h * 0.1045285f) - 0.20f * (c4h * 0.4539905f + s4h * 0.8910065f);
    const float mcp = 0.5f * (cp1 + cp2);
    const float sl = lightness_tolerance(0.5f * (x.l + y.l));
    const float sc = 1.0f + 0.045f * mcp, sh = 1.0f + 0.015f * mcp * t;
    const float tl = dl / sl, tc = dc / sc, th2 = dh2 / (sh * sh);
    float sum = tl * tl + tc * tc + th2;
    // Blues (mean hue within 75 degrees of 275): chroma and hue interact.
    if (ca * 0.0871557f - sa * 0.9961947f > 0.2588190f) {
        float h = std::atan2(sa, ca) / degree;
        if (h < 0) h += 360.0f;
        const float mcp2 = mcp * mcp, mcp7 = mcp2 * mcp2 * mcp2 * mcp;
        const float turn = 30.0f * std::exp(-((h - 275.0f) / 25.0f) * ((h - 275.0f) / 25.0f));
        const float rt = -std::sin(2.0f * turn * degree) * 2.0f * std::sqrt(mcp7 / (mcp7 + pow25_7));
        const float th = (cross < 0 ? -1.0f : 1.0f) * std::sqrt(th2);
        sum += rt * tc * th;
    }
    return std::sqrt(std::max(0.0f, sum));
}



struct SensedCell {
    Lab lab;
    Sensitivity s;
    double weight;
};

std::vector<SensedCell> sense(const std::vector<Cell>& cells) {
    std::vector<SensedCell> out;
    out.reserve(cells.size());
    for (const Cell& c : cells) out.push_back({c.lab, sensitivity_at(c.lab), c.weight});
    return out;
}

// k-means by perceived difference: a centre is the point that minimises the
// weighted sum of its cells' squared perceived distances (with the centre's
// form held as it was at the start of the round).
void settle_perceived(const std::vector<SensedCell>& cells, std::vector<Lab>& centres, int rounds) {
    std::vector<int> owner(cells.size(), -1);
    std::vector<Sensitivity> forms(centres.size());
    for (int round = 0; round < rounds; ++round) {
        bool moved = false;
        for (size_t k = 0; k < centres.size(); ++k) forms[k] = sensitivity_at(centres[k]);
        for (size_t i = 0; i < cells.size(); ++i) {
            int best = 0;
            float best_d = std::numeric_limits<float>::max();
            for (size_t k = 0; k < centres.size(); ++k) {
                const float d = perceived_squared(cells[i].lab, cells[i].s, centres[k], forms[k]);
                if (d < best_d) {
                    best_d = d;
                    best = static_cast<int>(k);
                }
            }
            if (owner[i] != best) moved = true;
            owner[i] = best;
        }
        if (!moved) break;
        // Per centre: sum of w*l, w*sl*L ; 2x2 sum of w*M and w*M*x.
        std::vector<std::array<double, 8>> sum(centres.size(), std::array<double, 8>{});
        for (size_t i = 0; i < cells.size(); ++i) {
            auto& s = sum[static_cast<size_t>(owner[i])];
            const double w = cells[i].weight;
            const Sensitivity& mi = cells[i].s;
            const Sensitivity& mc = forms[static_cast<size_t>(owner[i])];
            const Sensitivity m{mi.l + mc.l, mi.aa + mc.aa, mi.ab + mc.ab, mi.bb + mc.bb};
            const Lab& x = cells[i].lab;
            s[0] += w * m.l;
            s[1] += w * m.l * x.l;
            s[2] += w * m.aa;
            s[3] += w * m.ab;
            s[4] += w * m.bb;
            s[5] += w * (m.aa * x.a + m.ab * x.b);
            s[6] += w * (m.ab * x.a + m.bb * x.b);
        }
        for (size_t k = 0; k < centres.size(); ++k) {
            const auto& s = sum[k];
            if (s[0] <= 0) continue;
            const double det = s[2] * s[4] - s[3] * s[3];
            if (!(det > 0)) continue;
            centres[k] = {static_cast<float>(s[1] / s[0]), static_cast<float>((s[4] * s[5] - s[3] * s[6]) / det),
                          static_cast<float>((s[2] * s[6] - s[3] * s[5]) / det)};
        }
    }
}

int nearest_grid_perceived(const Lab& c) {
    const auto& grid = grid_lab();
    const auto& forms = grid_forms();
    const Sensitivity s = sensitivity_at(c);
    int best = 0;
    float best_d = std::numeric_limits<float>::max();
    for (int i = 0; i < grid_colours; ++i) {
        const float d = perceived_squared(c, s, grid[i], forms[static_cast<size_t>(i)]);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}


// The cells as arrays, so that the cost of one candidate entry over all of
// them is a loop the compiler vectorises.
struct CellArrays {
    std::vector<float> l, a, b, sl, saa, sab, sbb, weight;
    size_t size() const { return l.size(); }
};

CellArrays arrays_of(const std::vector<SensedCell>& cells) {
    CellArrays c;
    for (const SensedCell& x : cells) {
        c.l.push_back(x.lab.l);
        c.a.push_back(x.lab.a);
        c.b.push_back(x.lab.b);
        c.sl.push_back(x.s.l);
        c.saa.push_back(x.s.aa);
        c.sab.push_back(2.0f * x.s.ab);
        c.sbb.push_back(x.s.bb);
        c.weight.push_back(static_cast<float>(x.weight));
    }
    // Padding to a whole number of lanes, of weight 0.
    while (c.l.size() % 8 != 0) {
        for (auto* v : {&c.l, &c.a, &c.b, &c.saa, &c.sab, &c.weight}) v->push_back(0.0f);
        c.sl.push_back(1.0f);
        c.sbb.push_back(1.0f);
    }
    return c;
}

// Moves single palette entries to a neighbouring grid colour (one level up or
// down in any of the channels) where that lowers the total cost of the cells,
// for up to max_passes sweeps over the entries; then, up to `relocations`
// times, makes the best trade of one entry for one of the colours nearest the
// worst-served cells, which the small steps cannot reach, and sweeps again. The cost of
// a cell is its perceived distance d to the nearest entry, plus
// tail_weight (d - tail) beyond `tail` and far_weight (d - far) beyond `far`,
// so that few, far colours are not given up for many near ones; keeping each
// cell's best and second-best cost lets one candidate be judged in one pass.
// Returns the total cost (that of the palette given, with no sweeps).
double refine_perceived(const std::vector<SensedCell>& sensed, std::vector<int>& entries, float tail, float tail_weight,
                      float far, float far_weight, int max_passes, int relocations) {
    const auto& grid = grid_lab();
    const CellArrays cells = arrays_of(sensed);
    const size_t n = cells.size(), k = entries.size();
    auto cost = [tail, tail_weight, far, far_weight](float q) {
        const float d = std::sqrt(q);
        return d + tail_weight * std::max(0.0f, d - tail) + far_weight * std::max(0.0f, d - far);
    };
    const auto& forms = grid_forms();
    auto form = [&cells](size_t i, const Lab& y, const Sensitivity& s) {
        const float dl = cells.l[i] - y.l, da = cells.a[i] - y.a, db = cells.b[i] - y.b;
        return 0.5f * ((cells.sl[i] + s.l) * dl * dl + (cells.saa[i] + s.aa) * da * da +
                       (cells.sab[i] + 2.0f * s.ab) * da * db + (cells.sbb[i] + s.bb) * db * db);
    };
    std::vector<float> best(n), second(n), without(n);
    std::vector<int> best_entry(n), second_entry(n);
    auto rank_cells = [&] {
        for (size_t i = 0; i < n; ++i) {
            float d1 = std::numeric_limits<float>::max(), d2 = d1;
            int e1 = 0, e2 = 0;
            for (size_t e = 0; e < k; ++e) {
                const size_t at = static_cast<size_t>(entries[e]);
                const float d = cost(form(i, grid[at], forms[at]));
                if (d < d1) {
                    d2 = d1;
                    e2 = e1;
                    d1 = d;
                    e1 = static_cast<int>(e);
                } else if (d < d2) {
                    d2 = d;
                    e2 = static_cast<int>(e);
                }
            }
            best[i] = d1;
            second[i] = d2;
            best_entry[i] = e1;
            second_entry[i] = e2;
        }
    };
    auto leave_out = [&](size_t e) {
        for (size_t i = 0; i < n; ++i) without[i] = best_entry[i] == static_cast<int>(e) ? second[i] : best[i];
    };
    // The total with the entry left out (`without`) replaced by one of this colour.
    auto total_with = [&](int grid_colour) {
        const Lab& y = grid[static_cast<size_t>(grid_colour)];
        const Sensitivity& s = forms[static_cast<size_t>(grid_colour)];
        double total = 0;
#if defined(__SSE2__)
        const __m128 yl = _mm_set1_ps(y.l), ya = _mm_set1_ps(y.a), yb = _mm_set1_ps(y.b);
        const __m128 fl = _mm_set1_ps(s.l), faa = _mm_set1_ps(s.aa), fab = _mm_set1_ps(2.0f * s.ab),
                     fbb = _mm_set1_ps(s.bb), half = _mm_set1_ps(0.5f);
        const __m128 tail4 = _mm_set1_ps(tail), weight4 = _mm_set1_ps(tail_weight), zero = _mm_setzero_ps();
        const __m128 far4 = _mm_set1_ps(far), far_weight4 = _mm_set1_ps(far_weight);
        for (size_t i = 0; i < n; i += 8) {
            __m128 sum = zero;
            for (size_t j = i; j < i + 8; j += 4) {
                const __m128 dl = _mm_sub_ps(_mm_loadu_ps(&cells.l[j]), yl);
                const __m128 da = _mm_sub_ps(_mm_loadu_ps(&cells.a[j]), ya);
                const __m128 db = _mm_sub_ps(_mm_loadu_ps(&cells.b[j]), yb);
                __m128 q = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(&cells.sl[j]), fl), _mm_mul_ps(dl, dl));
                q = _mm_add_ps(q, _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(&cells.saa[j]), faa), _mm_mul_ps(da, da)));
                q = _mm_add_ps(q, _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(&cells.sab[j]), fab), _mm_mul_ps(da, db)));
                q = _mm_add_ps(q, _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(&cells.sbb[j]), fbb), _mm_mul_ps(db, db)));
                const __m128 d = _mm_sqrt_ps(_mm_max_ps(_mm_mul_ps(half, q), zero));
                const __m128 c = _mm_add_ps(_mm_add_ps(d, _mm_mul_ps(weight4, _mm_max_ps(zero, _mm_sub_ps(d, tail4)))),
                                            _mm_mul_ps(far_weight4, _mm_max_ps(zero, _mm_sub_ps(d, far4))));
                sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(&cells.weight[j]), _mm_min_ps(_mm_loadu_ps(&without[j]), c)));
            }
            float lanes[4];
            _mm_storeu_ps(lanes, sum);
            total += static_cast<double>(lanes[0] + lanes[1]) + static_cast<double>(lanes[2] + lanes[3]);
        }
#else
        for (size_t i = 0; i < n; ++i)
            total += cells.weight[i] * std::min(without[i], cost(std::max(0.0f, form(i, y, s))));
#endif
        return total;
    };
    rank_cells();
    double current = 0;
    for (size_t i = 0; i < n; ++i) current += cells.weight[i] * best[i];
    // A change is kept only when it gains more than the rounding of the sums.
    auto gains = [&](double t, double than) { return t < than - 1e-5 * current; };
    // Entries whose moves were all tried with no gain since the cells they
    // serve (as best or second best) last changed: they need no new try.
    std::vector<uint8_t> settled(k, 0);
    auto rerank = [&] {
        const std::vector<float> old_best = best, old_second = second;
        const std::vector<int> old_best_entry = best_entry, old_second_entry = second_entry;
        rank_cells();
        for (size_t i = 0; i < n; ++i)
            if (best[i] != old_best[i] || second[i] != old_second[i] || best_entry[i] != old_best_entry[i] ||
                second_entry[i] != old_second_entry[i])
                for (int e : {old_best_entry[i], old_second_entry[i], best_entry[i], second_entry[i]})
                    settled[static_cast<size_t>(e)] = 0;
    };
    auto descend = [&] {
        for (int pass = 0; pass < max_passes; ++pass) {
            bool improved = false;
            for (size_t e = 0; e < k; ++e) {
                if (settled[e]) continue;
                const int here = entries[e];
                const int r = here / (level_count * level_count), g = (here / level_count) % level_count,
                          b = here % level_count;
                int best_candidate = -1;
                double best_total = current;
                leave_out(e);
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dg = -1; dg <= 1; ++dg)
                        for (int db = -1; db <= 1; ++db) {
                            const int nr = r + dr, ng = g + dg, nb = b + db;
                            if ((dr | dg | db) == 0 || nr < 0 || ng < 0 || nb < 0 || nr >= level_count ||
                                ng >= level_count || nb >= level_count)
                                continue;
                            const int candidate = grid_index(nr, ng, nb);
                            if (std::find(entries.begin(), entries.end(), candidate) != entries.end()) continue;
                            const double t = total_with(candidate);
                            if (gains(t, best_total)) {
                                best_total = t;
                                best_candidate = candidate;
                            }
                        }
                if (best_candidate >= 0) {
                    entries[e] = best_candidate;
                    current = best_total;
                    rerank();
                    improved = true;
                } else {
                    settled[e] = 1;
                }
            }
            if (!improved) break;
        }
    };
    descend();
    constexpr size_t candidates_wanted = 8;
    for (int round = 0; round < relocations; ++round) {
        // Candidates: the grid colours nearest the worst-served cells.
        std::vector<size_t> order;
        for (size_t i = 0; i < n; ++i)
            if (cells.weight[i] > 0) order.push_back(i);
        const size_t m = std::min(order.size(), candidates_wanted * 4);
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m), order.end(),
                          [&](size_t x, size_t y) {
                              const double ex = cells.weight[x] * best[x], ey = cells.weight[y] * best[y];
                              return ex > ey || (ex == ey && x < y);
                          });
        std::vector<int> candidates;
        for (size_t j = 0; j < m && candidates.size() < candidates_wanted; ++j) {
            const int c = nearest_grid_perceived(sensed[order[j]].lab);
            if (std::find(entries.begin(), entries.end(), c) != entries.end()) continue;
            if (std::find(candidates.begin(), candidates.end(), c) != candidates.end()) continue;
            candidates.push_back(c);
        }
        double best_total = current;
        int best_e = -1, best_c = -1;
        for (size_t e = 0; e < k; ++e) {
            leave_out(e);
            for (int c : candidates) {
                const double t = total_with(c);
                if (gains(t, best_total)) {
                    best_total = t;
                    best_e = static_cast<int>(e);
                    best_c = c;
                }
            }
        }
        if (best_e < 0) break;
        entries[static_cast<size_t>(best_e)] = best_c;
        current = best_total;
        rerank();
        settled[static_cast<size_t>(best_e)] = 0;
        descend();
    }
    return current;
}


// The 16-colour palette on the 4-bit grid: a variance split of the cells
// and k-means give the start, which k-means by perceived distance settles;
// each centre goes to its nearest grid colour, and the descent on the grid
// finishes. Its cost grows faster beyond a perceived distance of 4 (a clearly
// visible difference). A second descent from the same start also weighs
// cells more than 10 away (another colour) much more, so that a small area
// of a colour of its own (an eye, a badge) keeps a colour near it rather than
// taking its neighbour's; its palette is taken when it costs the picture at
// most half a percent more by the first cost. The weights were measured on
// real pictures: heavier ones give away more of the mean error than they
// gain.
std::vector<int> choose_grid_palette(const std::vector<Cell>& plain, size_t count) {
    constexpr float tail = 4.0f, tail_weight = 0.5f, far = 10.0f, far_weight = 4.0f, nowhere = 1e9f;
    constexpr int settle_rounds = 24, descent_passes = 1, relocations = 2;
    constexpr double allowance = 1.005;
    std::vector<Lab> centres = split_cells(plain, count);
    settle_centres(plain, centres);
    const std::vector<SensedCell> cells = sense(plain);
    settle_perceived(cells, centres, settle_rounds);
    std::vector<int> start;
    for (const Lab& c : centres) {
        const int e = nearest_grid_perceived(c);
        if (std::find(start.begin(), start.end(), e) == start.end()) start.push_back(e);
    }
    std::vector<int> entries = start, keeping = start;
    const double cost = refine_perceived(cells, entries, tail, tail_weight, nowhere, 0.0f, descent_passes, relocations);
    refine_perceived(cells, keeping, tail, tail_weight, far, far_weight, descent_passes, relocations);
    const double keeping_cost = refine_perceived(cells, keeping, tail, tail_weight, nowhere, 0.0f, 0, 0);
    return keeping_cost <= allowance * cost ? keeping : entries;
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

// A picture of no more colours than the target has entries takes its own
// colours, each once, on the target's grid; false for a picture of more.
bool palette_of_few_colours(const uint8_t* rgb, size_t pixels, const Target& target, std::vector<int>& entries) {
    std::vector<uint32_t> colours;
    if (!few_colours(rgb, pixels, static_cast<size_t>(target.colours), colours)) return false;
    for (uint32_t c : colours) {
        const int e = target.pack(level_of_byte(c >> 16, target), level_of_byte((c >> 8) & 0xFF, target),
                                  level_of_byte(c & 0xFF, target));
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    }
    return true;
}

std::vector<int> choose_palette(const uint8_t* rgb, size_t pixels, const Target& target) {
    std::vector<int> entries;
    if (palette_of_few_colours(rgb, pixels, target, entries)) return entries;
    return choose_grid_palette(gather_cells(rgb, pixels), static_cast<size_t>(target.colours));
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

// What the diffusion aims for.
struct DiffuseTuning {
    // An error larger than the palette's neighbouring colours can absorb (a
    // colour outside their range) would otherwise pile up and smear across
    // the picture, so each pixel of the scan passes on at most a bounded
    // error, per CIELAB component.
    float max_error = 10.0f;
    // Without the refinement (a large picture, or a palette of more than
    // 16 entries), a pixel this near an entry takes it and passes nothing
    // on, so that flat areas stay flat; with many entries, close together,
    // the zone is smaller, so that the diffusion still mixes neighbouring
    // entries where it helps.
    float dead_zone = 2.5f;
    float dead_zone_many = 0.6f;
    // Flat areas: windows of this side whose levels are within this range.
    int flat_side = 8;
    int flat_range = 2;
    // In a flat area, the second entry fades out as the third nearest comes
    // within this distance of it (delta E), so that where the pair changes
    // the area shows the nearest entry alone.
    float pair_gap = 1.0f;
    float pair_fade = 2.0f;
    // The refinement: the blur the eye sees (its sigma, in pixels), the
    // weight of each pixel's own error beside the blurred error, the most
    // passes, and for compact the worth of a pixel that continues a copy
    // (as a share of the blurred error of a step between neighbouring
    // entries).
    float sigma = 1.0f;
    float own_weight = 0.2f;
    float own_weight_compact = 0.14f;
    int passes = 4;
    float copy_worth = 0.18f;
};

constexpr DiffuseTuning diffuse_tuning{};

// Above this many pixels (more than a full HD screen), the scan alone
// diffuses: the flat areas and the refinement take some 80 bytes a pixel.
constexpr size_t most_refined_pixels = size_t{1} << 21;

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

// The nearest entry by how different the colours look. Each distinct colour
// is judged once: by the form of its 5-bit cell (the form changes slowly
// across colours), and where the two best entries come close, the full
// formula decides between them.
// The cube root by Newton's method from a first guess of the exponent's
// third, to within float rounding: the library's is several times slower,
// and the mapping takes one for each channel of each distinct colour.
float quick_cbrt(float t) {
    if (!(t > 0.0f)) return 0.0f;
    uint32_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    bits = bits / 3 + 709921077u;
    float y;
    std::memcpy(&y, &bits, sizeof y);
    for (int i = 0; i < 3; ++i) y = y - (y * y * y - t) / (3.0f * y * y);
    return y;
}

// bytes_to_lab with the quick cube root.
Lab quick_lab(uint8_t r8, uint8_t g8, uint8_t b8) {
    const auto& lin = linear_table();
    const float r = lin[r8], g = lin[g8], b = lin[b8];
    const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
    const float y = 0.2126729f * r + 0.7151522f * g + 0.0721750f * b;
    const float z = (0.0193339f * r + 0.1191920f * g + 0.9503041f * b) / 1.08883f;
    constexpr float epsilon = 216.0f / 24389.0f;
    constexpr float kappa = 24389.0f / 27.0f;
    auto f = [](float t) { return t > epsilon ? quick_cbrt(t) : (kappa * t + 16.0f) / 116.0f; };
    const float fx = f(x), fy = f(y), fz = f(z);
    return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

void map_nearest_perceived(const uint8_t* rgb, size_t pixels, const Palette& palette, uint8_t* out) {
    const int n = palette.size();
    constexpr float close = 2.0f;  // in squared form distance
    std::vector<Sensitivity> forms(cell_count);
    std::vector<uint8_t> formed(cell_count, 0);
    // The entries and their forms as arrays of a whole number of lanes; the
    // padding is far from every colour.
    const size_t lanes = (static_cast<size_t>(n) + 3) / 4 * 4;
    std::vector<float> el(lanes, 1e6f), ea(lanes, 0.0f), eb(lanes, 0.0f), fl(lanes, 1.0f), faa(lanes, 1.0f),
        fab(lanes, 0.0f), fbb(lanes, 1.0f), q(lanes);
    for (size_t e = 0; e < static_cast<size_t>(n); ++e) {
        const Lab& x = palette.lab[e];
        const Sensitivity f = sensitivity_at(x);
        el[e] = x.l;
        ea[e] = x.a;
        eb[e] = x.b;
        fl[e] = f.l;
        faa[e] = f.aa;
        fab[e] = 2.0f * f.ab;
        fbb[e] = f.bb;
    }
    // The answers for colours seen, by a hash of the colour (a table of
    // about a megabyte, which a photo's colours seldom crowd): the key is the
    // colour with bit 24 set (0 for none), and a colour whose slot another
    // took is judged again.
    constexpr int slot_bits = 18;
    constexpr size_t slots = size_t{1} << slot_bits;
    std::vector<uint32_t> keys(slots, 0);
    std::vector<uint8_t> values(slots, 0);
    constexpr int shift = 8 - cell_bits;
    uint32_t last = 0;
    uint8_t last_index = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3 * i;
        const uint32_t c = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2] | (uint32_t{1} << 24);
        if (c == last) {
            out[i] = last_index;
            continue;
        }
        const size_t slot = (c * 2654435761u) >> (32 - slot_bits);
        if (keys[slot] == c) {
            out[i] = last_index = values[slot];
            last = c;
            continue;
        }
        const Lab lab = quick_lab(p[0], p[1], p[2]);
        const int cell = ((p[0] >> shift) << (2 * cell_bits)) | ((p[1] >> shift) << cell_bits) | (p[2] >> shift);
        if (!formed[static_cast<size_t>(cell)]) {
            constexpr int half = 1 << (shift - 1);
            forms[static_cast<size_t>(cell)] = sensitivity_at(bytes_to_lab(
                static_cast<uint8_t>((p[0] >> shift << shift) + half), static_cast<uint8_t>((p[1] >> shift << shift) + half),
                static_cast<uint8_t>((p[2] >> shift << shift) + half)));
            formed[static_cast<size_t>(cell)] = 1;
        }
        const Sensitivity& s = forms[static_cast<size_t>(cell)];
        // The three nearest by the forms; those of them within `close` of the
        // nearest are judged again by the full formula.
        int top[3] = {-1, -1, -1};
        float near[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::max()};
#if defined(__SSE2__)
        {
            const __m128 pl = _mm_set1_ps(lab.l), pa = _mm_set1_ps(lab.a), pb = _mm_set1_ps(lab.b);
            const __m128 sl = _mm_set1_ps(s.l), saa = _mm_set1_ps(s.aa), sab = _mm_set1_ps(2.0f * s.ab),
                         sbb = _mm_set1_ps(s.bb), half = _mm_set1_ps(0.5f);
            for (size_t e = 0; e < lanes; e += 4) {
                const __m128 dl = _mm_sub_ps(pl, _mm_loadu_ps(&el[e]));
                const __m128 da = _mm_sub_ps(pa, _mm_loadu_ps(&ea[e]));
                const __m128 db = _mm_sub_ps(pb, _mm_loadu_ps(&eb[e]));
                __m128 v = _mm_mul_ps(_mm_add_ps(sl, _mm_loadu_ps(&fl[e])), _mm_mul_ps(dl, dl));
                v = _mm_add_ps(v, _mm_mul_ps(_mm_add_ps(saa, _mm_loadu_ps(&faa[e])), _mm_mul_ps(da, da)));
                v = _mm_add_ps(v, _mm_mul_ps(_mm_add_ps(sab, _mm_loadu_ps(&fab[e])), _mm_mul_ps(da, db)));
                v = _mm_add_ps(v, _mm_mul_ps(_mm_add_ps(sbb, _mm_loadu_ps(&fbb[e])), _mm_mul_ps(db, db)));
                _mm_storeu_ps(&q[e], _mm_mul_ps(half, v));
            }
        }
#else
        for (size_t e = 0; e < lanes; ++e) {
            const float dl = lab.l - el[e], da = lab.a - ea[e], db = lab.b - eb[e];
            q[e] = 0.5f * ((s.l + fl[e]) * dl * dl + (s.aa + faa[e]) * da * da + (2.0f * s.ab + fab[e]) * da * db +
                           (s.bb + fbb[e]) * db * db);
        }
#endif
        for (int e = 0; e < n; ++e) {
            const float d = q[static_cast<size_t>(e)];
            if (d >= near[2]) continue;
            int at = 2;
            while (at > 0 && d < near[at - 1]) {
                near[at] = near[at - 1];
                top[at] = top[at - 1];
                --at;
            }
            near[at] = d;
            top[at] = e;
        }
        int best = top[0] < 0 ? 0 : top[0];
        if (top[1] >= 0 && near[1] <= close * near[0]) {
            float best_d = perceived_difference(lab, palette.lab[static_cast<size_t>(best)]);
            for (int t = 1; t < 3 && top[t] >= 0 && near[t] <= close * near[0]; ++t) {
                const float d = perceived_difference(lab, palette.lab[static_cast<size_t>(top[t])]);
                if (d < best_d || (d == best_d && top[t] < best)) {
                    best_d = d;
                    best = top[t];
                }
            }
        }
        out[i] = last_index = static_cast<uint8_t>(best);
        last = c;
        keys[slot] = c;
        values[slot] = last_index;
    }
}

using Vec = std::array<float, 3>;
Vec vec(const Lab& c) { return {c.l, c.a, c.b}; }

// The pixels that lie in a flat area: inside some window of side x side
// pixels whose levels, channel by channel, are within `range` of each
// other. Every window position counts, so a flat area is found wherever it
// lies. Each flat pixel also gets the mean level of the flat windows that
// hold it: the area's colour, smoother than the pixel's own.
struct FlatAreas {
    std::vector<uint8_t> flat;
    std::vector<Vec> mean;  // 0..255 per channel
};

FlatAreas find_flat_areas(const uint8_t* rgb, size_t w, size_t h, int side, int range) {
    FlatAreas areas;
    areas.flat.assign(w * h, 0);
    const size_t k = static_cast<size_t>(side);
    if (side <= 0 || w < k || h < k) return areas;
    areas.mean.assign(w * h, Vec{0, 0, 0});
    const size_t ww = w - k + 1, wh = h - k + 1;
    // The lowest and highest level and the sum of each channel over k
    // pixels of a row.
    std::vector<uint8_t> lo(h * ww * 3), hi(h * ww * 3);
    std::vector<uint32_t> row_sum(h * ww * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < ww; ++x)
            for (size_t c = 0; c < 3; ++c) {
                uint8_t a = 255, b = 0;
                uint32_t s = 0;
                for (size_t i = 0; i < k; ++i) {
                    const uint8_t v = rgb[(y * w + x + i) * 3 + c];
                    a = std::min(a, v);
                    b = std::max(b, v);
                    s += v;
                }
                lo[(y * ww + x) * 3 + c] = a;
                hi[(y * ww + x) * 3 + c] = b;
                row_sum[(y * ww + x) * 3 + c] = s;
            }
    // The flat windows and their means, by their top left corner.
    std::vector<uint8_t> window(wh * ww, 0);
    std::vector<Vec> window_mean(wh * ww, Vec{0, 0, 0});
    for (size_t y = 0; y < wh; ++y)
        for (size_t x = 0; x < ww; ++x) {
            bool is_flat = true;
            for (size_t c = 0; c < 3 && is_flat; ++c) {
                uint8_t a = 255, b = 0;
                for (size_t i = 0; i < k; ++i) {
                    a = std::min(a, lo[((y + i) * ww + x) * 3 + c]);
                    b = std::max(b, hi[((y + i) * ww + x) * 3 + c]);
                }
                is_flat = b - a <= range;
            }
            if (!is_flat) continue;
            window[y * ww + x] = 1;
            for (size_t c = 0; c < 3; ++c) {
                uint32_t s = 0;
                for (size_t i = 0; i < k; ++i) s += row_sum[((y + i) * ww + x) * 3 + c];
                window_mean[y * ww + x][c] = static_cast<float>(s) / static_cast<float>(k * k);
            }
        }
    // A pixel is flat when any window that holds it is: one whose corner is
    // up to k - 1 pixels to the left and above. Across, then down.
    std::vector<uint16_t> count_across(wh * w, 0);
    std::vector<Vec> sum_across(wh * w, Vec{0, 0, 0});
    for (size_t y = 0; y < wh; ++y)
        for (size_t x = 0; x < w; ++x) {
            const size_t first = x + 1 >= k ? x + 1 - k : 0, last = std::min(x, ww - 1);
            for (size_t x0 = first; x0 <= last; ++x0) {
                if (!window[y * ww + x0]) continue;
                ++count_across[y * w + x];
                for (int c = 0; c < 3; ++c) sum_across[y * w + x][c] += window_mean[y * ww + x0][c];
            }
        }
    for (size_t y = 0; y < h; ++y) {
        const size_t first = y + 1 >= k ? y + 1 - k : 0, last = std::min(y, wh - 1);
        for (size_t x = 0; x < w; ++x) {
            uint32_t count = 0;
            Vec sum{0, 0, 0};
            for (size_t y0 = first; y0 <= last; ++y0) {
                count += count_across[y0 * w + x];
                for (int c = 0; c < 3; ++c) sum[c] += sum_across[y0 * w + x][c];
            }
            if (count == 0) continue;
            areas.flat[y * w + x] = 1;
            for (int c = 0; c < 3; ++c) areas.mean[y * w + x][c] = sum[c] / static_cast<float>(count);
        }
    }
    return areas;
}

// How far along the segment from a to b (0 at a, 1 at b, clamped) a colour
// lies.
float along_segment(const Vec& c, const Vec& a, const Vec& b) {
    const float d0 = b[0] - a[0], d1 = b[1] - a[1], d2 = b[2] - a[2];
    const float length = d0 * d0 + d1 * d1 + d2 * d2;
    if (length <= 0) return 0;
    return std::clamp(((c[0] - a[0]) * d0 + (c[1] - a[1]) * d1 + (c[2] - a[2]) * d2) / length, 0.0f, 1.0f);
}

// The entries a pixel may take: any (no_limit), or the one or two of its
// flat area (a * 256 + b).
constexpr uint16_t no_limit = 0xFFFF;

// A pass over the dithered picture that lowers the error seen through a
// small blur (the picture seen from a little way off), with a share of each
// pixel's own error so that no pixel strays far from its colour: each pixel
// in turn takes the allowed entry that lowers the sum the most.
//
// The errors are CIELAB differences weighed, at each pixel's own colour,
// as the eye weighs them: a difference of chroma or hue counts less in a
// strong colour than in a grey, one of lightness less far from mid-grey.
// With E the error blurred twice, changing one pixel by d changes the
// blurred error by 2 d.W.E + k0 d.W.d (k0 the weight of the twice-blurred
// kernel at its centre), so each candidate costs a few products and only
// an accepted change updates E around it. A pass visits only the blocks
// near a change of the pass before.
//
// copy_worth > 0 (compact): a pixel equal to its neighbours two across or
// a line away continues the format's copies, and each such equality is
// worth that much.
using Form = std::array<float, 4>;

// Each pixel's weights for the refinement below: lightness, and the a-b
// plane as a symmetric form (aa, ab, bb), that of the colour's 5-bit cell
// (the form changes slowly across colours). They depend on the picture
// alone, not on the palette.
std::vector<Form> refinement_weights(const uint8_t* rgb, size_t pixels) {
    std::vector<Form> weight(pixels);
    std::vector<Form> forms(cell_count);
    std::vector<uint8_t> formed(cell_count, 0);
    constexpr int shift = 8 - cell_bits;
    constexpr int half = 1 << (shift - 1);
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = rgb + 3 * i;
        const size_t cell = static_cast<size_t>(((p[0] >> shift) << (2 * cell_bits)) | ((p[1] >> shift) << cell_bits) |
                                                (p[2] >> shift));
        if (!formed[cell]) {
            const Sensitivity s = sensitivity_at(bytes_to_lab(static_cast<uint8_t>((p[0] >> shift << shift) + half),
                                                              static_cast<uint8_t>((p[1] >> shift << shift) + half),
                                                              static_cast<uint8_t>((p[2] >> shift << shift) + half)));
            forms[cell] = {s.l, s.aa, s.ab, s.bb};
            formed[cell] = 1;
        }
        weight[i] = forms[cell];
    }
    return weight;
}

void refine_blurred(const std::vector<Lab>& lab, const std::vector<Form>& weight, size_t w, size_t h,
                    const Palette& palette, const std::vector<uint16_t>& allowed, float own_weight, float copy_worth,
                    uint8_t* out) {
    const DiffuseTuning& tune = diffuse_tuning;
    const int entries = palette.size();
    if (tune.passes <= 0 || w == 0 || h == 0 || entries < 2 || entries > 16) return;
    constexpr int radius = 3;
    float g[2 * radius + 1];
    float total = 0;
    for (int i = -radius; i <= radius; ++i)
        total += g[i + radius] = std::exp(-0.5f * static_cast<float>(i * i) / (tune.sigma * tune.sigma));
    for (float& v : g) v /= total;
    // The blur twice over, as one kernel; its far tail, under 2% of its
    // centre, is left out.
    constexpr int wide = 4;
    float k1[2 * wide + 1] = {};
    for (int i = -radius; i <= radius; ++i)
        for (int j = -radius; j <= radius; ++j)
            if (std::abs(i + j) <= wide) k1[i + j + wide] += g[i + radius] * g[j + radius];
    float k2[2 * wide + 1][2 * wide + 1];
    for (int i = 0; i <= 2 * wide; ++i)
        for (int j = 0; j <= 2 * wide; ++j) k2[i][j] = k1[i] * k1[j];
    const float k0 = k2[wide][wide];

    const size_t pixels = w * h;
    // Each pixel's error.
    std::vector<Vec> error(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const Lab& in = lab[i];
        const Lab& o = palette.lab[out[i]];
        error[i] = {o.l - in.l, o.a - in.a, o.b - in.b};
    }
    // The error blurred twice (zero outside the picture), across then down.
    const ptrdiff_t iw = static_cast<ptrdiff_t>(w), ih = static_cast<ptrdiff_t>(h);
    std::vector<float> blurred_l(pixels), blurred_a(pixels), blurred_b(pixels);
    {
        // Channel by channel, across then down, each tap over a whole row.
        std::vector<float> channel(pixels), across(pixels);
        const size_t uw = w;
        for (int c = 0; c < 3; ++c) {
            for (size_t i = 0; i < pixels; ++i) channel[i] = error[i][static_cast<size_t>(c)];
            std::fill(across.begin(), across.end(), 0.0f);
            for (size_t y = 0; y < h; ++y) {
                float* to = &across[y * uw];
                const float* from = &channel[y * uw];
                for (ptrdiff_t i = -wide; i <= wide; ++i) {
                    const float k = k1[i + wide];
                    const ptrdiff_t x0 = std::max<ptrdiff_t>(0, -i), x1 = std::min<ptrdiff_t>(iw, iw - i);
                    for (ptrdiff_t x = x0; x < x1; ++x) to[x] += k * from[x + i];
                }
            }
            std::vector<float>& down = c == 0 ? blurred_l : c == 1 ? blurred_a : blurred_b;
            std::fill(down.begin(), down.end(), 0.0f);
            for (ptrdiff_t y = 0; y < ih; ++y) {
                float* to = &down[static_cast<size_t>(y) * uw];
                for (ptrdiff_t i = std::max<ptrdiff_t>(-wide, -y); i <= wide && y + i < ih; ++i) {
                    const float k = k1[i + wide];
                    const float* from = &across[static_cast<size_t>(y + i) * uw];
                    for (size_t x = 0; x < uw; ++x) to[x] += k * from[x];
                }
            }
        }
    }
    // Every step from one entry to another, by the entry left: the
    // difference, and its squares for the weighted length.
    // Rows of 16, the most entries refined; a step to an entry beyond the
    // palette costs too much to be taken.
    constexpr size_t n_entries = 16;
    const size_t used = static_cast<size_t>(entries);
    alignas(32) float step_l[n_entries * n_entries] = {}, step_a[n_entries * n_entries] = {},
                      step_b[n_entries * n_entries] = {}, step_ll[n_entries * n_entries],
                      step_aa[n_entries * n_entries] = {}, step_ab[n_entries * n_entries] = {},
                      step_bb[n_entries * n_entries] = {};
    std::fill(std::begin(step_ll), std::end(step_ll), 1e30f);
    for (size_t u = 0; u < used; ++u)
        for (size_t v = 0; v < used; ++v) {
            const Lab& from = palette.lab[u];
            const Lab& to = palette.lab[v];
            const size_t i = u * n_entries + v;
            step_l[i] = to.l - from.l;
            step_a[i] = to.a - from.a;
            step_b[i] = to.b - from.b;
            step_ll[i] = step_l[i] * step_l[i];
            step_aa[i] = step_a[i] * step_a[i];
            step_ab[i] = 2 * step_a[i] * step_b[i];
            step_bb[i] = step_b[i] * step_b[i];
        }
    const float quadratic = k0 + own_weight;
    // A copy is worth a share of what a step between neighbouring entries
    // costs in blurred error, so that it weighs the same with a palette of
    // close colours and one of far ones.
    if (copy_worth > 0) {
        std::vector<float> nearest(used, std::numeric_limits<float>::max());
        for (size_t a = 0; a < used; ++a)
            for (size_t b = 0; b < used; ++b)
                if (a != b) nearest[a] = std::min(nearest[a], distance_squared(palette.lab[a], palette.lab[b]));
        std::nth_element(nearest.begin(), nearest.begin() + static_cast<ptrdiff_t>(used / 2), nearest.end());
        copy_worth *= k0 * nearest[used / 2];
    }
    // Blocks of 4 x 4 pixels to visit in the coming pass: all at first,
    // then those near a change.
    constexpr size_t block = 4;
    const size_t bw = (w + block - 1) / block, bh = (h + block - 1) / block;
    std::vector<uint8_t> visit(bw * bh, 1), next(bw * bh, 0);
    alignas(32) float change[n_entries] = {};
    for (int pass = 0; pass < tune.passes; ++pass) {
        bool changed = false;
        std::fill(next.begin(), next.end(), 0);
        for (size_t by = 0; by < bh; ++by)
            for (size_t bx = 0; bx < bw; ++bx) {
                if (!visit[by * bw + bx]) continue;
                const ptrdiff_t y_end = std::min<ptrdiff_t>(ih, static_cast<ptrdiff_t>((by + 1) * block));
                const ptrdiff_t x_end = std::min<ptrdiff_t>(iw, static_cast<ptrdiff_t>((bx + 1) * block));
                for (ptrdiff_t y = static_cast<ptrdiff_t>(by * block); y < y_end; ++y)
                    for (ptrdiff_t x = static_cast<ptrdiff_t>(bx * block); x < x_end; ++x) {
                        const size_t at = static_cast<size_t>(y * iw + x);
                        const size_t u = out[at];
                        const Vec& e = error[at];
                        const Form& m = weight[at];
                        const float g0 = blurred_l[at] + own_weight * e[0], g1 = blurred_a[at] + own_weight * e[1],
                                    g2 = blurred_b[at] + own_weight * e[2];
                        const float w0 = 2 * m[0] * g0, w1 = 2 * (m[1] * g1 + m[2] * g2), w2 = 2 * (m[2] * g1 + m[3] * g2);
                        const float q0 = quadratic * m[0], q1 = quadratic * m[1], q2 = quadratic * m[2], q3 = quadratic * m[3];
                        const size_t row = u * n_entries;
                        for (size_t v = 0; v < n_entries; ++v) {
                            const size_t i = row + v;
                            change[v] = step_l[i] * w0 + step_a[i] * w1 + step_b[i] * w2 + q0 * step_ll[i] +
                                        q1 * step_aa[i] + q2 * step_ab[i] + q3 * step_bb[i];
                        }
                        if (copy_worth > 0) {
                            // Each neighbour two across or a line away that
                            // the new entry equals, less those the old did.
                            const int near[4] = {x >= 2 ? out[at - 2] : -1, x + 2 < iw ? out[at + 2] : -1,
                                                 y >= 1 ? out[at - w] : -1, y + 1 < ih ? out[at + w] : -1};
                            for (int k = 0; k < 4; ++k) {
                                if (near[k] < 0) continue;
                                change[near[k]] -= copy_worth;
                                if (static_cast<size_t>(near[k]) == u) {
                                    for (size_t v = 0; v < n_entries; ++v) change[v] += copy_worth;
                                }
                            }
                        }
                        size_t best = u;
                        float best_change = -1e-4f;
                        const uint16_t only = allowed[at];
                        if (only == no_limit) {
                            // The step to the entry kept is none, and costs
                            // 0; most pixels have no better one, which the
                            // lowest change alone shows.
                            float lowest = change[0];
                            for (size_t v = 1; v < n_entries; ++v) lowest = std::min(lowest, change[v]);
                            if (lowest >= best_change) continue;
                            for (size_t v = 0; v < n_entries; ++v)
                                if (change[v] < best_change) {
                                    best_change = change[v];
                                    best = v;
                                }
                        } else {
                            for (const size_t v : {static_cast<size_t>(only >> 8), static_cast<size_t>(only & 0xFF)})
                                if (v != u && change[v] < best_change) {
                                    best_change = change[v];
                                    best = v;
                                }
                        }
                        if (best == u) continue;
                        changed = true;
                        const size_t i = row + best;
                        const Vec d{step_l[i], step_a[i], step_b[i]};
                        out[at] = static_cast<uint8_t>(best);
                        for (int c = 0; c < 3; ++c) error[at][c] += d[c];
                        const ptrdiff_t y0 = std::max<ptrdiff_t>(0, y - wide), y1 = std::min<ptrdiff_t>(ih - 1, y + wide);
                        const ptrdiff_t x0 = std::max<ptrdiff_t>(0, x - wide), x1 = std::min<ptrdiff_t>(iw - 1, x + wide);
                        for (ptrdiff_t yy = y0; yy <= y1; ++yy) {
                            const float* kernel = k2[yy - y + wide] + (x0 - x + wide);
                            const size_t from = static_cast<size_t>(yy * iw + x0);
                            float* line_l = blurred_l.data() + from;
                            float* line_a = blurred_a.data() + from;
                            float* line_b = blurred_b.data() + from;
                            const ptrdiff_t n = x1 - x0 + 1;
                            for (ptrdiff_t k = 0; k < n; ++k) {
                                line_l[k] += kernel[k] * d[0];
                                line_a[k] += kernel[k] * d[1];
                                line_b[k] += kernel[k] * d[2];
                            }
                        }
                        // The blocks within reach of the kernel.
                        const size_t reach = (wide + block - 1) / block;
                        for (size_t ny = by > reach ? by - reach : 0; ny <= std::min(bh - 1, by + reach); ++ny)
                            for (size_t nx = bx > reach ? bx - reach : 0; nx <= std::min(bw - 1, bx + reach); ++nx)
                                next[ny * bw + nx] = 1;
                    }
            }
        if (!changed) break;
        std::swap(visit, next);
    }
}

// Serpentine Floyd-Steinberg in CIELAB, then the refinement above: the
// error of each pixel goes 7/16 ahead, 3/16 behind below, 5/16 below and
// 1/16 ahead below, in the direction of the row being walked. Two error
// rows with a pixel of margin on each side.
//
// With a palette of up to 16 entries, flat areas take at most two: the two
// entries nearest the area's colour, mixed along the segment between them
// (only the error along it is passed on). The second fades out where the
// third nearest comes close to it, so that where the pair changes across
// an area (a slow gradient) it shows the nearest entry alone and no third
// colour appears. With more entries, a pixel nearly on an entry takes it
// and passes nothing on (the dead zone).
//
// compact: rows left to right only, and a pixel takes, instead of the
// nearest colour, one that continues a copy of the Ku stream (the colour
// two or four pixels back, or one or two lines up, or up and one across)
// when it is nearly as near; the error it leaves is diffused as any other,
// and the refinement counts what a pixel does for the copies.
//
// What the mapping needs of the picture alone (its colours in CIELAB, the
// flat areas, the refinement's weights) is made once in `inputs` and kept
// there for the next mapping of the same picture onto another palette, as
// is what each pixel was allowed in the last scan, for a refinement made
// later (refine = false leaves it to refine_diffused).
struct DiffuseInputs {
    bool refined = false;  // the lab picture and weights are made
    int flat_side = -1;    // the flat areas are made for this side
    FlatAreas areas;
    std::vector<Lab> lab;
    std::vector<Form> weight;
    std::vector<uint16_t> allowed;
};

bool refines(const Palette& palette, size_t w, size_t h) {
    return palette.size() <= 16 && w * h <= most_refined_pixels;
}

void refine_diffused(size_t w, size_t h, const Palette& palette, bool compact, const DiffuseInputs& inputs,
                     uint8_t* out) {
    const DiffuseTuning& tune = diffuse_tuning;
    if (!refines(palette, w, h) || !inputs.refined || inputs.allowed.size() != w * h) return;
    refine_blurred(inputs.lab, inputs.weight, w, h, palette, inputs.allowed,
                   compact ? tune.own_weight_compact : tune.own_weight, compact ? tune.copy_worth : 0.0f, out);
}

void map_diffused(const uint8_t* rgb, size_t w, size_t h, const Palette& palette, bool compact, uint8_t* out,
                  DiffuseInputs* shared = nullptr, bool refine = true) {
    const DiffuseTuning& tune = diffuse_tuning;
    const int entries = palette.size();
    // The flat areas and the refinement are for palettes of up to 16
    // entries (each flat area's pair, the refinement's rows) and pictures of
    // a bounded size.
    const bool refined = refines(palette, w, h);
    auto clip = [](float v) { return std::clamp(v, -diffuse_tuning.max_error, diffuse_tuning.max_error); };
    std::vector<Vec> err_this(w + 2, Vec{0, 0, 0}), err_next(w + 2, Vec{0, 0, 0});
    const Lab* pal = palette.lab.data();
    DiffuseInputs local;
    DiffuseInputs& inputs = shared ? *shared : local;
    const int flat_side = refined ? tune.flat_side : 0;
    if (inputs.flat_side != flat_side) {
        inputs.areas = find_flat_areas(rgb, w, h, flat_side, tune.flat_range);
        inputs.flat_side = flat_side;
    }
    const FlatAreas& areas = inputs.areas;
    // The picture in CIELAB, for the scan and the refinement.
    if (refined && !inputs.refined) {
        inputs.lab.resize(w * h);
        uint32_t last = 0xFFFFFFFF;
        Lab c{0, 0, 0};
        for (size_t i = 0; i < w * h; ++i) {
            const uint8_t* p = rgb + 3 * i;
            const uint32_t colour = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            if (colour != last) {
                last = colour;
                c = bytes_to_lab(p[0], p[1], p[2]);
            }
            inputs.lab[i] = c;
        }
        inputs.weight = refinement_weights(rgb, w * h);
        inputs.refined = true;
    }
    const std::vector<Lab>& lab = inputs.lab;
    std::vector<uint16_t>& allowed = inputs.allowed;
    allowed.assign(refined ? w * h : 0, no_limit);
    // The copy sources of the stream, as pixel offsets back; the source the
    // pixel before continued is tried first.
    const ptrdiff_t iw = static_cast<ptrdiff_t>(w);
    const ptrdiff_t sources[6] = {2, 4, iw, 2 * iw, iw - 1, iw + 1};
    int followed = -1;
    for (size_t y = 0; y < h; ++y) {
        const bool forward = compact || (y % 2) == 0;
        std::fill(err_next.begin(), err_next.end(), Vec{0, 0, 0});
        for (size_t n = 0; n < w; ++n) {
            const size_t x = forward ? n : w - 1 - n;
            const size_t at = y * w + x;
            const uint8_t* p = rgb + 3 * at;
            const Lab here = refined ? lab[at] : bytes_to_lab(p[0], p[1], p[2]);
            const Vec& e_in = err_this[x + 1];
            const Vec want{here.l + e_in[0], here.a + e_in[1], here.b + e_in[2]};
            Vec q{0, 0, 0};
            if (areas.flat[at]) {
                const Vec& m = areas.mean[at];
                const Lab area = rgb_to_lab(m[0], m[1], m[2]);
                // The two nearest entries to the area's colour, and how near
                // the third is.
                int e1 = 0, e2 = -1;
                float d1 = std::numeric_limits<float>::max(), d2 = d1, d3 = d1;
                for (int k = 0; k < entries; ++k) {
                    const float d = std::sqrt(distance_squared(area, pal[k]));
                    if (d < d1) {
                        d3 = d2;
                        d2 = d1;
                        e2 = e1;
                        d1 = d;
                        e1 = k;
                    } else if (d < d2) {
                        d3 = d2;
                        d2 = d;
                        e2 = k;
                    } else if (d < d3) {
                        d3 = d;
                    }
                }
                const float share =
                    e2 < 0 ? 0.0f : entries < 3 ? 1.0f : std::clamp((d3 - d2 - tune.pair_gap) / tune.pair_fade, 0.0f, 1.0f);
                int e = e1;
                if (share > 0) {
                    // Along the segment from the lower entry to the higher,
                    // as a fraction of the way.
                    const int lo = std::min(e1, e2), hi = std::max(e1, e2);
                    const Vec a = vec(pal[lo]), b = vec(pal[hi]);
                    const float t = along_segment(vec(here), a, b);
                    const float target = e1 == lo ? share * t : 1.0f - share * (1.0f - t);
                    float length = 0, pushed = 0;
                    for (int c = 0; c < 3; ++c) {
                        length += (b[c] - a[c]) * (b[c] - a[c]);
                        pushed += e_in[c] * (b[c] - a[c]);
                    }
                    const float s = target + (length > 0 ? pushed / length : 0.0f);
                    e = s < 0.5f ? lo : hi;
                    const float left = std::clamp(s, 0.0f, 1.0f) - (e == lo ? 0.0f : 1.0f);
                    for (int c = 0; c < 3; ++c) q[c] = left * (b[c] - a[c]);
                    allowed[at] = static_cast<uint16_t>(lo * 256 + hi);
                } else {
                    allowed[at] = static_cast<uint16_t>(e * 257);
                }
                out[at] = static_cast<uint8_t>(e);
                followed = -1;
            } else {
                if (!refined) {
                    const int own = palette.nearest(here);
                    if (std::sqrt(distance_squared(here, pal[own])) < (entries > 16 ? tune.dead_zone_many : tune.dead_zone)) {
                        out[at] = static_cast<uint8_t>(own);
                        followed = -1;
                        continue;
                    }
                }
                const Lab want_lab{want[0], want[1], want[2]};
                int e = palette.nearest(want_lab);
                if (compact) {
                    const float best = std::sqrt(distance_squared(want_lab, pal[e]));
                    const float allowed_distance = best + 0.5f + 0.05f * best;
                    int chosen = -1;
                    for (int k = -1; k < 6 && chosen < 0; ++k) {
                        const int source = k < 0 ? followed : k;
                        if (source < 0 || (k >= 0 && source == followed)) continue;
                        const ptrdiff_t back = sources[source];
                        const ptrdiff_t from = static_cast<ptrdiff_t>(at) - back;
                        if (from < 0 || (back <= 4 && static_cast<size_t>(back) > x)) continue;
                        const int c = out[from];
                        if (std::sqrt(distance_squared(want_lab, pal[c])) <= allowed_distance) {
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
                for (int c = 0; c < 3; ++c) q[c] = clip(want[c] - vec(pal[e])[c]);
            }
            auto spread = [&q](Vec& to, float part) {
                for (int c = 0; c < 3; ++c) to[c] += q[c] * part;
            };
            const size_t ahead = forward ? x + 2 : x, behind = forward ? x : x + 2;
            spread(err_this[ahead], 7.0f / 16.0f);
            spread(err_next[behind], 3.0f / 16.0f);
            spread(err_next[x + 1], 5.0f / 16.0f);
            spread(err_next[ahead], 1.0f / 16.0f);
        }
        std::swap(err_this, err_next);
    }
    if (!shared) local.areas = FlatAreas{};
    if (refine) refine_diffused(w, h, palette, compact, inputs, out);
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

class DistinctColours;
void map_nearest_256(const uint8_t* rgb, size_t pixels, const Palette& palette, const DistinctColours* distinct,
                     uint8_t* out);

// distinct: the picture's colours, when a 256-colour reduction has them.
void map_pixels(const uint8_t* rgb, size_t w, size_t h, const Palette& palette, const ReduceSettings& settings,
                uint8_t* out, const DistinctColours* distinct = nullptr, DiffuseInputs* shared = nullptr,
                bool refine = true) {
    switch (settings.dither) {
        case Dither::none:
            if (settings.grid_4bit)
                map_nearest_perceived(rgb, w * h, palette, out);
            else
                map_nearest_256(rgb, w * h, palette, distinct, out);
            break;
        case Dither::error_diffusion: map_diffused(rgb, w, h, palette, false, out, shared, refine); break;
        case Dither::compact: map_diffused(rgb, w, h, palette, true, out, shared, refine); break;
        case Dither::ordered: map_ordered(rgb, w, h, palette, settings.ordered_size, out); break;
    }
}

int packed_of_bytes(const uint8_t* p, const Target& target) {
    return target.pack(level_of_byte(p[0], target), level_of_byte(p[1], target), level_of_byte(p[2], target));
}

// The colour that fills an entry: the mean, on the target's grid, of the
// grid cell that is served worst (its summed error highest) among those
// whose colour no entry has yet; the cell's first pixel when its mean is an
// entry already. -1 when every served cell's colour is an entry.
int colour_for_worst_cell(const uint8_t* rgb, size_t pixels, const Target& target, const std::vector<int>& entries,
                          const std::vector<double>& error, const std::vector<int>& cell_colour) {
    int worst = -1;
    for (int cell = 0; cell < grid_colours; ++cell) {
        if (cell_colour[static_cast<size_t>(cell)] < 0 || error[static_cast<size_t>(cell)] <= 0) continue;
        const int candidate = packed_of_bytes(rgb + 3 * static_cast<size_t>(cell_colour[static_cast<size_t>(cell)]), target);
        if (std::find(entries.begin(), entries.end(), candidate) != entries.end()) continue;
        if (worst < 0 || error[static_cast<size_t>(cell)] > error[static_cast<size_t>(worst)]) worst = cell;
    }
    if (worst < 0) return -1;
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
    return candidate;
}

// A chosen palette whose entries the mapping left unused, while the picture
// has colours it lacks: each unused entry takes the colour of the grid cell
// (4-bit levels) with the largest total error, until every entry is used.
// This also gives a small colour of its own to what the palette's large
// groups had swallowed.
void use_every_entry(const uint8_t* rgb, size_t w, size_t h, const Target& target, const ReduceSettings& settings,
                     std::vector<int>& entries, int protected_entry, std::vector<uint8_t>& index,
                     DiffuseInputs* shared) {
    const size_t pixels = w * h;
    constexpr int rounds = 16;
    std::vector<Lab> lab;  // of every pixel, made in the first round that needs it
    // The mappings made here to find the next entry to fill are the
    // diffusion's scan alone: the refinement, most of a dithered mapping's
    // time, moves too few pixels to change what is missing, and is made on
    // the mapping that is kept (which is looked at once more after it).
    const bool defer = shared != nullptr && (settings.dither == Dither::error_diffusion || settings.dither == Dither::compact);
    // The first mapping, made before this, is the scan alone as well when a
    // refinement is deferred; index holds a scan whose refinement is still to come.
    bool pending = defer;
    auto settle = [&]() {
        if (!pending) return false;
        refine_diffused(w, h, palette_of(entries, target), settings.dither == Dither::compact, *shared, index.data());
        pending = false;
        return true;
    };
    for (int round = 0; round < rounds;) {
        std::vector<size_t> used(entries.size(), 0);
        for (uint8_t v : index) ++used[v];
        int unused = -1;
        for (size_t e = 0; e < entries.size(); ++e)
            if (used[e] == 0 && static_cast<int>(e) != protected_entry) {
                unused = static_cast<int>(e);
                break;
            }
        const bool room = static_cast<int>(entries.size()) < settings.colours;
        if (unused < 0 && !room) {
            if (settle()) continue;
            return;
        }
        // The error of every grid cell, as mapped now.
        const Palette palette = palette_of(entries, target);
        std::vector<double> error(grid_colours, 0.0);
        std::vector<int> cell_colour(grid_colours, -1);
        if (lab.empty()) {
            lab.resize(pixels);
            for (size_t i = 0; i < pixels; ++i) {
                const uint8_t* p = rgb + 3 * i;
                lab[i] = i > 0 && std::memcmp(p, p - 3, 3) == 0 ? lab[i - 1] : quick_lab(p[0], p[1], p[2]);
            }
        }
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* p = rgb + 3 * i;
            const int cell = grid_index(p[0] * 15 / 255, p[1] * 15 / 255, p[2] * 15 / 255);
            error[static_cast<size_t>(cell)] += std::sqrt(distance_squared(lab[i], palette.lab[index[i]]));
            if (cell_colour[static_cast<size_t>(cell)] < 0) cell_colour[static_cast<size_t>(cell)] = static_cast<int>(i);
        }
        const int candidate = colour_for_worst_cell(rgb, pixels, target, entries, error, cell_colour);
        if (candidate < 0) {
            if (settle()) continue;
            return;
        }
        if (unused >= 0)
            entries[static_cast<size_t>(unused)] = candidate;
        else
            entries.push_back(candidate);
        map_pixels(rgb, w, h, palette_of(entries, target), settings, index.data(), nullptr, shared, !defer);
        pending = defer;
        ++round;
    }
    settle();
}

// The palette of up to 256 colours of 8-bit levels, chosen apart from the
// 16-colour one. With so many entries a coarse histogram is what limits the
// result, and the entries lie close enough together that the way the eye
// weighs colour differences matters: the picture's colours are clustered
// (k-means) in a space where a plain distance follows the difference people
// see, first as 6-bit cells, then as the picture's own distinct colours.

// The perceived space: CIELAB with its lightness stretched where a step is
// most visible (mid greys), its chroma compressed as it grows (the eye tells
// two strong colours apart less well than two pale ones), and near-grey
// colours stretched along a*, where the eye is keener. A plain distance
// there follows the CIEDE2000 difference of two near colours.
const std::array<float, 1002>& perceived_lightness() {
    static const std::array<float, 1002> table = [] {
        std::array<float, 1002> t{};
        double sum = 0;
        constexpr int steps = 16;
        for (int i = 1; i < 1002; ++i) {
            for (int s = 0; s < steps; ++s) {
                const double l = (i - 1 + (s + 0.5) / steps) * 0.1 - 50.0;
                sum += 0.1 / steps / (1.0 + 0.015 * l * l / std::sqrt(20.0 + l * l));
            }
            t[static_cast<size_t>(i)] = static_cast<float>(sum);
        }
        return t;
    }();
    return table;
}

Lab perceived(const Lab& c) {
    const auto& lightness = perceived_lightness();
    const float at = std::clamp(c.l, 0.0f, 100.0f) * 10.0f;
    const int i = std::min(static_cast<int>(at), 999);
    const float f = at - static_cast<float>(i);
    const float l = lightness[static_cast<size_t>(i)] * (1.0f - f) + lightness[static_cast<size_t>(i) + 1] * f;
    const float c2 = c.a * c.a + c.b * c.b;
    const float c7 = c2 * c2 * c2 * std::sqrt(c2);
    const float g = 0.5f * (1.0f - std::sqrt(c7 / (c7 + 6103515625.0f)));  // 25^7
    const float a = c.a * (1.0f + g);
    const float stretched = std::sqrt(a * a + c.b * c.b);
    if (stretched < 1e-6f) return {l, 0.0f, 0.0f};
    const float s = std::log1p(0.045f * stretched) / (0.045f * stretched);
    return {l, a * s, c.b * s};
}

// The cube root of t in (0, 2], by Newton's steps from a guess made of the
// float's bits: within a millionth of std::cbrt, and several times faster.
float cube_root(float t) {
    uint32_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    bits = bits / 3 + 0x2A514067u;
    float y;
    std::memcpy(&y, &bits, sizeof y);
    for (int step = 0; step < 2; ++step) y = (2.0f * y + t / (y * y)) * (1.0f / 3.0f);
    return y;
}

Lab perceived_of_bytes(uint8_t red, uint8_t green, uint8_t blue) {
    const auto& lin = linear_table();
    const float r = lin[red], g = lin[green], b = lin[blue];
    const float xyz[3] = {(0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f,
                          0.2126729f * r + 0.7151522f * g + 0.0721750f * b,
                          (0.0193339f * r + 0.1191920f * g + 0.9503041f * b) / 1.08883f};
    float f[3];
    for (int i = 0; i < 3; ++i) {
        constexpr float epsilon = 216.0f / 24389.0f;
        constexpr float kappa = 24389.0f / 27.0f;
        f[i] = xyz[i] > epsilon ? cube_root(xyz[i]) : (kappa * xyz[i] + 16.0f) / 116.0f;
    }
    return perceived({116.0f * f[1] - 16.0f, 500.0f * (f[0] - f[1]), 200.0f * (f[1] - f[2])});
}

uint32_t packed_rgb(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

// The picture's distinct colours, numbered in the order they first appear,
// with their pixel counts and perceived colours; a hash table of open
// addressing, at most half full, finds a colour's number. A picture of more
// than 2^21 colours (only a made one has so many) is taken at 7 bits a
// channel, which bounds the memory.
class DistinctColours {
public:
    DistinctColours(const uint8_t* rgb, size_t pixels) {
        if (!gather(rgb, pixels, 0xFFFFFF)) gather(rgb, pixels, 0xFEFEFE);
        seen_.reserve(colour_.size());
        for (uint32_t c : colour_)
            seen_.push_back(perceived_of_bytes(static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                               static_cast<uint8_t>(c)));
    }
    size_t size() const { return colour_.size(); }
    uint32_t colour(size_t i) const { return colour_[i]; }
    double count(size_t i) const { return static_cast<double>(count_[i]); }
    const Lab& seen(size_t i) const { return seen_[i]; }
    // The entry (packed levels) each colour's group became, a guess for the
    // mapping; empty until a palette is chosen.
    std::vector<int> hint;
    // The number of a colour of the picture.
    size_t number(uint32_t c) const { return number_[slot(c & kept_)]; }

private:
    static constexpr size_t most_colours = size_t{1} << 21;
    // False if the picture has more than most_colours colours under `kept`.
    bool gather(const uint8_t* rgb, size_t pixels, uint32_t kept) {
        kept_ = kept;
        colour_.clear();
        count_.clear();
        resize(size_t{1} << 16);
        uint32_t last = 0xFFFFFFFF;
        size_t last_number = 0;
        for (size_t i = 0; i < pixels; ++i) {
            const uint32_t c = packed_rgb(rgb + 3 * i) & kept;
            if (c != last) {
                last = c;
                size_t at = slot(c);
                if (keys_[at] == 0) {
                    keys_[at] = c + 1;
                    number_[at] = static_cast<uint32_t>(colour_.size());
                    colour_.push_back(c);
                    count_.push_back(0);
                    if (2 * colour_.size() > keys_.size()) resize(2 * keys_.size());
                    at = slot(c);
                }
                last_number = number_[at];
                if (colour_.size() > most_colours) return false;
            }
            ++count_[last_number];
        }
        return true;
    }
    void resize(size_t size) {
        keys_.assign(size, 0);
        number_.assign(size, 0);
        mask_ = size - 1;
        for (size_t i = 0; i < colour_.size(); ++i) {
            const size_t at = slot(colour_[i]);
            keys_[at] = colour_[i] + 1;
            number_[at] = static_cast<uint32_t>(i);
        }
    }
    size_t slot(uint32_t c) const {
        const uint32_t key = c + 1;
        size_t at = (static_cast<size_t>(key * 0x9E3779B1u) >> 6) & mask_;
        while (keys_[at] != key && keys_[at] != 0) at = (at + 1) & mask_;
        return at;
    }
    std::vector<uint32_t> keys_, number_;  // colour + 1 (0: empty slot), and its number
    std::vector<uint32_t> colour_, count_;
    std::vector<Lab> seen_;
    size_t mask_ = 0;
    uint32_t kept_ = 0xFFFFFF;  // the bits of a colour told apart
};

// The nearest of up to 256 centres, from a guess: no centre m can be nearer
// to a colour c than the guess g unless |g - m| <= |c - g| + |c - best|, so
// only the guess's nearest neighbours, in order, need a look. A good guess
// (the centre the colour had, or the one its neighbour took) leaves a handful.
// Ties go to the lowest number, as a plain search from the first gives them.
class NearestCentre {
public:
    explicit NearestCentre(const std::vector<Lab>& centres)
        : centres_(centres), k_(centres.size()), row_(std::min<size_t>(k_ > 0 ? k_ - 1 : 0, 32)) {
        neighbour_.resize(k_ * row_);
        gap_.resize(k_ * row_);
        std::vector<std::pair<float, int>> others;
        for (size_t a = 0; a < k_; ++a) {
            others.clear();
            for (size_t b = 0; b < k_; ++b)
                if (b != a) others.push_back({distance_squared(centres[a], centres[b]), static_cast<int>(b)});
            const auto end = others.begin() + static_cast<ptrdiff_t>(row_);
            if (row_ < others.size()) std::nth_element(others.begin(), end, others.end());
            std::sort(others.begin(), end);
            for (size_t j = 0; j < row_; ++j) {
                neighbour_[a * row_ + j] = others[j].second;
                gap_[a * row_ + j] = std::sqrt(others[j].first);
            }
        }
    }
    int nearest(const Lab& c, int guess, float* distance = nullptr) const {
        if (k_ == 0) return 0;
        size_t g = static_cast<size_t>(guess) < k_ ? static_cast<size_t>(guess) : 0;
        int best = static_cast<int>(g);
        float best_d = distance_squared(c, centres_[g]);
        const float from_guess = std::sqrt(best_d);
        float best_root = from_guess;
        bool done = false;
        for (size_t j = 0; j < row_; ++j) {
            // The slack covers the rounding of the distances.
            if (gap_[g * row_ + j] > (from_guess + best_root) * 1.0001f + 1e-4f) {
                done = true;
                break;
            }
            const int m = neighbour_[g * row_ + j];
            const float d = distance_squared(c, centres_[static_cast<size_t>(m)]);
            if (d < best_d || (d == best_d && m < best)) {
                best_d = d;
                best = m;
                best_root = std::sqrt(d);
            }
        }
        if (!done && row_ + 1 < k_) {
            for (size_t m = 0; m < k_; ++m) {
                const float d = distance_squared(c, centres_[m]);
                if (d < best_d || (d == best_d && static_cast<int>(m) < best)) {
                    best_d = d;
                    best = static_cast<int>(m);
                }
            }
        }
        if (distance) *distance = best_d;
        return best;
    }

private:
    const std::vector<Lab>& centres_;
    size_t k_, row_;
    std::vector<int> neighbour_;
    std::vector<float> gap_;
};

// Splits the points into up to `count` groups: each time the group whose
// cut lowers the weighted squared error most, along its widest axis where
// that error falls most; owner gets each point's group.
std::vector<Lab> split_points_256(const std::vector<Cell>& points, size_t count, std::vector<int>& owner) {
    struct Group {
        size_t begin, end;
        double gain;   // how much a cut at `cut` lowers the weighted squared error
        size_t cut;
        int axis;
        Lab centre;
    };
    std::vector<uint32_t> items(points.size());
    for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<uint32_t>(i);
    auto component = [&](uint32_t i, int axis) {
        const Lab& c = points[i].lab;
        return axis == 0 ? c.l : axis == 1 ? c.a : c.b;
    };
    std::vector<double> prefix;  // running weight, sums and sums of squares
    auto measure = [&](size_t begin, size_t end) {
        double w = 0, sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
        for (size_t i = begin; i < end; ++i) {
            const double weight = points[items[i]].weight;
            w += weight;
            for (int a = 0; a < 3; ++a) {
                const double v = component(items[i], a);
                sum[a] += weight * v;
                sq[a] += weight * v * v;
            }
        }
        Group g{begin, end, 0, begin, 0, {}};
        g.centre = {static_cast<float>(sum[0] / w), static_cast<float>(sum[1] / w), static_cast<float>(sum[2] / w)};
        if (end - begin < 2) return g;
        double widest = -1, error = 0;
        for (int a = 0; a < 3; ++a) {
            const double var = sq[a] - sum[a] * sum[a] / w;
            error += var;
            if (var > widest) {
                widest = var;
                g.axis = a;
            }
        }
        // Along the widest axis, the cut that leaves the least error on
        // the two sides together.
        std::sort(items.begin() + static_cast<ptrdiff_t>(begin), items.begin() + static_cast<ptrdiff_t>(end),
                  [&](uint32_t x, uint32_t y) {
                      const float cx = component(x, g.axis), cy = component(y, g.axis);
                      return cx < cy || (cx == cy && x < y);
                  });
        double lw = 0, ls[3] = {0, 0, 0}, lq = 0;
        double best = error;
        for (size_t i = begin; i + 1 < end; ++i) {
            const Cell& p = points[items[i]];
            lw += p.weight;
            for (int a = 0; a < 3; ++a) {
                const double v = component(items[i], a);
                ls[a] += p.weight * v;
                lq += p.weight * v * v;
            }
            if (component(items[i], g.axis) == component(items[i + 1], g.axis)) continue;
            const double rw = w - lw;
            double left = lq, right = 0;
            for (int a = 0; a < 3; ++a) {
                left -= ls[a] * ls[a] / lw;
                right += (sum[a] - ls[a]) * (sum[a] - ls[a]) / rw;
            }
            right = (sq[0] + sq[1] + sq[2] - lq) - right;
            if (left + right < best) {
                best = left + right;
                g.cut = i + 1;
            }
        }
        g.gain = g.cut > begin ? error - best : 0;
        return g;
    };
    std::vector<Group> groups;
    if (!items.empty()) groups.push_back(measure(0, items.size()));
    while (groups.size() < count && !groups.empty()) {
        size_t worst = 0;
        for (size_t i = 1; i < groups.size(); ++i)
            if (groups[i].gain > groups[worst].gain) worst = i;
        const Group g = groups[worst];
        if (g.gain <= 0) break;
        groups[worst] = measure(g.begin, g.cut);
        groups.push_back(measure(g.cut, g.end));
    }
    owner.assign(points.size(), 0);
    std::vector<Lab> centres;
    for (size_t k = 0; k < groups.size(); ++k) {
        centres.push_back(groups[k].centre);
        for (size_t i = groups[k].begin; i < groups[k].end; ++i) owner[items[i]] = static_cast<int>(k);
    }
    return centres;
}

// Lloyd's k-means over weighted points from a first grouping (owner): each
// centre moves to the weighted mean of its points, each point goes to its
// nearest centre, until hardly any point moves (fewer than one in
// `settled`) or after most_rounds. A centre left without points takes the
// point worst served. The centres end as the means of their points.
void settle_points_256(const std::vector<Cell>& points, std::vector<Lab>& centres, std::vector<int>& owner,
                       int most_rounds, size_t settled) {
    const size_t k = centres.size(), n = points.size();
    std::vector<double> sum(k * 4, 0.0);
    auto take = [&](size_t i, int e, double sign) {
        double* s = &sum[static_cast<size_t>(e) * 4];
        const double w = sign * points[i].weight;
        s[0] += w * points[i].lab.l;
        s[1] += w * points[i].lab.a;
        s[2] += w * points[i].lab.b;
        s[3] += w;
    };
    for (size_t i = 0; i < n; ++i) take(i, owner[i], 1.0);
    std::vector<float> error(n, 0.0f);  // weight times squared distance, as last assigned
    for (int round = 0;; ++round) {
        std::vector<size_t> empty;
        for (size_t e = 0; e < k; ++e) {
            const double* s = &sum[e * 4];
            if (s[3] > 1e-9)
                centres[e] = {static_cast<float>(s[0] / s[3]), static_cast<float>(s[1] / s[3]),
                              static_cast<float>(s[2] / s[3])};
            else
                empty.push_back(e);
        }
        if (round == most_rounds) break;
        for (size_t e : empty) {
            const size_t worst = static_cast<size_t>(std::max_element(error.begin(), error.end()) - error.begin());
            if (worst >= n || error[worst] <= 0) break;
            centres[e] = points[worst].lab;
            error[worst] = 0;
        }
        const NearestCentre search(centres);
        size_t moved = 0;
        for (size_t i = 0; i < n; ++i) {
            float d = 0;
            const int best = search.nearest(points[i].lab, owner[i], &d);
            error[i] = static_cast<float>(points[i].weight) * d;
            if (best == owner[i]) continue;
            take(i, owner[i], -1.0);
            take(i, best, 1.0);
            owner[i] = best;
            ++moved;
        }
        if (moved * settled < n) most_rounds = round + 1;
    }
}

// The 8-bit levels whose perceived colour is nearest to a centre: from a
// start, single level steps while they bring it nearer.
int bytes_near(const Lab& centre, const double* start, const Target& target) {
    int v[3];
    for (int c = 0; c < 3; ++c) v[c] = std::clamp(static_cast<int>(std::lround(start[c])), 0, 255);
    auto distance = [&](int r, int g, int b) {
        return distance_squared(centre, perceived_of_bytes(static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                                           static_cast<uint8_t>(b)));
    };
    float best = distance(v[0], v[1], v[2]);
    for (int step = 0; step < 64; ++step) {
        int move[3] = {0, 0, 0};
        for (int dr = -1; dr <= 1; ++dr)
            for (int dg = -1; dg <= 1; ++dg)
                for (int db = -1; db <= 1; ++db) {
                    const int r = v[0] + dr, g = v[1] + dg, b = v[2] + db;
                    if ((dr | dg | db) == 0 || r < 0 || g < 0 || b < 0 || r > 255 || g > 255 || b > 255) continue;
                    const float d = distance(r, g, b);
                    if (d < best) {
                        best = d;
                        move[0] = dr;
                        move[1] = dg;
                        move[2] = db;
                    }
                }
        if ((move[0] | move[1] | move[2]) == 0) break;
        for (int c = 0; c < 3; ++c) v[c] += move[c];
    }
    return target.pack(v[0], v[1], v[2]);
}

// distinct is made here (unless the picture has few enough colours to keep
// them all), for the mapping to use again.
std::vector<int> choose_palette_256(const uint8_t* rgb, size_t pixels, const Target& target,
                                    std::unique_ptr<DistinctColours>& distinct) {
    std::vector<int> entries;
    if (palette_of_few_colours(rgb, pixels, target, entries)) return entries;
    auto add = [&entries](int e) {
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    };
    if (!distinct) distinct = std::make_unique<DistinctColours>(rgb, pixels);
    const DistinctColours& set = *distinct;
    // The 6-bit cells, with the mean colour of their pixels.
    constexpr int bits = 6;
    std::vector<int> cell_of_cell(size_t{1} << (3 * bits), -1);
    std::vector<int> cell_of(set.size());
    std::vector<std::array<double, 4>> sums;
    for (size_t i = 0; i < set.size(); ++i) {
        const uint32_t c = set.colour(i);
        const size_t key = ((c >> (16 + 8 - bits)) << (2 * bits)) | (((c >> (8 + 8 - bits)) & 63) << bits) |
                           ((c >> (8 - bits)) & 63);
        if (cell_of_cell[key] < 0) {
            cell_of_cell[key] = static_cast<int>(sums.size());
            sums.push_back({0, 0, 0, 0});
        }
        cell_of[i] = cell_of_cell[key];
        auto& s = sums[static_cast<size_t>(cell_of[i])];
        const double n = set.count(i);
        s[0] += n * static_cast<double>(c >> 16);
        s[1] += n * static_cast<double>((c >> 8) & 0xFF);
        s[2] += n * static_cast<double>(c & 0xFF);
        s[3] += n;
    }
    std::vector<Cell> cells;
    cells.reserve(sums.size());
    if (sums.size() < 4 * static_cast<size_t>(target.colours)) {
        // Too few cells to start from: the picture's own colours are few
        // enough to group at once.
        sums.clear();
        for (size_t i = 0; i < set.size(); ++i) {
            cell_of[i] = static_cast<int>(i);
            const uint32_t c = set.colour(i);
            const double n = set.count(i);
            sums.push_back({n * static_cast<double>(c >> 16), n * static_cast<double>((c >> 8) & 0xFF),
                            n * static_cast<double>(c & 0xFF), n});
        }
    }
    for (const auto& s : sums)
        cells.push_back({perceived(rgb_to_lab(static_cast<float>(s[0] / s[3]), static_cast<float>(s[1] / s[3]),
                                              static_cast<float>(s[2] / s[3]))),
                         s[3]});
    std::vector<int> cell_owner;
    std::vector<Lab> centres = split_points_256(cells, static_cast<size_t>(target.colours), cell_owner);
    settle_points_256(cells, centres, cell_owner, 8, 1000);
    // Then the picture's own colours, from the cells' grouping.
    std::vector<Cell> points;
    points.reserve(set.size());
    std::vector<int> owner(set.size());
    for (size_t i = 0; i < set.size(); ++i) {
        points.push_back({set.seen(i), set.count(i)});
        owner[i] = cell_owner[static_cast<size_t>(cell_of[i])];
    }
    settle_points_256(points, centres, owner, 2, 1000);
    std::vector<double> mean(centres.size() * 4, 0.0);
    for (size_t i = 0; i < set.size(); ++i) {
        double* m = &mean[static_cast<size_t>(owner[i]) * 4];
        const uint32_t c = set.colour(i);
        m[0] += points[i].weight * static_cast<double>(c >> 16);
        m[1] += points[i].weight * static_cast<double>((c >> 8) & 0xFF);
        m[2] += points[i].weight * static_cast<double>(c & 0xFF);
        m[3] += points[i].weight;
    }
    std::vector<int> became(centres.size(), -1);
    for (size_t e = 0; e < centres.size(); ++e) {
        double* m = &mean[e * 4];
        if (m[3] <= 0) continue;
        for (int c = 0; c < 3; ++c) m[c] /= m[3];
        became[e] = bytes_near(centres[e], m, target);
        add(became[e]);
    }
    distinct->hint.resize(set.size());
    for (size_t i = 0; i < set.size(); ++i) distinct->hint[i] = became[static_cast<size_t>(owner[i])];
    return entries;
}

// The nearest entry to each pixel in the perceived space, found once for
// each distinct colour (from the answer for the colour before, which is
// most often its neighbour in the picture).
void map_nearest_256(const uint8_t* rgb, size_t pixels, const Palette& palette, const DistinctColours* distinct,
                     uint8_t* out) {
    std::unique_ptr<DistinctColours> own;
    if (!distinct) {
        own = std::make_unique<DistinctColours>(rgb, pixels);
        distinct = own.get();
    }
    std::vector<Lab> entries;
    for (const auto& b : palette.bytes)
        entries.push_back(perceived_of_bytes(static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                                             static_cast<uint8_t>(b[2])));
    const NearestCentre search(entries);
    // The entries by their packed levels, to find a colour's hint among them.
    std::vector<std::pair<int, int>> by_level;
    for (size_t e = 0; e < palette.bytes.size(); ++e) {
        const auto& b = palette.bytes[e];
        by_level.push_back({(static_cast<int>(b[0]) * 256 + static_cast<int>(b[1])) * 256 + static_cast<int>(b[2]),
                            static_cast<int>(e)});
    }
    std::sort(by_level.begin(), by_level.end());
    const bool hinted = distinct->hint.size() == distinct->size();
    std::vector<uint8_t> answer(distinct->size());
    int guess = 0;
    for (size_t i = 0; i < distinct->size(); ++i) {
        if (hinted) {
            const auto it = std::lower_bound(by_level.begin(), by_level.end(), std::pair<int, int>{distinct->hint[i], 0});
            if (it != by_level.end() && it->first == distinct->hint[i]) guess = it->second;
        }
        guess = search.nearest(distinct->seen(i), guess);
        answer[i] = static_cast<uint8_t>(guess);
    }
    uint32_t last = 0xFFFFFFFF;
    uint8_t last_answer = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint32_t c = packed_rgb(rgb + 3 * i);
        if (c != last) {
            last = c;
            last_answer = answer[distinct->number(c)];
        }
        out[i] = last_answer;
    }
}

// The same filling of unused entries for a palette of 8-bit levels, while the picture
// has colours it lacks: each unused entry takes the colour of the grid cell
// (4-bit levels) with the largest total error, until every entry is used.
// This also gives a small colour of its own to what the palette's large
// groups had swallowed.
void use_every_entry_256(const uint8_t* rgb, size_t w, size_t h, const Target& target, const ReduceSettings& settings,
                         std::vector<int>& entries, int protected_entry, std::vector<uint8_t>& index,
                         const DistinctColours* distinct, DiffuseInputs* shared) {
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
        const int candidate = colour_for_worst_cell(rgb, pixels, target, entries, error, cell_colour);
        if (candidate < 0) return;
        if (unused >= 0)
            entries[static_cast<size_t>(unused)] = candidate;
        else
            entries.push_back(candidate);
        map_pixels(rgb, w, h, palette_of(entries, target), settings, index.data(), distinct, shared);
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
    std::unique_ptr<DistinctColours> distinct;  // a 256-colour reduction's, made once
    const bool fixed = settings.palette != nullptr;
    if (fixed) {
        for (int i = 0; i < std::min(settings.palette->size, max_palette_size); ++i)
            entries.push_back(packed_of_bytes(settings.palette->colour[i], target));
    } else {
        entries = settings.grid_4bit ? choose_palette(rgb, pixels, target)
                                     : choose_palette_256(rgb, pixels, target, distinct);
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
    DiffuseInputs inputs;  // the picture's own, for each mapping
    // A free 16-colour palette may still change when its unused entries are
    // filled: the first mapping's refinement waits for the palette that is kept.
    map_pixels(rgb, w, h, palette_of(entries, target), settings, out.index.data(), distinct.get(), &inputs,
               fixed || !settings.grid_4bit);
    if (!fixed) {
        if (settings.grid_4bit)
            use_every_entry(rgb, w, h, target, settings, entries, settings.need_black ? black : -1, out.index,
                            &inputs);
        else
            use_every_entry_256(rgb, w, h, target, settings, entries, settings.need_black ? black : -1, out.index,
                                distinct.get(), &inputs);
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
