/*
 * Counts the requests that wait for busy sessions and lists the component calls that run. Both are
 * held by scope objects: the constructor enters and the destructor takes back, each under the
 * mutex of the shared object, which must therefore outlive them.
 */
#include "sessions/command_queue.h"

namespace lumivane {

CommandWaits::Place::Place(CommandWaits& waits, int32_t token, const SessionOwner& owner)
    : waits_(waits), token_(token), owner_(owner), limit_(waits.enter(token, owner)) {}

CommandWaits::Place::~Place() {
    // A refused place was never counted, so giving it back would lower the counts of others.
    if (limit_ == WaitLimit::none) waits_.leave(token_, owner_);
}

WaitLimit CommandWaits::enter(int32_t token, const SessionOwner& owner) {
    const std::string who = owner.identity();
    std::lock_guard lock(mutex_);
    const auto session = perSession_.find(token);
    // All three limits are tested before any count rises, so a refusal changes nothing. With
    // perSession 4, the fifth waiter is refused.
    if (session != perSession_.end() && session->second >= limits_.perSession) return WaitLimit::perSession;
    const auto own = perOwner_.find(who);
    if (own != perOwner_.end() && own->second >= limits_.perOwner) return WaitLimit::perOwner;
    if (total_ >= limits_.total) return WaitLimit::total;
    ++perSession_[token];
    ++perOwner_[who];
    ++total_;
    return WaitLimit::none;
}

void CommandWaits::leave(int32_t token, const SessionOwner& owner) {
    const std::string who = owner.identity();
    std::lock_guard lock(mutex_);
    // Counts that reach 0 are erased, so the maps do not grow with every token and origin ever
    // seen.
    if (const auto session = perSession_.find(token); session != perSession_.end() && --session->second <= 0) {
        perSession_.erase(session);
    }
    if (const auto own = perOwner_.find(who); own != perOwner_.end() && --own->second <= 0) perOwner_.erase(own);
    --total_;
}

int32_t CommandWaits::waiting() const {
    std::lock_guard lock(mutex_);
    return total_;
}

CallsInProgress::Entry::Entry(CallsInProgress& commands, RunningCommand command) : commands_(commands) {
    std::lock_guard lock(commands_.mutex_);
    // List iterators survive other insertions and erasures, so `self_` stays valid until the
    // destructor uses it.
    self_ = commands_.running_.insert(commands_.running_.end(), std::move(command));
}

CallsInProgress::Entry::~Entry() {
    std::lock_guard lock(commands_.mutex_);
    commands_.running_.erase(self_);
}

std::vector<RunningCommand> CallsInProgress::list() const {
    std::lock_guard lock(mutex_);
    return {running_.begin(), running_.end()};
}

}  // namespace lumivane
