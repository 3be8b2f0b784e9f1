// SPDX-License-Identifier: MIT
// Opening a container: what the bytes hold, its volumes or archive, its
// entries; reading entries; walking into containers inside containers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "containers/internal.h"

namespace containers {

using namespace detail;

// Takes over the buffer instead of duplicating it when the caller moves one in. The view stays
// valid as long as some copy of keep lives; an empty buffer gives size 0, and data may then be
// null.
Bytes Bytes::copy_of(std::vector<uint8_t> buffer) {
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(buffer));
    Bytes b;
    b.data = owned->data();
    b.size = owned->size();
    // Must come after data and size are read: the move leaves owned null. The bytes themselves
    // stay where they are.
    b.keep = std::move(owned);
    return b;
}

// Maps the file read-only, so pages are read as they are touched. The mapping is released when the
// last holder of out->keep goes; on failure out is left untouched and error is set.
bool map_file(const std::string& path, Bytes* out, std::string* error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; such a path is
    // then turned away by the regular-file test.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
        ::close(fd);
        return false;
    }
    // mmap refuses a length of 0, so an empty file becomes an empty buffer and counts as success.
    if (st.st_size == 0) {
        ::close(fd);
        *out = Bytes::copy_of({});
        return true;
    }
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before close, which may overwrite errno. Closing the descriptor does not end the
    // mapping.
    const int map_errno = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
        *error = std::strerror(map_errno);
        return false;
    }
    const size_t size = size_t(st.st_size);
    // munmap needs the length as well as the address, so the deleter carries the size.
    out->keep = std::shared_ptr<const void>(map, [size](const void* p) { munmap(const_cast<void*>(p), size); });
    out->data = static_cast<const uint8_t*>(map);
    out->size = size;
    return true;
}

// Uses the same tests in the same order as open, so both agree on the kind.
Kind detect(const Bytes& bytes) {
    Disk disk;
    std::string error;
    if (is_archive(bytes)) return Kind::archive;
    // A negative result, an image that could not be read, counts as an image too. walk_in then
    // tries to open it and reports the fault rather than passing it on as an ordinary file.
    if (read_disk_image(bytes, &disk, &error) != 0) return disk.hard_disk ? Kind::hard_disk : Kind::floppy_image;
    if (plausible_boot_sector(bytes.data, bytes.size)) return Kind::fat_volume;
    return Kind::other;
}

namespace {

// A disk with 0 cylinders has no geometry to show. Otherwise 77 cylinders, 2 heads, 8 sectors and
// 1024 bytes give ", 77 x 2 x 8 x 1024", ready to append to a description.
std::string geometry_text(const Disk& d) {
    if (!d.cylinders) return "";
    return ", " + std::to_string(d.cylinders) + " x " + std::to_string(d.heads) + " x " +
           std::to_string(d.sectors_per_track) + " x " + std::to_string(d.sector_size);
}

// Adds each range that opens as a FAT volume to c, with its entries and description. A range that
// fails becomes a problem and the others are still tried, so the caller has to check whether any
// volume was added.
void open_volumes(const Disk& disk, const std::vector<VolumeRange>& ranges, Container* c) {
    const bool several = ranges.size() > 1;
    for (const VolumeRange& range : ranges) {
        Fat fat;
        std::string error;
        const std::string where = range.label.empty() ? "" : range.label + ": ";
        if (!fat_open(slice(disk.sectors, range.offset, range.size), &fat, &error)) {
            c->problems.push_back(where + error);
            continue;
        }
        c->description += (range.label.empty() ? ", " : "; " + range.label + ": ") + fat.description;
        if (!fat.source.empty()) c->description += " (" + fat.source + ")";
        // Taken before the push, so it is the position the volume is about to get; read looks
        // volumes up in this vector by entry.volume.
        const size_t index = c->state->volumes.size();
        c->state->volumes.push_back(fat);
        std::string prefix;
        // Keeps what follows the label's last space: a label ending in " 2" gives "partition2".
        // Without a space, npos + 1 wraps to 0 and the whole label is used.
        if (several) prefix = "partition" + range.label.substr(range.label.rfind(' ') + 1);
        std::vector<std::string> problems;
        fat_list(c->state->volumes.back(), index, prefix, prefix, &c->entries, &problems);
        for (std::string& p : problems) c->problems.push_back((several || where.empty() ? "" : where) + p);
    }
}

}  // namespace

// Clears out first and fills it step by step, so after a false return it may hold a kind, a state
// or problems but is not a usable container.
bool open(const Bytes& bytes, const std::string& name, Container* out, std::string* error) {
    *out = Container{};
    out->name = name;
    out->state = std::make_shared<Container::State>();
    out->state->bytes = bytes;
    if (is_archive(bytes)) {
        out->kind = Kind::archive;
        out->state->archive = true;
        std::string format, fault;
        if (!archive_list(bytes, &format, &out->entries, &fault)) {
            *error = fault;
            return false;
        }
        // archive_list also succeeds when the archive breaks off after some entries. Those entries
        // are kept and the fault is passed on as a problem.
        if (!fault.empty()) out->problems.push_back(fault);
        out->description = format + " archive";
        return true;
    }
    Disk disk;
    std::string fault;
    const int image = read_disk_image(bytes, &disk, &fault);
    // An image that was recognised but cannot be read ends here, without a second try as a bare
    // FAT volume.
    if (image < 0) {
        *error = fault;
        return false;
    }
    if (image > 0) {
        out->kind = disk.hard_disk ? Kind::hard_disk : Kind::floppy_image;
        out->description = disk.format + (disk.hard_disk ? " hard-disk image" : " floppy image") + geometry_text(disk);
        out->problems = disk.problems;
        std::vector<VolumeRange> ranges;
        if (disk.hard_disk) ranges = partitions(disk, &out->problems);
        else ranges.push_back({0, disk.sectors.size, ""});
        open_volumes(disk, ranges, out);
        // One readable volume is enough for success. With none, the last problem noted serves as
        // the error.
        if (out->state->volumes.empty()) {
            *error = out->problems.empty() ? "no FAT volume found" : out->problems.back();
            return false;
        }
        return true;
    }
    if (plausible_boot_sector(bytes.data, bytes.size)) {
        out->kind = Kind::fat_volume;
        out->description = "FAT volume";
        // The whole input is the volume, so it becomes one range at offset 0 with no label.
        disk.sectors = bytes;
        open_volumes(disk, {{0, bytes.size, ""}}, out);
        if (out->state->volumes.empty()) {
            *error = out->problems.empty() ? "no FAT volume found" : out->problems.back();
            return false;
        }
        return true;
    }
    *error = "not a disk image, FAT volume or archive";
    return false;
}

// The container must have been opened, since its state is used unchecked, and the entry must come
// from it: locator and volume have meaning only there.
bool read(const Container& container, const Entry& entry, Bytes* out, std::string* error, uint64_t limit) {
    if (entry.is_folder()) {
        *error = "it is a folder";
        return false;
    }
    const Container::State& s = *container.state;
    if (s.archive) {
        bool ok = false;
        // Goes through the archive from its start to the entry whose locator matches, so reading
        // many entries is cheaper through read_all.
        archive_read(s.bytes, container.entries, limit, true, entry.locator,
                     [&](const Entry&, const Bytes* content, const std::string& fault) {
                         if (content) *out = *content, ok = true;
                         else *error = fault;
                         return false;
                     });
        // archive_read can return without calling back, for example when no listed entry has this
        // locator.
        if (!ok && error->empty()) *error = "it is not in the archive";
        return ok;
    }
    if (entry.volume >= s.volumes.size()) {
        *error = "it is not in the container";
        return false;
    }
    return fat_read(s.volumes[entry.volume], entry, out, error, limit);
}

// Calls visit for each entry that is not a folder until it returns false. An entry that cannot be
// read arrives with null content and an error. The content pointer is good only during the call; a
// copy of the Bytes keeps the data alive.
void read_all(const Container& container,
              const std::function<bool(const Entry&, const Bytes* content, const std::string& error)>& visit,
              uint64_t limit) {
    if (!container.state) return;
    if (container.state->archive) {
        // One pass serves all entries, where calling read for each would start the archive over
        // every time.
        archive_read(container.state->bytes, container.entries, limit, false, 0, visit);
        return;
    }
    for (const Entry& entry : container.entries) {
        if (entry.is_folder()) continue;
        Bytes content;
        std::string error;
        const bool ok = read(container, entry, &content, &error, limit);
        if (!visit(entry, ok ? &content : nullptr, error)) return;
    }
}

namespace {

// Recurses through read_all: an entry that is itself a container is opened and walked, and
// anything else goes to visit. Containers that stay unopened go to problem, not to visit. depth is
// 0 for the outermost; with a max_nesting of 3, depths 0 to 2 are walked and one at depth 3 is
// reported.
void walk_in(const Container& container, std::vector<std::string>& chain, int depth,
             const std::function<bool(const Bytes&)>& leaf, const std::function<void(const Found&)>& visit,
             const std::function<void(const std::vector<std::string>&, const std::string&)>& problem,
             uint64_t limit) {
    for (const std::string& p : container.problems) problem(chain, p);
    read_all(
        container,
        [&](const Entry& entry, const Bytes* content, const std::string& error) {
            // leaf is asked before detect, so content it accepts is visited as a file even if it
            // would pass for a container.
            if (content && !(leaf && leaf(*content)) && detect(*content) != Kind::other) {
                chain.push_back(entry.path);
                Container inner;
                std::string fault;
                // What is found inside is named after the container: a name
                // that cannot be a host path leaves it unopened.
                if (!entry.name_problem.empty())
                    problem(chain, entry.name_problem + "; a container not opened");
                else if (depth + 1 >= max_nesting)
                    problem(chain, "a container nested more than " + std::to_string(max_nesting) + " deep; not opened");
                else if (open(*content, entry.path, &inner, &fault))
                    walk_in(inner, chain, depth + 1, leaf, visit, problem, limit);
                else
                    problem(chain, fault);
                // Every branch above falls through to here, so chain again names the current
                // container before the next entry.
                chain.pop_back();
                return true;
            }
            Found found;
            found.chain = chain;
            // entry and content point at data of the running pass, so a visitor has to copy what
            // it wants to keep; chain is already a copy.
            found.entry = &entry;
            found.content = content;
            found.error = error;
            visit(found);
            return true;
        },
        limit);
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void walk(const Container& container, const std::function<bool(const Bytes&)>& leaf,
          const std::function<void(const Found&)>& visit,
          const std::function<void(const std::vector<std::string>& chain, const std::string& problem)>& problem,
          uint64_t limit) {
    // The chain starts with the outermost name: for X in B.LZH in A.HDI, visit gets the chain
    // A.HDI, B.LZH and the entry X.
    std::vector<std::string> chain{container.name};
    walk_in(container, chain, 0, leaf, visit, problem, limit);
}

// Slashes at either end are ignored, so "/A/B/" finds "A/B". The result points into
// container.entries and is valid while that vector is unchanged.
const Entry* find(const Container& container, const std::string& path) {
    std::string wanted = path;
    while (!wanted.empty() && wanted.front() == '/') wanted.erase(0, 1);
    while (!wanted.empty() && wanted.back() == '/') wanted.pop_back();
    // The exact pass runs first, so of two paths that differ only in case each can still be
    // reached by its own spelling.
    for (const Entry& e : container.entries)
        if (e.path == wanted) return &e;
    // ASCII letters only: the bytes of other characters in UTF-8 are never
    // ASCII, so no character changes but a-z.
    for (const Entry& e : container.entries)
        if (same_ignoring_case(e.path, wanted)) return &e;
    return nullptr;
}

}  // namespace containers
