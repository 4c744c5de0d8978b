#pragma once
// The voice service behind /ws/voice: a dictation per WebSocket, speech to text with the local
// recogniser, in the voice protocol's messages (start, config, audio, stop in; transcription, status,
// error out).

#include "common/message_channel.hpp"
#include "voice/recogniser.hpp"

#include <atomic>
#include <chrono>

namespace kovo::voice {

struct Limits {
    int dictations = 2;                            // at once; each holds its own decoder (~100 MB)
    std::chrono::seconds idle{30};                 // without audio, the socket closes
    std::uint64_t max_samples = 16000ull * 600;    // 10 minutes
};

class Service {
public:
    Service(Model model, Limits limits) : model_(std::move(model)), limits_(limits) {}

    // One socket's whole conversation; returns when the dictation is over (the transport then closes).
    asio::awaitable<void> serve(MessageChannel& channel) const;

private:
    friend class Dictation;
    Model model_;
    Limits limits_;
    mutable std::atomic<int> open_{0};  // dictations holding a decoder
};

}  // namespace kovo::voice
