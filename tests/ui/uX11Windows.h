#pragma once
// A few questions to a real X server about other programs' windows, kept apart from the tests
// because Xlib's macros clash with C++ test code.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TX11Display {
public:
    explicit TX11Display(const std::string& name);
    ~TX11Display();
    TX11Display(const TX11Display&) = delete;
    TX11Display& operator=(const TX11Display&) = delete;
    bool IsOpen() const { return FDisplay != nullptr; }

    // Viewable top-level windows whose title (_NET_WM_NAME, else WM_NAME) equals `title`; under a
    // window manager the program's own windows inside the frames.
    std::vector<unsigned long> FindWindows(const std::string& title);
    // Titles of every viewable top-level window (for failure messages).
    std::vector<std::string> Titles();
    // True once a window manager has announced itself on the root window (EWMH).
    bool HasWindowManager();
    // Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
    bool RequestClose(unsigned long window);
    // Input through the XTEST extension, as a user's mouse and keyboard make it: a left click at
    // a point of the window, a key by its keysym name ("Return", "Tab", "Down"; "ctrl+r" holds
    // Control), and plain ASCII text typed key by key.
    bool HasXTest();
    bool Click(unsigned long window, int x, int y);
    bool PressKey(const std::string& key);
    bool TypeText(const std::string& text);
    // Sets the window's size as a window manager would (the program lays itself out anew).
    bool Resize(unsigned long window, int width, int height);
    // The window's pixels as 32-bit 0xAARRGGBB rows; false when it cannot be read.
    bool Capture(unsigned long window, int& width, int& height, std::vector<std::uint32_t>& pixels);

private:
    std::string Title(unsigned long window);
    void TitledWindows(unsigned long parent, int depth, std::vector<std::pair<unsigned long, std::string>>& out);
    void* FDisplay = nullptr;
};
