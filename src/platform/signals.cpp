/*
 * Each function builds the same signal set through one helper, so what is blocked, waited for and
 * read from the descriptor stays in step. Blocking comes first: an unblocked signal would take its
 * usual action instead of staying pending for sigtimedwait or signalfd.
 */
#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace lumivane {
namespace {

sigset_t agentSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&signals, sig);
    return signals;
}

// SIGPIPE is in the set but maps to none, so it is consumed and dropped.
AgentSignal meaning(int sig) {
    if (sig == SIGINT || sig == SIGTERM) return AgentSignal::stop;
    if (sig == SIGUSR1) return AgentSignal::runTimer;
    return AgentSignal::none;
}

}  // namespace

void blockAgentSignals() {
    const sigset_t signals = agentSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

AgentSignal waitForAgentSignal(std::chrono::seconds timeout) {
    const sigset_t signals = agentSignals();
    const timespec interval{static_cast<time_t>(timeout.count()), 0};
    const int sig = sigtimedwait(&signals, nullptr, &interval);
    // EAGAIN is how sigtimedwait reports the timeout; an interruption gives none before the time
    // is up.
    if (sig < 0) return errno == EAGAIN ? AgentSignal::timedOut : AgentSignal::none;
    return meaning(sig);
}

AgentSignalDescriptor::AgentSignalDescriptor() {
    const sigset_t signals = agentSignals();
    fd_.reset(::signalfd(-1, &signals, SFD_CLOEXEC));
}

// The descriptor is not non-blocking: with nothing pending, the read waits.
AgentSignal AgentSignalDescriptor::take() const {
    signalfd_siginfo info{};
    if (::read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return AgentSignal::none;
    return meaning(static_cast<int>(info.ssi_signo));
}

}  // namespace lumivane
