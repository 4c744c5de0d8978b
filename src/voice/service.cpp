/*
 * Runs one dictation over a message channel: text messages carry JSON commands, binary ones carry
 * audio blocks, and the replies are JSON text. The loop in Dictation::run reads a message, awaits
 * its handler, then sends what the returned Outcome holds, so handlers never send by themselves.
 * Recogniser calls go through run_blocking and are awaited before the next read, so no two of them
 * overlap within a dictation. A "start" must come before audio or "config"; a set recogniser_ is
 * what marks the dictation as started.
 */
#include "voice/service.hpp"

#include "common/blocking.hpp"

#include <boost/json.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace kovo::voice {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// One block of the wire format: 4096 samples of 16 bits.
constexpr std::size_t block_samples = 4096;
// 4096 * 2 = 8192 bytes; on_audio takes no other size.
constexpr std::size_t block_bytes = block_samples * sizeof(std::int16_t);
constexpr std::string_view plain_only = "Enhancement is not available; transcribing plainly";

std::string transcription(std::string_view text, bool is_final)
{
    return json::serialize(json::object{{"type", "transcription"}, {"text", text}, {"is_final", is_final}});
}

std::string status(std::string_view state, std::string_view message)
{
    return json::serialize(json::object{{"type", "status"}, {"state", state}, {"message", message}});
}

// In this file, an error with recoverable false goes with an Outcome that ends the dictation;
// after a recoverable one the loop reads on.
std::string error(std::string_view message, bool recoverable)
{
    return json::serialize(json::object{{"type", "error"}, {"message", message}, {"recoverable", recoverable}});
}

// A dictation's place among the --voice-max; given back when the socket is done.
class Slot {
public:
    Slot(std::atomic<int>& open, int max) : open_(open)
    {
        // Adding before comparing keeps two simultaneous starts from both taking the last place.
        // With max 2 and two open, fetch_add returns 2, the test fails and the addition is undone.
        held_ = open_.fetch_add(1) < max;
        if (!held_) open_.fetch_sub(1);
    }
    ~Slot()
    {
        if (held_) open_.fetch_sub(1);
    }
    // A copy would give the same place back twice.
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<int>& open_;
    bool held_;
};

}  // namespace

// What a message leads to: the messages to send, and whether the dictation ends after them.
struct Outcome {
    std::vector<std::string> out;
    bool end = false;
};

static Outcome say(std::string message, bool end = false)
{
    Outcome outcome;
    outcome.out.push_back(std::move(message));
    outcome.end = end;
    return outcome;
}

// The handlers are coroutines only where the recogniser works (on the blocking pool); the loop sends.
class Dictation {
public:
    Dictation(const Service& service, MessageChannel& channel) : service_(service), channel_(channel) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<Outcome> on_text(std::string_view text);
    asio::awaitable<Outcome> on_audio(std::string_view bytes);
    asio::awaitable<Outcome> start(bool enhance);
    asio::awaitable<Outcome> stop();
    Outcome config(const json::object& message) const;
    // Frees the decoder on the blocking pool: that takes a moment, and gives its memory back.
    asio::awaitable<void> release();

    const Service& service_;
    MessageChannel& channel_;
    std::optional<Slot> slot_;
    std::unique_ptr<Recogniser> recogniser_;
    std::uint64_t samples_ = 0;
    Clock::time_point last_audio_ = Clock::now();  // the idle time counts from the opening until audio comes
};

asio::awaitable<void> Dictation::run()
{
    for (bool going = true; going;) {
        // The wait is what remains of the idle time since last_audio_, which text messages other
        // than a successful "start" do not renew: with 30 s allowed and audio 12 s ago, 18 s are
        // left.
        auto message = co_await channel_.read(last_audio_ + service_.limits_.idle - Clock::now());
        if (!message) break;  // gone, broken or idle
        // Each result named on its own (g++ 12 temporaries: see README).
        Outcome outcome;
        if (message->binary) outcome = co_await on_audio(message->data);
        else outcome = co_await on_text(message->data);
        going = !outcome.end;
        // Sent even when the outcome ends the dictation, so the client still gets the last text or
        // the error.
        for (const std::string& text : outcome.out)
            if (co_await channel_.send(text, false)) going = false;
    }
    // Comes before slot_ is destroyed, so a decoder still being freed counts among the open
    // dictations.
    co_await release();
}

asio::awaitable<void> Dictation::release()
{
    if (!recogniser_) co_return;
    // The move leaves recogniser_ null, and the reset inside the call makes the destructor run on
    // the pool, not wherever the lambda itself is destroyed.
    auto free_it = [r = std::move(recogniser_)]() mutable {
        r.reset();
        return true;
    };
    co_await run_blocking(std::move(free_it));
}

asio::awaitable<Outcome> Dictation::on_text(std::string_view text)
{
    boost::system::error_code ec;
    // With ec, bad JSON is reported without throwing. message, type and kind all point into value,
    // which must outlive them.
    json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
    const json::object* message = ec ? nullptr : value.if_object();
    const json::value* type = message ? message->if_contains("type") : nullptr;
    if (!type || !type->is_string()) co_return say(error("Malformed message: a JSON object with a \"type\" was expected", true));
    std::string_view kind = type->get_string();
    if (kind == "start") {
        const json::value* mode = message->if_contains("mode");
        // A missing "mode", or one that is not a string, means plain dictation.
        Outcome started = co_await start(mode && mode->is_string() && mode->get_string() == "enhance");
        co_return started;
    }
    if (kind == "stop") {
        Outcome stopped = co_await stop();
        co_return stopped;
    }
    if (kind == "config") co_return config(*message);
    co_return say(error("Unknown message type: " + std::string(kind), true));
}

Outcome Dictation::config(const json::object& message) const
{
    if (!recogniser_) return say(error("\"config\" before \"start\"", true));
    const json::value* style = message.if_contains("style");
    if (!style || !style->is_string()) return say(error("\"config\" without a \"style\"", true));
    // An empty style asks for no enhancement, so it gets no reply.
    if (style->get_string().empty()) return {};
    return say(status("recording", plain_only));
}

asio::awaitable<Outcome> Dictation::start(bool enhance)
{
    if (recogniser_) co_return say(error("Dictation already started", true));
    // Taken before the model loads, so the limit also covers decoders still loading.
    slot_.emplace(service_.open_, service_.limits_.dictations);
    if (!slot_->held()) co_return say(error("Too many dictations", false), true);
    const Model& model = service_.model_;
    auto open_it = [&model] { return Recogniser::open(model); };
    recogniser_ = co_await run_blocking(std::move(open_it));
    if (!recogniser_) co_return say(error("The speech recogniser could not load its model", false), true);
    // Restarts the idle count, so that the time spent loading is not taken from the client's.
    last_audio_ = Clock::now();
    if (enhance) co_return say(status("recording", plain_only));
    co_return Outcome{};
}

asio::awaitable<Outcome> Dictation::on_audio(std::string_view bytes)
{
    if (!recogniser_) co_return say(error("Audio before \"start\"", true));
    if (bytes.size() != block_bytes) co_return say(error("An audio block must be 4096 16-bit samples", false), true);
    samples_ += block_samples;
    // The total already includes this block: reaching max_samples exactly is allowed, and a block
    // that passes it is not recognised.
    if (samples_ > service_.limits_.max_samples) co_return say(error("Dictation longer than 10 minutes", false), true);
    last_audio_ = Clock::now();
    // bytes is a view into the message that run() holds until this handler returns, so the pool
    // can still read it.
    auto feed = [r = recogniser_.get(), bytes] {
        std::vector<std::int16_t> samples(block_samples);  // the message's bytes need not be aligned
        std::memcpy(samples.data(), bytes.data(), block_bytes);
        return r->feed(samples);
    };
    Recogniser::Heard heard = co_await run_blocking(std::move(feed));
    Outcome outcome;
    for (const std::string& text : heard.finals) outcome.out.push_back(transcription(text, true));
    if (heard.interim) outcome.out.push_back(transcription(*heard.interim, false));
    co_return outcome;
}

asio::awaitable<Outcome> Dictation::stop()
{
    Outcome outcome;
    outcome.end = true;
    if (!recogniser_) co_return outcome;
    // Gets the phrase that no pause has closed yet; without this its words would be lost. The
    // decoder itself is freed later, by release().
    auto finish = [r = recogniser_.get()] { return r->finish(); };
    std::string text = co_await run_blocking(std::move(finish));
    if (!text.empty()) outcome.out.push_back(transcription(text, true));
    co_return outcome;
}

asio::awaitable<void> Service::serve(MessageChannel& channel) const
{
    Dictation dictation(*this, channel);
    co_await dictation.run();
}

}  // namespace kovo::voice
