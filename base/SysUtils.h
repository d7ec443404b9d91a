#pragma once

#include <QString>
#include <cstdint>

namespace ui {

// Decimal (or $/0x hexadecimal) text to integer; anything else is an EConvertError.
int32_t StrToInt(const QString& text);
QString IntToStr(int64_t value);
// The extension of the last path component with its dot; "" when it has none.
QString ExtractFileExt(const QString& path);
QString ExtractFileName(const QString& path);
// The folder part of a path, without its last slash ("/" for the root); empty for a bare name.
QString ExtractFileDir(const QString& path);

} // namespace ui
