#include "shell/ipc.hpp"

namespace corvane_shell {

Responder::Responder(Deliver deliver) : shared_(std::make_shared<Shared>()) { shared_->deliver = std::move(deliver); }

void Responder::answer(bool ok, Json value) const {
    if (!shared_ || shared_->answered.exchange(true)) return;
    if (shared_->deliver) shared_->deliver(ok, std::move(value));
}

void Responder::resolve(Json value) const { answer(true, std::move(value)); }

void Responder::reject(const std::string& error) const { answer(false, Json(error)); }

bool Responder::answered() const { return shared_ && shared_->answered.load(); }

}  // namespace corvane_shell
