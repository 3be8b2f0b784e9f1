// SPDX-License-Identifier: MIT
// What the platform's own parts share among themselves and with its tests:
// the layout of the modelled DOS memory, the process bookkeeping, the console
// and terminal plumbing. Nothing outside platform/ and tests/platform/ uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace pc98 {

// ---------------------------------------------------------------------------
// Modelled DOS memory layout at power-on
//
//   0000:0000  interrupt vectors, BIOS data (0000:0400 on), DOS kernel
//   0060:0026  the list of lists; the word at 0060:0024 holds the first MCB
//   0700:0000  first MCB: DOS's own block (drivers, buffers, the shell)
//   0A00:0000  MCB 'Z' of the free block that reaches the top at A000:0000
//
// A program run takes its own block (PSP and image) at the bottom of the
// free block, so it finds about 580 KB free after it.

inline constexpr uint16_t dos_data_segment = 0x0060;
inline constexpr uint16_t dos_list_of_lists_offset = 0x0026;
inline constexpr uint16_t first_mcb_segment = 0x0700;
inline constexpr uint16_t dos_system_paragraphs = 0x02FF;  // DOS's block: up to 0A00h
inline constexpr uint16_t conventional_top_segment = 0xA000;  // 640 KB
inline constexpr uint16_t program_block_paragraphs = 0x0538;  // PSP and image of a program run
inline constexpr uint16_t dos_owner_system = 0x0008;          // owner word of DOS's own blocks
inline constexpr uint8_t mcb_type_middle = 'M';
inline constexpr uint8_t mcb_type_last = 'Z';

// ---------------------------------------------------------------------------
// Machine

// The machine state with every field zero, put into power-on state without
// touching more memory than power-on sets.
void power_on_zeroed(MachineState& m);
// How long attach_machine waits for a busy machine before it gives up.
extern int machine_lock_wait_ms;

// ---------------------------------------------------------------------------
// Memory control blocks

// Merges runs of adjacent free blocks; 0 or dos_mcb_destroyed.
uint16_t coalesce_free_blocks();
// Frees every block owned by owner; 0 or dos_mcb_destroyed.
uint16_t free_blocks_of_owner(uint16_t owner);
// Sets up a program run's memory (own block, free limit); 0 or a DOS error.
uint16_t begin_process_memory();
// Gives back what the run held and clears current_psp.
void end_process_memory();

// ---------------------------------------------------------------------------
// Files and searches of the running program

// Closes the program's files and ends a close failure set below.
void close_all_files();
void end_all_searches();
// What the replacement of files (platform/replace.cpp) shares with the
// handle table: the host name of a file to create, the DOS error of an
// errno, a host descriptor taken as a handle (closed when none is free), and
// a handle's descriptor handed back with the handle freed (-1 when none),
// with the error its close is to report (fail_closes_after_writes).
uint16_t resolve_host_target(const char* path, std::string* host);
uint16_t host_error(int error, uint16_t otherwise);
uint16_t adopt_host_fd(int fd, uint16_t* handle);
int release_host_fd(uint16_t handle, uint16_t* close_error = nullptr);
// Abandons a replacement left open when a run ends.
void end_replacement();

// Drives that are disk images (platform/dos_mounts.cpp). mounted_image
// gives the image of the drive a DOS name starts with, or false when the
// name has no drive prefix or its drive is not mounted; *rest gets the name
// after the drive.
bool mounted_image(const char* path, std::string* image, std::string* rest);
struct MountedEntry {
    std::string name;  // "NAME.EXT" as stored (Shift-JIS)
    uint8_t attribute;
    uint32_t size;
};
// Opens a file of the volume for reading: its content is copied into an
// unnamed host file taken as the handle.
uint16_t mounted_open(const std::string& image, const std::string& rest, uint8_t access, DosHandle* handle);
uint16_t mounted_attributes(const std::string& image, const std::string& rest, uint8_t* attribute);
// The entries of a folder of the volume that pattern (the name's last part,
// with wildcards) matches, hidden, system and folder entries only when
// attribute asks for them.
uint16_t mounted_find(const std::string& image, const std::string& rest, uint8_t attribute,
                      std::vector<MountedEntry>* found);
// A save to a mounted drive: the content goes to an unnamed host file taken
// as the handle; mounted_commit puts it into the image's root folder and
// replaces the image whole, mounted_abandon drops it.
uint16_t mounted_save_begin(const std::string& image, const std::string& rest, DosHandle* handle);
bool mounted_save_handle(DosHandle handle);
uint16_t mounted_commit(DosHandle handle);
void mounted_abandon();
// For a signal handler: removes the temporary of an image being replaced.
void remove_unfinished_image_save();
// DOS's wildcard match of a pattern against a name (both Shift-JIS).
bool wildcard_match(const std::string& pattern, const std::string& entry);
// ASCII letters to upper case, leaving both bytes of a double-byte character.
std::string fold(const std::string& s);
// Until the next close_all_files (the end of a run), closing a file that was
// written to reports error, as a disk that fails a deferred write does; for
// tests of a failed close. Files only read close as before.
void fail_closes_after_writes(uint16_t error);

// ---------------------------------------------------------------------------
// Console

// Where converted console output goes when no capture is active (standard
// output by default); tests point it at a file.
void set_console_fd(int fd);
// Forgets the chosen console mode and the conversion state, so that the next
// byte decides again from PC98_CONSOLE and the locale.
void reset_console();
void flush_console();

// ---------------------------------------------------------------------------
// Keyboard and terminal

// Puts the terminal back as it was before raw mode (safe to call any time).
void restore_terminal();
// The same from a signal handler: async-signal-safe, keeps the handlers.
void restore_terminal_after_signal();
// Catches the signals that end the program (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) while held; holds are counted, the last release puts the old
// handlers back. A caught signal puts the terminal back, calls
// clean_up_after_signal and ends the program as the signal would.
void hold_ending_signals();
void release_ending_signals();
// What a signal that ends a run clears up: an unfinished replacement's
// temporary and the run's memory blocks. Async-signal-safe.
void clean_up_after_signal();
// Forgets keys read from the terminal and the ESC the terminal held.
void reset_terminal_keys();
// Input descriptor of the terminal keyboard (standard input by default).
void set_keyboard_fd(int fd);
// Parses one key from terminal bytes; for tests of the key mapping. Returns
// the number of bytes used (0 when more are needed) and stores the key data,
// or 0 when the bytes make no key.
size_t parse_terminal_key(const uint8_t* bytes, size_t count, bool more_may_follow, uint16_t* key);

// True while run_process runs a body in this process.
bool process_running();

}  // namespace pc98
