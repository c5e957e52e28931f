#pragma once

#include <memory>

#include <QProcess>
#include <QString>
#include <QStringList>

// A private X server (Xvfb) on a free display number, ended with the object.
class XvfbServer {
public:
    explicit XvfbServer(const QStringList& extra_arguments = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", or empty when the server could not start.
    const QString& display() const { return _display; }

private:
    void start(const QStringList& extra_arguments);

    std::unique_ptr<QProcess> _process;
    QString _display;
};
