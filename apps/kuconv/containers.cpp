// SPDX-License-Identifier: MIT
#include "apps/kuconv/containers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "codec/ku.h"
#include "containers/containers.h"
#include "apps/kuconv/sha256.h"
#include "apps/kuconv/reporter.h"
#include "apps/kuconv/text.h"
#include "host/output_file.h"

namespace kuconv {
namespace {

// The separator joins names in messages and splits a typed CONTAINER//PATH. read_member steps over
// it by adding 2, so its length must stay two characters.
constexpr const char member_separator[] = "//";
// A batch of more pictures than this shows its progress on a terminal.
constexpr size_t progress_threshold = 4;

// stat follows links, so a link to a regular file counts. A folder, a missing path or a failed
// stat gives false.
bool regular_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Judged by the header alone, whatever the file is called. A picture with a good header and
// damaged pixels still passes here and fails later, when it is decoded.
bool is_ku(const containers::Bytes& b) {
    ku_header h{};
    return ku_read_header(b.data, b.size, &h) == KU_OK;
}

// Trailing slashes go first, so "disks/a.fdi/" gives "a.fdi" and not an empty name. The size test
// stops the loop at a lone "/", which then gives an empty string.
std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte above 0x7F cannot become a negative index: 0x8A
    // gives digits[8] and digits[10], "8a".
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Joins the containers from the outermost inwards: {"disks.zip", "GAME.FDI"} gives
// "disks.zip//GAME.FDI". An empty chain gives an empty string.
std::string chain_name(const std::vector<std::string>& chain) {
    std::string out;
    for (const std::string& c : chain) out += (out.empty() ? "" : member_separator) + c;
    return out;
}

bool open_file(const std::string& path, containers::Container* c, std::string* error) {
    containers::Bytes bytes;
    if (!containers::map_file(path, &bytes, error)) return false;
    return containers::open(bytes, path, c, error);
}

// The list starts with one empty part, so parts.back() is valid from the first character and the
// result is never empty. Empty parts are kept: "/PICS" gives {"", "PICS"}, and callers that make
// folders have to skip them.
std::vector<std::string> split_parts(const std::string& path) {
    std::vector<std::string> parts(1);
    for (char ch : path) {
        if (ch == '/') parts.emplace_back();
        else parts.back() += ch;
    }
    return parts;
}

// One picture to write: where it came from, its bytes, where it goes.
struct Job {
    std::string name;  // CONTAINER//PATH, for messages
    containers::Bytes data;
    std::string out;
    // An index into the list of names, and so also into Gathered::counts, which has the same
    // length.
    size_t container;  // which of the names given
    // A JSON object left open: write_manifest adds the remaining fields and the closing brace.
    std::string manifest_head;  // the manifest line's first fields
    // What the job did.
    bool ok = false;
    // The error is filled when the job fails. The two digests are filled only for a job that
    // succeeded while a manifest was asked for.
    std::string error, output_sha, pixels_sha;
};

// A Ku file's header and pixels; false when it does not decode.
bool decode(const uint8_t* data, size_t size, ku_header* h, std::vector<uint8_t>* pixels) {
    // The header has to be read first, because the size of the pixel buffer comes from it.
    if (ku_read_header(data, size, h) != KU_OK) return false;
    // The width is widened before the multiplication, so the product is worked out in size_t. One
    // byte is set aside for each pixel, and the row step given to ku_decode is the width, so rows
    // lie without gaps and two pictures can be compared as plain vectors.
    pixels->assign(size_t(h->width) * h->height, 0);
    return ku_decode(data, size, h, pixels->data(), h->width) == KU_OK;
}

// What --verify compares: the picture and the header's facts.
std::string difference(const ku_header& a, const std::vector<uint8_t>& pa, const ku_header& b,
                       const std::vector<uint8_t>& pb) {
    // The first difference found is the one named, as a phrase that verify_png puts after "differs
    // from the original in". Size comes first because pixels of different dimensions are not worth
    // comparing.
    if (a.width != b.width || a.height != b.height) return "its size";
    if (a.colours != b.colours) return "its colours";
    if (pa != pb) return "its pixels";
    if (a.aspect_x != b.aspect_x || a.aspect_y != b.aspect_y) return "its aspect";
    if (a.origin_x != b.origin_x || a.origin_y != b.origin_y) return "its position";
    if (a.has_palette != b.has_palette || std::memcmp(a.palette, b.palette, sizeof a.palette) != 0) return "its palette";
    // The sizes are compared before the bytes, so one length is right for both memcmp arguments.
    // With two empty comments memcmp is not called at all, and the pointers are not used.
    if (a.comment_size != b.comment_size ||
        (a.comment_size && std::memcmp(a.comment, b.comment, a.comment_size) != 0))
        return "its comment";
    // An empty string means that nothing differs; verify_png tests for exactly that.
    return "";
}

// Converts the PNG back into a Ku file in a temporary folder and compares it
// with the original member.
bool verify_png(const Job& job, std::string* error) {
    // TMPDIR set to an empty string is treated like an unset one; otherwise the pattern would
    // begin at the root folder.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuconv-verify-XXXXXX";
    // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable buffer with its own
    // terminating zero. Each call gets a folder of its own, which lets several worker threads
    // verify at once under the same pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        *error = std::string("cannot verify: ") + std::strerror(errno);
        return false;
    }
    const std::string back = std::string(name.data()) + "/back.Ku";
    // The way back uses default options, not those of the run, and reads the PNG at job.out, so
    // that file must already be written.
    const Outcome o = png_to_ku(job.out, back, Options{});
    std::vector<uint8_t> bytes;
    if (o.ok) {
        // The Ku file is read into memory here because its folder is deleted before the
        // comparison. If it cannot be opened, bytes stays empty and the decode below reports the
        // failure.
        FILE* f = std::fopen(back.c_str(), "rb");
        if (f) {
            uint8_t buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
            std::fclose(f);
        }
    }
    // Cleaning up before the results are looked at means that the returns below need no cleanup of
    // their own. The error_code form keeps a failed removal from throwing or changing the verdict.
    std::error_code ignored;
    std::filesystem::remove_all(name.data(), ignored);
    if (!o.ok) {
        *error = "the PNG does not convert back: " + o.error;
        return false;
    }
    ku_header a{}, b{};
    std::vector<uint8_t> pa, pb;
    // Both sides are decoded afresh from Ku bytes, so the comparison is of pictures and header
    // facts. Two files packed differently can still be equal.
    if (!decode(job.data.data, job.data.size, &a, &pa) || !decode(bytes.data(), bytes.size(), &b, &pb)) {
        *error = "the PNG converted back does not decode";
        return false;
    }
    const std::string differs = difference(a, pa, b, pb);
    if (!differs.empty()) {
        *error = "the PNG converted back differs from the original in " + differs;
        return false;
    }
    return true;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers use it
// on files that have just been written.
std::string read_whole(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// Zero takes the plural: count_of(0, "Ku picture", "Ku pictures") gives "0 Ku pictures".
std::string count_of(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Appends to the caller's table without parsing anything. The actions hold s by reference, so the
// settings must live as long as the table is used.
void add_container_options(host::OptionTable& table, ContainerSettings& s) {
    using host::Takes;
    const host::OptionTable options{
        {{"list"}, 0, Takes::nothing, "",
         "list the Ku pictures in each CONTAINER (disk image\nor archive), one line each",
         [&s](const std::string&, const std::string&) { s.list = true; }},
        {{"extract"}, 0, Takes::nothing, "",
         "with -o: write the Ku files in each CONTAINER\nunchanged instead of converting them",
         [&s](const std::string&, const std::string&) { s.extract = true; }},
        {{"manifest"}, 0, Takes::value, "FILE",
         "with -o and containers: write a JSON line for each\npicture to FILE (where it came from, SHA-256 of\n"
         "member, output and decoded pixels)",
         [&s](const std::string& used, const std::string& value) {
             // An empty string in the settings means that no manifest was asked for, so an empty
             // value is refused here; it would otherwise switch the option off silently.
             if (value.empty()) throw host::UsageError(used + " wants a file name");
             s.manifest = value;
         }},
        {{"into"}, 0, Takes::value, "IMAGE",
         "add the Ku files (and pictures, converted) to the\nFAT volume of the disk image IMAGE",
         [&s](const std::string& used, const std::string& value) {
             // Refused for the same reason as an empty manifest name: container_command reads an
             // empty into as "not given".
             if (value.empty()) throw host::UsageError(used + " wants a disk image");
             s.into = value;
         }},
        {{"new-disk"}, 0, Takes::value, "2HD|2DD|1.44M",
         "make IMAGE a formatted empty floppy image (FDI\nwhen its name ends in .fdi, else raw)",
         [&s](const std::string& used, const std::string& value) {
             // The lower-case spellings repeat the order of the upper-case ones, so the index
             // modulo 3 gives the canonical name: "2dd" is index 4, 4 % 3 is 1, and "2DD" is
             // stored. A new format has to be added to both halves and the divisor changed.
             const size_t format = host::one_of(used, value, {"2HD", "2DD", "1.44M", "2hd", "2dd", "1.44m"});
             s.new_disk = std::vector<std::string>{"2HD", "2DD", "1.44M"}[format % 3];
         }},
        {{"verify"}, 0, Takes::nothing, "",
         "with -o and containers: convert each PNG back and\ncheck it gives the same picture and header",
         [&s](const std::string&, const std::string&) { s.verify = true; }},
    };
    table.insert(table.end(), options.begin(), options.end());
}

// The settings start out false or empty, so a command line without container options gives false
// here.
bool container_command(const ContainerSettings& s) {
    return s.list || s.extract || !s.manifest.empty() || s.verify || !s.into.empty() || !s.new_disk.empty();
}

// Both lists keep the order of the input, and each name lands in exactly one of them. A name that
// cannot be opened goes to rest. The tests on the name run first, so a file's content is looked at
// only when its name does not settle the matter.
void split_containers(const std::vector<std::string>& names, std::vector<std::string>* found,
                      std::vector<std::string>* rest) {
    for (const std::string& name : names) {
        // A Ku or picture name is converted as one file; any other name is
        // a container when its content is one.
        if (kind_of(name) == Kind::unknown && !is_member_name(name) && is_container_file(name))
            found->push_back(name);
        else
            rest->push_back(name);
    }
}

// The system reads a doubled slash in a path as a single one, so "pics//a.png" may be an ordinary
// file. Only when stat fails on the whole name is it taken as CONTAINER//PATH.
bool is_member_name(const std::string& name) {
    if (name.find(member_separator) == std::string::npos) return false;
    struct stat st {};
    return stat(name.c_str(), &st) != 0;
}

// Works inwards one container at a time: the bytes of the member just read become the container
// opened in the next round. *bytes is assigned only at the end, so a failure leaves it as it was.
bool read_member(const std::string& name, size_t most, std::vector<uint8_t>* bytes, std::string* error) {
    // The container is the first part before a "//" that is a file.
    size_t split = name.find(member_separator);
    // A "//" may also stand in the path of the container itself. For "in//disks.zip//A.KU" the
    // first prefix, "in", is a folder and is passed over; the next, "in//disks.zip", is a file,
    // and the split is made there.
    while (split != std::string::npos && !regular_file(name.substr(0, split)))
        split = name.find(member_separator, split + 1);
    if (split == std::string::npos) {
        *error = "no container file in the name";
        return false;
    }
    std::string container_name = name.substr(0, split);
    containers::Bytes content;
    if (!containers::map_file(container_name, &content, error)) {
        *error = container_name + ": " + *error;
        return false;
    }
    std::string rest = name.substr(split + 2);
    while (true) {
        const size_t next = rest.find(member_separator);
        // Without a further separator next is npos, and substr then takes all that is left: this
        // is the last member.
        const std::string path = rest.substr(0, next);
        containers::Container c;
        if (!containers::open(content, container_name, &c, error)) {
            *error = container_name + ": " + *error;
            return false;
        }
        const containers::Entry* entry = containers::find(c, path);
        if (!entry || entry->is_folder()) {
            *error = container_name + ": " + (entry ? "\"" + path + "\" is a folder" : "no member \"" + path + "\"");
            return false;
        }
        containers::Bytes member;
        // The limit is handed over in every round, so it applies to a container inside another as
        // well as to the member finally wanted.
        if (!containers::read(c, *entry, &member, error, most)) {
            *error = container_name + member_separator + entry->path + ": " + *error;
            return false;
        }
        content = member;
        // The name grows by the entry's own path, not the one typed, so later messages show the
        // spelling that the container uses.
        container_name += member_separator + entry->path;
        if (next == std::string::npos) break;
        rest = rest.substr(next + 2);
    }
    // The result is a copy, so the caller does not depend on the container's bytes.
    bytes->assign(content.data, content.data + content.size);
    return true;
}

// The Ku test comes before detect, so a file with a valid Ku header is never treated as a
// container. A file that cannot be mapped gives false, and the reason is dropped.
bool is_container_file(const std::string& path) {
    containers::Bytes bytes;
    std::string error;
    if (!containers::map_file(path, &bytes, &error) || is_ku(bytes)) return false;
    return containers::detect(bytes) != containers::Kind::other;
}

bool make_folder(const std::string& path, std::string* error) {
    std::string at;
    // The loop runs one step past the last character, so the end of the string acts like a final
    // slash. For "a/b" it makes "a" at i = 1 and "a/b" at i = 3.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        at = path.substr(0, i);
        // A leading slash gives an empty prefix, which is the root folder and needs no making.
        if (at.empty()) continue;
        if (mkdir(at.c_str(), 0777) == 0) continue;
        // An existing name is the normal case for the upper folders, so EEXIST is not yet an
        // error; what exists is looked at next.
        if (errno != EEXIST) {
            *error = at + ": " + std::strerror(errno);
            return false;
        }
        // stat follows links here, so a link to a folder is accepted. make_folders_below is
        // stricter about the folders under the output root.
        struct stat st {};
        if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = at + ": exists and is not a folder";
            return false;
        }
    }
    return true;
}

// Makes the folders of rel below root, none of them through a link: root
// was named by the user, what lies below it comes from a container.
bool make_folders_below(const std::string& root, const std::string& rel, std::string* error) {
    // The walk goes from one open folder to the next by descriptor, not by building longer paths,
    // so a folder already passed cannot be swapped for a link afterwards. The root itself may be a
    // link, and it must exist.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = root + ": " + std::strerror(errno);
        return false;
    }
    std::string at = root;
    for (const std::string& part : split_parts(rel)) {
        if (part.empty()) continue;
        at += "/" + part;
        // openat would follow ".." out of the tree even with O_NOFOLLOW, since it is a real folder
        // and not a link, so it is refused by name.
        if (part == "." || part == "..") {
            *error = at + ": a folder name that leaves its folder; not followed";
            close(fd);
            return false;
        }
        // EEXIST is let through: the openat below decides whether the thing that exists is a
        // folder.
        if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = at + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // With these flags a link can show up as ELOOP or ENOTDIR, and a plain file as ENOTDIR, so
        // both codes share one message.
        if (next < 0) {
            *error = at + ": " + (errno == ELOOP || errno == ENOTDIR ? "exists and is not a folder (or is a link); not followed"
                                                                     : std::strerror(errno));
            close(fd);
            return false;
        }
        // One descriptor is carried from step to step: the parent is closed once its child is
        // open, and each way out closes the current one.
        close(fd);
        fd = next;
    }
    close(fd);
    return true;
}

namespace {

// One line of --list: a Ku picture, in a container (member not empty) or loose.
void print_picture(const std::string& container, const std::string& member, const std::string& stored,
                   const containers::Bytes& content, const ku_header& h, bool json) {
    // The comment is held as CP932 bytes with a length. It is turned into UTF-8 once, before the
    // JSON and plain forms part ways.
    const std::string comment = cp932_to_utf8(h.comment, h.comment_size);
    if (json) {
        // The stored name goes out as hex because its raw bytes need not be valid UTF-8, which
        // JSON text requires.
        std::printf("{\"container\":%s,\"member\":%s,\"stored\":\"%s\",\"bytes\":%zu,\"width\":%u,"
                    "\"height\":%u,\"colours\":%u,\"comment\":%s}\n",
                    json_string(container).c_str(), json_string(member).c_str(), hex(stored).c_str(), content.size,
                    unsigned(h.width), unsigned(h.height), unsigned(h.colours), json_string(comment).c_str());
    } else {
        const std::string where = member.empty() ? container : container + member_separator + member;
        std::printf("%s: %zu bytes, %u x %u, %u colours, %s\n", printable(where).c_str(), content.size,
                    unsigned(h.width), unsigned(h.height), unsigned(h.colours),
                    comment.empty() ? "no comment" : ("comment \"" + printable(comment) + "\"").c_str());
    }
}

}  // namespace

// A name that fails is reported and counted and the rest are still listed; one failure is enough
// for exit status 1.
int list_containers(const std::vector<std::string>& names, const ContainerRun& run) {
    size_t failed = 0;
    for (const std::string& name : names) {
        containers::Container c;
        containers::Bytes bytes;
        std::string error;
        ku_header h{};
        // A loose Ku file is listed as itself.
        if (containers::map_file(name, &bytes, &error) && ku_read_header(bytes.data, bytes.size, &h) == KU_OK) {
            print_picture(name, "", "", bytes, h, run.json);
            continue;
        }
        // The error is still empty when the file was mapped but is not a Ku file, and only then is
        // it opened as a container. A failure without a message gets a general one, since the test
        // below goes by the text.
        if (error.empty() && !containers::open(bytes, name, &c, &error)) error = error.empty() ? "cannot be read" : error;
        if (!error.empty()) {
            // stdout is buffered and stderr is not, so flushing first keeps a message in its place
            // among the lines already listed.
            std::fflush(stdout);
            std::fprintf(stderr, "kuconv: %s: %s\n", printable(name).c_str(), printable(error).c_str());
            ++failed;
            continue;
        }
        containers::walk(
            c, is_ku,
            [&](const containers::Found& f) {
                const std::string where = chain_name(f.chain) + member_separator + f.entry->path;
                // No content means that the entry could not be read; f.error says why.
                if (!f.content) {
                    std::fflush(stdout);
                    std::fprintf(stderr, "kuconv: %s: %s\n", printable(where).c_str(), printable(f.error).c_str());
                    ++failed;
                    return;
                }
                ku_header member{};
                // Anything the walk hands over that is not a Ku picture is left out of the list
                // without a message.
                if (ku_read_header(f.content->data, f.content->size, &member) != KU_OK) return;
                std::string stored;
                // The parts of the stored name are joined as raw bytes, with "/" between them and
                // no conversion.
                for (const std::string& part : f.entry->stored) stored += (stored.empty() ? "" : "/") + part;
                print_picture(chain_name(f.chain), f.entry->path, stored, *f.content, member, run.json);
            },
            [&](const std::vector<std::string>& chain, const std::string& problem) {
                std::fflush(stdout);
                std::fprintf(stderr, "kuconv: %s: %s\n", printable(chain_name(chain)).c_str(),
                             printable(problem).c_str());
                ++failed;
            });
    }
    return failed ? 1 : 0;
}

namespace {

// How many of one container's files were written, and how many skipped.
struct Count {
    // Worker threads count finished pictures at the same time, so this is atomic. The other count
    // is changed only during the walk, before any worker starts.
    std::atomic<size_t> pictures{0};
    size_t others = 0;
};

// What the walk over the containers found: the pictures to write, and the
// faults to say before any is written.
struct Gathered {
    std::vector<Job> jobs;
    std::map<std::string, std::string> taken;  // output path -> the member that has it
    std::vector<Count> counts;
    // The texts have already been through printable, so they are printed as they are.
    std::vector<std::string> messages;
    size_t failed = 0;

    // Each message counts as one failure, so failed and messages grow together and the exit status
    // covers faults found before any writing.
    void say(const std::string& where, const std::string& what) {
        messages.push_back(printable(where) + ": " + printable(what));
        ++failed;
    }
};

// DIR/<container>/<containers inside>/<folders>/NAME: every part comes from
// a checked entry name, so none leaves DIR.
std::string output_path(const std::string& root, const containers::Found& f, const ContainerRun& run) {
    std::string out = root;
    // The root already ends with the outermost container's name, so the chain is taken from index
    // 1. With root "out/disks.zip" and chain {"disks.zip", "GAME.FDI"}, the member PICS/GIRL.KU
    // goes under "out/disks.zip/GAME.FDI/PICS/".
    for (size_t i = 1; i < f.chain.size(); ++i) out += "/" + f.chain[i];
    std::vector<std::string> parts = split_parts(f.entry->path);
    const std::string file = parts.back();
    parts.pop_back();
    for (const std::string& p : parts) out += "/" + p;
    // Extraction keeps the member's name. For conversion, a name that does not look like a Ku name
    // gets ".Ku" added first, so converted_name is given a Ku name even when the member was
    // recognised by content alone.
    out += "/" + (run.extract ? file : converted_name(file + (kind_of(file) == Kind::ku ? "" : ".Ku"), Kind::ku));
    return out;
}

// One member the walk found, in the container given as names[n]: a job, a
// skipped file, or a fault.
void take_member(const containers::Found& f, size_t n, const std::string& root, const ContainerRun& run,
                 Gathered& g) {
    // The order of the tests matters: a file that is not a Ku picture is only counted as skipped,
    // even when its name has a problem, while a Ku picture with such a name is a fault.
    const std::string where = chain_name(f.chain) + member_separator + f.entry->path;
    if (!f.content) return g.say(where, f.error);
    if (!is_ku(*f.content)) {
        ++g.counts[n].others;
        return;
    }
    if (!f.entry->name_problem.empty()) return g.say(where, f.entry->name_problem + "; not written");
    const std::string out = output_path(root, f, run);
    // emplace leaves an existing entry alone, so the first member to claim a path keeps it and
    // later ones are refused. Two jobs therefore never share an output path, which lets them run
    // in parallel.
    auto [it, fresh] = g.taken.emplace(out, where);
    if (!fresh) return g.say(where, "goes to the same file as \"" + it->second + "\"; not written");
    std::string stored;
    for (const std::string& part : f.entry->stored) stored += (stored.empty() ? "" : "/") + part;
    // The values follow the order of Job's fields; a field added in the middle would shift them.
    Job job{where, *f.content, out, n, "", false, "", "", ""};
    job.manifest_head = "{\"container\":" + json_string(chain_name(f.chain)) +
                        ",\"member\":" + json_string(f.entry->path) + ",\"stored\":\"" + hex(stored) + "\"";
    g.jobs.push_back(std::move(job));
}

// Walks every container given, collecting the jobs and the faults.
void gather_jobs(const std::vector<std::string>& names, const ContainerRun& run, Gathered& g) {
    for (size_t n = 0; n < names.size(); ++n) {
        const std::string& name = names[n];
        // The container goes out of scope at the end of each round while the jobs taken from it
        // are run later, so the Bytes kept in a job must not depend on this object.
        containers::Container c;
        std::string error;
        if (!open_file(name, &c, &error)) {
            g.say(name, error);
            continue;
        }
        // Only the last part of the name is used, so "a/x.zip" and "b/x.zip" share one folder
        // under the output. Members that would then meet at the same path are caught by the taken
        // map.
        const std::string root = run.output_dir + "/" + base_name(name);
        containers::walk(
            c, is_ku, [&](const containers::Found& f) { take_member(f, n, root, run, g); },
            [&](const std::vector<std::string>& chain, const std::string& problem) {
                g.say(chain_name(chain), problem);
            });
    }
}

// The PNG of one job, which says where it came from by the container's own name.
bool write_png(const Job& job, const ContainerRun& run, Reporter& reporter, std::string* error) {
    // The run is shared by the worker threads, so each job changes a copy of the options.
    Options options = run.options;
    const size_t split = job.name.find(member_separator);
    // Drops the folders in front of the container. In "disks/a.zip//P/G.KU" the separator is at 11
    // and the last slash before it at 5, leaving "a.zip//P/G.KU". The test on split keeps split -
    // 1 from wrapping round at zero.
    const size_t slash = split ? job.name.rfind('/', split - 1) : std::string::npos;
    options.provenance = slash == std::string::npos ? job.name : job.name.substr(slash + 1);
    const Outcome o =
        ku_to_png(job.name, std::vector<uint8_t>(job.data.data, job.data.data + job.data.size), job.out, options);
    for (const std::string& note : o.notes) reporter.message(printable(job.name) + ": " + printable(note));
    *error = o.error;
    // Verification reads the PNG back from disk, so it runs only after a successful conversion.
    // Its own message then replaces the empty one in *error.
    return o.ok && (!run.verify || verify_png(job, error));
}

// Writes one job's file, its folders first; the folders are made one job at a time.
bool write_job(Job& job, const ContainerRun& run, Reporter& reporter, std::mutex& folders, std::string* error) {
    {
        // The lock is held for the folder work only and let go at the closing brace, so the slow
        // conversions still run side by side.
        std::lock_guard<std::mutex> lock(folders);
        const std::string folder = job.out.substr(0, job.out.rfind('/'));
        // The output path begins with run.output_dir letter for letter, so cutting that many
        // characters leaves the part below it: "out/a.zip/P" with "out" gives "/a.zip/P". The
        // empty part before the first slash is skipped.
        if (!make_folders_below(run.output_dir, folder.substr(run.output_dir.size()), error)) return false;
    }
    // A link in the output tree was not named by the user: nothing is
    // written through it.
    struct stat st {};
    // lstat looks at the name itself and not at what a link points to. A missing file passes, and
    // so does a regular one, which is then replaced.
    if (lstat(job.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = job.out + ": exists and is not a regular file; not written over";
        return false;
    }
    if (run.extract)
        return host::replace_file(job.out, std::vector<uint8_t>(job.data.data, job.data.data + job.data.size), error);
    return write_png(job, run, reporter, error);
}

// The digests the manifest gives of a written job: its output file's and its pixels'.
void take_digests(Job& job) {
    // The digest is taken of the file as read back from disk, so it covers what was written and
    // not what was meant to be.
    const std::string written = read_whole(job.out);
    job.output_sha = sha256_hex(reinterpret_cast<const uint8_t*>(written.data()), written.size());
    ku_header h{};
    std::vector<uint8_t> pixels;
    // The pixels come from the Ku member, not from the PNG, so this digest is the same whether the
    // picture was converted or extracted.
    if (decode(job.data.data, job.data.size, &h, &pixels)) job.pixels_sha = sha256_hex(pixels.data(), pixels.size());
}

// Runs the jobs on run.jobs threads; returns how many failed.
size_t run_jobs(std::vector<Job>& jobs, std::vector<Count>& counts, const ContainerRun& run) {
    // Progress needs a terminal on stderr and a batch above the threshold: four pictures show
    // none, five do.
    Reporter reporter(jobs.size(), jobs.size() > progress_threshold && isatty(STDERR_FILENO), "pictures");
    // The threads share this counter instead of having the list divided beforehand, so a slow
    // picture does not hold up the others.
    std::atomic<size_t> next{0}, job_failed{0};
    std::mutex folders;
    auto work = [&] {
        // next++ gives each index to one thread only, so a Job is changed by a single thread and
        // needs no lock. A thread stops when it draws an index past the end.
        for (size_t i; (i = next++) < jobs.size();) {
            Job& job = jobs[i];
            std::string error;
            const bool ok = write_job(job, run, reporter, folders, &error);
            // Digests cost another read and decode, so they are taken only when a manifest will
            // show them.
            if (ok && !run.manifest.empty()) take_digests(job);
            job.ok = ok;
            job.error = error;
            if (!ok) {
                reporter.message(printable(job.name) + ": " + printable(error));
                ++job_failed;
            } else {
                ++counts[job.container].pictures;
            }
            reporter.done_one();
        }
    };
    // At least one thread is asked for, but no more than there are jobs. With run.jobs 8 and three
    // pictures count is 3: two new threads and the calling one. Without jobs it is 0, and the
    // work() call below returns at once.
    const size_t count = std::min<size_t>(std::max(1u, run.jobs), jobs.size());
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
    work();
    // All threads must have ended before the reporter is closed and the callers read the jobs and
    // counts.
    for (std::thread& t : workers) t.join();
    reporter.finish();
    return job_failed;
}

// One line per picture in the order the containers hold them, with nothing
// that changes from run to run; false when the manifest cannot be written.
bool write_manifest(const std::vector<Job>& jobs, const ContainerRun& run) {
    const std::string tool = std::string("kuconv " KU98_VERSION " (libku ") + ku_version() + ")";
    // With --extract the stretch option is not recorded, since write_job then copies the bytes
    // without using the conversion options.
    std::string options = run.extract ? "--extract" : run.options.stretch ? "--stretch" : "";
    if (run.verify) options += options.empty() ? "--verify" : " --verify";
    std::string text;
    // The lines follow the order of gathering, not the order in which threads finished. A member
    // refused during the walk never became a job and has no line here.
    for (const Job& job : jobs) {
        text += job.manifest_head + ",\"member_sha256\":\"" + sha256_hex(job.data.data, job.data.size) + "\"";
        if (job.ok)
            text += ",\"output\":" + json_string(job.out) + ",\"output_sha256\":\"" + job.output_sha +
                    "\",\"pixels_sha256\":\"" + job.pixels_sha + "\"" + (run.verify ? ",\"verified\":true" : "");
        else
            text += ",\"error\":" + json_string(job.error);
        text += ",\"tool\":" + json_string(tool) + ",\"options\":" + json_string(options) + "}\n";
    }
    std::string error;
    if (host::replace_file(run.manifest, std::vector<uint8_t>(text.begin(), text.end()), &error)) return true;
    std::fprintf(stderr, "kuconv: %s: %s\n", printable(run.manifest).c_str(), printable(error).c_str());
    return false;
}

// What became of each container's files.
void print_counts(const std::vector<std::string>& names, const std::vector<Count>& counts, const ContainerRun& run) {
    // A container that yielded neither a written picture nor a skipped file, such as one that
    // could not be opened, gets no line.
    for (size_t n = 0; n < names.size(); ++n)
        if (counts[n].pictures || counts[n].others)
            std::fprintf(stderr, "kuconv: %s: %s %s, %s skipped\n", printable(names[n]).c_str(),
                         count_of(counts[n].pictures, "Ku picture", "Ku pictures").c_str(),
                         run.extract ? "extracted" : "converted",
                         count_of(counts[n].others, "file that is not a Ku picture", "files that are not Ku pictures").c_str());
}

}  // namespace

int convert_containers(const std::vector<std::string>& names, const ContainerRun& run) {
    Gathered g;
    // Count holds an atomic and cannot be copied or moved, so the vector is built at its full size
    // and handed over whole; push_back or resize would not compile.
    g.counts = std::vector<Count>(names.size());
    gather_jobs(names, run, g);
    // Faults from the walk are printed before the first job starts, so they do not mix with the
    // progress display.
    for (const std::string& m : g.messages) std::fprintf(stderr, "kuconv: %s\n", m.c_str());
    size_t failed = g.failed + run_jobs(g.jobs, g.counts, run);
    // The manifest comes after the jobs because it needs their digests and errors. Failing to
    // write it counts as one more failure.
    if (!run.manifest.empty() && !write_manifest(g.jobs, run)) ++failed;
    print_counts(names, g.counts, run);
    if (failed) std::fprintf(stderr, "kuconv: %zu failed\n", failed);
    return failed ? 1 : 0;
}

}  // namespace kuconv

namespace kuconv {

namespace {

void say_about(const std::string& name, const std::string& what) {
    std::fprintf(stderr, "kuconv: %s: %s\n", printable(name).c_str(), printable(what).c_str());
}

// A picture converted to a Ku file in a temporary folder; its bytes into
// *data, false (said) when it does not convert.
bool picture_to_ku(const std::string& name, const Options& options, std::vector<uint8_t>* data) {
    // Conversion writes to a path, so the picture takes a detour through a folder of its own,
    // which is gone again when this returns.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kuconv-into-XXXXXX";
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (!mkdtemp(folder.data())) {
        std::fprintf(stderr, "kuconv: %s: %s\n", printable(name).c_str(), std::strerror(errno));
        return false;
    }
    const std::string ku = std::string(folder.data()) + "/picture.Ku";
    const Outcome o = png_to_ku(name, ku, options);
    // The bytes have to be read before the folder is removed.
    const std::string written = o.ok ? read_whole(ku) : "";
    std::error_code ignored;
    std::filesystem::remove_all(folder.data(), ignored);
    // Notes are passed on even when the conversion failed, ahead of the error itself.
    for (const std::string& note : o.notes) say_about(name, note);
    if (!o.ok) {
        say_about(name, o.error);
        return false;
    }
    data->assign(written.begin(), written.end());
    return true;
}

// The file's modification time as DOS keeps it, when it has one.
void take_date(const struct stat& st, containers::NewFile* file) {
    tm t{};
    const time_t when = st.st_mtime;
    // DOS keeps local time without a zone, hence localtime_r. tm counts years from 1900 and months
    // from 0: March 1995 is 95 and 2 and becomes 1995 and 3. If the conversion fails the date is
    // left alone.
    if (localtime_r(&when, &t))
        file->date = {uint16_t(t.tm_year + 1900), uint8_t(t.tm_mon + 1), uint8_t(t.tm_mday),
                      uint8_t(t.tm_hour), uint8_t(t.tm_min), uint8_t(t.tm_sec)};
}

// One file given to add: a Ku file as it is, or a picture converted to a Ku
// file named after it. False (said) when it cannot go on the disk.
bool new_file(const std::string& name, const Options& options, containers::NewFile* file) {
    std::string error;
    std::string base = base_name(name);
    std::vector<uint8_t> data;
    struct stat st {};
    const bool found = stat(name.c_str(), &st) == 0;
    containers::Bytes bytes;
    if (!containers::map_file(name, &bytes, &error)) {
        say_about(name, error);
        return false;
    }
    // Content is asked before the name, so a Ku file is taken unchanged whatever its ending. A
    // file named as a Ku file whose content is not one is refused below.
    if (is_ku(bytes)) {
        data.assign(bytes.data, bytes.data + bytes.size);
    } else if (kind_of(name) != Kind::unknown && kind_of(name) != Kind::ku) {
        if (!picture_to_ku(name, options, &data)) return false;
        // The last ending is replaced, so GIRL.PNG is added as GIRL.KU.
        base = base.substr(0, base.rfind('.')) + ".KU";
    } else {
        std::fprintf(stderr, "kuconv: %s: neither a Ku file nor a picture\n", printable(name).c_str());
        return false;
    }
    // Fills in the names of *file, or says why base cannot be one. add_to_image later compares the
    // entry_name set here.
    if (!containers::dos_name(base, file, &error)) {
        std::fprintf(stderr, "kuconv: %s: cannot be a DOS name: %s\n", printable(name).c_str(),
                     printable(error).c_str());
        return false;
    }
    file->data = std::move(data);
    if (found) take_date(st, file);
    return true;
}

// The image with the files added, replaced whole; false (said) when it is not.
bool write_into_image(const std::string& image, const std::vector<containers::NewFile>& adding) {
    containers::Bytes bytes;
    std::string error;
    std::vector<uint8_t> changed;
    // Each step runs only if the one before succeeded, and the image file is touched by the last
    // step alone. The new content is built in a separate buffer, so a failure in add_files leaves
    // the image as it was.
    if (!containers::map_file(image, &bytes, &error) || !containers::add_files(bytes, adding, &changed, &error) ||
        !host::replace_file(image, changed, &error)) {
        say_about(image, error);
        return false;
    }
    return true;
}

}  // namespace

// All or nothing: one refused file means that the image is not written. The loop still goes
// through the remaining files, so one run tells the user about each problem.
int add_to_image(const std::string& image, const std::vector<std::string>& files, const Options& options) {
    std::vector<containers::NewFile> adding;
    bool refused = false;
    for (const std::string& name : files) {
        containers::NewFile file;
        if (!new_file(name, options, &file)) {
            refused = true;
            continue;
        }
        // Names are compared as they will stand on the disk, where folders of the host play no
        // part: "pics/a.ku" and "more/a.ku" clash.
        for (const containers::NewFile& other : adding)
            if (other.entry_name == file.entry_name) {
                std::fprintf(stderr, "kuconv: %s: has the same DOS name as another file given, %s\n",
                             printable(name).c_str(), printable(containers::cp932_to_utf8(file.name)).c_str());
                refused = true;
            }
        adding.push_back(std::move(file));
    }
    if (refused) {
        std::fprintf(stderr, "kuconv: %s: nothing written\n", printable(image).c_str());
        return 1;
    }
    if (!write_into_image(image, adding)) return 1;
    std::string list;
    for (const containers::NewFile& f : adding) list += (list.empty() ? "" : ", ") + containers::cp932_to_utf8(f.name);
    std::fprintf(stderr, "kuconv: %s: added %s\n", printable(image).c_str(), printable(list).c_str());
    return 0;
}

int make_new_disk(const std::string& format, const std::vector<std::string>& names) {
    if (names.size() != 1) throw host::UsageError("--new-disk wants FORMAT and the name of one IMAGE");
    const std::string& image = names[0];
    struct stat st {};
    // lstat also finds a link that points nowhere, so an image is not created in place of such a
    // link either.
    if (lstat(image.c_str(), &st) == 0) {
        std::fprintf(stderr, "kuconv: %s: exists; not replaced\n", printable(image).c_str());
        return 1;
    }
    std::string lower = image;
    // Only ASCII letters are changed, whatever the locale: 'F' is 70 and becomes 102, 'f'.
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The size test comes first so that size - 4 cannot wrap round on a short name. A file called
    // just ".fdi" is made raw.
    const bool fdi = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".fdi") == 0;
    // Any format other than the first two falls to 1.44M, so this relies on the option parser
    // having let through only the three names.
    const containers::FloppyFormat f = format == "2HD"   ? containers::FloppyFormat::f2hd
                                       : format == "2DD" ? containers::FloppyFormat::f2dd
                                                         : containers::FloppyFormat::f144;
    std::string error;
    if (!host::replace_file(image, containers::new_floppy(f, fdi), &error)) {
        std::fprintf(stderr, "kuconv: %s: %s\n", printable(image).c_str(), printable(error).c_str());
        return 1;
    }
    return 0;
}

}  // namespace kuconv
