#include "velmora/cli.hpp"

int main(int argc, char** argv) { return velmora::cli::main(argc, argv); }
