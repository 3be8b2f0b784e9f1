// SPDX-License-Identifier: MIT
// qt_check: a Qt program that reads and writes Ku pictures through
// whatever image plug-ins Qt finds (QT_PLUGIN_PATH), as a Qt viewer does.
//
//   qt_check read FOLDER     every NAME.Ku in FOLDER against NAME.png (the
//                            colours shown, in the shown shape) and
//                            NAME.json (texts, colours, stored size); each
//                            read from a file and from a sequential device
//   qt_check write IN OUT.Ku an image Qt reads (an indexed PNG, say) saved
//                            as a Ku file
//   qt_check fail FILE       the read must fail
//
// Prints what differs and exits 1 when anything does.
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <cstdio>

namespace {

int failures = 0;

void fail(const QString& what) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(what));
    ++failures;
}

// A file that says it is sequential, so that the handler cannot seek or
// learn its size: a pipe or a network stream, as Qt programs meet them.
class SequentialFile : public QFile {
public:
    using QFile::QFile;
    bool isSequential() const override { return true; }
};

// The image's colours as 32-bit RGB, for a comparison with the template.
QImage shown(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

void check_image(const QString& name, const QString& how, QImageReader& reader, const QImage& want,
                 const QJsonObject& facts) {
    const QString where = name + " (" + how + ")";
    if (reader.format() != "ku") fail(where + ": the format is \"" + reader.format() + "\", not ku");
    const QSize told = reader.size();
    QImage image;
    if (!reader.read(&image)) {
        fail(where + ": not read: " + reader.errorString());
        return;
    }
    if (told.isValid() && told != image.size())
        fail(where + QStringLiteral(": the size told before reading, %1 x %2, is not the image's")
                         .arg(told.width()).arg(told.height()));
    if (image.format() != QImage::Format_Indexed8) fail(where + ": not an indexed image");
    if (image.colorCount() != facts.value("colours").toInt())
        fail(where + QStringLiteral(": %1 colours in the table").arg(image.colorCount()));
    if (image.size() != want.size()) {
        fail(where + QStringLiteral(": %1 x %2, not %3 x %4").arg(image.width()).arg(image.height())
                         .arg(want.width()).arg(want.height()));
        return;
    }
    if (shown(image) != shown(want)) fail(where + ": the colours differ from the template");
    if (image.dotsPerMeterX() != image.dotsPerMeterY()) fail(where + ": the shown pixels are not square");
    for (const QString& key : {QStringLiteral("Comment"), QStringLiteral("Position"), QStringLiteral("StoredSize")}) {
        const QString text = facts.value(key).toString();
        if (image.text(key) != text) fail(where + ": text " + key + " is \"" + image.text(key) + "\", not \"" + text + "\"");
    }
}

// The stored pixels, asked for by their size: each shown pixel of the
// template once, and the aspect in the dots per metre.
void check_stored(const QString& name, const QString& path, const QImage& want, const QJsonObject& facts) {
    const QStringList stored = facts.value("StoredSize").toString().split('x');
    const QSize size(stored.value(0).toInt(), stored.value(1).toInt());
    const int across = want.width() / size.width(), down = want.height() / size.height();
    QImageReader reader(path, "ku");
    reader.setScaledSize(size);
    QImage image;
    if (!reader.read(&image)) {
        fail(name + " (stored): not read: " + reader.errorString());
        return;
    }
    if (image.size() != size || image.format() != QImage::Format_Indexed8) {
        fail(name + " (stored): not the stored pixels");
        return;
    }
    const QImage picked = want.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (shown(image) != shown(picked)) fail(name + " (stored): the colours differ from the template");
    // Pixels twice as high as wide have half the dots a metre down.
    if (image.dotsPerMeterX() * across != image.dotsPerMeterY() * down)
        fail(name + QStringLiteral(" (stored): %1 x %2 dots a metre for pixels of %3:%4")
                        .arg(image.dotsPerMeterX()).arg(image.dotsPerMeterY()).arg(across).arg(down));
    if (facts.value("rewrites").toBool()) {
        // Written back, the stored image is the same file.
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "ku");
        if (!writer.write(image)) fail(name + ": not written: " + writer.errorString());
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        if (buffer.data() != file.readAll()) fail(name + ": written back, the file differs");
    }
}

int read_folder(const QString& folder) {
    const QDir dir(folder);
    const QStringList names = dir.entryList({"*.Ku"}, QDir::Files, QDir::Name);
    if (names.isEmpty()) fail("no Ku files in " + folder);
    for (const QString& file : names) {
        const QString name = file.chopped(3);
        const QString path = dir.filePath(file);
        const QImage want(dir.filePath(name + ".png"));
        if (want.isNull()) fail(name + ": no template");
        QFile json_file(dir.filePath(name + ".json"));
        json_file.open(QIODevice::ReadOnly);
        const QJsonObject facts = QJsonDocument::fromJson(json_file.readAll()).object();

        QFile random(path);
        random.open(QIODevice::ReadOnly);
        QImageReader from_file(&random, "ku");
        check_image(name, "file", from_file, want, facts);

        SequentialFile sequential(path);
        sequential.open(QIODevice::ReadOnly);
        QImageReader from_stream(&sequential, "ku");
        check_image(name, "sequential", from_stream, want, facts);

        // Nameless data: the format from the first bytes.
        QBuffer memory;
        memory.setData(random.seek(0) ? random.readAll() : QByteArray());
        memory.open(QIODevice::ReadOnly);
        QImageReader from_memory(&memory);
        check_image(name, "memory", from_memory, want, facts);

        check_stored(name, path, want, facts);
    }
    return failures == 0 ? 0 : 1;
}

int write_file(const QString& in, const QString& out) {
    QImage image(in);
    if (image.isNull()) {
        fail(in + ": not read");
        return 1;
    }
    QImageWriter writer(out, "ku");
    if (!writer.write(image)) {
        fail(out + ": not written: " + writer.errorString());
        return 1;
    }
    return 0;
}

int must_fail(const QString& path) {
    QImageReader reader(path, "ku");
    QImage image;
    if (reader.read(&image)) {
        fail(path + ": read, though it should not be");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (!QImageReader::supportedImageFormats().contains("ku")) {
        fail("Qt finds no image plug-in for the format ku");
        return 1;
    }
    if (args.size() == 3 && args[1] == "read") return read_folder(args[2]);
    if (args.size() == 4 && args[1] == "write") return write_file(args[2], args[3]);
    if (args.size() == 3 && args[1] == "fail") return must_fail(args[2]);
    std::fprintf(stderr, "usage: qt_check read FOLDER | write IN OUT.Ku | fail FILE\n");
    return 2;
}
