// SPDX-License-Identifier: MIT
// The Qt image I/O handler for Ku pictures (format "ku"), on libku alone.
//
// Reading gives an indexed QImage with the file's palette as its colour
// table, shown in the picture's true shape: a pixel whose aspect is 1:2 or
// 2:1 is doubled in that direction, so 640 x 200 at 1:2 reads as 640 x 400.
// The stored pixels are had by asking for the stored size through
// QImageReader::setScaledSize (the text "StoredSize" tells it); they come
// with the aspect in their dots per metre. The comment is the text
// "Comment", the position record the text "Position" ("x,y").
//
// Writing takes an indexed image (or one of at most 256 colours, which is
// made indexed without loss): up to 16 colours make a 16-colour file, up
// to 256 a 256-colour one; "Comment", "Position" and the dots per metre
// come back as the comment, the position record and the aspect.
#ifndef KU98_BINDINGS_QT_KU_HANDLER_H
#define KU98_BINDINGS_QT_KU_HANDLER_H

#include <QImage>
#include <QImageIOHandler>
#include <QSize>
#include <QVariant>

class KuHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    bool write(const QImage& image) override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

    // True when the device's next bytes begin a Ku file; reads nothing.
    static bool canRead(QIODevice* device);

private:
    QSize scaled_size_;
};

#endif
