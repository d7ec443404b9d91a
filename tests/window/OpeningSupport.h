#pragma once

// What the tests of opening through the decoder program share: what an open may change, the
// decoder program for a test, and the misbehaving one.

#include "Support.h"

#include <QImage>
#include <QScopeGuard>
#include <QString>
#include <cstdint>
#include <functional>

inline const QString kUndecodable = QStringLiteral("ビットマップの読み込みに失敗しました (%1)。");

// Runs the event loop until `done` holds, at most `ms` milliseconds.
bool WaitUntil(const std::function<bool()>& done, int ms = 60000);

// Everything an open may change, to compare before and after.
struct Seen {
    QImage original, work, result, workBitmap;
    qint64 originalKey, workKey;
    QString name, size;
    float scaleX, scaleY;
    int32_t left, top;
    double right, bottom;

    explicit Seen(TForm1& f);
};
void ExpectSame(const Seen& a, const Seen& b);

// The decoder program for the rest of a test.
void UseDecoderProgram(const QString& program);
inline auto UseDecoder(const QString& program) {
    UseDecoderProgram(program);
    return qScopeGuard([] { UseDecoderProgram(QStringLiteral(KADREL_DECODER)); });
}

// A picture opened the usual way first, framed, so there is something to keep.
void OpenSomething(FormFixture& fx);
void OpenFromDialog(FormFixture& fx, const QString& path);
// Opens `file` from the dialog and waits: it must open without an error, as `expected`.
void ExpectOpens(FormFixture& fx, const QString& file, const QImage& expected);

// A picture to open, saved in `fx`'s folder: the 64 x 48 pattern, as PNG.
QString AnyPicture(FormFixture& fx);

// The misbehaving decoder program in `mode`, as a link named after it in `fx`'s folder; it
// writes its process id to that name plus ".pid".
QString FakeDecoder(FormFixture& fx, const char* mode);
