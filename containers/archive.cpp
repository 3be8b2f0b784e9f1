// SPDX-License-Identifier: MIT
// Archives through libarchive: LZH, ZIP, tar (also compressed), ISO 9660,
// 7z, CAB, RAR and cpio, read from memory. LZH names are CP932, which
// libarchive converts; the others come as stored, in UTF-8 or, from DOS and
// Windows archivers, in CP932.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <locale.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "containers/internal.h"

namespace containers::detail {
namespace {

// libarchive is loaded when an archive is first looked at, not when a
// program starts: it brings a dozen libraries with it, and most runs of the
// programs never open an archive.
#define KU98_ARCHIVE_FUNCTIONS(X) \
    X(archive_entry_filetype) \
    X(archive_entry_hardlink) \
    X(archive_entry_mtime) \
    X(archive_entry_mtime_is_set) \
    X(archive_entry_pathname) \
    X(archive_entry_perm) \
    X(archive_entry_size) \
    X(archive_entry_size_is_set) \
    X(archive_error_string) \
    X(archive_format) \
    X(archive_format_name) \
    X(archive_read_data) \
    X(archive_read_free) \
    X(archive_read_new) \
    X(archive_read_next_header) \
    X(archive_read_open_memory) \
    X(archive_read_set_format_option) \
    X(archive_read_support_filter_all) \
    X(archive_read_support_format_7zip) \
    X(archive_read_support_format_cab) \
    X(archive_read_support_format_cpio) \
    X(archive_read_support_format_iso9660) \
    X(archive_read_support_format_lha) \
    X(archive_read_support_format_rar) \
    X(archive_read_support_format_rar5) \
    X(archive_read_support_format_tar) \
    X(archive_read_support_format_zip)

struct Library {
    bool loaded = false;
#define KU98_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
    KU98_ARCHIVE_FUNCTIONS(KU98_ARCHIVE_MEMBER)
#undef KU98_ARCHIVE_MEMBER
};

const Library& lib() {
    static const Library library = [] {
        Library l;
        void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
        if (!handle) handle = dlopen("libarchive.so", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return l;
        bool all = true;
#define KU98_ARCHIVE_LOAD(name)                                                 \
    l.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    all = all && l.name;
        KU98_ARCHIVE_FUNCTIONS(KU98_ARCHIVE_LOAD)
#undef KU98_ARCHIVE_LOAD
        l.loaded = all;
        return l;
    }();
    return library;
}

// Whether bytes begin as one of the archives or compressed streams that
// libarchive reads (or as a program, which may carry one), so that a disk
// image is never handed to it.
bool looks_like_archive(const Bytes& b) {
    auto at = [&](size_t offset, const char* magic, size_t n) {
        return b.size >= offset + n && std::memcmp(b.data + offset, magic, n) == 0;
    };
    if (b.size >= 7 && b.data[2] == '-' && b.data[3] == 'l' && b.data[6] == '-') return true;  // LZH
    static const struct {
        size_t offset;
        const char* magic;
        size_t size;
    } signatures[] = {
        {0, "PK\x03\x04", 4}, {0, "PK\x05\x06", 4}, {0, "PK\x07\x08", 4}, {0, "MZ", 2},
        {0x8001, "CD001", 5}, {0x8801, "CD001", 5}, {0x9001, "CD001", 5},
        {0, "7z\xBC\xAF\x27\x1C", 6}, {0, "MSCF", 4}, {0, "Rar!\x1A\x07", 6},
        {0, "070707", 6}, {0, "070701", 6}, {0, "070702", 6}, {0, "\xC7\x71", 2}, {0, "\x71\xC7", 2},
        {0, "\x1F\x8B", 2}, {0, "\x1F\x9D", 2}, {0, "BZh", 3}, {0, "\xFD" "7zXZ", 5}, {0, "\x5D\x00\x00", 3},
        {0, "LZIP", 4}, {0, "\x28\xB5\x2F\xFD", 4}, {0, "\x04\x22\x4D\x18", 4}, {0, "\x89LZO", 4},
    };
    for (const auto& sig : signatures)
        if (at(sig.offset, sig.magic, sig.size)) return true;
    // tar: a header whose check sum is right (old tar has no magic).
    if (b.size >= 512) {
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : b.data[i];
        unsigned stored = 0;
        size_t i = 148;
        while (i < 156 && b.data[i] == ' ') ++i;
        bool digits = false;
        for (; i < 156 && b.data[i] >= '0' && b.data[i] <= '7'; ++i, digits = true) stored = stored * 8 + (b.data[i] - '0');
        if (digits && stored == sum) return true;
    }
    return false;
}

// Members larger than this do not have their size reserved up front: a
// member that claims a huge size grows its buffer only as data comes.
constexpr size_t reserve_at_most = size_t(16) << 20;

// libarchive makes LZH names wide characters through the locale and gives
// up on the archive when that fails, so it reads with a UTF-8 locale of the
// calling thread's own (the process's locale stays) and is told that LZH
// names are CP932.
class Utf8Locale {
public:
    Utf8Locale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0))) {
        if (utf8_) old_ = uselocale(utf8_);
    }
    ~Utf8Locale() {
        if (!utf8_) return;
        uselocale(old_);
        freelocale(utf8_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t utf8_;
    locale_t old_ = locale_t(0);
};

struct Reader {
    Utf8Locale locale;
    archive* a = lib().archive_read_new();
    ~Reader() { lib().archive_read_free(a); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    explicit Reader(const Bytes& bytes) {
        lib().archive_read_support_filter_all(a);
        lib().archive_read_support_format_tar(a);
        lib().archive_read_support_format_zip(a);
        lib().archive_read_support_format_lha(a);
        lib().archive_read_support_format_iso9660(a);
        lib().archive_read_support_format_7zip(a);
        lib().archive_read_support_format_cab(a);
        lib().archive_read_support_format_rar(a);
        lib().archive_read_support_format_rar5(a);
        lib().archive_read_support_format_cpio(a);
        lib().archive_read_set_format_option(a, "lha", "hdrcharset", "CP932");
        opened = lib().archive_read_open_memory(a, bytes.data, bytes.size) == ARCHIVE_OK;
    }
    std::string error() const {
        const char* text = lib().archive_error_string(a);
        return text ? text : "the archive is damaged";
    }
    bool opened = false;
};

bool is_lha(archive* a) { return lib().archive_format(a) == ARCHIVE_FORMAT_LHA; }

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts(1);
    for (char c : path) {
        if (c == '/') parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

// The stored path's parts, with "." parts and a folder's closing "/" left
// out; an empty first part stays and marks an absolute path.
std::vector<std::string> path_parts(const char* stored) {
    std::vector<std::string> raw = split(stored);
    std::vector<std::string> parts;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == ".") continue;
        if (raw[i].empty() && (i > 0 || raw.size() == 1)) continue;
        parts.push_back(raw[i]);
    }
    if (parts.size() == 1 && parts[0].empty()) parts.clear();
    return parts;
}

Date date_of(archive_entry* e) {
    Date d;
    if (!lib().archive_entry_mtime_is_set(e)) return d;
    const time_t t = lib().archive_entry_mtime(e);
    tm parts{};
    if (!localtime_r(&t, &parts) || parts.tm_year + 1900 < 1 || parts.tm_year + 1900 > 9999) return d;
    d.year = uint16_t(parts.tm_year + 1900);
    d.month = uint8_t(parts.tm_mon + 1);
    d.day = uint8_t(parts.tm_mday);
    d.hour = uint8_t(parts.tm_hour);
    d.minute = uint8_t(parts.tm_min);
    d.second = uint8_t(parts.tm_sec);
    return d;
}

bool read_data(archive* a, uint64_t declared, uint64_t limit, std::vector<uint8_t>* out, std::string* error) {
    out->clear();
    out->reserve(size_t(std::min<uint64_t>(std::min(declared, limit), reserve_at_most)));
    uint8_t buffer[65536];
    while (true) {
        const la_ssize_t n = lib().archive_read_data(a, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            const char* text = lib().archive_error_string(a);
            *error = std::string("it cannot be read: ") + (text ? text : "the archive is damaged");
            return false;
        }
        if (out->size() + size_t(n) > limit) {
            *error = "it holds more than the " + std::to_string(limit) + " bytes read at most";
            return false;
        }
        out->insert(out->end(), buffer, buffer + n);
    }
}

}  // namespace

bool is_archive(const Bytes& bytes) {
    if (!looks_like_archive(bytes) || !lib().loaded) return false;
    Reader r(bytes);
    if (!r.opened) return false;
    archive_entry* e = nullptr;
    const int status = lib().archive_read_next_header(r.a, &e);
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
}

bool archive_list(const Bytes& bytes, std::string* format, std::vector<Entry>* entries, std::string* error) {
    if (!lib().loaded) {
        *error = "archives cannot be read: libarchive is not installed";
        return false;
    }
    Reader r(bytes);
    if (!r.opened) {
        *error = r.error();
        return false;
    }
    archive_entry* e = nullptr;
    for (uint64_t index = 0;; ++index) {
        const int status = lib().archive_read_next_header(r.a, &e);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            *error = "the archive is damaged after " + std::to_string(entries->size()) + " entries: " + r.error();
            return !entries->empty();
        }
        if (index == 0) *format = lib().archive_format_name(r.a) ? lib().archive_format_name(r.a) : "archive";
        const mode_t type = lib().archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR) continue;
        if (type == AE_IFREG && lib().archive_entry_hardlink(e)) continue;
        const char* stored = lib().archive_entry_pathname(e);
        Entry entry;
        entry.stored = path_parts(stored ? stored : "");
        name_entry(entry.stored, NameCharset::utf8_or_cp932, &entry);
        // LZH names came as CP932 and reach here converted: the stored
        // bytes are their CP932 form again.
        if (is_lha(r.a))
            for (std::string& part : entry.stored) {
                std::string cp932;
                if (utf8_to_cp932(part, &cp932)) part = cp932;
            }
        entry.attributes = type == AE_IFDIR ? uint8_t(folder) : 0;
        if (!(lib().archive_entry_perm(e) & 0222)) entry.attributes |= read_only;
        entry.size = type == AE_IFREG && lib().archive_entry_size_is_set(e) ? uint64_t(lib().archive_entry_size(e)) : 0;
        entry.date = date_of(e);
        entry.locator = index;
        entries->push_back(entry);
    }
    if (entries->empty() && format->empty()) *format = lib().archive_format_name(r.a) ? lib().archive_format_name(r.a) : "archive";
    return true;
}

void archive_read(const Bytes& bytes, const std::vector<Entry>& entries, uint64_t limit, bool only_one,
                  uint64_t wanted, const std::function<bool(const Entry&, const Bytes*, const std::string&)>& visit) {
    if (!lib().loaded) return;
    Reader r(bytes);
    archive_entry* e = nullptr;
    size_t next = 0;  // the next listed entry, in archive order
    for (uint64_t index = 0; r.opened; ++index) {
        const int status = lib().archive_read_next_header(r.a, &e);
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) break;
        while (next < entries.size() && entries[next].locator < index) ++next;
        if (next >= entries.size()) return;
        const Entry& entry = entries[next];
        if (entry.locator != index) continue;
        ++next;
        if (entry.is_folder() || (only_one && index != wanted)) continue;
        std::vector<uint8_t> data;
        std::string error;
        if (read_data(r.a, entry.size, limit, &data, &error)) {
            const Bytes content = Bytes::copy_of(std::move(data));
            if (!visit(entry, &content, "") || only_one) return;
        } else if (!visit(entry, nullptr, error) || only_one) {
            return;
        }
    }
    // Entries the second pass did not reach: the archive ends early.
    for (; next < entries.size(); ++next)
        if (!entries[next].is_folder() && (!only_one || entries[next].locator == wanted))
            if (!visit(entries[next], nullptr, "the archive ends before it") || only_one) return;
}

}  // namespace containers::detail
