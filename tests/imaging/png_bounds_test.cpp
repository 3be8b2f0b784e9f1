// SPDX-License-Identifier: MIT
// PNG files whose chunk lengths or texts would take far more memory than the
// file holds: refused, or read within a bound.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "imaging/png.h"
#include "tests/support/support.h"

namespace ku98::test {
namespace {


void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk with its length, or a length that claims more than it has.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data, int64_t claimed = -1) {
    put32(out, claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

std::vector<uint8_t> deflated(const std::vector<uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

// A 1 x 1 indexed PNG, with extra chunks before its image data.
std::vector<uint8_t> tiny_png(const std::vector<std::vector<uint8_t>>& extra) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, 1);
    put32(ihdr, 1);
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "PLTE", {10, 20, 30});
    for (const auto& bytes : extra) out.insert(out.end(), bytes.begin(), bytes.end());
    chunk(out, "IDAT", deflated({0, 0}));
    chunk(out, "IEND", {});
    return out;
}

std::vector<uint8_t> text_chunk(const char* type, const std::string& keyword, const std::vector<uint8_t>& text,
                                int64_t claimed = -1) {
    std::vector<uint8_t> data(keyword.begin(), keyword.end());
    data.push_back(0);
    if (std::string(type) == "zTXt") data.push_back(0);  // deflate
    data.insert(data.end(), text.begin(), text.end());
    std::vector<uint8_t> out;
    chunk(out, type, data, claimed);
    return out;
}

TEST(PngBounds, AChunkLongerThanTheFileIsRefusedBeforeAnythingIsAllocated) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> cut_idat = tiny_png({});
    cut_idat.resize(cut_idat.size() - 12);  // IEND gone
    put32(cut_idat, 1u << 30);
    cut_idat.insert(cut_idat.end(), {'I', 'D', 'A', 'T', 1, 2});
    for (const Case& c : {Case{"text", tiny_png({text_chunk("tEXt", "Comment", {'a'}, int64_t{1} << 31)})},
                          Case{"largest text", tiny_png({text_chunk("tEXt", "Title", {'a'}, 0x7FFFFFFF)})},
                          Case{"private", tiny_png({[] {
                                   std::vector<uint8_t> out;
                                   chunk(out, "prVt", {1, 2, 3}, 100000000);
                                   return out;
                               }()})},
                          Case{"image data", cut_idat}}) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("in.png"), c.bytes);
        imaging::PngPicture picture;
        std::string error;
        EXPECT_EQ(imaging::read_png(dir.file("in.png"), 640, 400, false, &picture, &error),
                  imaging::PngStatus::damaged);
        EXPECT_NE(error.find("runs past the end of the file"), std::string::npos) << error;
    }
}

// Many compressed texts: only the first comment is inflated, so the read
// takes little memory (as the most the reader's process held shows), and
// the comment is the first one.
TEST(PngBounds, ManyCompressedTextsAreNotAllInflated) {
    TempDir dir;
    const std::vector<uint8_t> big = deflated(std::vector<uint8_t>(6 << 20, 'x'));
    std::vector<std::vector<uint8_t>> extra = {text_chunk("zTXt", "Comment", deflated({'f', 'i', 'r', 's', 't'}))};
    for (int i = 0; i < 300; ++i) extra.push_back(text_chunk("zTXt", i % 2 ? "Comment" : "Other", big));
    write_file(dir.file("in.png"), tiny_png(extra));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        imaging::PngPicture picture;
        std::string error;
        const bool ok = imaging::read_png(dir.file("in.png"), 640, 400, false, &picture, &error) ==
                            imaging::PngStatus::ok &&
                        picture.facts.comment == "first";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage {};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // All the texts inflated would take 1.8 GB.
    EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "kilobytes at most";
}

}  // namespace
}  // namespace ku98::test
