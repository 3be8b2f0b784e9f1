// SPDX-License-Identifier: MIT
// kuconv on disk images and archives: the Ku pictures inside listed,
// converted or extracted, and single members named as CONTAINER//PATH.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/kuconv/convert.h"
#include "host/command_line.h"

namespace kuconv {

// A name that stands for a member of a container: CONTAINER//PATH, where
// CONTAINER is a file and PATH the member's path in it (folders separated by
// "/", ASCII letters in any case). PATH may go on with //PATH into a
// container inside: disks.zip//GAME.FDI//PICS/GIRL.KU. A name that is a
// file itself is never a member name.
bool is_member_name(const std::string& name);

// Reads the member a member name stands for, at most most bytes.
bool read_member(const std::string& name, size_t most, std::vector<uint8_t>* bytes, std::string* error);

// Whether a file holds a disk image, FAT volume or archive (not a Ku file).
bool is_container_file(const std::string& path);

// The container options of the command line.
struct ContainerSettings {
    bool list = false;     // --list
    bool extract = false;  // --extract
    std::string manifest;  // --manifest FILE
    bool verify = false;   // --verify
    std::string into;      // --into IMAGE
    std::string new_disk;  // --new-disk FORMAT
};
void add_container_options(host::OptionTable& table, ContainerSettings& s);
// Whether the settings ask for a container command (--list, --extract).
bool container_command(const ContainerSettings& s);

// Splits the inputs of -o DIR into containers (by content) and the rest.
void split_containers(const std::vector<std::string>& names, std::vector<std::string>* containers,
                      std::vector<std::string>* rest);

struct ContainerRun {
    bool json = false;
    bool extract = false;
    std::string output_dir;
    unsigned jobs = 1;
    Options options;
    std::string manifest;  // a JSON line for each picture written goes here
    bool verify = false;   // each PNG is converted back and compared
};

// --list: one line for each Ku picture in the containers (JSON with json).
int list_containers(const std::vector<std::string>& names, const ContainerRun& run);

// -o DIR: each Ku picture in the containers as a PNG (or, with extract, the
// Ku file unchanged) at DIR/<container name>/<member folders>/NAME, made
// only inside DIR. Returns the exit status.
int convert_containers(const std::vector<std::string>& names, const ContainerRun& run);

// --into IMAGE FILE...: the Ku files (and pictures, converted with options)
// added to the image's FAT volume, the image replaced whole.
int add_to_image(const std::string& image, const std::vector<std::string>& files, const Options& options);

// --new-disk FORMAT IMAGE: a formatted empty floppy, raw or FDI by the name.
int make_new_disk(const std::string& format, const std::vector<std::string>& names);

// Makes the folder path and those above it (like mkdir -p). False with
// *error set when a part exists and is not a folder.
bool make_folder(const std::string& path, std::string* error);

}  // namespace kuconv
