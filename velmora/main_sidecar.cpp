#include "velmora/sidecar/main.hpp"

int main() { return velmora::sidecar::main(); }
