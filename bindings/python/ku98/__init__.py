"""Read and write Ku pictures, the image format of the NEC PC-9801.

A thin layer over the ku library (libku) through ctypes:

    import ku98
    picture = ku98.read("girl.Ku")
    picture.width, picture.height, picture.colours, picture.palette
    picture.pixels[y * picture.width + x]     # the colour number there
    ku98.write("copy.Ku", picture)

For Pillow, `import ku98.pillow` makes PIL.Image open and save Ku files.
"""

import ctypes
import dataclasses
import os

__all__ = ["KuError", "Picture", "read", "read_header", "decode", "encode", "write", "library_version"]


class _Header(ctypes.Structure):
    # struct ku_header of ku.h
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("colours", ctypes.c_uint32),
        ("aspect_x", ctypes.c_uint8),
        ("aspect_y", ctypes.c_uint8),
        ("origin_x", ctypes.c_uint32),
        ("origin_y", ctypes.c_uint32),
        ("has_palette", ctypes.c_int),
        ("palette", (ctypes.c_uint8 * 3) * 256),
        ("comment", ctypes.POINTER(ctypes.c_uint8)),
        ("comment_size", ctypes.c_size_t),
    ]


_KU_OK = 0
_KU_ERROR_HEADER_TRUNCATED = -3
_KU_NO_OFFSET = ctypes.c_size_t(-1).value

# The largest picture decode() takes: 2^28 pixels (16384 x 16384), the
# bound of kuconv and the gdk-pixbuf loader too. The format allows
# 65535 x 65535, which a file of a few hundred bytes can claim.
MAX_PIXELS = 1 << 28


def _load_library():
    # The library installed beside this package, else the system's.
    names = []
    try:
        from . import _installed
        names.append(_installed.LIBKU)
    except ImportError:
        pass
    names.append("libku.so.1")
    error = None
    for name in names:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            error = e
    raise ImportError("the ku library (libku.so.1) cannot be loaded: %s" % error)


_lib = _load_library()
_bytes_p = ctypes.POINTER(ctypes.c_uint8)
_lib.ku_read_header_ex.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header),
                                   ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_read_header_ex.restype = ctypes.c_int
_lib.ku_decode_ex.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header), ctypes.c_void_p,
                              ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_decode_ex.restype = ctypes.c_int
_lib.ku_encode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header),
                           ctypes.POINTER(_bytes_p), ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_encode.restype = ctypes.c_int
_lib.ku_free.argtypes = [ctypes.c_void_p]
_lib.ku_free.restype = None
_lib.ku_strerror.argtypes = [ctypes.c_int]
_lib.ku_strerror.restype = ctypes.c_char_p
_lib.ku_version.argtypes = []
_lib.ku_version.restype = ctypes.c_char_p


class KuError(ValueError):
    """A Ku file that cannot be read, or a picture that cannot be written.

    `code` is the library's error code and `reason` its sentence. `offset`
    is where in the file's data the fault was found: the offset of the byte
    at fault, or the data's size when the file ends too soon; None when the
    fault has no place in the data. `detail` is the reason with that place,
    and str() is `detail` after the file's name when one was given."""

    def __init__(self, code, name=None, offset=None, size=None):
        self.code = code
        self.reason = _lib.ku_strerror(code).decode("utf-8", "replace")
        self.offset = offset
        text = self.reason
        if offset is not None and size is not None and offset >= size:
            text += " The file ends after %d bytes." % size
        elif offset is not None:
            text += " Found at offset %d (0x%X)." % (offset, offset)
        self.detail = text
        super().__init__("%s: %s" % (name, text) if name else text)


@dataclasses.dataclass
class Picture:
    """A Ku picture: what its header says, and its pixels.

    `pixels` holds one byte per pixel, the colour number, row after row
    (width bytes each); it is None when only the header was read.
    `palette` holds `colours` (r, g, b) tuples of 0-255 display levels.
    `comment` holds the comment's bytes as stored, usually Shift-JIS text.
    An aspect of x 2, y 1 is a pixel twice as wide as high."""

    width: int
    height: int
    colours: int = 16
    palette: list = None
    has_palette: bool = True
    aspect_x: int = 1
    aspect_y: int = 1
    origin_x: int = 0
    origin_y: int = 0
    comment: bytes = b""
    pixels: bytes = None

    def comment_text(self):
        """The comment as text (it is stored in Shift-JIS)."""
        return self.comment.decode("cp932", "replace")


def _check(code, name=None):
    if code != _KU_OK:
        raise KuError(code, name)


def _refuse(code, data, offset, name):
    # A fault in the file's data, at the place the library names.
    place = offset.value if offset.value != _KU_NO_OFFSET else None
    raise KuError(code, name, place, len(data))


def _read_header(data, header, name):
    offset = ctypes.c_size_t(_KU_NO_OFFSET)
    code = _lib.ku_read_header_ex(data, len(data), ctypes.byref(header), ctypes.byref(offset))
    if code != _KU_OK:
        _refuse(code, data, offset, name)


def _picture(header):
    colours = header.colours
    return Picture(
        width=header.width,
        height=header.height,
        colours=colours,
        palette=[tuple(header.palette[i]) for i in range(colours)],
        has_palette=bool(header.has_palette),
        aspect_x=header.aspect_x,
        aspect_y=header.aspect_y,
        origin_x=header.origin_x,
        origin_y=header.origin_y,
        comment=ctypes.string_at(header.comment, header.comment_size) if header.comment_size else b"",
    )


def read_header(data, name=None):
    """The header of the Ku file in `data` (bytes), as a Picture without pixels."""
    data = bytes(data)
    header = _Header()
    _read_header(data, header, name)
    return _picture(header)


def decode(data, name=None):
    """The whole Ku file in `data` (bytes) as a Picture. A picture of more
    than MAX_PIXELS pixels raises ValueError."""
    data = bytes(data)
    header = _Header()
    _read_header(data, header, name)
    if header.width * header.height > MAX_PIXELS:
        raise ValueError("%sa picture of %d x %d is larger than the %d pixels ku98 decodes" % (
            name + ": " if name else "", header.width, header.height, MAX_PIXELS))
    pixels = ctypes.create_string_buffer(header.width * header.height)
    offset = ctypes.c_size_t(_KU_NO_OFFSET)
    code = _lib.ku_decode_ex(data, len(data), ctypes.byref(header), pixels, header.width, ctypes.byref(offset))
    if code != _KU_OK:
        _refuse(code, data, offset, name)
    picture = _picture(header)
    picture.pixels = pixels.raw
    return picture


def read(path):
    """The Ku file at `path` as a Picture with its header and pixels."""
    with open(path, "rb") as f:
        data = f.read()
    return decode(data, os.fsdecode(path))


def encode(picture):
    """The Ku file (bytes) of a Picture.

    Its palette may hold fewer entries than its colours; the rest are
    black. A 16-colour palette's levels are rounded to the file's 4-bit
    levels."""
    width, height = picture.width, picture.height
    pixels = bytes(picture.pixels)
    if len(pixels) != width * height:
        raise ValueError("a picture of %d x %d needs %d pixels, not %d" % (width, height, width * height,
                                                                          len(pixels)))
    header = _Header()
    header.width = width
    header.height = height
    header.colours = picture.colours
    header.aspect_x = picture.aspect_x
    header.aspect_y = picture.aspect_y
    header.origin_x = picture.origin_x
    header.origin_y = picture.origin_y
    palette = list(picture.palette or [])
    header.has_palette = 1 if picture.has_palette and palette else 0
    if len(palette) > 256:
        raise ValueError("a palette holds at most 256 colours, not %d" % len(palette))
    for i, entry in enumerate(palette):
        if len(entry) != 3 or any(not 0 <= level <= 255 for level in entry):
            raise ValueError("palette entry %d is not three levels of 0-255: %r" % (i, entry))
        for k in range(3):
            header.palette[i][k] = entry[k]
    comment = picture.comment or b""
    if isinstance(comment, str):
        comment = comment.encode("cp932")
    comment_buffer = ctypes.create_string_buffer(comment, len(comment))
    header.comment = ctypes.cast(comment_buffer, _bytes_p) if comment else None
    header.comment_size = len(comment)
    out = _bytes_p()
    size = ctypes.c_size_t()
    _check(_lib.ku_encode(pixels, width, ctypes.byref(header), ctypes.byref(out), ctypes.byref(size)))
    try:
        return ctypes.string_at(out, size.value)
    finally:
        _lib.ku_free(out)


def write(path, picture):
    """Writes a Picture as the Ku file `path`."""
    data = encode(picture)
    with open(path, "wb") as f:
        f.write(data)


def library_version():
    """The ku library's version, "MAJOR.MINOR.PATCH"."""
    return _lib.ku_version().decode("ascii")
