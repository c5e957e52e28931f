#pragma once

#include <atomic>

#include <QObject>
#include <QString>

// The sender of the window feed. It lives on the thread that made it (the main thread), so a
// line logged on another thread reaches a receiver there through a queued connection.
class LoggerProxy : public QObject {
    Q_OBJECT

public:
    explicit LoggerProxy(QObject* parent = nullptr);

    // True while anything is connected to new_line_added; the feed skips its work otherwise.
    bool has_receivers() const;

Q_SIGNALS:
    void new_line_added(const QString& line);

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    std::atomic<int> _receivers{0};
};
