// SPDX-License-Identifier: MIT
// The messages that end a run when a file's result code is a failure: one
// row per code, with a column for the load and one for the palette export.
#include "driver/driver.h"
#include "platform/dos.h"
#include "runtime/messages.h"

namespace ku98 {

namespace {

struct FailureRow {
    ResultCode code;
    const char* load;            // the load of a picture, which finds its files first
    const char* palette_export;  // the /r palette export, which opens the name it is given
};

constexpr FailureRow failure_rows[] = {
    {result_ok, nullptr, nullptr},
    {result_no_memory, text::msg_buffer_too_small, text::msg_disk_error},
    {result_not_ku, text::msg_not_ku_data, text::msg_not_ku_data},
    {result_not_supported, text::msg_not_supported, text::msg_not_supported},
    {result_data_ends, text::msg_data_cut_short, text::msg_data_cut_short},
    {pc98::dos_file_not_found, text::msg_disk_error, text::msg_file_not_found},
    {pc98::dos_path_not_found, text::msg_disk_error, text::msg_file_not_found},
};

// Any other code is a fault of the disk.
constexpr FailureRow other_failure{0, text::msg_disk_error, text::msg_disk_error};

}  // namespace

const char* failure_message(ResultCode code, RunStep step) {
    const FailureRow* row = &other_failure;
    for (const FailureRow& r : failure_rows)
        if (r.code == code) row = &r;
    return step == RunStep::load ? row->load : row->palette_export;
}

}  // namespace ku98
