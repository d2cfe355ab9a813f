// Prints the systemd unit for a service program path: the package ships the very unit that
// "quillmark-cli service install" and the desktop's settings write.
#include <iostream>

#include "reporting/uServiceManager.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Kullanim: qm_unit_text <QuillmarkService yolu>\n";
        return 2;
    }
    std::cout << BuildServiceUnitText(argv[1]);
    return 0;
}
