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
#include <csignal>
#include <iostream>
#include <string>
#include <unistd.h>

#include "support/FakeGoogle.h"

int main() {
    TFakeGoogle google;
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
