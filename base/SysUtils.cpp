/*
 * Converts integers to and from text, cuts paths at their last slash, and finds the bytes on disk
 * behind a path whose text lost some of them. The functions share no state. Bad number text ends
 * in an exception, while a path that cannot be matched falls back to its plain encoding.
 */
#include "SysUtils.h"

#include "Exception.h"

#include <QFile>
#include <QStringList>
#include <cctype>
#include <dirent.h>
#include <limits>
#include <sys/stat.h>

namespace base {

int32_t StrToInt(const QString& text) {
    QString s = text;
    // Leading blanks are allowed, as in the classic conversion; trailing ones are not.
    qsizetype i = 0;
    while (i < s.size() && s[i].isSpace())
        ++i;
    s = s.mid(i);
    bool negative = false;
    if (!s.isEmpty() && (s[0] == u'-' || s[0] == u'+')) {
        negative = s[0] == u'-';
        s = s.mid(1);
    }
    int base = 10;
    if (s.startsWith(u'$')) {
        base = 16;
        s = s.mid(1);
    } else if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        s = s.mid(2);
    }
    // The digits are checked by hand because toULongLong would itself accept blanks or a second
    // sign, letting "- 5" or "+-5" through.
    bool ok = !s.isEmpty();
    for (QChar c : s)
        ok = ok && c.unicode() < 128 &&
             (base == 10 ? isdigit(c.unicode()) != 0 : isxdigit(c.unicode()) != 0);
    const qulonglong magnitude = ok ? s.toULongLong(&ok, base) : 0;
    // The negative side reaches one further: "-2147483648" passes and "2147483648" throws.
    // Hexadecimal has the same limits, so "$FFFFFFFF" throws too.
    const qulonglong limit = negative ? qulonglong(std::numeric_limits<int32_t>::max()) + 1
                                      : qulonglong(std::numeric_limits<int32_t>::max());
    if (!ok || magnitude > limit)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    // Negated in 64 bits, since 2147483648 does not fit an int32_t before its sign is applied.
    const int64_t v = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return static_cast<int32_t>(v);
}

QString IntToStr(int64_t value) {
    return QString::number(value);
}

QString ExtractFileExt(const QString& path) {
    // Cutting the name first keeps a dot in a folder out of it: "/a.b/c" has no extension,
    // "x.tar.gz" gives ".gz".
    const QString name = ExtractFileName(path);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot);
}

QString ExtractFileName(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

QString ExtractFileDir(const QString& path) {
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return {};
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QByteArray FileSystemName(const QString& path) {
    const QByteArray plain = QFile::encodeName(path);
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as found.
    if (!path.startsWith(u'/') || !path.contains(QChar::ReplacementCharacter) ||
        ::lstat(plain.constData(), &st) == 0)
        return plain;
    QByteArray at;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        QByteArray next = at + '/' + QFile::encodeName(part);
        if (part.contains(QChar::ReplacementCharacter) && ::lstat(next.constData(), &st) != 0) {
            DIR* folder = ::opendir(at.isEmpty() ? "/" : at.constData());
            if (!folder)
                return plain;
            int matches = 0;
            // Reading goes on after the first match, because a second entry that decodes to the
            // same text makes the choice ambiguous.
            while (const dirent* e = ::readdir(folder))
                if (QFile::decodeName(e->d_name) == part && ++matches == 1)
                    next = at + '/' + QByteArray(e->d_name);
            ::closedir(folder);
            if (matches != 1)
                return plain;
        }
        at = next;
    }
    return at.isEmpty() ? plain : at;
}

} // namespace base
