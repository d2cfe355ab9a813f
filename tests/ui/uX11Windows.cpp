/*
 * Wraps an Xlib connection so UI tests can find a running program's windows by title, read their
 * pixels, resize or close them, and drive them with synthetic pointer and key input. The
 * constructor opens the display and the destructor closes it; FindWindows, Titles and the actions
 * return an empty result or false when that connection failed. Window lookup walks the tree from
 * the root, so client windows are found both without a window manager and inside the frames one
 * adds. Click, PressKey and TypeText go through the XTest extension, which HasXTest reports, and
 * each synchronises with the server and pauses briefly so the program can react before the next
 * step.
 */
#include "uX11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
// FDisplay is held as an untyped pointer; D casts it back to the Xlib Display type for each call.
Display* D(void* p) { return static_cast<Display*>(p); }
} // namespace

// XOpenDisplay gives null when the connection fails, which the checks on FDisplay in the methods
// below rely on.
TX11Display::TX11Display(const std::string& name) : FDisplay(XOpenDisplay(name.c_str())) {}

TX11Display::~TX11Display() {
    if (FDisplay) XCloseDisplay(D(FDisplay));
}

// Expects an open display. Reads the UTF-8 _NET_WM_NAME first, up to 1024 32-bit units, and falls
// back on the older WM_NAME through XFetchName; an untitled window gives an empty string.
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
        // count is the number of items returned, so the copy takes exactly the title's bytes
        // without needing a terminator.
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

// The viewable windows that carry a title: a program's top-level windows, found below the
// root directly or, under a window manager, inside the frames it puts around them.
void TX11Display::TitledWindows(unsigned long parent, int depth, std::vector<std::pair<unsigned long, std::string>>& out) {
    Display* d = D(FDisplay);
    Window root, up, *children = nullptr;
    unsigned int n = 0;
    // A failed query leaves the list as it was.
    if (!XQueryTree(d, parent, &root, &up, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        // Unmapped windows are skipped together with everything below them.
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        const std::string title = Title(children[i]);
        // A titled window is taken and not searched further; an untitled one, such as a window
        // manager frame, is searched, down to four levels below the root.
        if (!title.empty())
            out.emplace_back(children[i], title);
        else if (depth < 3)
            TitledWindows(children[i], depth + 1, out);
    }
    // The child list comes from Xlib and is released with XFree.
    if (children) XFree(children);
}

std::vector<unsigned long> TX11Display::FindWindows(const std::string& title) {
    std::vector<unsigned long> found;
    if (!FDisplay) return found;
    std::vector<std::pair<unsigned long, std::string>> all;
    TitledWindows(DefaultRootWindow(D(FDisplay)), 0, all);
    // Titles must match exactly; several windows may share one, so every match is returned in tree
    // order.
    for (const auto& [window, name] : all)
        if (name == title) found.push_back(window);
    return found;
}

std::vector<std::string> TX11Display::Titles() {
    std::vector<std::string> titles;
    if (!FDisplay) return titles;
    std::vector<std::pair<unsigned long, std::string>> all;
    TitledWindows(DefaultRootWindow(D(FDisplay)), 0, all);
    for (const auto& entry : all) titles.push_back(entry.second);
    return titles;
}

bool TX11Display::HasWindowManager() {
    if (!FDisplay) return false;
    Display* d = D(FDisplay);
    // A window manager following EWMH stores one window ID on the root under
    // _NET_SUPPORTING_WM_CHECK; exactly one item counts as a manager present.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &count, &after, &data) == Success &&
                       data && count == 1;
    if (data) XFree(data);
    return found;
}

// Sends the WM_DELETE_WINDOW protocol message, which asks the program to close the window as a
// user would; the program decides, so true only means the event was sent.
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
    // XFlush pushes the event out now rather than with the next request.
    XFlush(d);
    return ok;
}

bool TX11Display::Resize(unsigned long window, int width, int height) {
    if (!FDisplay) return false;
    Display* d = D(FDisplay);
    XResizeWindow(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // XSync waits until the server has handled the request; the result is true whenever the
    // display is open, whatever a window manager does with the size.
    XSync(d, False);
    return true;
}

bool TX11Display::Capture(unsigned long window, int& width, int& height, std::vector<std::uint32_t>& pixels) {
    if (!FDisplay) return false;
    Display* d = D(FDisplay);
    XWindowAttributes a, screen;
    if (!XGetWindowAttributes(d, window, &a) || !XGetWindowAttributes(d, DefaultRootWindow(d), &screen)) return false;
    // Only the part on the screen can be read (a larger window would fail the whole request).
    int rx = 0, ry = 0;
    Window child;
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &rx, &ry, &child)) return false;
    // rx and ry are the window's origin on the root. A 300-wide window at x -20 on a 1920-wide
    // screen gives left 20 and right 300, so 280 columns are read.
    const int left = std::max(0, -rx), top = std::max(0, -ry);
    const int right = std::min(a.width, screen.width - rx), bottom = std::min(a.height, screen.height - ry);
    // No part of the window lies on the screen.
    if (right <= left || bottom <= top) return false;
    XImage* img = XGetImage(d, window, left, top, static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!img) return false;
    width = right - left;
    height = bottom - top;
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    // Pixels are stored row by row, each keeping its low 24 bits with the top byte set to 0xFF.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                0xFF000000u | static_cast<std::uint32_t>(XGetPixel(img, x, y) & 0xFFFFFF);
    XDestroyImage(img);
    return true;
}

bool TX11Display::HasXTest() {
    if (!FDisplay) return false;
    int event, error, major, minor;
    return XTestQueryExtension(D(FDisplay), &event, &error, &major, &minor) != 0;
}

bool TX11Display::Click(unsigned long window, int x, int y) {
    if (!FDisplay) return false;
    Display* d = D(FDisplay);
    int rx = 0, ry = 0;
    Window child;
    // x and y are relative to the window and are moved to the matching root position; screen -1 in
    // the motion event means the current screen.
    if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child)) return false;
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XSync(d, False);
    // The sync and pause let the move reach the program before the left button is pressed and
    // released.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
}

namespace {
// One key with its modifiers held; the keysym decides whether Shift is needed.
bool SendKeysym(Display* d, KeySym sym, bool ctrl) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    // A keysym with no key on the current layout cannot be sent.
    if (code == 0) return false;
    // Shift is held when the key's unshifted keysym differs from the one wanted, for example 'A'
    // on the key whose first keysym is 'a'.
    const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    const KeyCode ctrlCode = XKeysymToKeycode(d, XK_Control_L);
    // Modifiers go down before the key and come up after it, in reverse order.
    if (ctrl) XTestFakeKeyEvent(d, ctrlCode, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(d, ctrlCode, False, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return true;
}
} // namespace

bool TX11Display::PressKey(const std::string& key) {
    if (!FDisplay) return false;
    std::string name = key;
    bool ctrl = false;
    // A "ctrl+" prefix adds Control, so "ctrl+s" sends s with Control held; the rest is an X
    // keysym name such as "Return".
    if (name.rfind("ctrl+", 0) == 0) {
        ctrl = true;
        name = name.substr(5);
    }
    const KeySym sym = XStringToKeysym(name.c_str());
    return sym != NoSymbol && SendKeysym(D(FDisplay), sym, ctrl);
}

bool TX11Display::TypeText(const std::string& text) {
    if (!FDisplay) return false;
    for (unsigned char c : text) {
        // Only printable ASCII is typed; at the first other byte, including each byte of a
        // multi-byte UTF-8 character, it returns false with the earlier characters already sent.
        if (c < 0x20 || c > 0x7E) return false;
        // Printable ASCII keysyms equal their character codes.
        if (!SendKeysym(D(FDisplay), static_cast<KeySym>(c), false)) return false;
    }
    return true;
}
