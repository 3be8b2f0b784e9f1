// SPDX-License-Identifier: MIT
// The Qt image format plug-in that offers the Ku handler to every Qt
// program: QImageReader, QImageWriter and the viewers built on them.
#include <QImageIOPlugin>

#include "bindings/qt/ku_handler.h"

class KuPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "ku.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override {
        if (format == "ku") return Capabilities(CanRead | CanWrite);
        if (!format.isEmpty() || device == nullptr || !device->isOpen()) return Capabilities();
        Capabilities found;
        if (device->isReadable() && KuHandler::canRead(device)) found |= CanRead;
        if (device->isWritable()) found |= CanWrite;
        return found;
    }

    QImageIOHandler* create(QIODevice* device, const QByteArray& format) const override {
        QImageIOHandler* handler = new KuHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("ku") : format);
        return handler;
    }
};

#include "ku_plugin.moc"
