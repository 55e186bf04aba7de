#pragma once
// The playback mixer bound to one output stream: it sums endless sources, each converted to the
// stream's rate and channel count, into interleaved 32-bit float frames for the output layer.
// Rendering works on whole blocks and takes no lock: sources are published through an atomic
// count and never removed while the stream lives.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane_lib::player {

/// A sample source pulled one interleaved sample at a time on the audio thread.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint16_t channels() const = 0;  ///< at least 1
    virtual std::uint32_t rate() const = 0;      ///< Hz, at least 1
    /// The next sample, or none once the source has ended.
    virtual std::optional<float> next() = 0;
    /// Adds the next `frames` interleaved frames into `out` (audio thread). The default pulls
    /// sample by sample; an ended source adds nothing.
    virtual void render_add(float* out, std::size_t frames) noexcept;
    /// Seeking through the mixer; the error text of a source that refuses it.
    virtual std::optional<std::string> try_seek(double secs);
    /// The source's type name, for the seek refusal.
    virtual std::string type_name() const { return "corvane_lib::player::Source"; }
};

/// Endless silence of a given shape.
class SilentSource final : public Source {
public:
    SilentSource(std::uint16_t channels, std::uint32_t rate);
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t rate() const override { return rate_; }
    std::optional<float> next() override { return 0.0f; }
    void render_add(float*, std::size_t) noexcept override {}

private:
    std::uint16_t channels_;
    std::uint32_t rate_;
};

/// Converts a source toward a rate (linear interpolation between frames), then toward a channel
/// count: output channel k takes input channel k below the input's count; a further output
/// channel 1 of a one-channel input repeats channel 0; every other further channel is silent;
/// surplus input channels are skipped. A source of the target shape passes through unchanged.
/// Ends when the inner source can no longer deliver a whole frame.
class UniformConverter final : public Source {
public:
    UniformConverter(std::unique_ptr<Source> inner, std::uint16_t channels, std::uint32_t rate);
    std::uint16_t channels() const override { return channels_; }
    std::uint32_t rate() const override { return rate_; }
    std::optional<float> next() override;
    void render_add(float* out, std::size_t frames) noexcept override;
    std::optional<std::string> try_seek(double secs) override { return inner_->try_seek(secs); }
    /// Forgets the interpolation state, so that reading starts afresh where the inner source now
    /// stands (used after the inner source was moved).
    void restart() noexcept;

private:
    bool read_frame(std::vector<float>& into);
    bool produce_frame();

    std::unique_ptr<Source> inner_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    bool same_rate_;
    bool same_shape_;
    double step_;       ///< input frames per output frame
    double pos_ = 0.0;  ///< fraction between prev_ and next_
    bool primed_ = false;
    bool ended_ = false;
    std::vector<float> prev_, next_, mixed_, out_;
    std::size_t out_index_ = 0;
};

class Mixer {
public:
    static constexpr std::size_t kMaxSources = 4;

    Mixer(std::uint16_t channels, std::uint32_t rate);
    std::uint16_t channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }
    /// Adds an endless source, converted to the mixer's shape (one thread adds; at most
    /// kMaxSources, further ones are dropped).
    void add(std::unique_ptr<Source> source);
    /// Fills `frames` interleaved frames with the sum of the sources (audio thread).
    void render(float* out, std::size_t frames) noexcept;

private:
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::array<std::unique_ptr<Source>, kMaxSources> sources_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace corvane_lib::player
