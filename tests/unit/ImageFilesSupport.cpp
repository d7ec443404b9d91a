/*
 * Runs the image code under test and outside tools for the tests, and turns their outcomes into
 * values a test can compare. Loads and saves go through separate programs, whose paths are set
 * just before use, and a refusal travels as a base::Exception until its detail is read. Tools and
 * the probe run as blocking child processes with time limits. The rest makes JPEG XR files and
 * overwrites sizes in their bytes, the container directory being little-endian and the image
 * header big-endian.
 */
#include "ImageFilesSupport.h"

#include "Fixtures.h"

#include "base/Exception.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "readers/Decode.h"

#include "save/EncoderProgram.h"
#include "save/Saving.h"
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <QTemporaryDir>
#include <QtEndian>
#include <cstdio>
#include <gtest/gtest.h>

QImage Load(const QString& path) {
    return decoder::LoadImageFile(path, kLargest);
}

QImage LoadInChild(const QString& path, int largest) {
    if (opening::DecoderProgram() != QStringLiteral(KADREL_DECODER))
        opening::SetDecoderProgram(QStringLiteral(KADREL_DECODER));
    try {
        opening::Decoding decoding(path, largest, false);
        return decoding.Result();
    } catch (const base::Exception& e) {
        // What gtest prints of the exception is its message alone: the reason is beneath it.
        std::fprintf(stderr, "%s: %s\n", qPrintable(path), qPrintable(e.Detail()));
        // Rethrown as it was caught, so WhyRefusedInChild can still read its message and detail.
        throw;
    }
}

void SaveInChild(const QImage& image, const QString& path) {
    if (saving::EncoderProgram() != QStringLiteral(KADREL_ENCODER))
        saving::SetEncoderProgram(QStringLiteral(KADREL_ENCODER));
    saving::SaveImageFile(image, path);
}

QByteArray Magick(const QStringList& args) {
    QProcess im;
    im.start(QStandardPaths::findExecutable(QStringLiteral("convert")), args);
    im.waitForFinished(60000);
    return im.readAllStandardOutput();
}

QString WhyRefusedInChild(const QString& path) {
    try {
        LoadInChild(path);
        // Records the failure without leaving the function, so an opened file ends at the empty
        // return below.
        ADD_FAILURE() << "opened";
    } catch (const base::Exception& e) {
        EXPECT_EQ(e.Message(), kUndecodable.arg(path));
        return e.Detail();
    }
    return {};
}

void ExpectRefusedInChild(const QString& path) {
    (void)WhyRefusedInChild(path);
}

QStringList Probe(const QString& path, int ms, const QString& through, int largest) {
    QProcess probe;
    probe.start(QStringLiteral(KADREL_PROBE),
                through.isEmpty()
                    ? QStringList{path}
                    : QStringList{"--through", through, QString::number(largest), path});
    if (!probe.waitForFinished(ms)) {
        // Killed, then waited for again, so that the child has ended before its QProcess is
        // destroyed.
        probe.kill();
        probe.waitForFinished();
        return {};
    }
    if (probe.exitStatus() != QProcess::NormalExit)
        return {};
    // Trimmed first: the last newline would otherwise add an empty third entry to the two lines.
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split('\n');
}

int RunTool(const QStringList& args) {
    QProcess tool;
    tool.start(QStandardPaths::findExecutable(args[0]), args.mid(1));
    // A tool that could not be started ends here too, as -1, like one that ran out of time or
    // crashed.
    if (!tool.waitForFinished(60000))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

QByteArray MadeJxr(const QImage& source, const std::function<void(QByteArray&, qsizetype)>& patch,
                   const QStringList& options) {
    QTemporaryDir dir;
    source.save(dir.filePath("in.bmp"));
    QProcess encoder;
    encoder.start(QStandardPaths::findExecutable("JxrEncApp"),
                  QStringList{"-i", dir.filePath("in.bmp"), "-o", dir.filePath("out.jxr")} +
                      options);
    encoder.waitForFinished(30000);
    QByteArray bytes = ReadBytes(dir.filePath("out.jxr"));
    // The directory's offset fills bytes 4 to 7; a shorter result, such as that of a failed
    // encoder, goes back unpatched.
    if (bytes.size() < 8)
        return bytes;
    const auto u32 = [&](qsizetype at) {
        return qFromLittleEndian<quint32>(bytes.constData() + at);
    };
    const auto u16 = [&](qsizetype at) {
        return qFromLittleEndian<quint16>(bytes.constData() + at);
    };
    // A 16-bit count, then entries of 12 bytes: the tag first, the value 8 bytes in. Entry 2 has
    // its tag at ifd + 26 and its value at ifd + 34.
    const qsizetype ifd = qsizetype(u32(4));
    qsizetype imageAt = -1;
    for (int i = 0; i < u16(ifd); ++i)
        if (u16(ifd + 2 + 12 * i) == 0xBCC0)
            imageAt = qsizetype(u32(ifd + 2 + 12 * i + 8));
    if (imageAt > 0)
        patch(bytes, imageAt);
    return bytes;
}

// Overwrites the value in place, so no offset moves; a tag that is not listed leaves the file as
// it was.
void SetTag(QByteArray& jxr, quint16 tag, quint32 value) {
    const qsizetype ifd = qsizetype(qFromLittleEndian<quint32>(jxr.constData() + 4));
    const int count = qFromLittleEndian<quint16>(jxr.constData() + ifd);
    for (int i = 0; i < count; ++i)
        if (qFromLittleEndian<quint16>(jxr.constData() + ifd + 2 + 12 * i) == tag)
            qToLittleEndian<quint32>(value, jxr.data() + ifd + 2 + 12 * i + 8);
}

// Stored less one: 300 is written as 299, bytes 01 2B, and 0 wraps to 65535, a claim of 65536.
void ClaimSize(QByteArray& jxr, qsizetype image, quint16 w, quint16 h) {
    qToBigEndian<quint16>(quint16(w - 1), jxr.data() + image + 12);
    qToBigEndian<quint16>(quint16(h - 1), jxr.data() + image + 14);
}

std::function<void(QByteArray&, qsizetype)> Claim(quint16 w, quint16 h) {
    // Captures by copy, since the function runs after Claim has returned.
    return [=](QByteArray& b, qsizetype image) {
        ClaimSize(b, image, w, h);
        SetTag(b, 0xBC80, w);
        SetTag(b, 0xBC81, h);
    };
}
