#include "platform/tray_announcements.h"

#include <utility>

#include <xcb/xproto.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

namespace {

// Every client message on the root window counts: the one by which a new system tray's manager
// announces itself is one of these, and they are rare otherwise.
class TrayAnnouncementFilter final : public QAbstractNativeEventFilter {
public:
    explicit TrayAnnouncementFilter(QObject* receiver, std::function<void()> announced)
        : _receiver(receiver), _announced(std::move(announced))
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~TrayAnnouncementFilter() override
    {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) override
    {
        if (event_type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE)
            QMetaObject::invokeMethod(_receiver, _announced, Qt::QueuedConnection);
        return false;
    }

private:
    QObject* _receiver;
    std::function<void()> _announced;
};

} // namespace

std::unique_ptr<QAbstractNativeEventFilter> watch_tray_announcements(QObject* receiver,
                                                                     std::function<void()> announced)
{
    return std::make_unique<TrayAnnouncementFilter>(receiver, std::move(announced));
}

} // namespace platform
