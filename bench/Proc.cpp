#include "Proc.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <cstring>

namespace bench {

long ProcKb(const char* key, const char* file) {
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace bench
