// SPDX-License-Identifier: MIT
// The Qt image I/O handler for Ku pictures: reading and writing through
// libku's C interface.
#include "bindings/qt/ku_handler.h"

#include <errno.h>
#include <iconv.h>

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/ku.h"

namespace {

// The largest picture the handler makes, as shown and as stored: the
// library's limit (16384 x 16384). The format allows 65535 x 65535, which a
// file of a few hundred bytes can claim.
constexpr quint64 max_pixels = KU_DEFAULT_PIXEL_LIMIT;
// The most of a file the handler gathers: far more than the coded pixels of
// the largest picture.
constexpr qint64 max_file_size = qint64{1} << 30;
// How much of a device is looked at for the header alone.
constexpr qint64 header_peek = qint64{1} << 20;
// Dots per metre of square pixels (72 dots an inch); a stored pixel twice
// as long in one direction has half as many in that direction.
constexpr int dots_per_metre = 2834;

QSize stored_size(const ku_header& header) { return QSize(int(header.width), int(header.height)); }

QSize shown_size(const ku_shape& shape) { return QSize(int(shape.width), int(shape.height)); }

quint64 area(const QSize& size) { return quint64(size.width()) * quint64(size.height()); }

// Says why a picture was refused, on the channel Qt's image plug-ins have
// for it: the library's sentence and, when the library can say, where in
// the file the fault lies. Nothing of the file's own bytes is printed.
void refuse(const QIODevice* device, const QString& why) {
    const QFile* file = qobject_cast<const QFile*>(device);
    QString name = file != nullptr ? file->fileName() : QString();
    for (QChar& c : name)
        if (c.category() == QChar::Other_Control) c = QChar(0xFFFD);
    if (name.isEmpty())
        qWarning("Ku picture refused: %s", qUtf8Printable(why));
    else
        qWarning("%s: %s", qUtf8Printable(name), qUtf8Printable(why));
}

// The library's sentence for a refused file, with the place of the fault
// when the library can tell it.
QString refusal(int code, size_t offset, size_t size) {
    char text[KU_ERROR_TEXT_SIZE];
    ku_error_text(code, offset, size, text, sizeof text);
    return QString::fromUtf8(text);
}

// Converts with iconv; a sequence with no form in the target charset
// becomes `replacement` and the conversion goes on after it. `step` tells
// how many input bytes such a sequence takes.
template <typename Step>
QByteArray convert(const char* to, const char* from, const QByteArray& in, const QByteArray& replacement, Step step,
                   bool* available) {
    *available = true;
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) {
        *available = false;
        return QByteArray();
    }
    QByteArray out;
    char* in_at = const_cast<char*>(in.constData());
    size_t in_left = size_t(in.size());
    while (in_left > 0) {
        char buffer[1024];
        char* out_at = buffer;
        size_t out_left = sizeof buffer;
        const size_t result = iconv(cd, &in_at, &in_left, &out_at, &out_left);
        out.append(buffer, int(out_at - buffer));
        if (result == size_t(-1) && errno != E2BIG) {
            // Not a character of the source, or none of the target: skip it.
            const size_t skip = qMin(in_left, step(reinterpret_cast<const unsigned char*>(in_at), in_left));
            out.append(replacement);
            in_at += skip;
            in_left -= skip;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// The comment as text for a person: Shift-JIS (with the NEC symbols) read
// as Unicode; a byte that starts no character becomes U+FFFD, and so does
// a control character, so nothing from the file acts on a terminal or a
// text widget.
QString comment_text(const ku_header& header) {
    const QByteArray bytes(reinterpret_cast<const char*>(header.comment), int(header.comment_size));
    bool available = false;
    QByteArray utf8 = convert("UTF-8", "CP932", bytes, QByteArray("\xEF\xBF\xBD"),
                              [](const unsigned char*, size_t) { return size_t{1}; }, &available);
    QString text = available ? QString::fromUtf8(utf8) : QString::fromLatin1(bytes);
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control || (!available && c.unicode() >= 0x7F)) c = QChar(0xFFFD);
    return text;
}

// Text as a Ku comment: Shift-JIS, a character without a Shift-JIS form as
// "?", and the byte 1Ah, which would end the comment, as "?" too.
QByteArray comment_bytes(const QString& text) {
    const auto utf8_length = [](const unsigned char* p, size_t) -> size_t {
        return *p < 0xC0 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
    };
    bool available = false;
    QByteArray bytes = convert("CP932", "UTF-8", text.toUtf8(), QByteArray("?"), utf8_length, &available);
    if (!available) {
        for (QChar c : text) bytes.append(c.unicode() < 0x80 ? char(c.unicode()) : '?');
    }
    bytes.replace('\x1A', '?');
    return bytes;
}

// The header of the Ku file at the device's current place, read without
// taking anything from the device. False when it is not all there or not
// a Ku header.
bool peek_header(QIODevice* device, ku_info* info, QByteArray* bytes) {
    if (device == nullptr) return false;
    *bytes = device->peek(header_peek);
    info->size = sizeof *info;
    return ku_read_info(reinterpret_cast<const uint8_t*>(bytes->constData()), size_t(bytes->size()), info,
                        nullptr) == KU_OK;
}

// All that is left of the device, up to the most the handler gathers.
bool read_all(QIODevice* device, QByteArray* data) {
    data->clear();
    if (!device->isSequential()) {
        const qint64 left = device->size() - device->pos();
        if (left > max_file_size) return false;
        data->reserve(int(qMax<qint64>(left, 0)));
    }
    char buffer[65536];
    for (;;) {
        const qint64 got = device->read(buffer, sizeof buffer);
        if (got <= 0) break;
        if (data->size() + got > max_file_size) return false;
        data->append(buffer, int(got));
    }
    return true;
}

// Each pixel repeated across and down.
QImage doubled(const QImage& stored, const ku_shape& shape) {
    QImage shown(int(shape.width), int(shape.height), QImage::Format_Indexed8);
    if (shown.isNull()) return shown;
    shown.setColorTable(stored.colorTable());
    for (int y = 0; y < shown.height(); ++y) {
        const uchar* from = stored.constScanLine(y / int(shape.repeat_y));
        uchar* to = shown.scanLine(y);
        if (shape.repeat_x == 1) {
            std::memcpy(to, from, size_t(stored.width()));
        } else {
            for (int x = 0; x < stored.width(); ++x) to[2 * x] = to[2 * x + 1] = from[x];
        }
    }
    return shown;
}

// The picture as colour numbers and a colour table for writing: the image
// itself when indexed, else its colours listed in the order met, when
// there are at most 256 of them. Empty with `why` set when neither works.
bool indexed_form(const QImage& image, QImage* out, QString* why) {
    QImage indexed;
    if (image.format() == QImage::Format_Indexed8) {
        indexed = image;
    } else if (image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB) {
        indexed = image.convertToFormat(QImage::Format_Indexed8);
    } else {
        const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
        indexed = QImage(rgb.size(), QImage::Format_Indexed8);
        if (indexed.isNull()) {
            *why = QStringLiteral("not enough memory for the picture");
            return false;
        }
        QVector<QRgb> table;
        QHash<QRgb, int> number;
        for (int y = 0; y < rgb.height(); ++y) {
            const QRgb* from = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
            uchar* to = indexed.scanLine(y);
            for (int x = 0; x < rgb.width(); ++x) {
                auto found = number.constFind(from[x]);
                if (found == number.constEnd()) {
                    if (table.size() == 256) {
                        *why = QStringLiteral("the picture has more than 256 colours; make it indexed first");
                        return false;
                    }
                    found = number.insert(from[x], table.size());
                    table.append(from[x]);
                }
                to[x] = uchar(*found);
            }
        }
        indexed.setColorTable(table);
    }
    const QVector<QRgb> table = indexed.colorTable();
    for (int y = 0; y < indexed.height(); ++y) {
        const uchar* row = indexed.constScanLine(y);
        for (int x = 0; x < indexed.width(); ++x) {
            if (row[x] >= table.size()) {
                *why = QStringLiteral("a pixel's colour number is beyond the colour table of %1 entries")
                           .arg(table.size());
                return false;
            }
            if (qAlpha(table[row[x]]) != 255) {
                *why = QStringLiteral("the picture has transparent pixels, which a Ku file cannot hold");
                return false;
            }
        }
    }
    *out = indexed;
    return true;
}

}  // namespace

bool KuHandler::canRead(QIODevice* device) {
    return device != nullptr && device->peek(2) == QByteArray("Ku", 2);
}

bool KuHandler::canRead() const {
    if (!canRead(device())) return false;
    setFormat("ku");
    return true;
}

bool KuHandler::read(QImage* image) {
    QByteArray data;
    if (!read_all(device(), &data)) {
        refuse(device(), QStringLiteral("The file is larger than the %1 bytes this reader takes.").arg(max_file_size));
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const size_t size = size_t(data.size());
    ku_info info;
    info.size = sizeof info;
    size_t offset = KU_NO_OFFSET;
    int code = ku_read_info(bytes, size, &info, &offset);
    if (code != KU_OK) {
        refuse(device(), refusal(code, offset, size));
        return false;
    }
    ku_header& header = info.header;
    const QSize stored = stored_size(header);
    const QSize shown = shown_size(info.shape);
    code = ku_check_pixels(&header, max_pixels, KU_CHECK_SHOWN);
    if (code != KU_OK) {
        refuse(device(), refusal(code, KU_NO_OFFSET, size) +
                             QStringLiteral(" It is %1 x %2 pixels as shown.").arg(shown.width()).arg(shown.height()));
        return false;
    }
    const bool want_stored = scaled_size_.isValid() && scaled_size_ == stored;
    if (scaled_size_.isValid() && !want_stored && area(scaled_size_) > max_pixels) {
        refuse(device(), refusal(KU_ERROR_TOO_LARGE, KU_NO_OFFSET, size) +
                             QStringLiteral(" %1 x %2 pixels were asked for.")
                                 .arg(scaled_size_.width()).arg(scaled_size_.height()));
        return false;
    }

    QImage picture(stored, QImage::Format_Indexed8);
    if (picture.isNull()) {
        refuse(device(), QString::fromUtf8(ku_strerror(KU_ERROR_NO_MEMORY)));
        return false;
    }
    code = ku_decode_ex(bytes, size, &header, picture.bits(), size_t(picture.bytesPerLine()), &offset);
    if (code != KU_OK) {
        refuse(device(), refusal(code, offset, size));
        return false;
    }
    QVector<QRgb> table(int(header.colours));
    for (int i = 0; i < table.size(); ++i)
        table[i] = qRgb(header.palette[i][0], header.palette[i][1], header.palette[i][2]);
    picture.setColorTable(table);

    if (want_stored) {
        // The stored pixels, their shape told by the dots per metre.
        picture.setDotsPerMeterX(dots_per_metre / int(info.shape.repeat_x));
        picture.setDotsPerMeterY(dots_per_metre / int(info.shape.repeat_y));
    } else {
        if (shown != stored) picture = doubled(picture, info.shape);
        if (!picture.isNull() && scaled_size_.isValid() && scaled_size_ != shown)
            picture = picture.scaled(scaled_size_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (picture.isNull()) {
            refuse(device(), QString::fromUtf8(ku_strerror(KU_ERROR_NO_MEMORY)));
            return false;
        }
        picture.setDotsPerMeterX(dots_per_metre);
        picture.setDotsPerMeterY(dots_per_metre);
    }
    if (header.comment_size > 0) picture.setText(QStringLiteral("Comment"), comment_text(header));
    if (info.has_position)
        picture.setText(QStringLiteral("Position"), QStringLiteral("%1,%2").arg(header.origin_x).arg(header.origin_y));
    picture.setText(QStringLiteral("StoredSize"), QStringLiteral("%1x%2").arg(stored.width()).arg(stored.height()));
    *image = picture;
    return true;
}

bool KuHandler::write(const QImage& image) {
    QImage indexed;
    QString why;
    if (image.isNull() || image.width() > 65535 || image.height() > 65535) {
        refuse(device(), QStringLiteral("a Ku file holds from 1 x 1 to 65535 x 65535 pixels"));
        return false;
    }
    if (!indexed_form(image, &indexed, &why)) {
        refuse(device(), why);
        return false;
    }
    const QVector<QRgb> table = indexed.colorTable();
    ku_header header;
    std::memset(&header, 0, sizeof header);
    header.width = uint32_t(indexed.width());
    header.height = uint32_t(indexed.height());
    header.colours = table.size() <= 16 ? 16 : 256;
    header.has_palette = 1;
    for (int i = 0; i < table.size(); ++i) {
        header.palette[i][0] = uint8_t(qRed(table[i]));
        header.palette[i][1] = uint8_t(qGreen(table[i]));
        header.palette[i][2] = uint8_t(qBlue(table[i]));
    }
    // The aspect: pixels twice as wide as high have half the dots a metre
    // across that they have down, and the other way round.
    const qint64 across = indexed.dotsPerMeterX(), down = indexed.dotsPerMeterY();
    const auto about = [](qint64 a, qint64 b) { return qAbs(a - b) * 50 <= b; };
    if (across > 0 && down > 0 && about(2 * across, down)) {
        header.aspect_x = 2;
        header.aspect_y = 1;
    } else if (across > 0 && down > 0 && about(2 * down, across)) {
        header.aspect_x = 1;
        header.aspect_y = 2;
    }
    // A position that came with the image is written back, 0,0 too.
    ku_encode_options options{};
    options.size = sizeof options;
    options.parse = KU_PARSE_SAVE;
    const QStringList position = indexed.text(QStringLiteral("Position")).split(QLatin1Char(','));
    if (position.size() == 2) {
        bool ok_x = false, ok_y = false;
        const uint x = position[0].trimmed().toUInt(&ok_x), y = position[1].trimmed().toUInt(&ok_y);
        if (ok_x && ok_y && x <= 65535 && y <= 65535) {
            header.origin_x = x;
            header.origin_y = y;
            options.position_record = 1;
        }
    }
    const QByteArray comment = comment_bytes(indexed.text(QStringLiteral("Comment")));
    header.comment = comment.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(comment.constData());
    header.comment_size = size_t(comment.size());

    uint8_t* file = nullptr;
    size_t size = 0;
    const int code = ku_encode_ex(indexed.constBits(), size_t(indexed.bytesPerLine()), &header, &options, &file, &size);
    if (code != KU_OK) {
        refuse(device(), QString::fromUtf8(ku_strerror(code)));
        return false;
    }
    const std::unique_ptr<uint8_t, void (*)(void*)> owned(file, ku_free);
    return device()->write(reinterpret_cast<const char*>(file), qint64(size)) == qint64(size);
}

QVariant KuHandler::option(ImageOption option) const {
    if (option == ImageFormat) return QImage::Format_Indexed8;
    if (option == ScaledSize) return scaled_size_;
    if (option == Size || option == Description) {
        ku_info info;
        QByteArray bytes;
        if (!peek_header(device(), &info, &bytes)) return QVariant();
        if (option == Size) return shown_size(info.shape);
        const ku_header& header = info.header;
        QStringList texts;
        if (header.comment_size > 0) texts << QStringLiteral("Comment: ") + comment_text(header);
        if (info.has_position)
            texts << QStringLiteral("Position: %1,%2").arg(header.origin_x).arg(header.origin_y);
        texts << QStringLiteral("StoredSize: %1x%2").arg(header.width).arg(header.height);
        return texts.join(QStringLiteral("\n\n"));
    }
    return QVariant();
}

void KuHandler::setOption(ImageOption option, const QVariant& value) {
    if (option == ScaledSize) scaled_size_ = value.toSize();
}

bool KuHandler::supportsOption(ImageOption option) const {
    return option == Size || option == ScaledSize || option == ImageFormat || option == Description;
}
