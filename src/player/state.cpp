#include "player/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace corvane_lib::player {

bool CommandQueue::push(EngineCommand cmd) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(cmd));
  }
  ready_.notify_one();
  return true;
}

bool CommandQueue::pop(EngineCommand& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return senders_gone_ || !queue_.empty(); });
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

bool CommandQueue::try_pop(EngineCommand& out) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void CommandQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

void CommandQueue::close_senders() {
  {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
  }
  ready_.notify_all();
}

corvane_shell::Json PlayerStatus::to_json() const {
  return corvane_shell::Json{{"position_secs", position_secs},
                             {"playing", playing},
                             {"lane", lane == 0 ? "a" : "b"},
                             {"device_id", device_id ? corvane_shell::Json(*device_id) : corvane_shell::Json(nullptr)}};
}

PlayerState::PlayerState(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LanesControl> lanes_,
                         std::shared_ptr<DeviceCell> device)
    : cmd_tx(std::move(queue)), lanes(std::move(lanes_)), device_in_use(std::move(device)) {}

PlayerState::~PlayerState() {
  if (cmd_tx) cmd_tx->close_senders();
}

std::shared_ptr<PlayerState> PlayerState::create() {
  auto queue = std::make_shared<CommandQueue>();
  auto lanes = std::make_shared<LanesControl>();
  auto device = std::make_shared<DeviceCell>();
  try {
    std::thread(run_engine_thread, queue, lanes, device).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
  return std::make_shared<PlayerState>(queue, lanes, device);
}

std::optional<std::string> PlayerState::send(EngineCommand cmd) const {
  if (!cmd_tx->push(std::move(cmd))) return std::string("engine thread is gone");
  return std::nullopt;
}

PlayerStatus player_status_snapshot(const PlayerState& state) {
  PlayerStatus s;
  s.position_secs = state.lanes->position_secs.load();
  s.playing = state.lanes->playing.load();
  s.lane = state.lanes->lane.load();
  std::lock_guard lock(state.device_in_use->mutex);
  s.device_id = state.device_in_use->id;
  return s;
}

void run_engine_thread(std::shared_ptr<CommandQueue> queue, std::shared_ptr<LanesControl> lanes,
                       std::shared_ptr<DeviceCell> device) {
  std::optional<corvane_shell::Channel> watcher;
  EngineCommand cmd;
  while (queue->pop(cmd)) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Play>) lanes->playing = true;
          else if constexpr (std::is_same_v<T, Pause>) lanes->playing = false;
          else if constexpr (std::is_same_v<T, Seek>) lanes->position_secs = c.secs < 0 ? 0.0 : c.secs;
          else if constexpr (std::is_same_v<T, SetLane>) lanes->lane = c.lane;
          else if constexpr (std::is_same_v<T, SetLoop>) lanes->looping = c.on;
          else if constexpr (std::is_same_v<T, WatchPosition>) watcher = c.channel;
        },
        cmd);
    if (watcher) {
      PlayerStatus s;
      s.position_secs = lanes->position_secs.load();
      s.playing = lanes->playing.load();
      s.lane = lanes->lane.load();
      {
        std::lock_guard lock(device->mutex);
        s.device_id = device->id;
      }
      watcher->send(s.to_json());
    }
  }
  queue->close_receiver();
}

} // namespace corvane_lib::player
