"""Ku pictures in Pillow.

    import ku98.pillow
    from PIL import Image
    image = Image.open("girl.Ku")     # mode "P", with the picture's palette
    image.save("copy.Ku")

An opened picture's info holds "comment" (the comment's bytes, usually
Shift-JIS), "ku_aspect" (aspect x, aspect y: 2, 1 is a pixel twice as wide
as high) and "ku_origin" (the position the picture was saved from). Saving
takes them back, or the same names as save options (a "comment" given as
text is written in Shift-JIS), and "colours" 16 or 256; without it, a
picture whose colour numbers are all below 16 is written with 16 colours.
"""

from PIL import Image, ImageFile, ImagePalette

import ku98

_KU_ERROR_HEADER_TRUNCATED = -3


def _accept(prefix):
    return prefix[:2] == b"Ku"


def _read_header(fp):
    # The header's length depends on its comment and extension: read on
    # until it is whole, twice as much each time, so that the header is
    # read again from the start only a few times however long it is.
    data = bytearray()
    more = fp.read(4096)
    while True:
        data += more
        try:
            return ku98.read_header(bytes(data))
        except ku98.KuError as e:
            if e.code != _KU_ERROR_HEADER_TRUNCATED or not more:
                raise SyntaxError(e.detail) from e
        more = fp.read(len(data))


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
        self.tile = [("ku", (0, 0) + self.size, 0, None)]


class KuDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        try:
            picture = ku98.decode(self.fd.read())
        except ku98.KuError as e:
            raise OSError(e.detail) from e
        self.set_as_raw(picture.pixels)
        return -1, 0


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
