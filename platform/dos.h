// SPDX-License-Identifier: MIT
// The MS-DOS services of the modelled machine: files, find first and find
// next, memory blocks over the modelled conventional memory, the fast console
// output, the keyboard flush and the process exit.
//
// Every call returns 0 on success or a DOS error number. DOS names are
// resolved on the host: "\" and "/" both separate directories, a drive prefix
// ("A:") names the current drive and is dropped, and a name that does not
// exist as written is matched case-insensitively (ASCII letters only; the
// second byte of a Shift-JIS double-byte character is never folded).
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>

namespace pc98 {

// DOS error numbers
inline constexpr uint16_t dos_ok = 0;
inline constexpr uint16_t dos_invalid_function = 1;
inline constexpr uint16_t dos_file_not_found = 2;
inline constexpr uint16_t dos_path_not_found = 3;
inline constexpr uint16_t dos_too_many_open_files = 4;
inline constexpr uint16_t dos_access_denied = 5;
inline constexpr uint16_t dos_invalid_handle = 6;
inline constexpr uint16_t dos_mcb_destroyed = 7;
inline constexpr uint16_t dos_insufficient_memory = 8;
inline constexpr uint16_t dos_invalid_block = 9;
inline constexpr uint16_t dos_invalid_access = 12;  // open with an access mode DOS does not have
inline constexpr uint16_t dos_no_more_files = 18;
inline constexpr uint16_t dos_write_fault = 29;
inline constexpr uint16_t dos_read_fault = 30;
inline constexpr uint16_t dos_general_failure = 31;
inline constexpr uint16_t dos_disk_full = 39;  // reported by a short write in DOS; kept for the host's ENOSPC

// Access modes of open (function 3Dh, AL)
inline constexpr uint8_t dos_read_only = 0;
inline constexpr uint8_t dos_write_only = 1;
inline constexpr uint8_t dos_read_write = 2;

// File attributes (find first CX, and found entries)
inline constexpr uint8_t attr_read_only = 0x01;
inline constexpr uint8_t attr_hidden = 0x02;
inline constexpr uint8_t attr_system = 0x04;
inline constexpr uint8_t attr_directory = 0x10;
inline constexpr uint8_t attr_archive = 0x20;

using DosHandle = uint16_t;

[[nodiscard]] uint16_t dos_open(const char* path, uint8_t access, DosHandle* handle);  // 3Dh
[[nodiscard]] uint16_t dos_create(const char* path, DosHandle* handle);                // 3Ch: create or truncate
[[nodiscard]] uint16_t dos_read(DosHandle handle, void* buffer, uint16_t count, uint16_t* read);        // 3Fh
[[nodiscard]] uint16_t dos_write(DosHandle handle, const void* buffer, uint16_t count, uint16_t* written);  // 40h
[[nodiscard]] uint16_t dos_close(DosHandle handle);                                    // 3Eh
[[nodiscard]] uint16_t dos_delete(const char* path);                                   // 41h
[[nodiscard]] uint16_t dos_rename(const char* from, const char* to);                  // 56h (replaces an existing target)
// 43h with AL = 0: the attributes of an existing file or directory.
[[nodiscard]] uint16_t dos_get_attributes(const char* path, uint8_t* attribute);

// Find first / find next (4Eh, 4Fh). DOS wildcards "*" and "?" in the last
// name component, name and extension matched separately and
// case-insensitively; entries come in a stable order (by name). The search
// attribute decides as DOS does: hidden, system files and directories match
// only when asked for. The record holds the search and the current match.
struct DosFindRecord {
    uint32_t search_id;     // the platform's search; 0 when none
    uint8_t attribute;      // of the match
    uint32_t size;          // of the match
    char name[256];         // the match's name, no directory
};
[[nodiscard]] uint16_t dos_find_first(const char* pattern, uint8_t attribute, DosFindRecord* record);
[[nodiscard]] uint16_t dos_find_next(DosFindRecord* record);

// Memory (48h, 49h), in paragraphs of 16 bytes over the modelled
// conventional memory, with real memory control blocks. On failure allocate
// reports the largest free block in *largest.
[[nodiscard]] uint16_t dos_allocate(uint16_t paragraphs, uint16_t* segment, uint16_t* largest);
[[nodiscard]] uint16_t dos_free(uint16_t segment);
// The conventional memory: 640 KB from 0000:0000.
inline constexpr uint32_t conventional_size = 640 * 1024;
// Host address of a real-mode address in the conventional memory.
uint8_t* dos_address(uint16_t segment, uint16_t offset);
// DOS function 52h: the list of lists; the word just before it holds the
// segment of the first memory control block.
void dos_list_of_lists(uint16_t* segment, uint16_t* offset);

// One memory control block, the 16-byte header in front of each DOS memory
// block, as the chain holds it.
struct DosMemoryBlock {
    uint16_t segment;     // of the header; the block's data starts one paragraph above
    uint8_t type;         // 'M' another block follows, 'Z' the last block
    uint16_t owner;       // 0 for a free block
    uint16_t paragraphs;  // the data's size, header not counted
};
// Walks the chain from the first block (the word before the list of lists)
// and calls visit for each block until visit returns true. The chain lies in
// memory that other programs write, so each header is checked before it is
// visited: a type other than 'M' or 'Z', or a block that runs past the top of
// the memory, ends the walk with dos_mcb_destroyed. Blocks rise along the
// chain, so the walk always ends. dos_ok when visit stopped it or the last
// block ended it.
[[nodiscard]] uint16_t dos_walk_memory_blocks(const std::function<bool(const DosMemoryBlock&)>& visit);

// INT 29h: fast console output of one byte.
void dos_console_out(uint8_t byte);
// Function 0Ch with AL = 0Bh: empties the type-ahead buffer.
void dos_flush_keyboard();
// Function 4Ch: ends the program with the code. Does not return: it unwinds
// to run_process (platform/process.h).
[[noreturn]] void dos_exit(uint8_t code);

}  // namespace pc98
