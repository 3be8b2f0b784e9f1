// SPDX-License-Identifier: MIT
// The machine file: where it is, how it is made, checked, mapped and locked,
// and the power-on state.
#include "platform/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/platform_internal.h"
#include "platform/replace.h"

namespace pc98 {

int machine_lock_wait_ms = 30000;

namespace {

constexpr size_t state_offset = sizeof(MachineFileHeader);
constexpr size_t machine_file_size = sizeof(MachineFileHeader) + sizeof(MachineState);
static_assert(state_offset % alignof(MachineState) == 0, "the state follows the header aligned");

struct Attachment {
    void* mapping = nullptr;
    size_t mapping_size = 0;
    int fd = -1;
    MachineState* state = nullptr;
    std::string path;
};
Attachment attachment;

std::string errno_text(int error) { return std::strerror(error); }

// The machine file's path where the handler of a bus error can reach it.
char mapped_path[4096];

std::string free_space_text(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0) return "";
    return ", " + std::to_string(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize) + " bytes are free";
}

// Every page of the machine file gets its disk blocks now: a page first
// written later, on a full disk, would end the program with a bus error.
// Filesystems that cannot reserve blocks are taken as they are. A file with
// no hole up to its size has its blocks already (every run after the first),
// and asking is cheaper than reserving them again, which journals a change.
bool reserve_blocks(int fd, int* error) {
    if (lseek(fd, 0, SEEK_HOLE) >= static_cast<off_t>(machine_file_size)) return true;
    if (fallocate(fd, 0, 0, static_cast<off_t>(machine_file_size)) == 0) return true;
    *error = errno;
    return *error == EOPNOTSUPP || *error == ENOSYS;
}

std::string no_room_text(const std::string& path, int error) {
    return "the disk has no room for it (" + errno_text(error) + "; it needs " +
           std::to_string(machine_file_size) + " bytes" + free_space_text(path) + ")";
}

// A machine file cut short by another program while it is mapped turns a
// read or write of the lost pages into a bus error. The program then ends
// with a message and the terminal put back rather than with the signal.
void on_bus_error(int signal_number, siginfo_t* info, void*) {
    const auto* address = static_cast<const uint8_t*>(info->si_addr);
    const auto* start = static_cast<const uint8_t*>(attachment.mapping);
    if (start == nullptr || address < start || address >= start + attachment.mapping_size) {
        signal(signal_number, SIG_DFL);  // not the machine's: the fault repeats with the default action
        return;
    }
    restore_terminal_after_signal();
    remove_unfinished_replacement();
    const char head[] = "pc98: the machine ";
    const char tail[] = " was cut short by another program while in use\n";
    if (write(STDERR_FILENO, head, sizeof head - 1) < 0 ||
        write(STDERR_FILENO, mapped_path, strnlen(mapped_path, sizeof mapped_path)) < 0 ||
        write(STDERR_FILENO, tail, sizeof tail - 1) < 0) {
    }
    _exit(2);
}

void catch_bus_errors() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

[[noreturn]] void fail(const std::string& text) { throw MachineError(text); }

void write_header(MachineFileHeader* header) {
    std::memcpy(header->magic, machine_magic, sizeof header->magic);
    header->layout_version = machine_layout_version;
    header->header_size = sizeof(MachineFileHeader);
    header->total_size = machine_file_size;
}

// mkdir -p for the directory that will hold the machine file.
void make_directories(const std::string& dir) {
    if (dir.empty()) return;
    std::string part;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || (dir[i] == '/' && i > 0)) {
            part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
        }
    }
}

// Writes a power-on machine under a temporary name beside path, then moves it
// into place, so that no program ever sees a half-made machine file. If
// another program made the file meanwhile, its file is kept.
void create_machine_file(const std::string& path, bool replace = false) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) fail("cannot create the machine " + path + ": " + errno_text(errno));
    auto give_up = [&](const char* what, int error) {
        close(fd);
        unlink(temp.c_str());
        fail(std::string("cannot create the machine ") + path + ": " + what + ": " + errno_text(error));
    };
    if (fchmod(fd, 0644) != 0) give_up("chmod", errno);
    int reserve_error = 0;
    if (!reserve_blocks(fd, &reserve_error)) {
        close(fd);
        unlink(temp.c_str());
        fail("cannot create the machine " + path + ": " + no_room_text(path, reserve_error));
    }
    if (ftruncate(fd, static_cast<off_t>(machine_file_size)) != 0) give_up("size", errno);
    void* map = mmap(nullptr, machine_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) give_up("map", errno);
    write_header(static_cast<MachineFileHeader*>(map));
    power_on_zeroed(*reinterpret_cast<MachineState*>(static_cast<uint8_t*>(map) + state_offset));
    int synced = msync(map, machine_file_size, MS_SYNC);
    int sync_error = errno;
    munmap(map, machine_file_size);
    if (synced != 0) give_up("write", sync_error);
    close(fd);
    if (replace) {
        if (rename(temp.c_str(), path.c_str()) == 0) return;
        int rename_error = errno;
        unlink(temp.c_str());
        fail("cannot replace the machine " + path + ": " + errno_text(rename_error));
    }
    // link() refuses to replace a file that appeared meanwhile.
    if (link(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        if (error != EEXIST && rename(temp.c_str(), path.c_str()) == 0) return;
        unlink(temp.c_str());
        if (error != EEXIST) fail("cannot create the machine " + path + ": " + errno_text(error));
        return;
    }
    unlink(temp.c_str());
}

constexpr char remake_hint[] = " (`pc98 reset --force` makes it afresh, at power-on state)";

// The header against this layout and against the file's size (st, from a
// stat of fd made no earlier than any lock that guards the check).
void check_header(int fd, const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) fail(path + " is not a machine file (not a regular file)");
    MachineFileHeader header{};
    ssize_t got = pread(fd, &header, sizeof header, 0);
    if (got < 0) fail("cannot read the machine " + path + ": " + errno_text(errno));
    if (static_cast<size_t>(got) < sizeof header ||
        std::memcmp(header.magic, machine_magic, sizeof header.magic) != 0)
        fail(path + " is not a machine file" + remake_hint);
    if (header.layout_version != machine_layout_version)
        fail("machine " + path + " has layout version " + std::to_string(header.layout_version) +
             ", this program knows version " + std::to_string(machine_layout_version) + remake_hint);
    if (header.header_size != sizeof(MachineFileHeader) || header.total_size != machine_file_size)
        fail("machine " + path + " is damaged (its header gives a size this layout does not have)" + remake_hint);
    if (static_cast<uint64_t>(st.st_size) != header.total_size)
        fail("machine " + path + " is damaged (the file holds " + std::to_string(st.st_size) +
             " bytes, its header says " + std::to_string(header.total_size) + ")" + remake_hint);
}

void check_header(int fd, const std::string& path) {
    struct stat st {};
    if (fstat(fd, &st) != 0) fail("cannot read the machine " + path + ": " + errno_text(errno));
    check_header(fd, path, st);
}

void take_lock(int fd, const std::string& path) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK) fail("cannot lock the machine " + path + ": " + errno_text(errno));
    std::fprintf(stderr, "pc98: waiting for the machine %s (in use by another program)\n", path.c_str());
    std::fflush(stderr);
    uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(machine_lock_wait_ms);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR)
            fail("cannot lock the machine " + path + ": " + errno_text(errno));
        if (monotonic_ms() >= deadline) fail("machine " + path + " is busy");
        usleep(20000);
    }
}

}  // namespace

std::string default_machine_path() {
    const char* given = std::getenv("PC98_MACHINE");
    if (given && *given) return given;
    std::string dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        dir = std::string(state) + "/ku98";
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
        }
        dir = std::string(home) + "/.local/state/ku98";
    }
    make_directories(dir);
    return dir + "/machine.pc98";
}

namespace {

// The file's bytes in anonymous memory, read in one go; the header of the
// copy is checked again, since the file may have changed since it was opened.
// When no program holds the machine, a shared lock keeps the tools that
// change it out while the copy is read; a program that holds it is not
// waited for (it is drawing, or waiting for a key), and the copy shows its
// screen as the window does.
void attach_copy(int fd, const std::string& path) {
    void* map = mmap(nullptr, machine_file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        close(fd);
        throw std::bad_alloc();
    }
    flock(fd, LOCK_SH | LOCK_NB);  // let go of when fd is closed
    size_t done = 0;
    while (done < machine_file_size) {
        const ssize_t got = pread(fd, static_cast<uint8_t*>(map) + done, machine_file_size - done,
                                  static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    const auto* header = static_cast<const MachineFileHeader*>(map);
    if (done < machine_file_size || std::memcmp(header->magic, machine_magic, sizeof header->magic) != 0 ||
        header->layout_version != machine_layout_version || header->total_size != machine_file_size) {
        munmap(map, machine_file_size);
        fail("machine " + path + " changed while it was read; try again");
    }
    attachment.mapping = map;
    attachment.mapping_size = machine_file_size;
    attachment.fd = -1;
    attachment.state = reinterpret_cast<MachineState*>(static_cast<uint8_t*>(map) + state_offset);
    attachment.path = path;
}

}  // namespace

void attach_machine(const std::string& path, LockMode mode) {
    if (attachment.state) detach_machine();
    const bool read_only = mode == LockMode::private_copy;
    int fd = -1;
    // Whether the lock was had at the first asking, before the file was
    // looked at: then nothing can change the file between the check of its
    // header and its use, and one check is enough.
    bool locked_at_once = false;
    struct stat st {};
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        // Without waiting: a FIFO at the name must not hold the program. The
        // flag stays on: nothing here reads or writes the file through fd,
        // and a regular file's reads and writes would not heed it anyway.
        fd = open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            locked_at_once = mode == LockMode::exclusive && flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(fd);
                fail("cannot open the machine " + path + ": not a regular file");
            }
        }
        if (fd < 0) {
            if (errno != ENOENT) fail("cannot open the machine " + path + ": " + errno_text(errno));
            char target[4096];
            ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
            if (length >= 0) {
                target[length] = '\0';
                fail("cannot open the machine " + path + ": it is a link to " + target + ", which does not exist");
            }
            create_machine_file(path);
        }
    }
    if (fd < 0) fail("cannot open the machine " + path + ": " + errno_text(errno));
    try {
        check_header(fd, path, st);
        if (mode == LockMode::exclusive && !locked_at_once) {
            take_lock(fd, path);
            // A program that held the lock may have replaced the file's
            // content while this one waited: check again before trusting
            // the mapping.
            check_header(fd, path);
        }
        int error = 0;
        if (!read_only && !reserve_blocks(fd, &error))
            fail("cannot use the machine " + path + ": " + no_room_text(path, error));
    } catch (...) {
        close(fd);
        throw;
    }
    if (mode == LockMode::private_copy) {
        attach_copy(fd, path);
        return;
    }
    void* map = mmap(nullptr, machine_file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int error = errno;
        close(fd);
        fail("cannot map the machine " + path + ": " + errno_text(error));
    }
    std::snprintf(mapped_path, sizeof mapped_path, "%s", path.c_str());
    catch_bus_errors();
    attachment.mapping = map;
    attachment.mapping_size = machine_file_size;
    attachment.fd = fd;
    attachment.state = reinterpret_cast<MachineState*>(static_cast<uint8_t*>(map) + state_offset);
    attachment.path = path;
}

void remake_machine(const std::string& path) {
    if (attachment.state) detach_machine();
    // A program that holds the machine keeps it until it ends.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        try {
            take_lock(fd, path);
        } catch (...) {
            close(fd);
            throw;
        }
    }
    try {
        create_machine_file(path, true);
    } catch (...) {
        if (fd >= 0) close(fd);
        throw;
    }
    if (fd >= 0) close(fd);
}

void attach_fresh_machine() {
    if (attachment.state) detach_machine();
    // Anonymous memory comes zeroed: only the pages that power-on writes are
    // ever touched, which keeps a fresh machine per test cheap.
    void* map = mmap(nullptr, machine_file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    write_header(static_cast<MachineFileHeader*>(map));
    attachment.mapping = map;
    attachment.mapping_size = machine_file_size;
    attachment.fd = -1;
    attachment.state = reinterpret_cast<MachineState*>(static_cast<uint8_t*>(map) + state_offset);
    attachment.path.clear();
    power_on_zeroed(*attachment.state);
}

void detach_machine() {
    if (!attachment.state) return;
    munmap(attachment.mapping, attachment.mapping_size);
    if (attachment.fd >= 0) close(attachment.fd);  // releases the lock
    attachment = Attachment{};
}

bool machine_attached() { return attachment.state != nullptr; }

const std::string& attached_machine_path() { return attachment.path; }

MachineState& machine() {
    if (!attachment.state) throw MachineError("no machine is attached");
    return *attachment.state;
}

void power_on_zeroed(MachineState& m) {
    m.display_page = 0;
    m.drawing_page = 0;
    m.analog_mode = 1;
    std::memcpy(m.palette, power_on_palette, sizeof m.palette);
    m.grcg_fitted = 1;
    m.gdc_areas[0] = GdcArea{0, screen_height};
    m.gdc_areas[1] = GdcArea{0, 0};
    m.text_display_on = 1;
    m.cursor_on = 1;
    m.graphics_on = 1;
    m.display_area_mode = 0xC0;
    m.drawing_mode = 0x16;
    m.bios_data_054c = 0x02;

    m.list_of_lists_segment = dos_data_segment;
    m.list_of_lists_offset = dos_list_of_lists_offset;
    m.memory_top_segment = conventional_top_segment;
    uint32_t first_word = dos_data_segment * 16u + dos_list_of_lists_offset - 2u;
    m.conventional[first_word] = first_mcb_segment & 0xFF;
    m.conventional[first_word + 1] = first_mcb_segment >> 8;
    auto put_mcb = [&](uint16_t segment, uint8_t type, uint16_t owner, uint16_t size) {
        uint8_t* p = &m.conventional[segment * 16u];
        p[0] = type;
        p[1] = static_cast<uint8_t>(owner);
        p[2] = static_cast<uint8_t>(owner >> 8);
        p[3] = static_cast<uint8_t>(size);
        p[4] = static_cast<uint8_t>(size >> 8);
    };
    uint16_t free_mcb = first_mcb_segment + 1 + dos_system_paragraphs;
    put_mcb(first_mcb_segment, mcb_type_middle, dos_owner_system, dos_system_paragraphs);
    put_mcb(free_mcb, mcb_type_last, 0, static_cast<uint16_t>(conventional_top_segment - free_mcb - 1));
}

void power_on() {
    MachineState& m = machine();
    // The mounted disks stay in their drives, as floppies do over a reset.
    DriveMount mounts[mount_capacity];
    std::memcpy(mounts, m.mounts, sizeof mounts);
    std::memset(&m, 0, sizeof m);
    std::memcpy(m.mounts, mounts, sizeof mounts);
    power_on_zeroed(m);
}

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool monitor_attached() {
    if (!attachment.state) return false;
    uint64_t beat = std::atomic_ref<uint64_t>(attachment.state->monitor_heartbeat).load(std::memory_order_acquire);
    if (beat == 0) return false;
    uint64_t now = monotonic_ms();
    return beat <= now + 1000 && now - beat < 1000;
}

}  // namespace pc98
