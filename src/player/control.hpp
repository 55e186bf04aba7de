#pragma once
// The block shared by the command threads, the engine thread and the audio thread, and the four
// operations by which the engine thread hands work to the audio thread.
//
// Every field is an independent atomic; no cross-field ordering is relied upon. Installs travel
// in a one-entry mailbox that is an atomic pointer, so the audio thread never waits for the
// engine thread. Lane switches, seeks and loop changes travel together in one transport request
// (a single atomic word), so that a change of all three reaches the audio thread at one block
// boundary: a block rendered between them would play the new lane from the old position, or end
// the old lane with the new loop setting. The crossfade gains are the audio thread's own: it
// counts a switch's 15 ms in frames from the first frame it renders after taking the switch.
#include "player/lane_buffer.hpp"
#include "player/lane_slot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace corvane_lib::player {

/// The all-ones value that marks "no request" in the transport mailbox.
inline constexpr std::uint64_t kNoRequest = std::numeric_limits<std::uint64_t>::max();
/// The largest frame a transport request carries (59 bits: far beyond any lane).
inline constexpr std::uint64_t kMaxCueFrame = (std::uint64_t{1} << 59) - 2;
/// A lane switch crossfades over 15 ms.
inline constexpr double kRampSeconds = 0.015;

/// Frames of a 15 ms ramp at `rate` Hz, rounded to the nearest frame; at least 1.
std::uint32_t ramp_frames(std::uint32_t rate);

struct LaneControl {
    LaneControl();

    const std::chrono::steady_clock::time_point epoch;
    const std::shared_ptr<std::atomic<bool>> device_error;
    std::atomic<std::uint64_t> selected{1};
    std::atomic<std::uint64_t> applied{1};
    std::atomic<std::uint64_t> frame{0};
    std::atomic<std::uint64_t> buffer_frames{0};
    std::atomic<std::uint64_t> stream_rate{0};
    /// A packed `TransportCue` for the audio thread, or kNoRequest.
    std::atomic<std::uint64_t> cue_request{kNoRequest};
    std::atomic<bool> has_a{false};
    std::atomic<bool> has_b{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> looping{false};
};

/// A change of the transport that the audio thread takes as one at a block boundary. Each part
/// is optional; a lane switch without a frame restarts the lane at the current frame.
struct TransportCue {
    std::optional<std::uint64_t> lane;  ///< 0 = A, 1 = B
    std::optional<bool> loop;
    std::optional<std::uint64_t> frame;  ///< stream frame, at most kMaxCueFrame
};

/// The cue as one word (never kNoRequest), and back.
std::uint64_t pack_cue(const TransportCue& cue);
TransportCue unpack_cue(std::uint64_t word);

/// Engine thread: adds `cue` to the request the audio thread has not taken yet, its parts
/// replacing the older ones, so requests keep their order.
void post_cue(LaneControl& lanes, const TransportCue& cue);

/// One install waiting for the audio thread: slots built on the engine thread, starting at
/// stream frame `at_frame`. After the audio thread takes it, the same object carries the slots it
/// replaced back to the engine thread.
struct PendingEntry {
    std::optional<LaneSlot> slots[2];
    std::uint64_t at_frame = 0;
    bool reset_gains = false;  ///< an install at frame 0: the selected lane at full gain, the other silent
};

/// One-entry mailbox per output stream, with the stream's shape for building slots. The engine
/// thread stores (a newer entry replaces one not yet taken and frees it), the audio thread takes
/// with an exchange.
struct PendingLanes {
    PendingLanes(std::uint32_t stream_rate, std::uint16_t stream_channels)
        : rate(stream_rate), channels(stream_channels) {}
    ~PendingLanes() { delete entry.exchange(nullptr); }
    PendingLanes(const PendingLanes&) = delete;
    PendingLanes& operator=(const PendingLanes&) = delete;

    const std::uint32_t rate;
    const std::uint16_t channels;
    std::atomic<PendingEntry*> entry{nullptr};
};

/// Stopped, loop off, frame 0, no requests; lane B selected when present or when neither lane is,
/// else lane A.
void reset_transport(LaneControl& lanes, bool has_a, bool has_b);
/// Stores the lanes for the audio thread; at frame 0 the transport is reset too. Returns the
/// stored entry, to recognise it when it comes back (never to be touched).
const PendingEntry* install_pending(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                                    std::optional<LaneBuffer> b, std::uint64_t at_frame);
/// Stores the lanes at the current frame; playing, looping, selection and gains stay.
void install_keep_position(LaneControl& lanes, PendingLanes& pending, std::optional<LaneBuffer> a,
                           std::optional<LaneBuffer> b);
/// Asks for a 15 ms crossfade toward `lane` (0 = A, 1 = B); ignored for a lane above 1, the
/// selected lane, or an absent lane.
void set_active_lane(LaneControl& lanes, std::uint64_t lane);
/// Lane, loop and position as one change: the lane as set_active_lane takes it (a lane above 1
/// or an absent lane changes nothing; the selected lane is kept), the loop setting, and the
/// applied lane restarted at `frame`, all taken by the audio thread at the same block boundary.
/// The frame counter shows `frame` at once.
void cue_transport(LaneControl& lanes, std::optional<std::uint64_t> lane, std::optional<bool> loop,
                   std::optional<std::uint64_t> frame);

}  // namespace corvane_lib::player
