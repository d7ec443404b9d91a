#pragma once

#include <QIODevice>
#include <QString>

namespace encoder {

// The file the encoder writes, on a descriptor it was given: buffered here rather than by
// QIODevice so that every byte, the last buffer too, is checked. After the first failed
// write every later write and `Finish` fail, with the reason in `Failure`.
class FileOut : public QIODevice {
public:
    explicit FileOut(int fd);
    // Writes what is buffered; false on any failure so far.
    bool Finish();
    QString Failure() const { return failure_; }
    qint64 Written() const { return end_; }

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override;

private:
    bool Flush();
    int fd_;
    QByteArray buffer_;
    qint64 bufferAt_ = 0; // file offset of buffer_'s first byte
    qint64 end_ = 0;      // largest offset written
    bool failed_ = false;
    QString failure_;
};

} // namespace encoder
