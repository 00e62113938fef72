// The report of a folder run: one JSON object a line per photo, written as
// each photo finishes, so that a run cut short still has its record and the
// reports of several shards concatenate into one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include <QByteArray>
#include <QString>

struct PhotoEntry;

// What became of one photo.
struct PhotoResult
{
    enum class Status
    {
        Done,
        Skipped,
        Failed,
        Interrupted,   // stopped by Ctrl-C: not reported, nothing written
    };
    Status status = Status::Failed;
    QString error;                  // Failed: one line, as velmora-fill prints it
    int64_t filled = 0;             // Done: pixels filled
    double seconds = 0;             // from taking the photo up to its result
    std::optional<uint32_t> seed;   // whenever a fill ran
};

class CFillReport
{
public:
    CFillReport() = default;
    ~CFillReport();
    CFillReport(const CFillReport&) = delete;
    CFillReport& operator=(const CFillReport&) = delete;

    // Starts the file anew. False with *error set when it cannot be written.
    bool Open(const QString& path, QString* error);
    bool IsOpen() const { return m_file != nullptr; }

    // Appends the photo's line and hands it to the system at once.
    // False once a line could not be written.
    bool Write(const PhotoEntry& photo, const PhotoResult& result);

    // The line without its new line: {"input": ..., "output": ..., "status":
    // "done"|"skipped"|"failed", "error": text or null, "filled": pixels,
    // "seconds": time, "seed": number or null}.
    static QByteArray Line(const PhotoEntry& photo, const PhotoResult& result);
    static const char* StatusName(PhotoResult::Status status);

private:
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};
