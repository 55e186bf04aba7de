#pragma once
// Functions compiled once per instruction set, the copy picked when the program loads.
//
// The pick runs before ThreadSanitizer has set itself up, and a program built with it dies
// before `main`; under ThreadSanitizer such functions are compiled once, for the baseline set,
// which computes the same values (the copies differ in speed only).

#if defined(__SANITIZE_THREAD__)
#define VELMORA_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_UNDER_THREAD_SANITIZER 1
#endif
#endif

#if defined(VELMORA_UNDER_THREAD_SANITIZER)
#define VELMORA_TARGET_CLONES(...)
#else
/// Put before a function's declaration: VELMORA_TARGET_CLONES("avx2", "default") void f(...).
#define VELMORA_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif
