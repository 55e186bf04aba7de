#include "velmora/cli/tool.hpp"
#include "velmora/sidecar/startup.hpp"

int main(int argc, char** argv) {
    velmora::sidecar::restart_with_huge_page_heap(argc, argv);
    return velmora::cli::main(argc, argv);
}
