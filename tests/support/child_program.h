#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A program under test, started as a real child process; standard output and error are
// collected separately.
class ChildProgram {
public:
    ChildProgram(const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                 const QString& working_directory = {});
    ~ChildProgram();

    void start();
    // Waits for the end; false when it did not end in time.
    bool wait_finished(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until standard error (or output) holds `text`; false on timeout or when the child ended first.
    bool wait_for_stderr(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_stdout(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until standard error holds `text` at least `count` times.
    bool wait_for_stderr_count(const QString& text, int count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void send_signal(int signal_number);
    int exit_code() const;
    bool running() const;
    qint64 pid() const;
    QString std_out();
    QString std_err();

private:
    bool wait_for(const QString& text, bool from_stderr, std::chrono::milliseconds timeout);
    void collect();

    std::unique_ptr<QProcess> _process;
    QString _out;
    QString _err;
};
