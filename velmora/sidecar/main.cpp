#include "velmora/sidecar/main.hpp"

namespace velmora::sidecar {

int main() { return 0; }

}  // namespace velmora::sidecar
