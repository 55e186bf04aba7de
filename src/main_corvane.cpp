// corvane: the desktop program.
#include "shell/gtk/gtk_frontend.hpp"
#include "startup/app.hpp"

const corvane_shell::AssetTable& embedded_asset_table();

int main(int argc, char** argv) {
    corvane_shell::GtkFrontend frontend(argc, argv, {});
    return corvane_lib::desktop_main(frontend, embedded_asset_table());
}
