# SPDX-License-Identifier: MIT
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

__all__ = ["KuError", "Picture", "Decoder", "read", "read_header", "decode", "encode", "write", "library_version",
           "Member", "open_container"]

# The package's version, which is Ku98's: the build refuses a tree where it
# differs from the project's version (CMakeLists.txt).
__version__ = "1.1.0"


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


class _Shape(ctypes.Structure):
    # struct ku_shape of ku.h
    _fields_ = [
        ("repeat_x", ctypes.c_uint32),
        ("repeat_y", ctypes.c_uint32),
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
    ]


class _Info(ctypes.Structure):
    # struct ku_info of ku.h
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("header", _Header),
        ("has_position", ctypes.c_int),
        ("shape", _Shape),
    ]


def _new_info():
    info = _Info()
    info.size = ctypes.sizeof(_Info)
    return info


_KU_OK = 0
_KU_ERROR_HEADER_TRUNCATED = -3
_KU_ERROR_TOO_LARGE = -14
_KU_NO_OFFSET = ctypes.c_size_t(-1).value
_KU_ERROR_TEXT_SIZE = 256
# The oldest library with every call this package makes.
_KU_VERSION_NEEDED = 10100

# The largest picture decode() takes: 2^28 pixels (16384 x 16384), the
# library's default limit, which kuconv and the gdk-pixbuf loader keep too.
# The format allows 65535 x 65535, which a file of a few hundred bytes can
# claim.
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
_size_p = ctypes.POINTER(ctypes.c_size_t)
_info_p = ctypes.POINTER(_Info)


def _check_library():
    # The records above are laid out by hand: a library whose records differ
    # (or one too old to say) would be read wrongly, so it is refused here.
    if not hasattr(_lib, "ku_version_number") or not hasattr(_lib, "ku_info_size"):
        raise ImportError("the ku library found is older than 1.1, which this package needs")
    _lib.ku_version_number.argtypes = []
    _lib.ku_version_number.restype = ctypes.c_int
    _lib.ku_info_size.argtypes = []
    _lib.ku_info_size.restype = ctypes.c_size_t
    version = _lib.ku_version_number()
    if version // 10000 != _KU_VERSION_NEEDED // 10000 or version < _KU_VERSION_NEEDED:
        raise ImportError("the ku library found is version %d.%d.%d; this package needs 1.1 or a later 1.x" % (
            version // 10000, version // 100 % 100, version % 100))
    if _lib.ku_info_size() != ctypes.sizeof(_Info):
        raise ImportError("the ku library's header record is %d bytes, not the %d this package lays out" % (
            _lib.ku_info_size(), ctypes.sizeof(_Info)))


_check_library()
_lib.ku_read_info.argtypes = [ctypes.c_char_p, ctypes.c_size_t, _info_p, _size_p]
_lib.ku_read_info.restype = ctypes.c_int
_lib.ku_decode_into.argtypes = [ctypes.c_char_p, ctypes.c_size_t, _info_p, ctypes.c_void_p, ctypes.c_size_t,
                                ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, _size_p]
_lib.ku_decode_into.restype = ctypes.c_int
_lib.ku_check_pixels.argtypes = [ctypes.POINTER(_Header), ctypes.c_uint64, ctypes.c_int]
_lib.ku_check_pixels.restype = ctypes.c_int
_lib.ku_error_text.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
_lib.ku_error_text.restype = ctypes.c_size_t
_HeaderReadyFunc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, _info_p)
_RowReadyFunc = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32, _bytes_p)


class _DecoderOptions(ctypes.Structure):
    # struct ku_decoder_options of ku.h
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("pixel_limit", ctypes.c_uint64),
        ("header_ready", _HeaderReadyFunc),
        ("row_ready", _RowReadyFunc),
        ("user", ctypes.c_void_p),
    ]


_lib.ku_decoder_new.argtypes = [ctypes.POINTER(_DecoderOptions)]
_lib.ku_decoder_new.restype = ctypes.c_void_p
_lib.ku_decoder_feed.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, _size_p]
_lib.ku_decoder_feed.restype = ctypes.c_int
_lib.ku_decoder_finish.argtypes = [ctypes.c_void_p, _size_p]
_lib.ku_decoder_finish.restype = ctypes.c_int
_lib.ku_decoder_free.argtypes = [ctypes.c_void_p]
_lib.ku_decoder_free.restype = None
_lib.ku_read_header_ex.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header),
                                   ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_read_header_ex.restype = ctypes.c_int
_lib.ku_decode_ex.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header), ctypes.c_void_p,
                              ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_decode_ex.restype = ctypes.c_int
_lib.ku_encode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header),
                           ctypes.POINTER(_bytes_p), ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_encode.restype = ctypes.c_int


class _EncodeOptions(ctypes.Structure):
    # struct ku_encode_options of ku.h
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("parse", ctypes.c_int),
        ("position_record", ctypes.c_int),
        ("progress", ctypes.c_void_p),
        ("user", ctypes.c_void_p),
    ]


_lib.ku_encode_ex.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header),
                              ctypes.POINTER(_EncodeOptions), ctypes.POINTER(_bytes_p),
                              ctypes.POINTER(ctypes.c_size_t)]
_lib.ku_encode_ex.restype = ctypes.c_int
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
        text = ctypes.create_string_buffer(_KU_ERROR_TEXT_SIZE)
        _lib.ku_error_text(code, _KU_NO_OFFSET if offset is None else offset, size or 0, text, len(text))
        self.detail = text.value.decode("utf-8", "replace")
        if size == 0 and offset == 0:
            self.detail = "The file is empty: it holds no Ku picture."
        super().__init__("%s: %s" % (name, self.detail) if name else self.detail)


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
    # True when the file carries a position record (origin 0, 0 included).
    has_position: bool = dataclasses.field(default=False, compare=False)

    def __repr__(self):
        # The header's facts, not every pixel.
        text = "Picture(%d x %d, %d colours, aspect %d:%d" % (self.width, self.height, self.colours,
                                                          self.aspect_x, self.aspect_y)
        if self.has_position or self.origin_x or self.origin_y:
            text += ", origin %d,%d" % (self.origin_x, self.origin_y)
        text += ", palette" if self.has_palette else ", default palette"
        if self.comment:
            comment = self.comment if isinstance(self.comment, bytes) else str(self.comment).encode("cp932", "replace")
            text += ", comment %r" % (comment[:40] + (b"..." if len(comment) > 40 else b""))
        text += ", no pixels)" if self.pixels is None else ", %d pixels)" % len(self.pixels)
        return text

    def shown_size(self):
        """The size the picture is shown at: each pixel repeated as the
        aspect says (a 640 x 200 picture of aspect x 1, y 2 is shown
        640 x 400)."""
        header = _Header(width=self.width, height=self.height, aspect_x=self.aspect_x, aspect_y=self.aspect_y)
        shape = _Shape()
        _check(_lib.ku_shown_shape(ctypes.byref(header), ctypes.byref(shape)))
        return shape.width, shape.height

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


def _read_info(data, info, name):
    offset = ctypes.c_size_t(_KU_NO_OFFSET)
    code = _lib.ku_read_info(data, len(data), ctypes.byref(info), ctypes.byref(offset))
    if code != _KU_OK:
        _refuse(code, data, offset, name)


def _picture(info):
    header = info.header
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
        has_position=bool(info.has_position),
    )


def _too_large(header, name):
    return ValueError("%sa picture of %d x %d is larger than the %d pixels ku98 decodes" % (
        name + ": " if name else "", header.width, header.height, MAX_PIXELS))


def read_header(data, name=None):
    """The header of the Ku file in `data` (bytes), as a Picture without pixels."""
    data = bytes(data)
    info = _new_info()
    _read_info(data, info, name)
    return _picture(info)


def decode(data, name=None):
    """The whole Ku file in `data` (bytes) as a Picture. A picture of more
    than MAX_PIXELS pixels raises ValueError."""
    data = bytes(data)
    info = _new_info()
    _read_info(data, info, name)
    if _lib.ku_check_pixels(ctypes.byref(info.header), MAX_PIXELS, 0) != _KU_OK:
        raise _too_large(info.header, name)
    size = info.header.width * info.header.height
    pixels = ctypes.create_string_buffer(size)
    offset = ctypes.c_size_t(_KU_NO_OFFSET)
    code = _lib.ku_decode_into(data, len(data), ctypes.byref(info), pixels, info.header.width, size, None, 0,
                               ctypes.byref(offset))
    if code != _KU_OK:
        _refuse(code, data, offset, name)
    picture = _picture(info)
    picture.pixels = pixels.raw
    return picture


class Decoder:
    """A Ku file decoded as its data arrives:

        decoder = ku98.Decoder(on_rows=lambda first, rows: ...)
        for piece in pieces:
            decoder.feed(piece)      # calls on_rows for the rows completed
        picture = decoder.finish()   # the whole Picture

    on_header(picture) is called once with the header (a Picture without
    pixels) as soon as it has arrived; on_rows(first, data) with the rows
    each feed completes, `data` holding them one after the other. A fault
    raises KuError with its place, at the feed or the finish that finds it;
    a picture of more than MAX_PIXELS pixels raises it (code -14) at its
    header."""

    def __init__(self, on_header=None, on_rows=None, name=None):
        self._on_header = on_header
        self._on_rows = on_rows
        self._name = name
        self._fed = 0
        self._picture = None
        self._rows = []
        self._first = 0
        self._pixels = bytearray()
        self._raised = None
        # The callbacks live as long as the decoder that calls them.
        self._header_cb = _HeaderReadyFunc(self._header_ready)
        self._row_cb = _RowReadyFunc(self._row_ready)
        options = _DecoderOptions(size=ctypes.sizeof(_DecoderOptions), pixel_limit=MAX_PIXELS,
                                  header_ready=self._header_cb, row_ready=self._row_cb)
        self._decoder = _lib.ku_decoder_new(ctypes.byref(options))
        if not self._decoder:
            raise MemoryError("no memory for a Ku decoder")

    def _header_ready(self, user, info):
        self._picture = _picture(info.contents)
        if self._on_header is not None:
            try:
                self._on_header(self._picture)
            except BaseException as e:  # raised again once the library's call is back
                self._raised = e
                return 1
        return 0

    def _row_ready(self, user, y, row):
        self._rows.append(ctypes.string_at(row, self._picture.width))
        return 0

    def _hand_over(self):
        if not self._rows:
            return
        data = b"".join(self._rows)
        first = self._first
        self._pixels += data
        self._first += len(self._rows)
        self._rows = []
        if self._on_rows is not None:
            self._on_rows(first, data)

    def _done(self, code, offset):
        if self._raised is not None:
            raised, self._raised = self._raised, None
            raise raised
        self._hand_over()
        if code != _KU_OK:
            place = offset.value if offset.value != _KU_NO_OFFSET else None
            raise KuError(code, self._name, place, self._fed)

    @property
    def header(self):
        """The header as a Picture without pixels, or None before it has arrived."""
        return self._picture

    @property
    def rows(self):
        """The rows decoded so far."""
        return self._first

    def feed(self, data):
        """Hands the decoder the next bytes of the file."""
        data = bytes(data)
        if self._decoder is None:
            raise ValueError("the decoder has finished")
        self._fed += len(data)
        offset = ctypes.c_size_t(_KU_NO_OFFSET)
        self._done(_lib.ku_decoder_feed(self._decoder, data, len(data), ctypes.byref(offset)), offset)

    def finish(self):
        """Says that the file is complete; returns the whole Picture."""
        if self._decoder is None:
            raise ValueError("the decoder has finished")
        offset = ctypes.c_size_t(_KU_NO_OFFSET)
        try:
            self._done(_lib.ku_decoder_finish(self._decoder, ctypes.byref(offset)), offset)
        finally:
            self.close()
        picture = dataclasses.replace(self._picture)
        picture.pixels = bytes(self._pixels)
        return picture

    def close(self):
        """Frees the library's decoder (finish does it too)."""
        if self._decoder is not None:
            _lib.ku_decoder_free(self._decoder)
            self._decoder = None

    def __del__(self):
        self.close()


def read(path):
    """The Ku file at `path` as a Picture with its header and pixels."""
    with open(path, "rb") as f:
        data = f.read()
    return decode(data, os.fsdecode(path))


def encode(picture):
    """The Ku file (bytes) of a Picture.

    Its palette may hold fewer entries than its colours; the rest are
    black. A 16-colour palette's levels are rounded to the file's 4-bit
    levels. A picture whose has_position is true gets a position record
    also when its origin is 0,0."""
    # Each field must fit where the header keeps it: a value that does not
    # is refused rather than cut to its low bits.
    for name, high in (("width", 0xFFFFFFFF), ("height", 0xFFFFFFFF), ("colours", 0xFFFFFFFF),
                       ("aspect_x", 0xFF), ("aspect_y", 0xFF), ("origin_x", 0xFFFFFFFF), ("origin_y", 0xFFFFFFFF)):
        value = getattr(picture, name)
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= high:
            raise ValueError("%s must be a whole number of 0-%d, not %r" % (name, high, value))
    width, height = picture.width, picture.height
    if width == 0 or height == 0:
        raise ValueError("a picture of %d x %d has no pixels: its width and height must be at least 1"
                         % (width, height))
    if picture.pixels is None:
        raise ValueError("the picture has no pixels (only its header was read)")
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
    # A picture read from a file with a position record keeps it, 0,0 too.
    options = _EncodeOptions(size=ctypes.sizeof(_EncodeOptions), position_record=1 if picture.has_position else 0)
    _check(_lib.ku_encode_ex(pixels, width, ctypes.byref(header), ctypes.byref(options), ctypes.byref(out),
                             ctypes.byref(size)))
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


_lib.ku_shown_shape.argtypes = [ctypes.POINTER(_Header), ctypes.POINTER(_Shape)]
_lib.ku_shown_shape.restype = ctypes.c_int


@dataclasses.dataclass
class Member:
    """A Ku picture found in a container: the container (and those inside
    it, joined by "//"), its path there, and the Ku file's bytes."""
    container: str
    path: str
    data: bytes

    @property
    def name(self):
        """CONTAINER//PATH, the name kuconv takes for the member."""
        return self.container + "//" + self.path if self.path else self.container


def _kuconv():
    # The kuconv installed beside this package, else the one on the PATH.
    import shutil
    try:
        from . import _installed
        candidate = os.path.join(_installed.BINDIR, "kuconv")
        if os.access(candidate, os.X_OK):
            return candidate
    except (ImportError, AttributeError):
        pass
    found = shutil.which("kuconv")
    if found is None:
        raise OSError("open_container needs the kuconv program, which is not installed")
    return found


def open_container(path):
    """Yields the Ku pictures in a PC-98 disk image, FAT volume or archive,
    and in the containers inside it, as Member objects, in the order the
    container holds them; a Ku file given is yielded as itself. Opened by
    the kuconv program: raises OSError when the file is not a container, and
    leaves out (as kuconv reports) members it cannot read or name safely.

        for m in ku98.open_container("disk.hdi"):
            picture = ku98.decode(m.data, m.name)
    """
    import json
    import subprocess
    import tempfile
    path = os.fspath(path)
    kuconv = _kuconv()
    listing = subprocess.run([kuconv, "--list", "--json", "--", path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    entries = [json.loads(line) for line in listing.stdout.decode("utf-8", "replace").splitlines() if line]
    if listing.returncode != 0 and not entries:
        raise OSError("%s: %s" % (path, listing.stderr.decode("utf-8", "replace").strip()))
    if len(entries) == 1 and entries[0]["member"] == "":
        with open(path, "rb") as f:
            yield Member(entries[0]["container"], "", f.read())
        return
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([kuconv, "--extract", "-o", folder, "--", path], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        top = os.path.join(folder, os.path.basename(os.path.normpath(path)))
        for entry in entries:
            inner = entry["container"].split("//")[1:]
            file = os.path.join(top, *inner, *entry["member"].split("/"))
            if os.path.isfile(file):
                with open(file, "rb") as f:
                    yield Member(entry["container"], entry["member"], f.read())
