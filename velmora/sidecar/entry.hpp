#pragma once

namespace velmora::sidecar {

/// The engine's entry: start-up, then the line protocol on standard input and output until
/// the input ends. Returns the process exit status.
int main();

}  // namespace velmora::sidecar
