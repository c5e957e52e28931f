/*
 * Opens its own connection to the X server, finds an input device by name and replaces a string
 * property on it. The connection closes on return and on a throw alike.
 */
#include "x_test_devices.h"

#include <memory>
#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

std::int64_t set_device_node(const std::string& display, const std::string& device_name,
                             const std::string& device_node)
{
    std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!x)
        throw std::runtime_error("cannot open " + display);
    int major = 2;
    int minor = 0;
    XIQueryVersion(x.get(), &major, &minor);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x.get(), XIAllDevices, &count);
    int id = -1;
    // The loop runs on after a match, so of devices sharing a name the last one gets the property.
    for (int i = 0; i < count; ++i)
        if (device_name == devices[i].name)
            id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    if (id < 0)
        throw std::runtime_error("no X device " + device_name);
    const Atom property = XInternAtom(x.get(), "Device Node", False);
    XIChangeProperty(x.get(), id, property, XA_STRING, 8, PropModeReplace,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(device_node.data())),
                     static_cast<int>(device_node.size()));
    // Waits until the server has handled the request, so the property is in place before the
    // caller goes on.
    XSync(x.get(), False);
    return id;
}
