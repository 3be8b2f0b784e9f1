// SPDX-License-Identifier: MIT
// How close the library's smallest parse comes to the shortest stream of
// the same pixels, and what it costs in time.
//
// For each picture (the indexed PNGs of bench/pictures by default, or the
// ones named) it writes the file of the save's parse and of the smallest
// parse through the library, and a reference: the shortest stream this
// program finds, searched here on its own, apart from the library, under
// the exact coded costs. Every reference stream is written by the tests'
// stream builder and decoded by the library to the same pixels.
//
// A colour's cost is its index in the move-to-front list of its context,
// so it depends on every colour coded before it: on the path. No search
// here is exact over the lists; the reference is the shortest of:
//   - iterated: a shortest path over estimated colour costs (the lists as
//     the path found before leaves them, first a path of colours
//     everywhere), repeated until the exact size stops falling for three
//     rounds; the best path seen counts;
//   - carried: one forward pass in which every state at every unit keeps
//     the lists of the best path to it, and the colours coded from there
//     cost exactly what they cost on that path; then iterated from its path;
//   - the library's smallest stream itself.
// Copies of every length are tried (the library tries a subset).
//
// A lower bound under which no stream can go: the same shortest path with
// each colour costed at the least index its list can hold there, whatever
// the path. Units at which no source copies are colours on every path, so
// the colours they code stand in every list; an index is at least the
// number of other colours such units coded in the same context since the
// colour's own last place in that context (or, for a colour never seen in
// that context, its place in the first list plus those of them first placed
// behind it).
//
// Output: a table of sizes in bytes of the stream alone (the header, the
// same for all, left out), the gap of the smallest parse to the reference,
// the median time of the smallest encode and the memory it takes at most
// (measured in a child process: its peak resident size less what it had
// when it began). With --time-only NAME and
// --rounds N it only encodes NAME N times with the smallest parse, for
// instruction counts under valgrind or perf.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <queue>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/support.h"
#include "codec/ku.h"
#include "tests/support/ku_writer.h"

namespace {

using ku98::bench::Picture;

constexpr int codes = 5;
constexpr int states = codes + 1;  // after a copy of code 0..4, or in a colour run
constexpr int in_run = codes;
constexpr int start_state = -1;    // before the first copy of the first page
constexpr uint64_t unreachable = ~uint64_t{0};
constexpr int code_bits[codes] = {2, 2, 2, 3, 3};

uint32_t length_bits(uint32_t l) {
    int k = 0;
    while ((l >> (k + 1)) != 0) ++k;
    return static_cast<uint32_t>(2 * k + 1);
}

uint32_t colour_bits(uint32_t index, uint32_t colours) {
    if (index < 2) return 2;
    if (index < 4) return 3;
    if (index < 8) return 5;
    if (colours == 16) return 6;
    // 0110 + 3, 01110 + 4, 011110 + 5, 0111110 + 6, 0111111 + 7
    if (index < 16) return 7;
    if (index < 32) return 9;
    if (index < 64) return 11;
    return 13;
}

// The pixel sequence as the stream sees it: two seed lines of the first
// unit repeated, then the picture; unit u starts at pixel start + 2u.
struct Sequence {
    uint32_t width, colours, units, start;
    std::vector<uint8_t> px;
    std::vector<uint32_t> runs;  // runs[u * codes + c]: the longest copy of code c at u, in units

    uint32_t run(uint32_t u, int c) const { return runs[size_t{u} * codes + static_cast<size_t>(c)]; }
};

Sequence sequence_of(const Picture& pic) {
    Sequence s;
    s.width = pic.width;
    s.colours = pic.colours;
    s.start = 2 * pic.width;
    s.units = pic.width * pic.height / 2;
    s.px.resize(s.start);
    for (uint32_t i = 0; i < s.start; ++i) s.px[i] = pic.pixels[i % 2];
    s.px.insert(s.px.end(), pic.pixels.begin(), pic.pixels.end());
    // Each source distance: whether a unit equals the one that far back,
    // counted on backwards into runs; the last unit never joins a copy.
    const uint32_t w = pic.width;
    const uint32_t distance[6] = {2, 4, w, 2 * w, w - 1, w + 1};
    std::vector<uint32_t> by_distance(size_t{s.units + 1} * 6, 0);
    for (uint32_t u = s.units - 1; u-- > 0;) {
        const uint32_t x = s.start + 2 * u;
        for (int d = 0; d < 6; ++d) {
            if (d == 4 && w == 1) continue;  // no pixel up and to the right
            if (s.px[x] == s.px[x - distance[d]] && s.px[x + 1] == s.px[x + 1 - distance[d]])
                by_distance[size_t{u} * 6 + d] = by_distance[size_t{u + 1} * 6 + d] + 1;
        }
    }
    s.runs.assign(size_t{s.units} * codes, 0);
    for (uint32_t u = 0; u < s.units; ++u) {
        const uint32_t x = s.start + 2 * u;
        const uint32_t* r = &by_distance[size_t{u} * 6];
        uint32_t* out = &s.runs[size_t{u} * codes];
        out[0] = s.px[x - 2] == s.px[x - 1] ? r[0] : r[1];
        for (int c = 1; c < codes; ++c) out[c] = r[c + 1];
    }
    return s;
}

// A path: the steps in order, each the unit it ends at and the state it
// ends in (a copy's code, or in_run for one unit as colours).
struct Step {
    uint32_t to;
    int state;
};
using Path = std::vector<Step>;

// The whole stream along a path, through the tests' stream builder, which
// keeps the lists and the pixels as a decoder does.
std::vector<uint8_t> write_path(const Sequence& s, const Path& path) {
    ku98::test::StreamBuilder b(s.width, s.colours);
    b.first_unit(s.px[s.start], s.px[s.start + 1]);
    int state = start_state;
    uint32_t u = 0;
    for (const Step& step : path) {
        if (step.state == in_run) {
            if (state == in_run) {
                b.more(true);
            } else {
                b.announce_run();
            }
            b.unit(s.px[s.start + 2 * u], s.px[s.start + 2 * u + 1]);
        } else {
            if (state == in_run) b.more(false);
            b.copy(static_cast<uint32_t>(step.state), step.to - u);
        }
        state = step.state;
        u = step.to;
    }
    b.end_stream();
    if (b.image() != std::vector<uint8_t>(s.px.begin() + s.start, s.px.end())) {
        std::fprintf(stderr, "a reference path does not give the picture back\n");
        std::exit(1);
    }
    return b.bits.bytes();
}

// The shortest path over the units for the colour costs given by
// colour_cost(u, state): the bits of unit u as colours from that state.
// Copies of every length; those of one length-code size from one place
// cost the same, so each is one entry over a range of end units, kept in a
// heap per code and size until its range has passed.
struct Node {
    uint64_t cost;
    uint32_t from;
    int8_t state;
};

struct RangeEntry {
    uint64_t cost;
    uint32_t first, last, from;
    int8_t state;
    bool operator>(const RangeEntry& o) const { return cost > o.cost; }
};

constexpr int size_classes = 32;

class ShortestPath {
public:
    explicit ShortestPath(const Sequence& s) : s_(s), nodes_(size_t{s.units + 1} * states) {}

    // on_node(u) is called once the states at u are final, before the
    // colours from u are priced.
    template <typename Cost, typename OnNode>
    uint64_t run(Cost&& colour_cost, OnNode&& on_node) {
        for (auto& n : nodes_) n = Node{unreachable, 0, 0};
        for (auto& q : waiting_) q.clear();
        for (auto& h : active_) h = {};
        std::vector<size_t> next_waiting(codes * size_classes, 0);
        for (uint32_t u = 0; u <= s_.units; ++u) {
            // The copies that end here.
            for (int c = 0; c < codes; ++c) {
                Node& n = nodes_[at(u, c)];
                for (int k = 0; k < size_classes; ++k) {
                    const int q = c * size_classes + k;
                    auto& wait = waiting_[q];
                    auto& heap = active_[q];
                    while (next_waiting[q] < wait.size() && wait[next_waiting[q]].first <= u)
                        heap.push(wait[next_waiting[q]++]);
                    while (!heap.empty() && heap.top().last < u) heap.pop();
                    if (!heap.empty() && heap.top().cost < n.cost)
                        n = Node{heap.top().cost, heap.top().from, heap.top().state};
                }
            }
            on_node(u);
            if (u == s_.units) break;
            // Copies from here: from any state but the same code.
            for (int c = 0; c < codes; ++c) {
                const uint32_t most = s_.run(u, c);
                if (most == 0) continue;
                uint64_t base = unreachable;
                int8_t base_state = 0;
                if (u == 0) {
                    base = 0;
                    base_state = start_state;
                } else {
                    for (int st = 0; st < states; ++st) {
                        if (st == c) continue;
                        if (nodes_[at(u, st)].cost < base) {
                            base = nodes_[at(u, st)].cost;
                            base_state = static_cast<int8_t>(st);
                        }
                    }
                }
                if (base == unreachable) continue;
                for (int k = 0; (uint32_t{1} << k) <= most; ++k) {
                    const uint32_t last = std::min(most, (uint32_t{1} << (k + 1)) - 1);
                    waiting_[c * size_classes + k].push_back(RangeEntry{
                        base + static_cast<uint64_t>(code_bits[c]) + length_bits(uint32_t{1} << k),
                        u + (uint32_t{1} << k), u + last, u, base_state});
                }
            }
            // The unit as colours, with the bit after it (or the code that
            // opens the run).
            if (u == 0) continue;  // the first page opens with a copy
            Node& to = nodes_[at(u + 1, in_run)];
            for (int st = 0; st < states; ++st) {
                const Node& from = nodes_[at(u, st)];
                if (from.cost == unreachable) continue;
                const uint64_t v = from.cost + (st == in_run ? 0 : code_bits[st]) + colour_cost(u, st) + 1;
                if (v < to.cost) to = Node{v, u, static_cast<int8_t>(st)};
            }
        }
        return nodes_[at(s_.units, in_run)].cost;
    }

    const Node& node(uint32_t u, int st) const { return nodes_[at(u, st)]; }

    Path trace() const {
        Path path;
        uint32_t u = s_.units;
        int st = in_run;
        while (!(u == 0 && st == start_state)) {
            path.push_back(Step{u, st});
            const Node& n = nodes_[at(u, st)];
            u = n.from;
            st = n.state;
        }
        std::reverse(path.begin(), path.end());
        return path;
    }

private:
    static size_t at(uint32_t u, int st) { return size_t{u} * states + static_cast<size_t>(st); }

    const Sequence& s_;
    std::vector<Node> nodes_;
    std::vector<RangeEntry> waiting_[codes * size_classes];
    std::priority_queue<RangeEntry, std::vector<RangeEntry>, std::greater<>> active_[codes * size_classes];
};

// The lists as a decoder keeps them.
struct Lists {
    uint32_t n;
    std::vector<uint8_t> t;
    explicit Lists(uint32_t colours) : n(colours), t(size_t{colours} * colours) {
        for (uint32_t v = 0; v < n; ++v)
            for (uint32_t k = 0; k < n; ++k) t[v * n + k] = static_cast<uint8_t>((v + n - k) % n);
    }
    uint32_t find(uint8_t context, uint8_t v) const {
        const uint8_t* l = &t[size_t{context} * n];
        uint32_t i = 0;
        while (l[i] != v) ++i;
        return i;
    }
    uint32_t code(uint8_t context, uint8_t v) {
        uint8_t* l = &t[size_t{context} * n];
        const uint32_t i = find(context, v);
        std::memmove(l + 1, l, i);
        l[0] = v;
        return i;
    }
};

// The two indices of the unit at pixel x as the lists stand, the first
// colour's move taken into account for the second.
template <typename Find>
uint32_t unit_bits(const Sequence& s, uint32_t x, Find&& find) {
    const uint8_t c1 = s.px[x - 1], a = s.px[x], b = s.px[x + 1];
    const uint32_t i = find(c1, a);
    uint32_t j = find(a, b);
    if (c1 == a) {
        if (b == a) {
            j = 0;
        } else if (j < i) {
            ++j;
        }
    }
    return colour_bits(i, s.colours) + colour_bits(j, s.colours);
}

// The colour costs of every unit from the lists carried along a path
// (colours everywhere for an empty path).
std::vector<uint32_t> estimate(const Sequence& s, const Path& path) {
    std::vector<uint8_t> as_colours(s.units, path.empty() ? 1 : 0);
    uint32_t u = 0;
    for (const Step& step : path) {
        if (step.state == in_run) as_colours[u] = 1;
        u = step.to;
    }
    Lists lists(s.colours);
    lists.code(0, s.px[s.start]);
    lists.code(s.px[s.start], s.px[s.start + 1]);
    std::vector<uint32_t> cost(s.units);
    for (u = 0; u < s.units; ++u) {
        const uint32_t x = s.start + 2 * u;
        if (as_colours[u]) {
            const uint32_t i = lists.code(s.px[x - 1], s.px[x]);
            const uint32_t j = lists.code(s.px[x], s.px[x + 1]);
            cost[u] = colour_bits(i, s.colours) + colour_bits(j, s.colours);
        } else {
            cost[u] = unit_bits(s, x, [&](uint8_t c, uint8_t v) { return lists.find(c, v); });
        }
    }
    return cost;
}

struct Found {
    Path path;
    size_t bytes = 0;
};

// The estimate-and-search round, repeated from a path until the exact size
// has not fallen for three rounds (at most 40).
Found iterate(const Sequence& s, ShortestPath& sp, Path from, int* rounds_out) {
    Found best;
    int since_best = 0, rounds = 0;
    while (since_best < 3 && rounds < 40) {
        const std::vector<uint32_t> cost = estimate(s, from);
        sp.run([&](uint32_t u, int) { return cost[u]; }, [](uint32_t) {});
        from = sp.trace();
        const size_t bytes = write_path(s, from).size();
        ++rounds;
        if (best.bytes == 0 || bytes < best.bytes) {
            best = Found{from, bytes};
            since_best = 0;
        } else {
            ++since_best;
        }
    }
    if (rounds_out != nullptr) *rounds_out = rounds;
    return best;
}

// The forward pass that carries the lists of the best path to each state.
// A state's lists are those of the state before it, with the two lists a
// unit of colours changes copied anew: every list is shared until changed.
Found carried(const Sequence& s, ShortestPath& sp) {
    const uint32_t n = s.colours;
    std::vector<uint8_t> pool;                 // lists of n bytes
    std::vector<std::vector<uint32_t>> table;  // per table: the pool list of each context
    std::vector<uint32_t> table_of(size_t{s.units + 1} * states, 0);
    {
        Lists first(n);
        first.code(0, s.px[s.start]);
        first.code(s.px[s.start], s.px[s.start + 1]);
        pool = first.t;
        std::vector<uint32_t> ids(n);
        for (uint32_t v = 0; v < n; ++v) ids[v] = v;
        table.push_back(ids);
    }
    const auto list = [&](uint32_t tab, uint8_t context) { return &pool[size_t{table[tab][context]} * n]; };
    const auto find = [&](uint32_t tab, uint8_t context, uint8_t v) {
        const uint8_t* l = list(tab, context);
        uint32_t i = 0;
        while (l[i] != v) ++i;
        return i;
    };
    const auto on_node = [&](uint32_t u) {
        for (int st = 0; st < states; ++st) {
            const Node& nd = sp.node(u, st);
            if (nd.cost == unreachable) continue;
            const uint32_t before = nd.state == start_state ? 0 : table_of[size_t{nd.from} * states + nd.state];
            if (st != in_run) {
                table_of[size_t{u} * states + st] = before;
                continue;
            }
            // Unit nd.from coded as colours on the lists of `before`.
            std::vector<uint32_t> ids = table[before];
            const uint32_t x = s.start + 2 * nd.from;
            for (int k = 0; k < 2; ++k) {
                const uint8_t context = s.px[x - 1 + k], v = s.px[x + k];
                const size_t old = size_t{ids[context]} * n;
                const auto fresh = static_cast<uint32_t>(pool.size() / n);
                pool.resize(pool.size() + n);
                uint8_t* l = &pool[size_t{fresh} * n];
                std::memcpy(l, &pool[old], n);
                uint32_t i = 0;
                while (l[i] != v) ++i;
                std::memmove(l + 1, l, i);
                l[0] = v;
                ids[context] = fresh;
            }
            table_of[size_t{u} * states + st] = static_cast<uint32_t>(table.size());
            table.push_back(std::move(ids));
        }
    };
    sp.run(
        [&](uint32_t u, int st) {
            const uint32_t tab = table_of[size_t{u} * states + st];
            return unit_bits(s, s.start + 2 * u, [&](uint8_t c, uint8_t v) { return find(tab, c, v); });
        },
        on_node);
    Found f;
    f.path = sp.trace();
    f.bytes = write_path(s, f.path).size();
    return f;
}

// The beam: as the carried pass, but each state at each unit keeps the
// `width` cheapest paths to it whose lists differ (told apart by a hash of
// the lists), each with its own lists; the colours from each are priced on
// its own lists, and the copies from a unit start from the `width` cheapest
// of its paths. width 1 is the carried pass, less its ties.
class Beam {
public:
    Beam(const Sequence& s, uint32_t width) : s_(s), k_(width), n_(s.colours) {}

    Found run() {
        init_tables();
        slots_.assign(size_t{s_.units + 1} * states * k_, none);
        entries_.clear();
        entries_.push_back(Entry{0, tables_hash_[0], none, 0, 0, static_cast<int8_t>(start_state)});
        for (auto& q : waiting_) q.clear();
        for (auto& h : active_) h = {};
        std::vector<size_t> next_waiting(codes * size_classes, 0);
        std::vector<Candidate> cands;
        for (uint32_t u = 0; u <= s_.units; ++u) {
            // The copies that end here, K cheapest distinct lists per code.
            for (int c = 0; c < codes; ++c) {
                cands.clear();
                for (int k = 0; k < size_classes; ++k) {
                    const int q = c * size_classes + k;
                    auto& wait = waiting_[q];
                    auto& heap = active_[q];
                    while (next_waiting[q] < wait.size() && wait[next_waiting[q]].first <= u)
                        heap.push(wait[next_waiting[q]++]);
                    // The K cheapest of the heap still in range, put back after.
                    taken_.clear();
                    while (!heap.empty() && taken_.size() < k_) {
                        const RangeEntry top = heap.top();
                        heap.pop();
                        if (top.last < u) continue;
                        taken_.push_back(top);
                    }
                    for (const RangeEntry& e : taken_) {
                        cands.push_back(Candidate{e.cost, e.from, entries_[e.from].table, entries_[e.from].hash});
                        heap.push(e);
                    }
                }
                keep(u, c, cands, false);
            }
            if (u == s_.units) break;
            // Copies from here: the K cheapest distinct paths of the states
            // that may precede each code.
            for (int c = 0; c < codes; ++c) {
                const uint32_t most = s_.run(u, c);
                if (most == 0) continue;
                cands.clear();
                if (u == 0) {
                    cands.push_back(Candidate{0, 0, 0, 0});
                } else {
                    for (int st = 0; st < states; ++st) {
                        if (st == c) continue;
                        for (uint32_t i = 0; i < k_; ++i) {
                            const uint32_t id = slots_[slot(u, st, i)];
                            if (id == none) break;
                            cands.push_back(Candidate{entries_[id].cost, id, entries_[id].table, entries_[id].hash});
                        }
                    }
                    best_distinct(cands);
                }
                for (const Candidate& b : cands) {
                    for (int k = 0; (uint32_t{1} << k) <= most; ++k) {
                        const uint32_t last = std::min(most, (uint32_t{1} << (k + 1)) - 1);
                        waiting_[c * size_classes + k].push_back(
                            RangeEntry{b.cost + static_cast<uint64_t>(code_bits[c]) + length_bits(uint32_t{1} << k),
                                       u + (uint32_t{1} << k), u + last, b.pred, 0});
                    }
                }
            }
            if (u == 0) continue;  // the first page opens with a copy
            // The unit as colours from every path at u.
            cands.clear();
            const uint32_t x = s_.start + 2 * u;
            for (int st = 0; st < states; ++st) {
                for (uint32_t i = 0; i < k_; ++i) {
                    const uint32_t id = slots_[slot(u, st, i)];
                    if (id == none) break;
                    const Entry& e = entries_[id];
                    const uint32_t bits = unit_bits(s_, x, [&](uint8_t c, uint8_t v) { return find(e.table, c, v); });
                    cands.push_back(Candidate{e.cost + (st == in_run ? 0 : code_bits[st]) + bits + 1, id, e.table, 0});
                }
            }
            std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
            keep(u + 1, in_run, cands, true);
        }
        Found f;
        const uint32_t best = slots_[slot(s_.units, in_run, 0)];
        for (uint32_t id = best; entries_[id].state != start_state; id = entries_[id].pred)
            f.path.push_back(Step{entries_[id].u, entries_[id].state});
        std::reverse(f.path.begin(), f.path.end());
        f.bytes = write_path(s_, f.path).size();
        return f;
    }

private:
    static constexpr uint32_t none = 0xFFFFFFFF;
    struct Entry {
        uint64_t cost, hash;
        uint32_t pred, table, u;
        int8_t state;
    };
    struct Candidate {
        uint64_t cost;
        uint32_t pred, table;
        uint64_t hash;
    };

    size_t slot(uint32_t u, int st, uint32_t i) const {
        return (size_t{u} * states + static_cast<size_t>(st)) * k_ + i;
    }

    // The cheapest candidates with distinct lists, at most K, in order.
    void best_distinct(std::vector<Candidate>& c) const {
        std::sort(c.begin(), c.end(), [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
        size_t kept = 0;
        for (size_t i = 0; i < c.size() && kept < k_; ++i) {
            bool seen = false;
            for (size_t j = 0; j < kept; ++j) seen = seen || c[j].hash == c[i].hash;
            if (!seen) c[kept++] = c[i];
        }
        c.resize(kept);
    }

    // The states' paths at (u, st) from sorted candidates; for a unit of
    // colours (colours set) each gets its new lists first.
    void keep(uint32_t u, int st, std::vector<Candidate>& c, bool colours) {
        if (!colours) {
            best_distinct(c);
        } else {
            size_t kept = 0;
            for (size_t i = 0; i < c.size() && kept < k_; ++i) {
                const uint64_t h = coded_hash(c[i].table, u - 1);
                bool seen = false;
                for (size_t j = 0; j < kept; ++j) seen = seen || c[j].hash == h;
                if (seen) continue;
                c[kept] = c[i];
                c[kept].hash = h;
                c[kept].table = code_unit(c[i].table, u - 1);
                ++kept;
            }
            c.resize(kept);
        }
        for (size_t i = 0; i < c.size(); ++i) {
            slots_[slot(u, st, static_cast<uint32_t>(i))] = static_cast<uint32_t>(entries_.size());
            entries_.push_back(Entry{c[i].cost, c[i].hash, c[i].pred, c[i].table, u, static_cast<int8_t>(st)});
        }
    }

    static uint64_t list_hash(const uint8_t* l, uint32_t n, uint32_t context) {
        uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t{context} * 0x9E3779B97F4A7C15ull);
        for (uint32_t i = 0; i < n; ++i) h = (h ^ l[i]) * 0x100000001b3ull;
        return h * 0xff51afd7ed558ccdull;
    }

    void init_tables() {
        Lists first(n_);
        first.code(0, s_.px[s_.start]);
        first.code(s_.px[s_.start], s_.px[s_.start + 1]);
        pool_ = first.t;
        pool_hash_.clear();
        ids_.assign(n_, 0);
        uint64_t h = 0;
        for (uint32_t v = 0; v < n_; ++v) {
            ids_[v] = v;
            pool_hash_.push_back(list_hash(&pool_[size_t{v} * n_], n_, v));
            h ^= pool_hash_.back();
        }
        tables_hash_.assign(1, h);
    }

    const uint8_t* list(uint32_t table, uint8_t context) const {
        return &pool_[size_t{ids_[size_t{table} * n_ + context]} * n_];
    }
    uint32_t find(uint32_t table, uint8_t context, uint8_t v) const {
        const uint8_t* l = list(table, context);
        uint32_t i = 0;
        while (l[i] != v) ++i;
        return i;
    }

    // The lists of `table` after unit `unit` as colours, without making them.
    uint64_t coded_hash(uint32_t table, uint32_t unit) {
        const uint32_t x = s_.start + 2 * unit;
        uint8_t l[256];
        uint8_t l2[256];
        const uint8_t c1 = s_.px[x - 1], a = s_.px[x], c2 = a, b = s_.px[x + 1];
        uint64_t h = tables_hash_[table];
        std::memcpy(l, list(table, c1), n_);
        uint32_t i = 0;
        while (l[i] != a) ++i;
        std::memmove(l + 1, l, i);
        l[0] = a;
        if (c2 == c1) {
            i = 0;
            while (l[i] != b) ++i;
            std::memmove(l + 1, l, i);
            l[0] = b;
            return h ^ pool_hash_[ids_[size_t{table} * n_ + c1]] ^ list_hash(l, n_, c1);
        }
        std::memcpy(l2, list(table, c2), n_);
        i = 0;
        while (l2[i] != b) ++i;
        std::memmove(l2 + 1, l2, i);
        l2[0] = b;
        return h ^ pool_hash_[ids_[size_t{table} * n_ + c1]] ^ list_hash(l, n_, c1) ^
               pool_hash_[ids_[size_t{table} * n_ + c2]] ^ list_hash(l2, n_, c2);
    }

    uint32_t code_unit(uint32_t table, uint32_t unit) {
        const uint32_t x = s_.start + 2 * unit;
        const auto fresh_table = static_cast<uint32_t>(tables_hash_.size());
        ids_.resize(ids_.size() + n_);
        std::memcpy(&ids_[size_t{fresh_table} * n_], &ids_[size_t{table} * n_], n_ * sizeof(uint32_t));
        uint64_t h = tables_hash_[table];
        for (int k = 0; k < 2; ++k) {
            const uint8_t context = s_.px[x - 1 + k], v = s_.px[x + k];
            uint32_t& id = ids_[size_t{fresh_table} * n_ + context];
            const auto fresh = static_cast<uint32_t>(pool_hash_.size());
            pool_.resize(pool_.size() + n_);
            uint8_t* l = &pool_[size_t{fresh} * n_];
            std::memcpy(l, &pool_[size_t{id} * n_], n_);
            uint32_t i = 0;
            while (l[i] != v) ++i;
            std::memmove(l + 1, l, i);
            l[0] = v;
            h ^= pool_hash_[id];
            pool_hash_.push_back(list_hash(l, n_, context));
            h ^= pool_hash_.back();
            id = fresh;
        }
        tables_hash_.push_back(h);
        return fresh_table;
    }

    const Sequence& s_;
    uint32_t k_, n_;
    std::vector<uint8_t> pool_;          // lists of n bytes
    std::vector<uint64_t> pool_hash_;    // each list's hash
    std::vector<uint32_t> ids_;          // per table: the pool list of each context
    std::vector<uint64_t> tables_hash_;  // per table: its lists' hash
    std::vector<uint32_t> slots_;        // per unit, state and rank: an entry
    std::vector<Entry> entries_;
    std::vector<RangeEntry> taken_;
    std::vector<RangeEntry> waiting_[codes * size_classes];
    std::priority_queue<RangeEntry, std::vector<RangeEntry>, std::greater<>> active_[codes * size_classes];
};

// The lower bound's colour costs (see the top of the file).
std::vector<uint32_t> least_costs(const Sequence& s) {
    const uint32_t n = s.colours;
    std::vector<uint8_t> forced(s.units, 0);
    for (uint32_t u = 0; u < s.units; ++u) {
        bool any = false;
        for (int c = 0; c < codes; ++c) any = any || s.run(u, c) > 0;
        forced[u] = !any;
    }
    // For each context and colour: the last place it was seen at all, and
    // the last place a forced unit coded it (places count pixels; -1 none;
    // the first unit's seed colours count as forced, before everything).
    std::vector<int64_t> seen(size_t{n} * n, -2), coded(size_t{n} * n, -2);
    const auto mark = [&](uint8_t c, uint8_t v, int64_t at, bool is_coded) {
        seen[size_t{c} * n + v] = at;
        if (is_coded) coded[size_t{c} * n + v] = at;
    };
    mark(0, s.px[s.start], -1, true);
    mark(s.px[s.start], s.px[s.start + 1], -1, true);
    const auto initial_place = [n](uint8_t c, uint8_t v) { return (c + n - v) % n; };
    const auto least = [&](uint8_t c, uint8_t v) {
        const int64_t last = seen[size_t{c} * n + v];
        uint32_t count = 0;
        if (last >= -1) {
            for (uint32_t w = 0; w < n; ++w)
                if (w != v && coded[size_t{c} * n + w] > last) ++count;
            return count;
        }
        const uint32_t place = initial_place(c, v);
        for (uint32_t w = 0; w < n; ++w)
            if (coded[size_t{c} * n + w] >= -1 && initial_place(c, static_cast<uint8_t>(w)) > place) ++count;
        return place + count;
    };
    std::vector<uint32_t> cost(s.units);
    for (uint32_t u = 0; u < s.units; ++u) {
        const uint32_t x = s.start + 2 * u;
        const uint8_t c1 = s.px[x - 1], a = s.px[x], b = s.px[x + 1];
        const uint32_t i = least(c1, a);
        // The first colour is coded whenever the unit is: it stands in front
        // of the list of a for the second when c1 is a.
        mark(c1, a, x, forced[u] != 0);
        if (c1 != a) {
            const uint32_t j = least(a, b);
            cost[u] = colour_bits(i, n) + colour_bits(j, n);
        } else {
            // The same list: b at index 0 if b is a, else at least 1.
            const uint32_t j = b == a ? 0 : std::max<uint32_t>(1, least(a, b));
            cost[u] = colour_bits(i, n) + colour_bits(j, n);
        }
        mark(a, b, x + 1, forced[u] != 0);
    }
    return cost;
}

// Bits of a stream beyond its path: the first unit, the 32 end bits, the
// padding; the path's cost counts the bit after the last unit, which the
// end bits hold.
size_t bound_bytes(const Sequence& s, uint64_t path_bits) {
    Lists lists(s.colours);
    const uint32_t i = lists.code(0, s.px[s.start]);
    const uint32_t j = lists.code(s.px[s.start], s.px[s.start + 1]);
    const uint64_t bits = path_bits - 1 + colour_bits(i, s.colours) + colour_bits(j, s.colours) + 32;
    return static_cast<size_t>((bits + 7) / 8);
}

ku_header header_of(const Picture& pic) {
    ku_header h{};
    h.width = pic.width;
    h.height = pic.height;
    h.colours = pic.colours;
    h.has_palette = 1;
    for (uint32_t i = 0; i < pic.colours; ++i)
        for (int k = 0; k < 3; ++k) h.palette[i][k] = static_cast<uint8_t>((i * 37 + k * 85) & 0xF0);
    return h;
}

std::vector<uint8_t> library_file(const Picture& pic, int parse) {
    const ku_header h = header_of(pic);
    ku_encode_options options{};
    options.size = sizeof options;
    options.parse = parse;
    uint8_t* out = nullptr;
    size_t size = 0;
    if (ku_encode_ex(pic.pixels.data(), pic.width, &h, &options, &out, &size) != KU_OK) {
        std::fprintf(stderr, "the library could not encode a picture\n");
        std::exit(1);
    }
    std::vector<uint8_t> file(out, out + size);
    ku_free(out);
    return file;
}

void check_decodes(const std::vector<uint8_t>& file, const Picture& pic, const char* what, const std::string& name) {
    ku_header h{};
    std::vector<uint8_t> pixels(pic.pixels.size(), 0xEE);
    if (ku_read_header(file.data(), file.size(), &h) != KU_OK ||
        ku_decode(file.data(), file.size(), &h, pixels.data(), pic.width) != KU_OK || pixels != pic.pixels) {
        std::fprintf(stderr, "%s: the %s stream does not decode to the picture\n", name.c_str(), what);
        std::exit(1);
    }
}

// The memory one smallest encode takes at most, in MB: in a child process,
// its peak resident size less its resident size before the encode.
double encode_memory_mb(const Picture& pic) {
    // What earlier encodes left free goes back before the fork: the child's
    // peak starts from its size at the fork.
    malloc_trim(0);
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(fds[0]);
        long pages = 0, resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        const std::vector<uint8_t> file = library_file(pic, KU_PARSE_SMALLEST);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double mb = (static_cast<double>(usage.ru_maxrss) * 1024 -
                           static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE))) /
                          (1024.0 * 1024.0);
        const ssize_t written = write(fds[1], &mb, sizeof mb);
        _exit(written == sizeof mb ? 0 : 1);
    }
    close(fds[1]);
    double mb = -1;
    if (read(fds[0], &mb, sizeof mb) != sizeof mb) mb = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return mb;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int usage(int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "Usage: bench_smallest [--rounds N] [--beam K] [--no-reference] [PICTURE.png...]\n"
                 "       bench_smallest --time-only PICTURE.png [--rounds N]\n"
                 "Sizes of the save's and the smallest parse against the shortest stream found here,\n"
                 "a lower bound, and the median time of the smallest encode (N rounds, default 11).\n"
                 "--beam K: paths kept per state in the beam search (default 8 for 16 colours, 2 for 256;\n"
                 "1 leaves the beam out).\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    int rounds = 11;
    bool reference = true;
    uint32_t beam_width_asked = 0;
    std::string time_only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") return usage(0);
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--beam" && i + 1 < argc) {
            beam_width_asked = static_cast<uint32_t>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--no-reference") {
            reference = false;
        } else if (a == "--time-only" && i + 1 < argc) {
            time_only = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage(2);
        } else {
            names.push_back(a);
        }
    }
    if (!time_only.empty()) {
        const Picture pic = ku98::bench::read_picture(time_only);
        size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) bytes = library_file(pic, KU_PARSE_SMALLEST).size();
        std::printf("%s: %zu bytes\n", time_only.c_str(), bytes);
        return 0;
    }
    if (names.empty()) {
        for (const auto& e : std::filesystem::directory_iterator(KU98_PICTURES_DIR))
            if (e.path().extension() == ".png") names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
    }
    std::printf("%-24s %9s %9s %9s %9s %7s %9s %7s %8s %6s  %s\n", "picture", "default", "smallest", "reference",
                "bound", "gap %", "vs dflt %", "ref/lb", "time ms", "MB", "reference from");
    double gap_sum = 0;
    int count = 0;
    for (const std::string& name : names) {
        const Picture pic = ku98::bench::read_picture(name);
        if (pic.height > 400 || pic.width * pic.height % 2 != 0 || pic.width * pic.height < 4) {
            std::fprintf(stderr, "%s: only pictures of one part (up to 400 lines) of whole units\n", name.c_str());
            continue;
        }
        const std::vector<uint8_t> save = library_file(pic, KU_PARSE_SAVE);
        std::vector<double> times;
        std::vector<uint8_t> small;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            small = library_file(pic, KU_PARSE_SMALLEST);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        check_decodes(small, pic, "smallest", name);
        ku98::test::KuHeader kh;
        kh.bits_per_pixel = pic.colours == 16 ? 4 : 8;
        kh.width = static_cast<uint16_t>(pic.width);
        kh.height = static_cast<uint16_t>(pic.height);
        kh.palette.assign(save.begin() + 18, save.begin() + 18 + (pic.colours == 16 ? 48 : 768));
        const std::vector<uint8_t> head = ku98::test::header_bytes(kh);
        if (!std::equal(head.begin(), head.end(), save.begin()) || !std::equal(head.begin(), head.end(), small.begin())) {
            std::fprintf(stderr, "%s: the library's header is not the one expected\n", name.c_str());
            return 1;
        }
        const size_t save_bytes = save.size() - head.size();
        const size_t small_bytes = small.size() - head.size();
        const std::string shown = std::filesystem::path(name).filename().string();
        if (!reference) {
            std::printf("%-24s %9zu %9zu %9s %9s %7s %9.2f %7s %8.1f %6.1f\n", shown.c_str(), save_bytes, small_bytes,
                        "-", "-", "-", 100.0 * (static_cast<double>(small_bytes) / static_cast<double>(save_bytes) - 1),
                        "-", median(times), encode_memory_mb(pic));
            std::fflush(stdout);
            continue;
        }
        const Sequence s = sequence_of(pic);
        ShortestPath sp(s);
        int iterated_rounds = 0;
        const Found it = iterate(s, sp, {}, &iterated_rounds);
        const Found ca = carried(s, sp);
        const Found ca_it = iterate(s, sp, ca.path, nullptr);
        const uint32_t beam_width = beam_width_asked > 0 ? beam_width_asked : pic.colours == 16 ? 8 : 2;
        const Found be = beam_width > 1 ? Beam(s, beam_width).run() : Found{{}, ~size_t{0}};
        struct Candidate {
            const char* what;
            size_t bytes;
            const Path* path;
        } candidates[] = {{"iterated", it.bytes, &it.path}, {"carried", ca.bytes, &ca.path},
                          {"carried+iterated", ca_it.bytes, &ca_it.path}, {"beam", be.bytes, &be.path},
                          {"library", small_bytes, nullptr}};
        const Candidate* best = &candidates[0];
        for (const Candidate& c : candidates)
            if (c.bytes < best->bytes) best = &c;
        if (best->path != nullptr) {
            std::vector<uint8_t> file = head;
            const std::vector<uint8_t> stream = write_path(s, *best->path);
            file.insert(file.end(), stream.begin(), stream.end());
            check_decodes(file, pic, "reference", name);
        }
        const std::vector<uint32_t> least = least_costs(s);
        const uint64_t bound_bits = sp.run([&](uint32_t u, int) { return least[u]; }, [](uint32_t) {});
        const size_t bound = bound_bytes(s, bound_bits);
        const double gap = 100.0 * (static_cast<double>(small_bytes) / static_cast<double>(best->bytes) - 1);
        gap_sum += gap;
        ++count;
        std::printf("%-24s %9zu %9zu %9zu %9zu %7.3f %9.2f %7.3f %8.1f %6.1f  %s (iterated %zu in %d rounds, carried %zu, "
                    "carried+iterated %zu, beam of %u %zu)\n",
                    shown.c_str(), save_bytes, small_bytes, best->bytes, bound, gap,
                    100.0 * (static_cast<double>(small_bytes) / static_cast<double>(save_bytes) - 1),
                    static_cast<double>(best->bytes) / static_cast<double>(bound), median(times), encode_memory_mb(pic),
                    best->what, it.bytes,
                    iterated_rounds, ca.bytes, ca_it.bytes, beam_width, be.bytes);
        std::fflush(stdout);
    }
    if (count > 0) std::printf("mean gap %.3f%%\n", gap_sum / count);
    return 0;
}
