#include "shell/main_queue.hpp"

#include <glib.h>

namespace corvane_shell {

MainQueue::~MainQueue() {
    std::lock_guard lock(mutex_);
    if (source_id_) g_source_remove(source_id_);
}

void MainQueue::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    if (!source_id_) source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::on_idle, this, nullptr);
}

int MainQueue::on_idle(void* self) {
    auto* q = static_cast<MainQueue*>(self);
    {
        std::lock_guard lock(q->mutex_);
        q->source_id_ = 0;
    }
    q->drain();
    return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(queue_);
        }
        if (batch.empty()) return;
        for (auto& fn : batch) fn();
    }
}

}  // namespace corvane_shell
