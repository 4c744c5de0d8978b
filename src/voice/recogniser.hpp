#pragma once
// One dictation's speech recogniser (pocketsphinx): 16 kHz mono 16-bit samples in, text out, split into
// phrases at pauses. Not thread-safe; each call may take a while (the blocking pool runs them).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kovo::voice {

// Where the US English model lies (Debian's pocketsphinx-en-us).
struct Model {
    std::string acoustic;    // directory
    std::string language;    // n-gram file
    std::string dictionary;  // pronunciations

    static Model debian();
    bool present() const;  // all three exist
};

class Recogniser {
public:
    // Null when the library refuses the model.
    static std::unique_ptr<Recogniser> open(const Model& model);
    ~Recogniser();
    Recogniser(const Recogniser&) = delete;
    Recogniser& operator=(const Recogniser&) = delete;

    struct Heard {
        std::vector<std::string> finals;    // phrases ended by a pause, in order
        std::optional<std::string> interim; // the phrase in progress, when it changed
    };
    Heard feed(std::span<const std::int16_t> samples);
    // Ends the phrase in progress; its text, possibly empty.
    std::string finish();

private:
    struct Decoder;
    explicit Recogniser(std::unique_ptr<Decoder> decoder);
    std::unique_ptr<Decoder> d_;
};

}  // namespace kovo::voice
