#include "requests/app_controller.h"

#include <QMetaType>

AppController::AppController(QObject* parent) : QObject(parent)
{
    // The mode crosses threads by value in a queued emission.
    qRegisterMetaType<WatchdogOperatingMode>("WatchdogOperatingMode");
}

AppController& controller()
{
    static AppController instance;
    return instance;
}
