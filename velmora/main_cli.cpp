#include "velmora/cli/tool.hpp"
#include "velmora/core/fresh_memory.hpp"
#include "velmora/sidecar/startup.hpp"

int main(int argc, char** argv) {
    velmora::sidecar::restart_with_huge_page_heap(argc, argv);
    // One command per run: the memory a stage frees is the next stage's, never the system's.
    velmora::keep_freed_memory_for_reuse();
    return velmora::cli::main(argc, argv);
}
