#pragma once
// The audio output layer as the player sees it: a host with output devices, their default and
// supported configurations, and output streams that pull interleaved 32-bit float frames from a
// render callback. The real backend is SDL2 (sdl_host.hpp); tests use a fake host whose render
// callback they pull by hand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane_lib::player {

/// Sample kinds an output configuration can have.
enum class SampleKind { I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };

/// "i16", "i32", "u16", "f32", "f64"; none for the other kinds.
std::optional<std::string> kind_name(SampleKind kind);
/// The kind of one of those five exact names.
std::optional<SampleKind> kind_of_name(const std::string& name);

/// The layer's error text.
struct HostError {
    std::string text;
};
/// A value or the layer's error.
template <class T>
using HostResult = std::variant<T, HostError>;

struct OutputConfig {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleKind kind = SampleKind::F32;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> buffer_range;  ///< frames; none when unknown
};

struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleKind kind = SampleKind::F32;
};

/// The stream's settings; the buffer size is always the layer's default.
struct StreamSettings {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    SampleKind kind = SampleKind::F32;
};

/// Fills `frames` interleaved frames of the stream's channel count (audio thread).
using RenderFn = std::function<void(float* out, std::size_t frames)>;
/// Told of a failure of the running stream (any thread of the layer).
using StreamErrorFn = std::function<void(const std::string& error)>;

/// An open stream: it plays from the moment it is opened and stops when dropped.
class OutputStream {
public:
    virtual ~OutputStream() = default;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual HostResult<std::string> name() const = 0;
    virtual HostResult<OutputConfig> default_config() const = 0;
    virtual HostResult<std::vector<ConfigRange>> supported_ranges() const = 0;
    /// Builds and starts a stream; the error text when the layer refuses.
    virtual HostResult<std::unique_ptr<OutputStream>> open_stream(const StreamSettings& settings, RenderFn render,
                                                                  StreamErrorFn on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    virtual std::shared_ptr<OutputDevice> default_output_device() = 0;
    /// The output devices in enumeration order; none when enumeration fails.
    virtual std::optional<std::vector<std::shared_ptr<OutputDevice>>> output_devices() = 0;
};

}  // namespace corvane_lib::player
