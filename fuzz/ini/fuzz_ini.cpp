// config.ini text: the reader's section/key/continuation rules and the in-place writer.
// Input: "<section>\n<key>\n<file text>".
#include <cstdint>
#include <exception>
#include <string>

#include "core/uIniFile.h"
#include "uFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = FuzzText(data, size);
    const size_t a = input.find('\n');
    if (a == std::string::npos) return 0;
    const size_t b = input.find('\n', a + 1);
    if (b == std::string::npos) return 0;
    const std::string section = input.substr(0, a);
    const std::string key = input.substr(a + 1, b - a - 1);
    const std::string text = input.substr(b + 1);

    std::string value;
    IniFindValue(text, section, key, value);

    // Whatever the file held, a value the writer accepted is the value read back (wrapped
    // lines that follow may extend it, as the reading rule says).
    const std::string written = "v" + std::to_string(size);
    std::string updated;
    try {
        updated = IniSetValue(text, section, key, written);
    } catch (const std::exception&) {
        return 0; // a key or section that cannot be written is refused with a message
    }
    std::string back;
    if (!IniFindValue(updated, section, key, back) || back.compare(0, written.size(), written) != 0)
        __builtin_trap();
    return 0;
}
