# SPDX-License-Identifier: MIT
"""Ku pictures in Pillow.

    import ku98.pillow
    from PIL import Image
    image = Image.open("girl.Ku")     # mode "P", with the picture's palette
    image.save("copy.Ku")

An opened picture's info holds "comment" (the comment's bytes, usually
Shift-JIS), "ku_aspect" (aspect x, aspect y: 2, 1 is a pixel twice as wide
as high), "ku_origin" (the position the picture was saved from) and
"ku_shown_size" (the size it is shown at, the aspect applied). The pixels
are decoded as the file is read, so a picture cut short loads as far as it
goes with ImageFile.LOAD_TRUNCATED_IMAGES. Saving
takes them back, or the same names as save options (a "comment" given as
text is written in Shift-JIS), and "colours" 16 or 256; without it, a
picture whose colour numbers are all below 16 is written with 16 colours.
"""

from PIL import Image, ImageFile, ImagePalette

import ku98

_KU_ERROR_HEADER_TRUNCATED = -3
_KU_ERROR_STREAM_TRUNCATED = -8


# A Ku file is told by its first bytes as the desktop tells it: "Ku", then
# the comment's end (1Ah) within the first 4 KB.
_SNIFF_SIZE = 4096
# The most a header (comment, filler and fields) is read to: past it, the
# file is refused rather than read on.
_HEADER_LIMIT = 1 << 20


def _accept(prefix):
    # Pillow gives the first 16 bytes: a 1Ah further on is looked for when
    # the file is opened.
    return prefix[:2] == b"Ku" and (b"\x1a" in prefix[2:_SNIFF_SIZE] or len(prefix) < _SNIFF_SIZE)


def _read_header(fp):
    # The header's length depends on its comment and extension: read on
    # until it is whole, twice as much each time, so that the header is
    # read again from the start only a few times however long it is, and
    # never past the limit.
    data = bytearray(fp.read(_SNIFF_SIZE))
    if data[:2] != b"Ku" or b"\x1a" not in data[2:]:
        raise SyntaxError("not a Ku file: no end of the comment (1Ah) in the first %d bytes" % _SNIFF_SIZE)
    while True:
        try:
            return ku98.read_header(bytes(data))
        except ku98.KuError as e:
            if e.code != _KU_ERROR_HEADER_TRUNCATED:
                raise SyntaxError(e.detail) from e
            if len(data) >= _HEADER_LIMIT:
                raise SyntaxError("not a Ku file: its header would be longer than %d bytes" % _HEADER_LIMIT) from e
            more = fp.read(min(len(data), _HEADER_LIMIT - len(data)))
            if not more:
                raise SyntaxError(e.detail) from e
            data += more


class KuImageFile(ImageFile.ImageFile):
    format = "KU"
    format_description = "Ku image of the NEC PC-9801"

    def _open(self):
        picture = _read_header(self.fp)
        if isinstance(getattr(Image.Image, "mode", None), property):
            self._mode = "P"  # newer Pillow, where mode is read-only
        else:
            self.mode = "P"
        self._size = (picture.width, picture.height)
        flat = bytes(level for entry in picture.palette for level in entry)
        self.palette = ImagePalette.raw("RGB", flat)
        self.info["comment"] = picture.comment
        self.info["ku_aspect"] = (picture.aspect_x, picture.aspect_y)
        self.info["ku_origin"] = (picture.origin_x, picture.origin_y)
        self.info["ku_shown_size"] = picture.shown_size()
        # The decoder is handed the whole file from its start, and told its
        # size so that it can give the library's reason when the data ends
        # too soon.
        self.fp.seek(0, 2)
        size = self.fp.tell()
        self.fp.seek(0)
        self.tile = [("ku", (0, 0) + self.size, 0, (size,))]


    def verify(self):
        # The whole stream is decoded: a file cut short, or damaged anywhere
        # in its data, fails here as it would when loaded.
        self.fp.seek(0)
        try:
            ku98.decode(self.fp.read())
        except ValueError as e:
            raise SyntaxError(getattr(e, "detail", str(e))) from e
        super().verify()


class KuDecoder(ImageFile.PyDecoder):
    """The rows of a Ku file into the image as the data arrives."""

    def init(self, args):
        self._size = args[0]
        self._fed = 0
        self._decoder = ku98.Decoder(on_rows=self._rows)

    def _rows(self, first, data):
        width = self.state.xsize
        raw = Image._getdecoder(self.mode, "raw", "P")
        raw.setimage(self.im, (0, first, width, first + len(data) // width))
        raw.decode(data)

    def decode(self, buffer):
        try:
            self._decoder.feed(buffer)
            self._fed += len(buffer)
            if self._fed >= self._size:
                self._decoder.finish()
                return -1, 0
        except ku98.KuError as e:
            self._decoder.close()
            # As Pillow's own formats: a picture cut short keeps the rows it
            # has when the caller asked for that.
            if e.code == _KU_ERROR_STREAM_TRUNCATED and ImageFile.LOAD_TRUNCATED_IMAGES:
                return -1, 0
            raise OSError(e.detail) from e
        return len(buffer), 0

    def cleanup(self):
        self._decoder.close()


def _save(image, fp, filename):
    options = image.encoderinfo
    info = image.info
    if image.mode in ("1", "L"):
        image = image.convert("P")
    if image.mode != "P":
        raise OSError("cannot write mode %s as Ku: convert the picture to \"P\" (a palette) first" % image.mode)
    colours = options.get("colours")
    if colours is None:
        colours = 16 if image.getextrema()[1] < 16 else 256
    flat = image.getpalette("RGB") or []
    palette = [tuple(flat[i:i + 3]) for i in range(0, min(len(flat), 3 * colours), 3)]
    aspect = options.get("ku_aspect", info.get("ku_aspect", (1, 1)))
    origin = options.get("ku_origin", info.get("ku_origin", (0, 0)))
    picture = ku98.Picture(
        width=image.width,
        height=image.height,
        colours=colours,
        palette=palette,
        has_palette=True,
        aspect_x=aspect[0],
        aspect_y=aspect[1],
        origin_x=origin[0],
        origin_y=origin[1],
        comment=options.get("comment", info.get("comment", b"")),
        pixels=image.tobytes(),
    )
    fp.write(ku98.encode(picture))


Image.register_open(KuImageFile.format, KuImageFile, _accept)
Image.register_decoder("ku", KuDecoder)
Image.register_save(KuImageFile.format, _save)
Image.register_extensions(KuImageFile.format, [".ku"])
Image.register_mime(KuImageFile.format, "image/x-ku")
