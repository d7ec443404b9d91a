#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace base {

// Decimal (or $/0x hexadecimal) text to integer; anything else is an EConvertError.
int32_t StrToInt(const QString& text);
QString IntToStr(int64_t value);
// The extension of the last path component with its dot; "" when it has none.
QString ExtractFileExt(const QString& path);
QString ExtractFileName(const QString& path);
// The folder part of a path, without its last slash ("/" for the root); empty for a bare name.
QString ExtractFileDir(const QString& path);

// The bytes the file system knows a path by. A name that is not valid UTF-8 (written by
// another system) reaches a QString with its bad bytes replaced; each such component is
// matched to the one entry of its folder that reads the same, so the file still opens.
// An absolute path; unchanged where nothing matches, or more than one entry does.
QByteArray FileSystemName(const QString& path);

} // namespace base
