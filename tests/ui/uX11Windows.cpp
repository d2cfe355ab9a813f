#include "uX11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
Display* D(void* p) { return static_cast<Display*>(p); }
} // namespace

TX11Display::TX11Display(const std::string& name) : FDisplay(XOpenDisplay(name.c_str())) {}

TX11Display::~TX11Display() {
    if (FDisplay) XCloseDisplay(D(FDisplay));
}

std::string TX11Display::Title(unsigned long window) {
    Display* d = D(FDisplay);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

std::vector<unsigned long> TX11Display::FindWindows(const std::string& title) {
    std::vector<unsigned long> found;
    if (!FDisplay) return found;
    Display* d = D(FDisplay);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (Title(children[i]) == title) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
}

std::vector<std::string> TX11Display::Titles() {
    std::vector<std::string> titles;
    if (!FDisplay) return titles;
    Display* d = D(FDisplay);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return titles;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) titles.push_back(Title(children[i]));
    }
    if (children) XFree(children);
    return titles;
}

bool TX11Display::RequestClose(unsigned long window) {
    if (!FDisplay) return false;
    Display* d = D(FDisplay);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool ok = XSendEvent(d, window, False, NoEventMask, &e) != 0;
    XFlush(d);
    return ok;
}

bool TX11Display::Capture(unsigned long window, int& width, int& height, std::vector<std::uint32_t>& pixels) {
    if (!FDisplay) return false;
    Display* d = D(FDisplay);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, window, &a)) return false;
    XImage* img = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img) return false;
    width = a.width;
    height = a.height;
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                0xFF000000u | static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF);
    XDestroyImage(img);
    return true;
}
