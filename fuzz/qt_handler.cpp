// SPDX-License-Identifier: MIT
// libFuzzer target for the Qt image handler: arbitrary bytes read through a
// QBuffer, as a Qt program reads data it holds, in the shown shape or as
// stored pixels; a picture read is written again and must read back with
// the same colours. Pictures of more than a million pixels are asked for
// their size only, to keep each run short.
#include <QBuffer>
#include <QImage>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bindings/qt/ku_handler.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

QImage read(const QByteArray& data, const QSize& scaled) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    KuHandler handler;
    handler.setDevice(&buffer);
    if (scaled.isValid()) handler.setOption(QImageIOHandler::ScaledSize, scaled);
    QImage image;
    if (!handler.read(&image)) return QImage();
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        qInstallMessageHandler(quiet);
        return true;
    }();
    (void)once;
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    KuHandler probe;
    probe.setDevice(&buffer);
    const bool readable = KuHandler::canRead(&buffer);
    const QSize shown = probe.option(QImageIOHandler::Size).toSize();
    probe.option(QImageIOHandler::Description);
    if (!readable || (shown.isValid() && qint64(shown.width()) * shown.height() > (qint64{1} << 20))) return 0;

    // The length of the input picks the shown shape or the stored pixels.
    QSize scaled;
    if (size % 2 == 1 && shown.isValid()) {
        const QStringList stored = QString(probe.option(QImageIOHandler::Description).toString())
                                       .section(QStringLiteral("StoredSize: "), 1).split(QLatin1Char('x'));
        scaled = QSize(stored.value(0).toInt(), stored.value(1).toInt());
    }
    const QImage image = read(bytes, scaled);
    if (image.isNull()) return 0;
    if (image.format() != QImage::Format_Indexed8) std::abort();
    if (!scaled.isValid() && image.size() != shown) std::abort();

    // A picture shown with its pixels doubled can be wider or taller than a
    // Ku file may be; the writer rightly refuses it.
    if (image.width() > 65535 || image.height() > 65535) return 0;

    QBuffer written;
    written.open(QIODevice::WriteOnly);
    KuHandler writer;
    writer.setDevice(&written);
    if (!writer.write(image)) std::abort();
    const QImage again = read(written.data(), image.size());
    if (again.size() != image.size() ||
        again.convertToFormat(QImage::Format_RGB32) != image.convertToFormat(QImage::Format_RGB32))
        std::abort();
    return 0;
}
