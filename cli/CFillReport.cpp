// CFillReport: the JSON lines of a folder run.
#include "CFillReport.h"

#include <cerrno>
#include <cstring>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "CPhotoList.h"

// Turns each photo's result into one compact JSON object and appends it to the stream that Open
// starts and the destructor closes. Write gets its text from Line, which takes the status word
// from StatusName. The first failed write or flush sets m_failed, and Write then refuses further
// lines.
CFillReport::~CFillReport()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

bool CFillReport::Open(const QString& path, QString* error)
{
    // "wb" empties an existing file and keeps each '\n' a single byte on Windows too.
    m_file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (m_file == nullptr) {
        *error = QStringLiteral("cannot write the report %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

const char* CFillReport::StatusName(PhotoResult::Status status)
{
    switch (status) {
    case PhotoResult::Status::Done:
        return "done";
    case PhotoResult::Status::Skipped:
        return "skipped";
    case PhotoResult::Status::Failed:
        return "failed";
    case PhotoResult::Status::Interrupted:
        break;
    }
    return "interrupted";
}

QByteArray CFillReport::Line(const PhotoEntry& photo, const PhotoResult& result)
{
    QJsonObject object;
    object.insert(QStringLiteral("input"), photo.input);
    object.insert(QStringLiteral("output"), photo.output);
    object.insert(QStringLiteral("status"), QLatin1String(StatusName(result.status)));
    object.insert(QStringLiteral("error"), result.error.isEmpty() ? QJsonValue() : QJsonValue(result.error));
    object.insert(QStringLiteral("filled"), double(result.filled));
    // Rounded to whole milliseconds: 1.23456 becomes 1235, then 1.235.
    object.insert(QStringLiteral("seconds"), double(qRound64(result.seconds * 1000.0)) / 1000.0);
    // Tests whether a seed is present, not its value, so seed 0 is written as 0; a double holds
    // every uint32_t exactly.
    object.insert(QStringLiteral("seed"), result.seed ? QJsonValue(double(*result.seed)) : QJsonValue());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool CFillReport::Write(const PhotoEntry& photo, const PhotoResult& result)
{
    // Without an open file this does nothing and returns true.
    if (m_file == nullptr || m_failed)
        return !m_failed;
    const QByteArray line = Line(photo, result) + '\n';
    m_failed = std::fwrite(line.constData(), 1, size_t(line.size()), m_file) != size_t(line.size())
               || std::fflush(m_file) != 0;
    return !m_failed;
}
