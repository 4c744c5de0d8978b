#include "voice/recogniser.hpp"

#include <pocketsphinx.h>

#include <malloc.h>
#include <sys/stat.h>

namespace kovo::voice {

Model Model::debian()
{
    const std::string root = "/usr/share/pocketsphinx/model/en-us/";
    return {root + "en-us", root + "en-us.lm.bin", root + "cmudict-en-us.dict"};
}

bool Model::present() const
{
    struct stat st;
    return ::stat(acoustic.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::stat(language.c_str(), &st) == 0 &&
           ::stat(dictionary.c_str(), &st) == 0;
}

struct Recogniser::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    bool in_phrase = false;  // speech was heard since the last pause
    std::string last_interim;

    ~Decoder()
    {
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
        // A decoder's ~100 MB are many small blocks; without this the heap keeps them after it is gone.
        ::malloc_trim(0);
    }

    std::string hypothesis() const
    {
        int32 score = 0;
        const char* text = ps_get_hyp(ps, &score);
        return text ? text : "";
    }
};

std::unique_ptr<Recogniser> Recogniser::open(const Model& model)
{
    auto d = std::make_unique<Decoder>();
    // A pause of 0.25 s ends a phrase (-vad_postspeech counts 10 ms frames): the client closes soon after
    // the speech, and only a phrase ended by then reaches the user. The library's log goes nowhere.
    d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-lm", model.language.c_str(),
                            "-dict", model.dictionary.c_str(), "-vad_postspeech", "25", "-logfn", "/dev/null",
                            nullptr);
    if (!d->config) return nullptr;
    d->ps = ps_init(d->config);
    if (!d->ps || ps_start_utt(d->ps) < 0) return nullptr;
    return std::unique_ptr<Recogniser>(new Recogniser(std::move(d)));
}

Recogniser::Recogniser(std::unique_ptr<Decoder> decoder) : d_(std::move(decoder)) {}
Recogniser::~Recogniser() = default;

Recogniser::Heard Recogniser::feed(std::span<const std::int16_t> samples)
{
    Heard heard;
    ps_process_raw(d_->ps, samples.data(), samples.size(), FALSE, FALSE);
    bool speech = ps_get_in_speech(d_->ps);
    if (speech) {
        d_->in_phrase = true;
        if (std::string now = d_->hypothesis(); !now.empty() && now != d_->last_interim) {
            d_->last_interim = now;
            heard.interim = std::move(now);
        }
    } else if (d_->in_phrase) {
        if (std::string text = finish(); !text.empty()) heard.finals.push_back(std::move(text));
    }
    return heard;
}

std::string Recogniser::finish()
{
    ps_end_utt(d_->ps);
    std::string text = d_->hypothesis();
    ps_start_utt(d_->ps);
    d_->in_phrase = false;
    d_->last_interim.clear();
    return text;
}

}  // namespace kovo::voice
