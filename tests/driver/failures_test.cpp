// SPDX-License-Identifier: MIT
// The message each result code ends a load and a palette export with.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "runtime/messages.h"

namespace ku98 {
namespace {

TEST(FailureMessage, EachResultCodeHasItsMessageInEachStep) {
    struct Case {
        ResultCode code;
        const char* load;
        const char* palette_export;
    };
    const Case cases[] = {
        {0, nullptr, nullptr},
        {-8, text::msg_buffer_too_small, text::msg_disk_error},
        {-31, text::msg_not_ku_data, text::msg_not_ku_data},
        {-32, text::msg_not_supported, text::msg_not_supported},
        {-128, text::msg_data_cut_short, text::msg_data_cut_short},
        // A load has found its file before it opens it: a file that then
        // cannot be opened is a fault of the disk.
        {2, text::msg_disk_error, text::msg_file_not_found},
        {3, text::msg_disk_error, text::msg_file_not_found},
        {1, text::msg_disk_error, text::msg_disk_error},
        {5, text::msg_disk_error, text::msg_disk_error},
        {30, text::msg_disk_error, text::msg_disk_error},
        {-1, text::msg_disk_error, text::msg_disk_error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_message(c.code, RunStep::load), c.load) << c.code;
        EXPECT_EQ(failure_message(c.code, RunStep::palette_export), c.palette_export) << c.code;
    }
}

}  // namespace
}  // namespace ku98
