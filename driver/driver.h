// SPDX-License-Identifier: MIT
// The program's entry: the command line, the run settings, the dispatch to
// the three run modes and the end of the run; and the load run mode. The
// run's record (Program) is made here, of the records of every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode/encode.h"
#include "format/format.h"
#include "runtime/types.h"

namespace ku98 {

enum class RunMode : uint16_t { load = 0, save = 1, palette_export = 2 };

// The settings of one run, as the command line leaves them: the save's own
// (SaveSettings) and the run's.
struct RunSettings : SaveSettings {
    RunMode run_mode = RunMode::load;
    RunFlags run_flags = start_run_flags;
    uint16_t wait_key = 0;
};

// The run's record: each layer's records, composed. The run owns one and
// hands each function the records it uses.
struct Program {
    RunSettings settings;
    ImageHeader image;
    PaletteTable palette_table{};
    LineOutput line_output{};
    RunMemory memory{};
    uint8_t file_buffer[file_buffer_size]{};
    char path_buffer[path_capacity]{};
};

// The records of the run as each layer takes them.
inline LineTarget line_target(Program& program) { return {program.image, program.line_output, program.memory}; }
inline DecodeTarget decode_target(Program& program) { return {line_target(program), program.palette_table}; }
inline SaveTarget save_target(Program& program) {
    return {program.image, program.palette_table, program.memory, program.settings, program.file_buffer,
            program.path_buffer};
}

// Runs Ku98 once as a program on the attached (or default) machine with the
// argument words (argv[0] is the program and not read); returns the exit code.
int run_program(int argc, char** argv);

// --help or --version anywhere on the line: prints the text on standard
// output, sets the exit code and returns true; the machine is not touched.
bool answer_host_option(int argc, char** argv, int* code);

// Path parts of the command-line name, sized for the host (see
// command_line.cpp): a directory of up to 4,095 bytes, a name component and an
// extension of up to 255 each; the drive holds "X:" or nothing.
struct PathParts {
    char drive[3];
    char directory[4096];
    char name[256];
    char extension[256];
};

// The names of the command line. After scan_command_line: the rebuilt name
// without extension (drive, directory and name of the first file name on the
// line) and the names in order (more than one only in load mode). The load
// reuses path_parts for each file it finds.
struct CommandLine {
    std::vector<const char*> typed_names;
    PathParts path_parts;
    char file_name[4096];
};

// Everything one run of the program keeps: the records the program shares,
// the names of its command line, and its decode and encode contexts, one of
// each. run_program owns one for the run and passes it down. Made without
// value-initialisation, every member starts at its own start value; only the
// encoder's 100 KB of match maps are left as they are, since a save fills
// them before it reads them and a load never touches them.
struct Ku98Run {
    Program program;
    CommandLine line{};
    DecodeRun decode{};
    SaveRun save;
};

// The command line scan and the steps after it, up to the dispatch (exposed
// for tests). Ends through show_usage or fatal_exit on a bad line.
void scan_command_line(Ku98Run& run, int argc, char** argv);
// Reads one decimal field; returns the characters consumed.
int parse_decimal_field(const char* text, uint16_t* target);

// Splits a name into drive, directory, name and extension; false when a part
// does not fit (the caller ends with a message).
bool split_path(const char* path, PathParts* parts);

// A name longer than DOS's eight characters that is not found as written is
// looked for as DOS would cut it, so that a disk copied from a PC-98 holds
// the file: the first eight bytes, a double-byte character kept whole. Cuts
// the name component in place; false when it is not longer.
bool cut_to_dos_length(char* name);

// Load run mode, on the run's decode context.
void load_files(Ku98Run& run, const char* name);

// The /r run mode: writes the palette of name.Ku as name.rgb. The old
// name.rgb is replaced only by a complete file, so a failed write never
// leaves a half-written palette file.
void export_palette_file(Ku98Run& run, const char* name);
// The step of a run that a file's result code ends.
enum class RunStep { load, palette_export };

// The message that ends the step whose file gave code; null for success.
const char* failure_message(ResultCode code, RunStep step);

}  // namespace ku98
