/*
 * Runs the playback engine: one detached thread owns the decoded lanes and the output stream, and
 * other threads reach it through a command queue. The loop hands each command to handle and calls
 * idle when none came within 20 ms. Idle frees what the audio thread gave back and answers waiting
 * drops; while a watcher is set, it also recovers from a lost device and sends periodic reports.
 * LaneControl and the device cell are shared with the player state, so status can be read without
 * the queue. The engine ends once the senders are closed and the queue is empty.
 */
#include "player/state.hpp"

#include "player/resample.hpp"
#include "player/sdl_host.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace corvane_lib::player {

namespace {
constexpr auto kReceiveTimeout = std::chrono::milliseconds(20);
constexpr auto kReportSpacing = std::chrono::milliseconds(250);
constexpr auto kFallbackSpacing = std::chrono::milliseconds(750);
// How long a DropLanes waits for an audio thread to let go; a stream that does not pull within
// this (a stalled device) must not hold up the load.
constexpr auto kDropWait = std::chrono::milliseconds(250);

const char* yes_no(bool b) { return b ? "true" : "false"; }

/// Seconds at `rate` as a frame number: truncation with saturation (NaN and negatives give 0).
std::uint64_t seek_frame(double secs, std::uint64_t rate) {
    if (std::isnan(secs) || secs < 0.0) secs = 0.0;
    const double f = secs * static_cast<double>(rate);
    if (!(f >= 0.0)) return 0;
    // At 48000 Hz, 2.5 s give frame 120000. Casting a double outside the integer's range is
    // undefined in C++, so values from 2^64 up are caught before the cast.
    if (f >= 18446744073709551616.0) return kNoRequest;
    return static_cast<std::uint64_t>(f);
}
}  // namespace

// ---- command queue ----

bool CommandQueue::push(EngineCommand cmd) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        queue_.push_back(std::move(cmd));
    }
    ready_.notify_one();
    return true;
}

// Waits for a command, the close of the senders or the timeout. Closed comes only with an empty
// queue, so commands queued before the close are still delivered; out is written only for Got.
CommandQueue::Recv CommandQueue::pop_for(EngineCommand& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return senders_gone_ || !queue_.empty(); });
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Recv::Got;
    }
    return senders_gone_ ? Recv::Closed : Recv::Timeout;
}

bool CommandQueue::try_pop(EngineCommand& out) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void CommandQueue::close_receiver() {
    // Declared outside the locked block, so the commands are destroyed after mutex_ is free again.
    std::deque<EngineCommand> dropped;  // unanswered open requests report "did not reply"
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        dropped.swap(queue_);
    }
}

void CommandQueue::close_senders() {
    {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
    }
    ready_.notify_all();
}

// ---- player state ----

PlayerState::PlayerState(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LaneControl> lanes_,
                         std::shared_ptr<DeviceCell> device)
    : cmd_tx(std::move(queue)), lanes(std::move(lanes_)), device_in_use(std::move(device)) {}

PlayerState::~PlayerState() {
    // The engine thread is detached and nobody joins it; this close is what makes its loop end.
    if (cmd_tx) cmd_tx->close_senders();
}

std::shared_ptr<PlayerState> PlayerState::create() { return create(sdl_audio_host()); }

std::shared_ptr<PlayerState> PlayerState::create(std::shared_ptr<AudioHost> host) {
    auto queue = std::make_shared<CommandQueue>();
    auto lanes = std::make_shared<LaneControl>();
    auto device = std::make_shared<DeviceCell>();
    try {
        // The thread gets its own shares of all four objects, so they outlive the PlayerState
        // while the engine winds down.
        std::thread(run_engine_thread, queue, lanes, device, host).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::exit(101);
    }
    auto state = std::make_shared<PlayerState>(queue, lanes, device);
    state->host = std::move(host);
    return state;
}

// No value means the command was queued, not that it has been carried out. It fails only after the
// engine thread has called close_receiver.
std::optional<std::string> PlayerState::send(EngineCommand cmd) const {
    if (!cmd_tx->push(std::move(cmd))) return std::string("engine thread is gone");
    return std::nullopt;
}

PlayerStatus player_status_snapshot(const PlayerState& state) {
    return player_status_snapshot(*state.lanes, *state.device_in_use);
}

// ---- engine ----

EngineOutput::~EngineOutput() {
    opened.stream.reset();  // the audio thread stops before anything it uses goes
}

Engine::Engine(std::shared_ptr<LaneControl> lanes, std::shared_ptr<DeviceCell> device_in_use,
               std::shared_ptr<AudioHost> host)
    : lanes_(std::move(lanes)), device_in_use_(std::move(device_in_use)), host_(std::move(host)) {}

Engine::~Engine() {
    // Callers still waiting for a drop are released instead of getting a broken promise.
    for (auto& w : drop_waiters_) w.first.set_value();
    watcher_.reset();
    engine_lanes_[0].reset();
    engine_lanes_[1].reset();
    output_.reset();
}

// Carries out one command, then reports to the watcher at once, frees returned slots and answers
// drops. Newly installed lanes go through resample_held before they are handed to the audio side.
void Engine::handle(EngineCommand cmd, Clock::time_point now) {
    LaneControl& lc = *lanes_;
    const std::uint64_t stream_rate = lc.stream_rate.load();
    auto resample_held = [&](std::size_t i, const char* what) {
        auto& lane = engine_lanes_[i];
        // With a rate of 0 the lane keeps its own; open_into converts it when a stream opens.
        if (stream_rate == 0 || !lane || lane->sample_rate == stream_rate) return;
        std::fprintf(stderr, "[player] %s: resampling lane %uHz -> %lluHz (%s)\n", what,
                     static_cast<unsigned>(lane->sample_rate), static_cast<unsigned long long>(stream_rate),
                     kResamplerName);
        lane = resample_lane(*lane, static_cast<std::uint32_t>(stream_rate));
    };
    // A seek target on `lane`, clamped to its end: a seek past the end lands on the end (the lane
    // then ends at the next frame step), so the reported position never runs beyond the lane.
    auto clamped_frame = [&](double secs, std::uint64_t lane) {
        const auto& held = engine_lanes_[lane == 0 ? 0 : 1];
        // At 48000 Hz a seek to 3 s asks for frame 144000; on a lane of 96000 frames it becomes
        // 96000. A lane that is not held gives 0.
        return std::min<std::uint64_t>(seek_frame(secs, stream_rate), held ? lane_frames(*held) : 0);
    };

    if (auto* install = std::get_if<Install>(&cmd)) {
        std::fprintf(stderr, "[player] Install: has_a=%s, has_b=%s\n", yes_no(install->a.has_value()),
                     yes_no(install->b.has_value()));
        engine_lanes_[0] = std::move(install->a);
        engine_lanes_[1] = std::move(install->b);
        resample_held(0, "Install");
        resample_held(1, "Install");
        // The audio thread has its own lane slots, so with an output the new lanes go through
        // pending; without one only the shared transport state needs setting.
        if (output_)
            install_pending(lc, *output_->pending, engine_lanes_[0], engine_lanes_[1], 0);
        else
            reset_transport(lc, engine_lanes_[0].has_value(), engine_lanes_[1].has_value());
    } else if (auto* swap = std::get_if<SwapMastered>(&cmd)) {
        engine_lanes_[1] = std::move(swap->b);
        resample_held(1, "SwapMastered");
        if (output_)
            install_keep_position(lc, *output_->pending, engine_lanes_[0], engine_lanes_[1]);
        else
            reset_transport(lc, engine_lanes_[0].has_value(), engine_lanes_[1].has_value());
    } else if (std::holds_alternative<Play>(cmd)) {
        if (!lc.playing.load()) {
            std::fprintf(stderr, "[player] Play command received, has_any=%s, active=%llu\n",
                         yes_no(lc.has_a.load() || lc.has_b.load()),
                         static_cast<unsigned long long>(lc.selected.load()));
            lc.playing = true;
        }
    } else if (std::holds_alternative<Pause>(cmd)) {
        lc.playing = false;
    } else if (auto* seek = std::get_if<Seek>(&cmd)) {
        if (stream_rate != 0)
            cue_transport(lc, std::nullopt, std::nullopt, clamped_frame(seek->secs, lc.selected.load()));
    } else if (auto* set_lane = std::get_if<SetLane>(&cmd)) {
        if (!set_lane->loop && !set_lane->secs) {
            set_active_lane(lc, set_lane->lane);
        } else {
            // The lane the position is measured on: the requested one when it can be switched to.
            const std::uint64_t lane =
                set_lane->lane <= 1 && engine_lanes_[set_lane->lane] ? set_lane->lane : lc.selected.load();
            std::optional<std::uint64_t> frame;
            if (set_lane->secs && stream_rate != 0) frame = clamped_frame(*set_lane->secs, lane);
            cue_transport(lc, set_lane->lane, set_lane->loop, frame);
        }
    } else if (auto* set_loop = std::get_if<SetLoop>(&cmd)) {
        cue_transport(lc, std::nullopt, set_loop->on, std::nullopt);
    } else if (auto* open = std::get_if<OpenStream>(&cmd)) {
        StreamRequest request{open->device_id, open->sample_format, open->target_rate, lc.device_error};
        open->reply.set_value(open_into(request));  // discarded when nobody waits any more
    } else if (std::holds_alternative<Release>(cmd)) {
        if (engine_lanes_[0] || engine_lanes_[1]) return;  // ignored: no report, no drain
        // Destroying the output stops the audio thread, and its lane slots go too, so any waiting
        // drop counts as done.
        output_.reset();
        drop_done_ = true;
        {
            std::lock_guard lock(device_in_use_->mutex);
            device_in_use_->name.reset();
        }
        reset_transport(lc, false, false);
    } else if (auto* watch = std::get_if<WatchPosition>(&cmd)) {
        watcher_ = std::move(*watch);
    } else if (auto* drop = std::get_if<DropLanes>(&cmd)) {
        // The engine's own shares go first; the samples are freed only when the audio side lets go
        // of its shares too.
        engine_lanes_[0].reset();
        engine_lanes_[1].reset();
        if (output_) {
            // The audio thread's slots go when it takes this empty install and hands it back.
            drop_entry_ = install_pending(lc, *output_->pending, std::nullopt, std::nullopt, 0);
            // drop_entry_ names the newest empty install. A second drop replaces it, so earlier
            // callers then wait for that one or for their own deadline.
            drop_done_ = false;
        } else {
            reset_transport(lc, false, false);
        }
        drop_waiters_.emplace_back(std::move(drop->done), now + kDropWait);
    }
    if (watcher_) report(now);
    drain_retired_slots();
    answer_drops(now);
}

void Engine::idle(Clock::time_point now) {
    drain_retired_slots();
    answer_drops(now);
    // Without a watcher a device error stays flagged and is taken up once there is one.
    if (!watcher_) return;
    check_device_fallback(now);
    if (!last_report_ || now - *last_report_ >= kReportSpacing) report(now);
}

void Engine::report(Clock::time_point now) {
    try {
        watcher_->send_status(player_status_snapshot(*lanes_, *device_in_use_).to_json());
    } catch (const std::exception&) {
        // A report that cannot be sent is skipped; the next one follows.
    }
    // Set after a failed send too, so idle waits the usual spacing before the next try.
    last_report_ = now;
}

void Engine::drain_retired_slots() {
    if (!output_) return;
    // The last share of a sample buffer goes on this thread.
    if (output_->retired_rx->free_all(drop_entry_)) drop_done_ = true;
    printer_.drain(*output_->diagnostics, Clock::now());
}

// Completes a drop when the audio thread has let go, when there is no output, or when the deadline
// has passed; the caller cannot tell which. Draining first counts an install handed back just now.
void Engine::answer_drops(Clock::time_point now) {
    if (drop_waiters_.empty()) return;
    drain_retired_slots();
    const bool released = !output_ || drop_done_;
    for (auto it = drop_waiters_.begin(); it != drop_waiters_.end();) {
        if (released || now >= it->second) {
            it->first.set_value();
            it = drop_waiters_.erase(it);
        } else {
            ++it;
        }
    }
}

void Engine::check_device_fallback(Clock::time_point now) {
    LaneControl& lc = *lanes_;
    // exchange reads and clears in one step, so an error raised while the reopening runs sets the
    // flag anew and is not lost.
    if (!lc.device_error->exchange(false)) return;
    if (last_fallback_try_ && now - *last_fallback_try_ < kFallbackSpacing) {
        // Too soon to try again: the flag is put back for a later idle. After a try at 0 ms, an
        // error at 300 ms waits until 750 ms.
        lc.device_error->store(true);
        return;
    }
    last_fallback_try_ = now;
    StreamRequest request{std::nullopt, std::nullopt, std::nullopt, lc.device_error};
    OpenReply r = open_into(request);
    DeviceFellBack payload;
    if (r.ok) {
        payload.device = r.text;
    } else {
        lc.playing = false;
        payload.error = r.text;
    }
    try {
        watcher_->emit("player://device-fell-back", payload.to_json());
    } catch (const std::exception&) {}
}

// Replaces the output. The old stream is closed before the new one is opened, so a failed open
// leaves no output at all; the held lanes stay and go to the next stream that opens.
OpenReply Engine::open_into(const StreamRequest& request) {
    LaneControl& lc = *lanes_;
    output_.reset();
    drop_done_ = true;  // whatever the old audio thread held went with it
    auto opened_r = open_output_stream(*host_, request);
    if (auto* e = std::get_if<std::string>(&opened_r)) return OpenReply{false, *e};
    OpenedStream opened = std::move(std::get<OpenedStream>(opened_r));
    const std::uint32_t rate = opened.settings.rate;
    const std::uint16_t channels = std::max<std::uint16_t>(opened.settings.channels, 1);
    lc.buffer_frames = 0;  // streams use the layer's default buffer size
    lc.stream_rate = rate;
    std::fprintf(stderr, "[player] open_into: device=%s, rate=%uHz, channels=%u, buffer=default\n", opened.name.c_str(),
                 static_cast<unsigned>(rate), static_cast<unsigned>(channels));
    for (auto& lane : engine_lanes_) {
        if (!lane || lane->sample_rate == rate) continue;
        std::fprintf(stderr, "[player] resampling lane %uHz -> %uHz (%s)\n", static_cast<unsigned>(lane->sample_rate),
                     static_cast<unsigned>(rate), kResamplerName);
        lane = resample_lane(*lane, rate);
    }
    // These three are shared by the engine and the source: lanes go out through pending, used
    // slots come back through retired, and diagnostics carries messages to printer_. The engine
    // frees the slots, so the audio thread need not.
    auto retired = std::make_shared<lanes::RetiredSlots>();
    auto pending = std::make_shared<PendingLanes>(std::max<std::uint32_t>(rate, 1), channels);
    auto diagnostics = std::make_shared<DiagnosticRing>();
    auto source = std::make_unique<lanes::LanesSource>(retired, lanes_, pending, diagnostics,
                                                       std::max<std::uint32_t>(rate, 1), channels);
    // Handed over before the source joins the mixer, so the lanes are waiting when it is first
    // pulled.
    if (engine_lanes_[0] || engine_lanes_[1])
        install_pending(lc, *pending, engine_lanes_[0], engine_lanes_[1], lc.frame.load());
    opened.mixer->add(std::make_unique<SilentSource>(channels, rate));
    opened.mixer->add(std::move(source));
    std::fprintf(stderr, "[player] open_into: mixer has Zero + LanesSource added, stream playing=%s\n",
                 yes_no(lc.playing.load()));
    std::string name = opened.name;
    {
        std::lock_guard lock(device_in_use_->mutex);
        device_in_use_->name = name;
    }
    EngineOutput out;
    out.opened = std::move(opened);
    out.retired_rx = std::move(retired);
    out.pending = std::move(pending);
    out.diagnostics = std::move(diagnostics);
    output_.emplace(std::move(out));
    return OpenReply{true, name};
}

void run_engine_thread(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LaneControl> lanes,
                       std::shared_ptr<DeviceCell> device_in_use, std::shared_ptr<AudioHost> host) {
    {
        // The inner block destroys the engine on this thread before the queue is closed, so the
        // stream has stopped and waiting drops are answered by then. Commands pushed meanwhile are
        // discarded by close_receiver.
        Engine engine(std::move(lanes), std::move(device_in_use), std::move(host));
        for (;;) {
            EngineCommand cmd;
            auto r = queue->pop_for(cmd, kReceiveTimeout);
            if (r == CommandQueue::Recv::Closed) break;
            if (r == CommandQueue::Recv::Got)
                engine.handle(std::move(cmd), Engine::Clock::now());
            else
                engine.idle(Engine::Clock::now());
        }
    }
    queue->close_receiver();
}

}  // namespace corvane_lib::player
