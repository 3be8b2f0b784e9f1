// SPDX-License-Identifier: MIT
// The picture reader: finds the format by the first bytes, hands the bytes
// to that format's reader, then does what is the same for every format:
// the colour profile to sRGB (lcms2), the EXIF orientation (libexif), and
// the form the caller asked for.
#include "imaging/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lcms2.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "imaging/readers.h"

namespace imaging {

namespace detail {

// Takes 64-bit sizes so that a header's values can be checked before they are narrowed to int.
bool size_allowed(uint64_t width, uint64_t height, const PictureLimits& limits, std::string* error) {
    if (width == 0 || height == 0) {
        *error = "a picture of no size (" + std::to_string(width) + " x " + std::to_string(height) + ")";
        return false;
    }
    if (width > static_cast<uint64_t>(limits.max_width) || height > static_cast<uint64_t>(limits.max_height)) {
        *error = std::to_string(width) + " x " + std::to_string(height) + " is larger than " +
                 std::to_string(limits.max_width) + " x " + std::to_string(limits.max_height);
        return false;
    }
    // Multiplied only after each side has passed its own limit, so a huge size from a header is
    // refused before it could wrap the product.
    if (width * height > limits.max_pixels) {
        *error = std::to_string(width) + " x " + std::to_string(height) + " is more than " +
                 std::to_string(limits.max_pixels) + " pixels";
        return false;
    }
    return true;
}

// Returns 1, the upright orientation, whenever the data cannot be used, so callers need no error
// path: a missing or broken EXIF block does not spoil the picture.
int exif_orientation(const uint8_t* data, size_t size) {
    // A TIFF header takes 8 bytes; the lower bound also covers the 6-byte comparison below, and
    // the upper one keeps the size within libexif's unsigned int.
    if (data == nullptr || size < 8 || size > 0xFFFFFFu) return 1;
    // libexif wants the "Exif" header of a JPEG's APP1 before the TIFF
    // structure; WebP and PNG store the structure bare.
    std::vector<uint8_t> framed;
    // data is pointed into framed here, which is why framed is declared outside this block: it
    // must live until libexif has loaded the bytes.
    if (std::memcmp(data, "Exif\0\0", 6) != 0) {
        framed.assign({'E', 'x', 'i', 'f', 0, 0});
        framed.insert(framed.end(), data, data + size);
        data = framed.data();
        size = framed.size();
    }
    ExifData* exif = exif_data_new();
    if (exif == nullptr) return 1;
    // With this option on, libexif may add or change tags to suit the specification; off, the
    // entry is seen as the file has it.
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif, data, static_cast<unsigned int>(size));
    int orientation = 1;
    // The entry belongs to exif, so its value has to be taken before the unref below.
    ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    // exif_get_short reads two bytes whatever the entry claims to be, so the format and size are
    // checked first. The byte order is the file's own, II or MM.
    if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data != nullptr &&
        entry->size >= 2)
        orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    exif_data_unref(exif);
    // Values outside 1 to 8 become 1; orientation_words relies on this, as it indexes its table
    // without a check.
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// Keeps 0x20 to 0x7E. Bytes from 0x80 up drop out whether char is signed (negative, below 0x20) or
// not (above 0x7E). Profile names pass through here before they are put into notes, so control
// characters in a file cannot reach the output.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c >= 0x20 && c < 0x7F) out += c;
    return out;
}

namespace {

// Closes the handle on every return path. A copy would close it a second time, so it is used only
// as a local variable.
struct Profile {
    cmsHPROFILE handle = nullptr;
    ~Profile() {
        if (handle != nullptr) cmsCloseProfile(handle);
    }
};

// Same ownership as Profile. The callers declare it after the profiles, so it is destroyed before
// them.
struct Transform {
    cmsHTRANSFORM handle = nullptr;
    ~Transform() {
        if (handle != nullptr) cmsDeleteTransform(handle);
    }
};

void ignore_lcms_error(cmsContext, cmsUInt32Number, const char*) {}

// A profile from a file's bytes, with lcms2's messages kept off the terminal.
cmsHPROFILE open_profile(const std::vector<uint8_t>& bytes) {
    // The static's initialiser runs once, at the first call, and sets the handler for lcms2's
    // default context, which the whole process shares.
    static const bool quiet = [] {
        cmsSetLogErrorHandler(ignore_lcms_error);
        return true;
    }();
    (void)quiet;
    // An ICC header alone takes 128 bytes; the upper bound of 64 MiB keeps the size well within
    // lcms2's 32-bit count.
    if (bytes.size() < 128 || bytes.size() > (64u << 20)) return nullptr;
    return cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
}

// The buffer starts zeroed, so a profile without a description gives an empty name; a long one is
// cut to fit.
std::string description(cmsHPROFILE profile) {
    char text[128] = {};
    cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text);
    return printable(text);
}

}  // namespace

// Changes the colours in place and returns no status: on any failure they stay as they were and
// the note says why. The note is left untouched for an sRGB profile, which finish takes as nothing
// to report.
void convert_to_srgb(const std::vector<uint8_t>& bytes, Picture* picture, std::string* note) {
    Profile in;
    in.handle = open_profile(bytes);
    if (in.handle == nullptr) {
        *note = "the embedded colour profile is damaged and was not used";
        return;
    }
    const cmsColorSpaceSignature space = cmsGetColorSpace(in.handle);
    const std::string name = description(in.handle);
    // An sRGB profile (as many writers embed by habit) leaves the colours
    // as they are, so that exact colours stay exact.
    if (name.find("sRGB") != std::string::npos) return;
    // Only these two spaces have an input format below; another would not match the bytes a pixel
    // occupies.
    if (space != cmsSigRgbData && space != cmsSigGrayData) {
        *note = "the embedded colour profile is not an RGB or grey one and was not used";
        return;
    }
    Profile srgb;
    srgb.handle = cmsCreate_sRGBProfile();
    Transform t;
    t.handle = cmsCreateTransform(in.handle, space == cmsSigGrayData ? TYPE_GRAY_8 : TYPE_RGB_8, srgb.handle,
                                  TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    if (t.handle == nullptr) {
        *note = "the embedded colour profile cannot be used and was not";
        return;
    }
    // For an indexed picture only the palette goes through the profile: the rows of palette lie
    // one after another, so it reads as a run of RGB pixels, and the indices keep their meaning.
    uint8_t* colours = picture->indexed ? &picture->palette[0][0] : picture->rgb.data();
    const size_t count = picture->indexed ? static_cast<size_t>(picture->palette_size) : picture->rgb.size() / 3;
    if (space == cmsSigGrayData) {
        // A grey picture has been made RGB with equal channels: the 256
        // levels through the profile, then each pixel through that table.
        uint8_t levels[256], table[256][3];
        for (int i = 0; i < 256; ++i) levels[i] = static_cast<uint8_t>(i);
        cmsDoTransform(t.handle, levels, table, 256);
        // The channels are equal, so reading green is enough: a pixel of 40, 40, 40 is replaced by
        // row 40 of the table. The index is read before memcpy overwrites the pixel.
        for (size_t i = 0; i < count; ++i) std::memcpy(colours + 3 * i, table[colours[3 * i + 1]], 3);
    } else {
        // Input and output are both three bytes a pixel, so the conversion can write over its
        // source.
        cmsDoTransform(t.handle, colours, colours, static_cast<cmsUInt32Number>(count));
    }
    *note = "converted from its colour profile" + (name.empty() ? std::string() : " \"" + name + "\"") +
                " to sRGB";
}

// cmyk holds four bytes a pixel and rgb must have room for three. When the profile is missing, is
// not a CMYK one or gives no transform, control falls through to the formula, and only then is the
// note set.
void cmyk_to_rgb(const uint8_t* cmyk, size_t pixels, bool inverted, const std::vector<uint8_t>& bytes, uint8_t* rgb,
                 std::string* note) {
    Profile in;
    in.handle = bytes.empty() ? nullptr : open_profile(bytes);
    if (in.handle != nullptr && cmsGetColorSpace(in.handle) == cmsSigCmykData) {
        Profile srgb;
        srgb.handle = cmsCreate_sRGBProfile();
        Transform t;
        // The reversed type tells lcms2 that 255 means no ink, the way inverted data is stored.
        t.handle = cmsCreateTransform(in.handle, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb.handle, TYPE_RGB_8,
                                      INTENT_PERCEPTUAL, 0);
        if (t.handle != nullptr) {
            // lcms2 counts pixels in 32 bits, so the work goes in pieces of 1048576: 3000000
            // pixels take two full pieces and one of 902848.
            for (size_t done = 0; done < pixels;) {
                const size_t n = std::min<size_t>(pixels - done, 1u << 20);
                cmsDoTransform(t.handle, cmyk + 4 * done, rgb + 3 * done, static_cast<cmsUInt32Number>(n));
                done += n;
            }
            return;
        }
    }
    // Both ways of storing are first brought to "255 is no ink", then each channel is scaled by
    // black. For C = 100 and K = 55, not inverted: ink is 155, k is 200, and (155 * 200 + 127) /
    // 255 gives 122; the 127 rounds to nearest instead of down.
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = cmyk + 4 * i;
        const int k = inverted ? p[3] : 255 - p[3];
        for (int c = 0; c < 3; ++c) {
            const int ink = inverted ? p[c] : 255 - p[c];
            rgb[3 * i + c] = static_cast<uint8_t>((ink * k + 127) / 255);
        }
    }
    *note = "CMYK without a CMYK colour profile, converted by the plain formula";
}

}  // namespace detail

namespace {

using detail::Extras;

// Turns and mirrors `pixels` (channels bytes a pixel) as the EXIF
// orientation says, so that the picture stands as it was taken.
void orient(std::vector<uint8_t>& pixels, size_t channels, int* width, int* height, int orientation) {
    // An upright picture or an unknown value leaves everything as it is.
    if (orientation <= 1 || orientation > 8 || pixels.empty()) return;
    const size_t w = static_cast<size_t>(*width), h = static_cast<size_t>(*height);
    // Orientations 5 to 8 exchange rows and columns, so the new width is the old height.
    const bool swap = orientation >= 5;
    const size_t nw = swap ? h : w, nh = swap ? w : h;
    std::vector<uint8_t> turned(pixels.size());
    for (size_t y = 0; y < nh; ++y)
        for (size_t x = 0; x < nw; ++x) {
            // Works backwards: for each place x, y in the new picture, sx, sy is the place in the
            // old one it comes from, so every new pixel is filled exactly once. With orientation 6
            // on a 3 x 2 picture the result is 2 x 3, and its top left takes sx = 0, sy = 1, the
            // old bottom left: a quarter turn clockwise.
            size_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(&turned[(y * nw + x) * channels], &pixels[(sy * w + sx) * channels], channels);
        }
    // The sizes are replaced together with the pixels; until here w and h still describe the old
    // layout.
    pixels.swap(turned);
    *width = static_cast<int>(nw);
    *height = static_cast<int>(nh);
}

// Indexed by the EXIF value itself, so it must lie from 0 to 8. The words for 0 and 1 are empty,
// and finish asks only above 1.
const char* orientation_words(int orientation) {
    static const char* const words[9] = {"",
                                         "",
                                         "mirrored",
                                         "turned half round",
                                         "mirrored upside down",
                                         "mirrored and turned",
                                         "turned a quarter clockwise",
                                         "mirrored and turned",
                                         "turned a quarter anticlockwise"};
    return words[orientation];
}

bool is_png(const uint8_t* data, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first, so that fewer than 8 bytes are not read past.
    return size >= 8 && std::memcmp(data, signature, 8) == 0;
}

// Applies what every reader shares and brings the picture into the form
// asked for.
PictureStatus finish(Picture* picture, const Extras& extras, PictureForm form, std::string* error) {
    // Expanded before the profile and the orientation, so that both then work on the form the
    // caller receives.
    if (picture->indexed && form == PictureForm::rgb) {
        const size_t count = picture->index.size();
        picture->rgb.resize(count * 3);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t v = picture->index[i];
            // A file may hold indices beyond its palette; these become black instead of reading
            // unused entries. With 3 entries, index 5 gives 0, 0, 0.
            if (v < picture->palette_size)
                std::memcpy(&picture->rgb[3 * i], picture->palette[v], 3);
            else
                std::memset(&picture->rgb[3 * i], 0, 3);
        }
        picture->index.clear();
        // The flag steers the steps below: convert_to_srgb and orient would otherwise pick the
        // palette and the index that was just cleared.
        picture->indexed = false;
    }
    // Expansion goes one way only: true colour is refused here, before any work on the colours,
    // and not reduced to a palette.
    if (!picture->indexed && form == PictureForm::indexed) {
        *error = std::string("not an indexed picture (a true-colour ") + picture->format + ")";
        return PictureStatus::not_indexed;
    }
    if (!extras.icc_profile.empty()) {
        // Stays empty when the profile changed nothing, and then no note is added.
        std::string note;
        detail::convert_to_srgb(extras.icc_profile, picture, &note);
        if (!note.empty()) picture->notes.push_back(note);
    }
    if (extras.orientation > 1) {
        // The same routine turns one byte a pixel for indices and three for RGB; the palette has
        // no position and is not touched.
        orient(picture->indexed ? picture->index : picture->rgb, picture->indexed ? 1 : 3, &picture->width,
               &picture->height, extras.orientation);
        picture->notes.push_back(std::string(orientation_words(extras.orientation)) + " as its EXIF orientation says");
    }
    return PictureStatus::ok;
}

// The largest file read into memory: more than any picture within the
// limits needs.
constexpr off_t max_file_size = off_t{1} << 30;

}  // namespace

// Each test checks the length before it looks at the bytes, so any size will do, even 0.
// read_picture_data switches on the first letter of the returned name, so a new name needs a
// letter of its own.
const char* picture_format(const uint8_t* data, size_t size) {
    if (is_png(data, size)) return "PNG";
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return "JPEG";
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) return "WebP";
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0)) return "GIF";
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return "BMP";
    // The marks hold a zero byte, hence memcmp with a length and not a string comparison. II and
    // MM are the two byte orders; "*" is 42, the classic TIFF, and "+" is 43, BigTIFF.
    if (size >= 4 && (std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0 ||
                      std::memcmp(data, "II+\0", 4) == 0 || std::memcmp(data, "MM\0+", 4) == 0))
        return "TIFF";
    return nullptr;
}

bool has_picture_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    const size_t slash = name.rfind('/');
    // A dot before the last slash belongs to a directory: "a.b/c" has no extension, while
    // "a.b/c.JPG" has one.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = name.substr(dot + 1);
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static const char* const known[] = {"png", "jpg", "jpeg", "jpe", "jfif", "webp", "gif", "bmp", "dib", "tif", "tiff"};
    return std::find_if(std::begin(known), std::end(known), [&](const char* k) { return ext == k; }) != std::end(known);
}

// Reads the formats that can be decoded from memory; read_picture keeps PNG for itself, so one
// that arrives here is refused like an unknown format, but with its own message.
PictureStatus read_picture_data(const uint8_t* data, size_t size, const PictureLimits& limits, PictureForm form,
                                Picture* picture, std::string* error) {
    *picture = Picture{};
    const char* format = picture_format(data, size);
    if (format == nullptr || std::strcmp(format, "PNG") == 0) {
        *error = format ? "a PNG is read from its file" : "not a picture of a known format (PNG, JPEG, WebP, GIF, BMP, TIFF)";
        return PictureStatus::unknown_format;
    }
    picture->format = format;
    // These readers give no indexed picture, so the request is refused before the cost of
    // decoding. GIF and BMP are left to finish, which sees what the reader produced.
    const bool true_colour = std::strcmp(format, "JPEG") == 0 || std::strcmp(format, "WebP") == 0 ||
                             std::strcmp(format, "TIFF") == 0;
    if (true_colour && form == PictureForm::indexed) {
        *error = std::string("not an indexed picture (a ") + format + ")";
        return PictureStatus::not_indexed;
    }
    Extras extras;
    PictureStatus status = PictureStatus::damaged;
    switch (format[0]) {
        case 'J': status = detail::read_jpeg(data, size, limits, picture, &extras, error); break;
        case 'W': status = detail::read_webp(data, size, limits, picture, &extras, error); break;
        case 'G': status = detail::read_gif(data, size, limits, picture, &extras, error); break;
        case 'B': status = detail::read_bmp(data, size, limits, picture, &extras, error); break;
        case 'T': status = detail::read_tiff(data, size, limits, picture, &extras, error); break;
        default: break;
    }
    // finish may fail too, when an indexed picture was asked for and the file is not one; the
    // clearing below covers both cases.
    if (status == PictureStatus::ok) status = finish(picture, extras, form, error);
    // On failure the caller finds no half-read pixels, only the format's name for its message.
    if (status != PictureStatus::ok) {
        *picture = Picture{};
        picture->format = format;
    }
    return status;
}

// The type and size of the file are settled on the open descriptor before a byte is read. Then the
// paths part: a PNG goes through read_png, anything else through read_picture_data, and finish
// gives both the same treatment.
PictureStatus read_picture(const std::string& path, const PictureLimits& limits, PictureForm form, Picture* picture,
                           std::string* error) {
    *picture = Picture{};
    // Only a regular file is read, and the open does not wait: a FIFO
    // without a writer would hold the program for ever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = std::strerror(errno);
        return PictureStatus::cannot_open;
    }
    struct stat about {};
    // Once the file is known to be regular, the flags are set to 0, which takes O_NONBLOCK off
    // again for the reads.
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        *error = "not a regular file";
        return PictureStatus::cannot_open;
    }
    // Refused before the buffer of that size is allocated.
    if (about.st_size > max_file_size) {
        close(fd);
        *error = "a file of more than 1 GiB";
        return PictureStatus::too_large;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(about.st_size));
    size_t got = 0;
    // Collects short reads and repeats one interrupted by a signal; an error or an early end of
    // file stops it.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Kept because close may change errno before the message is made.
    const int read_errno = errno;
    close(fd);
    if (got < bytes.size()) {
        *error = got == 0 && bytes.size() > 0 ? std::strerror(read_errno) : "the file changed while it was read";
        return PictureStatus::cannot_open;
    }
    if (!is_png(bytes.data(), bytes.size())) return read_picture_data(bytes.data(), bytes.size(), limits, form, picture, error);

    // A PNG through libpng, from its file.
    PngPicture png;
    // RGB is asked for only when the caller wants it, so a true-colour PNG answers not_indexed for
    // both other forms, and the next step tells them apart.
    const PngStatus status = read_png(path, limits.max_width, limits.max_height, form == PictureForm::rgb, &png, error,
                                      limits.max_pixels);
    picture->format = "PNG";
    // For the natural form not_indexed is no failure: the file is read again, this time as RGB.
    if (status == PngStatus::not_indexed && form == PictureForm::natural) {
        if (read_png(path, limits.max_width, limits.max_height, true, &png, error, limits.max_pixels) != PngStatus::ok)
            return PictureStatus::damaged;
    } else if (status != PngStatus::ok) {
        // The caller has one set of results for all formats, so libpng's are translated; whatever
        // has no counterpart counts as damaged.
        switch (status) {
            case PngStatus::cannot_open: return PictureStatus::cannot_open;
            case PngStatus::not_png: return PictureStatus::unknown_format;
            case PngStatus::too_large: return PictureStatus::too_large;
            case PngStatus::not_indexed: return PictureStatus::not_indexed;
            default: return PictureStatus::damaged;
        }
    }
    picture->width = png.width;
    picture->height = png.height;
    picture->indexed = png.indexed;
    picture->index = std::move(png.index);
    picture->rgb = std::move(png.rgb);
    picture->palette_size = png.palette_size;
    // Copies by the size of the target, so both palettes must keep the same layout.
    std::memcpy(picture->palette, png.palette, sizeof picture->palette);
    picture->facts = std::move(png.facts);
    Extras extras;
    // Copied, not moved, so that the facts the caller gets still hold the profile. It is read from
    // picture->facts because png.facts has just been moved from.
    extras.icc_profile = picture->facts.icc_profile;
    // Without an EXIF block the vector is empty, and exif_orientation answers 1 for it.
    extras.orientation = detail::exif_orientation(picture->facts.exif.data(), picture->facts.exif.size());
    const PictureStatus finished = finish(picture, extras, form, error);
    if (finished != PictureStatus::ok) {
        *picture = Picture{};
        picture->format = "PNG";
    }
    return finished;
}

}  // namespace imaging
