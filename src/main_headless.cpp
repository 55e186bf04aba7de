// corvane-headless: the desktop program's start-up and command table behind JSON lines on
// standard input and output, for tests that have no display.
#include "shell/headless/headless.hpp"
#include "startup/app.hpp"

#include <iostream>

const corvane_shell::AssetTable& embedded_asset_table();

int main() {
    corvane_shell::HeadlessFrontend frontend(std::cin, std::cout);
    return corvane_lib::desktop_main(frontend, embedded_asset_table());
}
