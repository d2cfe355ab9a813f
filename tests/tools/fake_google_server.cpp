// A local Google emulator for trying quillmark-cli by hand: the same fake the tests use,
// listening on 127.0.0.1 until the process is stopped. A line "tree" on standard input prints
// the Drive tree.
//
//   build/testbin/fake_google_server            prints the base address, e.g. http://127.0.0.1:40123
//   quillmark-cli config set Google.ClientID test      (any client: the emulator checks none)
//   quillmark-cli --google-endpoint http://127.0.0.1:40123 auth
//
// The consent page approves at once: `curl -sL <address>` plays the browser and completes the
// sign-in through auth's listener; or fetch the redirect with
// `curl -s -o /dev/null -w '%{redirect_url}' '<address>'` and paste what it prints.
//
//   fake_google_server --latency-ms 80          every request answered 80 ms late, as from afar
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include "support/FakeGoogle.h"

int main(int argc, char** argv) {
    int latencyMs = 0;
    for (int i = 1; i < argc; ++i) {
        bool ok = false;
        if (std::string(argv[i]) == "--latency-ms" && i + 1 < argc) {
            char* end = nullptr;
            const long v = std::strtol(argv[++i], &end, 10);
            ok = *end == '\0' && v >= 0 && v <= 600000;
            latencyMs = static_cast<int>(v);
        }
        if (!ok) {
            std::cerr << "usage: fake_google_server [--latency-ms N]" << std::endl;
            return 2;
        }
    }
    TFakeGoogle google;
    google.SetLatencyMs(latencyMs);
    std::cout << google.BaseUrl() << std::endl;
    std::signal(SIGTERM, [](int) { _exit(0); });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "tree") std::cout << google.TreeText() << std::endl;
    }
    // Without input (started in the background) keep serving until stopped.
    if (!isatty(0)) pause();
    return 0;
}
