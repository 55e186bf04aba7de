#pragma once
// The bridge scripts injected at document start into the top frame.
namespace corvane_shell {
/// The page's world: window.__CORVANE__ (invoke, listen, Channel, os). "__CORVANE_OS__" in it is
/// replaced by the os plugin's values before injection.
extern const char* const kBridgeMainScript;
/// The bridge's private world: relays calls from the top window to the native handler.
extern const char* const kBridgeIsolatedScript;
}  // namespace corvane_shell
