#include "display/xinput_devices.h"

#include <memory>
#include <string_view>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h> // XESetError
#include <X11/extensions/XInput2.h>
// Macros of the internal header that would break the standard library.
#undef min
#undef max

#include "models/errors.h"

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

int ignore_error(Display*, xError*, XExtCodes*, int*)
{
    return True;
}

} // namespace

std::optional<std::int64_t> find_xinput_device_by_node(const std::string& device_node)
{
    std::unique_ptr<Display, DisplayCloser> x(XOpenDisplay(nullptr));
    if (!x)
        throw RuntimeError("Cannot open the X display '" + std::string(XDisplayName(nullptr)) + "'");

    XExtCodes* codes = XInitExtension(x.get(), "XInputExtension");
    if (!codes)
        return std::nullopt;
    // A device unplugged between the query and the property read answers BadDevice, which the
    // default handler would turn into the end of the program. The hook of an extension record
    // sees every error of this connection first; it drops them, and a failed read matches
    // nothing. The process-wide handler stays as it is.
    XESetError(x.get(), codes->extension, ignore_error);
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(x.get(), &major, &minor) != Success)
        return std::nullopt;
    // The atom exists only once some device has had the property.
    const Atom device_node_atom = XInternAtom(x.get(), "Device Node", True);
    if (device_node_atom == None)
        return std::nullopt;

    std::optional<std::int64_t> found;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(x.get(), XIAllDevices, &count);
    for (int i = 0; i < count && !found; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long bytes_after = 0;
        unsigned char* data = nullptr;
        const Status status = XIGetProperty(x.get(), devices[i].deviceid, device_node_atom, 0, 1024, False,
                                            XA_STRING, &type, &format, &items, &bytes_after, &data);
        // Compared as bytes: a value that is not UTF-8 matches no path.
        if (status == Success && data && type == XA_STRING && format == 8 &&
            std::string_view(reinterpret_cast<const char*>(data), items) == device_node)
            found = devices[i].deviceid;
        if (data)
            XFree(data);
    }
    if (devices)
        XIFreeDeviceInfo(devices);
    return found;
}
