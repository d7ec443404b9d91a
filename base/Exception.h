#pragma once

#include <QString>
#include <exception>
#include <string>

namespace base {

// The program's error kind: every failure meant for the person carries its message here and
// reaches the application's error report.
class Exception : public std::exception {
public:
    explicit Exception(QString message, QString detail = {})
        : message_(std::move(message)), detail_(std::move(detail)), utf8_(message_.toStdString()) {}
    const QString& Message() const noexcept { return message_; }
    // Why it happened, where that is known: shown apart from the message, on request.
    const QString& Detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    QString detail_;
    std::string utf8_;
};

class EConvertError : public Exception {
    using Exception::Exception;
};

// A bitmap larger than the drawing layer can hold, or an allocation it could not make.
class EBitmapError : public Exception {
    using Exception::Exception;
};

class EFileError : public Exception {
    using Exception::Exception;
};

// The decoding message for `path`: the one failure of an open, whatever the cause; the
// cause, where it is known, as its detail.
[[noreturn]] inline void ThrowUndecodable(const QString& path, const QString& detail = {}) {
    throw Exception(QStringLiteral("ビットマップの読み込みに失敗しました (%1)。").arg(path),
                    detail);
}

} // namespace base
