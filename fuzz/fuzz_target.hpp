#pragma once
// FUZZ_TARGET(name) { ... } defines one fuzz target's body over `data` and `size`.
// Built for libFuzzer it becomes LLVMFuzzerTestOneInput; in the replay program it
// registers the body under `name`, so every target links into one program and
// replays its corpus with any compiler.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelvo_fuzz {

using TargetBody = void (*)(const std::uint8_t* data, std::size_t size);

// Adds a target to the replay program's table; returns true so it can seed a static.
bool register_target(std::string_view name, TargetBody body);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zelvo_fuzz

#ifdef ZELVO_LIBFUZZER
#define FUZZ_TARGET(name)                                                                 \
    static void fuzz_body_##name(const std::uint8_t* data, std::size_t size);             \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {   \
        fuzz_body_##name(data, size);                                                     \
        return 0;                                                                         \
    }                                                                                     \
    static void fuzz_body_##name([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::size_t size)
#else
#define FUZZ_TARGET(name)                                                                             \
    static void fuzz_body_##name(const std::uint8_t* data, std::size_t size);                         \
    [[maybe_unused]] static const bool fuzz_registered_##name =                                       \
        ::zelvo_fuzz::register_target(#name, &fuzz_body_##name);                                      \
    static void fuzz_body_##name([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::size_t size)
#endif
