#include "sphinx_backend.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pocketsphinx.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>

namespace sphinx {

const char* const kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";

namespace {

// The decoder is fed 10 ms at a time, so its speech detection is sampled at the same instants
// whatever the network's framing was.
constexpr size_t kBlockSamples = kModelRate / 100;

// The decoder's own speech detection: it declares speech after kVadStartFrames speech frames
// and silence after kVadPostFrames non-speech frames (10 ms each). The hangover is kept shorter
// than the library's default so that short "vad_tail" values can be honoured; the rest of the
// tail is counted here.
constexpr int kVadStartFrames = 10;
constexpr int kVadPostFrames = 20;
constexpr int64_t kVadPostMs = kVadPostFrames * 10;

// Interim hypotheses cost a back-trace; look at most this often (in stream time, so the
// segments sent do not depend on the machine's speed).
constexpr int64_t kPartialEveryMs = 200;

// A stream that never pauses is still cut, so the lattice of one utterance stays bounded.
constexpr int64_t kMaxUtteranceMs = 60000;

// ---------------------------------------------------------------------------------------------
// The supply of decoders.

// A decoder carries state from one utterance into the next (the adapted cepstral mean and noise
// estimate, and scoring state inside the search that the library offers no way to reset), so a
// decoder that served one connection would make the next connection's results depend on what
// was said before. Every connection therefore gets a freshly loaded decoder, which it frees
// when it closes; loading costs about half a second of CPU, so a background thread keeps
// `spare` decoders loaded ahead of demand once warm_up has been called.
struct Pool {
    std::mutex lock;                 // guards every field below
    std::condition_variable wake;    // the refiller waits on it for demand or for stop
    ModelConfig cfg = default_model_config();
    bool cfg_fixed = false;          // a decoder was loaded: the configuration stays
    std::vector<ps_decoder_t*> idle; // loaded and never used
    size_t loaded = 0;               // idle + in use + being loaded
    size_t in_use = 0;               // lent to streams
    std::thread refiller;            // started by warm_up, joined by shutdown
    bool refilling = false;          // the refiller runs
    bool stopping = false;           // shutdown asked the refiller to end
};

// Never destroyed: streams may give decoders back during static destruction, and the idle ones
// stay reachable for leak checkers.
Pool& pool()
{
    static Pool* p = new Pool;
    return *p;
}

// sphinxbase keeps plain (non-atomic) reference counts and a process-wide logger and random
// generator; every load and every free goes through this lock.
std::mutex& sphinx_lock()
{
    static std::mutex m;
    return m;
}

bool readable(const std::string& path)
{
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

// Missing model files make some of the library's loaders end the process; check first.
bool check_model_files(const ModelConfig& cfg, std::string& err)
{
    if (!readable(cfg.hmm + "/mdef")) {
        err = "speech model: no acoustic model in \"" + cfg.hmm + "\"";
        return false;
    }
    if (!readable(cfg.lm)) {
        err = "speech model: cannot read language model \"" + cfg.lm + "\"";
        return false;
    }
    if (!readable(cfg.dict)) {
        err = "speech model: cannot read dictionary \"" + cfg.dict + "\"";
        return false;
    }
    return true;
}

ps_decoder_t* load_decoder(const ModelConfig& cfg, std::string& err)
{
    if (!check_model_files(cfg, err)) return nullptr;
    const std::string post = std::to_string(kVadPostFrames);
    const std::string start = std::to_string(kVadStartFrames);
    std::lock_guard<std::mutex> g(sphinx_lock());
    // The library logs every setting and every utterance to stderr; the service reports what
    // matters itself.
    static bool quiet = (err_set_logfp(nullptr), true);
    (void)quiet;
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", cfg.hmm.c_str(), "-lm",
                                   cfg.lm.c_str(), "-dict", cfg.dict.c_str(), "-vad_postspeech",
                                   post.c_str(), "-vad_startspeech", start.c_str(), nullptr);
    if (!config) {
        err = "speech model: invalid decoder settings";
        return nullptr;
    }
    ps_decoder_t* ps = ps_init(config);
    cmd_ln_free_r(config);
    if (!ps) err = "speech model: cannot load \"" + cfg.hmm + "\", \"" + cfg.lm + "\", \"" + cfg.dict + "\"";
    return ps;
}

void free_decoder(ps_decoder_t* ps)
{
    std::lock_guard<std::mutex> g(sphinx_lock());
    ps_free(ps);
}

// Loads one decoder into the idle list, counted as loaded while it loads. Called and returns
// with p.lock held through lk.
bool load_idle(Pool& p, std::unique_lock<std::mutex>& lk, std::string& err)
{
    ++p.loaded;
    p.cfg_fixed = true;
    const ModelConfig cfg = p.cfg;
    lk.unlock();
    ps_decoder_t* ps = load_decoder(cfg, err);
    lk.lock();
    if (!ps) {
        --p.loaded;
        return false;
    }
    p.idle.push_back(ps);
    return true;
}

void refill(Pool& p)
{
    std::unique_lock<std::mutex> lk(p.lock);
    while (!p.stopping) {
        if (p.idle.size() < p.cfg.spare) {
            std::string err;
            // On failure, wait for the next demand rather than retrying in a loop.
            if (load_idle(p, lk, err)) continue;
        }
        p.wake.wait(lk);
    }
}

// ---------------------------------------------------------------------------------------------
// Resampling 8 kHz to 16 kHz. Every input sample is kept, and a sample halfway between two is
// interpolated by a Blackman-windowed sinc over kHalfTaps neighbours on each side: a half-band
// low-pass at the input's Nyquist frequency.
//
// The only model at hand was trained on 16 kHz speech, and with an empty band above 4 kHz it
// hears telephone audio as mostly noise ("go forward ten meters" came out as "hm"). Keeping a
// mirror image of the telephone band above 4 kHz (spectral folding, a crude bandwidth
// extension) brings the results close to those of the 16 kHz original, so the interpolated
// samples are scaled down: with image level g (relative to the band below 4 kHz) the pair is
// x[n] and (1 - g) / (1 + g) times the interpolated value, which keeps the peak level of the
// input.

constexpr double kImageLevel = 0.5;
constexpr float kMidScale = static_cast<float>((1.0 - kImageLevel) / (1.0 + kImageLevel));

constexpr int kHalfTaps = 16;

const std::array<float, kHalfTaps>& half_band_taps()
{
    static const std::array<float, kHalfTaps> taps = [] {
        std::array<double, kHalfTaps> c{};
        double sum = 0.0;
        for (int k = 0; k < kHalfTaps; ++k) {
            const double t = k + 0.5;
            const double sinc = std::sin(M_PI * t) / (M_PI * t);
            const double w = 0.42 + 0.5 * std::cos(M_PI * t / kHalfTaps) + 0.08 * std::cos(2.0 * M_PI * t / kHalfTaps);
            c[k] = sinc * w;
            sum += 2.0 * c[k];
        }
        std::array<float, kHalfTaps> out{};
        for (int k = 0; k < kHalfTaps; ++k) out[k] = static_cast<float>(c[k] / sum);  // unit gain at DC
        return out;
    }();
    return taps;
}

int16_t to_int16(float v)
{
    const long r = std::lround(v);
    return static_cast<int16_t>(std::clamp<long>(r, -32768, 32767));
}

bool equals_ci(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return i == a.size() && !b[i];
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool parse_audio_format(const std::string& name, AudioFormat& out)
{
    static const struct {
        const char* name;
        AudioCodec codec;
        int rate;
    } kFormats[] = {
        {"ulaw8k8bit", AudioCodec::eUlaw, 8000},   {"alaw8k8bit", AudioCodec::eAlaw, 8000},
        {"pcm8k16bit", AudioCodec::ePcm16, 8000},  {"ulaw16k8bit", AudioCodec::eUlaw, 16000},
        {"alaw16k8bit", AudioCodec::eAlaw, 16000}, {"pcm16k16bit", AudioCodec::ePcm16, 16000},
    };
    for (const auto& f : kFormats) {
        if (name == f.name) {
            out.codec = f.codec;
            out.sample_rate = f.rate;
            return true;
        }
    }
    return false;
}

int16_t ulaw_to_linear(uint8_t u)
{
    u = static_cast<uint8_t>(~u);
    const int exponent = (u >> 4) & 0x07;
    const int mantissa = u & 0x0F;
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

int16_t alaw_to_linear(uint8_t a)
{
    a ^= 0x55;
    const int exponent = (a >> 4) & 0x07;
    const int mantissa = a & 0x0F;
    const int magnitude = exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

uint8_t linear_to_ulaw(int16_t sample)
{
    constexpr int kBias = 0x84, kClip = 32635;
    int v = sample;
    const int sign = v < 0 ? 0x80 : 0;
    v = std::min(v < 0 ? -v : v, kClip) + kBias;
    int exponent = 7;
    for (int mask = 0x4000; !(v & mask) && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (v >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
}

uint8_t linear_to_alaw(int16_t sample)
{
    static const int kSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int v = sample >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    int segment = 0;
    while (segment < 8 && v > kSegmentEnd[segment]) ++segment;
    if (segment == 8) return static_cast<uint8_t>(0x7F ^ mask);
    const int code = segment << 4 | ((segment < 2 ? v >> 1 : v >> segment) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

namespace {

std::string pcm16k_to_g711_8k(const std::string& pcm16k, uint8_t (*encode)(int16_t))
{
    const size_t n = pcm16k.size() / 2;
    auto at = [&](long i) -> float {
        if (i < 0 || i >= static_cast<long>(n)) return 0.0f;
        const auto lo = static_cast<uint8_t>(pcm16k[2 * i]), hi = static_cast<uint8_t>(pcm16k[2 * i + 1]);
        return static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
    };
    // The half-band filter: 1/2 at the centre, half the interpolation taps at odd distances
    // (unit gain at DC), zero at even ones.
    const auto& c = half_band_taps();
    std::string out;
    out.reserve((n + 1) / 2);
    for (long m = 0; 2 * m < static_cast<long>(n); ++m) {
        float acc = 0.5f * at(2 * m);
        for (int k = 0; k < kHalfTaps; ++k) acc += 0.5f * c[k] * (at(2 * m - (2 * k + 1)) + at(2 * m + (2 * k + 1)));
        out.push_back(static_cast<char>(encode(to_int16(acc))));
    }
    return out;
}

}  // namespace

std::string pcm16k_to_ulaw8k(const std::string& pcm16k)
{
    return pcm16k_to_g711_8k(pcm16k, linear_to_ulaw);
}

std::string pcm16k_to_alaw8k(const std::string& pcm16k)
{
    return pcm16k_to_g711_8k(pcm16k, linear_to_alaw);
}

AudioConverter::AudioConverter(const AudioFormat& format) : _format(format)
{
    // The filter's first outputs reach back before the stream: those samples are silence.
    if (_format.sample_rate != kModelRate) _hist.assign(kHalfTaps - 1, 0.0f);
}

void AudioConverter::convert(const uint8_t* data, size_t len, std::vector<int16_t>& out)
{
    if (_flushed || !data) return;
    for (size_t i = 0; i < len; ++i) {
        switch (_format.codec) {
        case AudioCodec::eUlaw:
            push_sample(ulaw_to_linear(data[i]), out);
            break;
        case AudioCodec::eAlaw:
            push_sample(alaw_to_linear(data[i]), out);
            break;
        case AudioCodec::ePcm16:
            if (!_has_odd_byte) {
                _odd_byte = data[i];
                _has_odd_byte = true;
            } else {
                _has_odd_byte = false;
                push_sample(static_cast<int16_t>(static_cast<uint16_t>(_odd_byte | (data[i] << 8))), out);
            }
            break;
        }
    }
    upsample(false, out);
}

void AudioConverter::flush(std::vector<int16_t>& out)
{
    if (_flushed) return;
    _flushed = true;
    _has_odd_byte = false;  // half a sample carries nothing
    if (_format.sample_rate == kModelRate) return;
    _hist.insert(_hist.end(), kHalfTaps, 0.0f);
    upsample(true, out);
}

void AudioConverter::push_sample(float s, std::vector<int16_t>& out)
{
    if (_format.sample_rate == kModelRate)
        out.push_back(static_cast<int16_t>(s));
    else
        _hist.push_back(s);
}

void AudioConverter::upsample(bool final, std::vector<int16_t>& out)
{
    if (_format.sample_rate == kModelRate) return;
    const auto& c = half_band_taps();
    // _hist[_hist_next + kHalfTaps - 1] is the input sample of the next output pair; the pair
    // can be made once kHalfTaps samples after it have arrived.
    while (_hist.size() - _hist_next >= 2 * kHalfTaps) {
        const float* h = _hist.data() + _hist_next;
        float mid = 0.0f;
        for (int k = 0; k < kHalfTaps; ++k) mid += c[k] * (h[kHalfTaps - 1 - k] + h[kHalfTaps + k]);
        out.push_back(to_int16(h[kHalfTaps - 1]));
        out.push_back(to_int16(mid * kMidScale));
        ++_hist_next;
    }
    if (final) {
        _hist.clear();
        _hist_next = 0;
    } else if (_hist_next >= 4096) {
        _hist.erase(_hist.begin(), _hist.begin() + static_cast<std::ptrdiff_t>(_hist_next));
        _hist_next = 0;
    }
}

// ---------------------------------------------------------------------------------------------

bool parse_start_config(const nlohmann::json& config, StreamOptions& out, std::string& err)
{
    out = StreamOptions();
    if (!config.is_object()) {
        err = "config is not an object";
        return false;
    }
    auto fmt = config.find("audio_format");
    if (fmt == config.end() || !fmt->is_string()) {
        err = "config has no audio_format";
        return false;
    }
    if (!parse_audio_format(fmt->get<std::string>(), out.format)) {
        err = "unsupported audio_format \"" + fmt->get<std::string>() + "\"";
        return false;
    }
    auto tail = config.find("vad_tail");
    if (tail != config.end() && tail->is_number()) {
        // A tail longer than the longest utterance means the same as the longest utterance.
        const double ms = std::min(tail->get<double>(), static_cast<double>(kMaxUtteranceMs));
        if (ms >= 1.0) out.vad_tail_ms = static_cast<int>(ms);
    }
    auto interim = config.find("interim_results");
    if (interim != config.end()) {
        if (interim->is_boolean())
            out.interim_results = interim->get<bool>();
        else if (interim->is_string())
            out.interim_results = equals_ci(interim->get<std::string>(), "yes") || equals_ci(interim->get<std::string>(), "true");
        else if (interim->is_number())
            out.interim_results = interim->get<double>() != 0.0;
    }
    return true;
}

nlohmann::json event_message(const SphinxEvent& ev)
{
    switch (ev.type) {
    case SphinxEvent::eVoiceStart:
        return {{"resp_type", "EVENT"}, {"event", "VOICE_START"}};
    case SphinxEvent::eVoiceEnd:
        return {{"resp_type", "EVENT"}, {"event", "VOICE_END"}};
    case SphinxEvent::eResult: {
        nlohmann::json seg = {{"start_time", ev.segment.start_time},
                              {"end_time", ev.segment.end_time},
                              {"is_final", ev.segment.is_final},
                              {"result", {{"text", ev.segment.text}, {"score", ev.segment.score}}}};
        return {{"resp_type", "RESULT"}, {"segments", nlohmann::json::array({seg})}};
    }
    case SphinxEvent::eError:
        break;
    }
    return {{"resp_type", "ERROR"}, {"error_msg", ev.error}};
}

// ---------------------------------------------------------------------------------------------

ModelConfig default_model_config()
{
    ModelConfig cfg;
    cfg.hmm = std::string(kDefaultModelDir) + "/en-us";
    cfg.lm = std::string(kDefaultModelDir) + "/en-us.lm.bin";
    cfg.dict = std::string(kDefaultModelDir) + "/cmudict-en-us.dict";
    return cfg;
}

bool SphinxModel::configure(const ModelConfig& cfg, std::string& err)
{
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.cfg_fixed) {
        err = "speech model already loaded";
        return false;
    }
    p.cfg = cfg;
    return true;
}

bool SphinxModel::warm_up(std::string& err)
{
    Pool& p = pool();
    std::unique_lock<std::mutex> lk(p.lock);
    // At least one, so that a model that cannot be loaded shows at start-up.
    while (p.idle.size() < std::max<size_t>(p.cfg.spare, 1)) {
        if (!load_idle(p, lk, err)) return false;
    }
    if (p.cfg.spare > 0 && !p.refilling) {
        p.refilling = true;
        p.stopping = false;
        p.refiller = std::thread(refill, std::ref(p));
        // Named so a benchmark can tell loading decoders from decoding.
        pthread_setname_np(p.refiller.native_handle(), "sphinx-load");
    }
    return true;
}

void SphinxModel::shutdown()
{
    Pool& p = pool();
    std::thread refiller;
    std::vector<ps_decoder_t*> idle;
    {
        std::lock_guard<std::mutex> g(p.lock);
        p.stopping = true;
        p.refilling = false;
        refiller.swap(p.refiller);
        p.wake.notify_all();
    }
    if (refiller.joinable()) refiller.join();
    {
        std::lock_guard<std::mutex> g(p.lock);
        idle.swap(p.idle);
        p.loaded -= idle.size();
    }
    for (ps_decoder_t* ps : idle) free_decoder(ps);
}

size_t SphinxModel::loaded_count()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.loaded;
}

size_t SphinxModel::in_use_count()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    return p.in_use;
}

ps_decoder_s* SphinxModel::acquire(std::string& err)
{
    Pool& p = pool();
    std::unique_lock<std::mutex> lk(p.lock);
    if (p.cfg.max_decoders && p.in_use >= p.cfg.max_decoders) {
        err = "all " + std::to_string(p.cfg.max_decoders) + " speech decoders are busy";
        return nullptr;
    }
    ++p.in_use;
    if (p.idle.empty() && !load_idle(p, lk, err)) {
        --p.in_use;
        return nullptr;
    }
    ps_decoder_t* ps = p.idle.back();
    p.idle.pop_back();
    p.wake.notify_all();
    return ps;
}

void SphinxModel::release(ps_decoder_s* ps)
{
    if (!ps) return;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> g(p.lock);
        --p.in_use;
        --p.loaded;
    }
    free_decoder(ps);
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<SphinxStream> SphinxStream::create(const StreamOptions& opts, std::string& err)
{
    ps_decoder_t* ps = SphinxModel::acquire(err);
    if (!ps) return nullptr;
    return std::unique_ptr<SphinxStream>(new SphinxStream(opts, ps));
}

SphinxStream::SphinxStream(const StreamOptions& opts, ps_decoder_s* ps) : _opts(opts), _ps(ps), _conv(opts.format)
{
    if (_opts.vad_tail_ms <= 0) _opts.vad_tail_ms = kDefaultVadTailMs;
}

SphinxStream::~SphinxStream()
{
    // An open utterance is dropped with the decoder: nobody is left to take its result.
    SphinxModel::release(_ps);
}

std::vector<SphinxEvent> SphinxStream::feed(const void* data, size_t len)
{
    std::vector<SphinxEvent> events;
    if (_done || !data || !len) return events;
    _conv.convert(static_cast<const uint8_t*>(data), len, _pcm);
    process(events, false);
    return events;
}

std::vector<SphinxEvent> SphinxStream::finish()
{
    std::vector<SphinxEvent> events;
    if (_done) return events;
    _conv.flush(_pcm);
    process(events, true);
    if (_done) return events;
    if (_in_utterance) {
        close_utterance(events);
    } else if (_utt_started) {
        ps_end_utt(_ps);
        _utt_started = false;
    }
    _done = true;
    return events;
}

void SphinxStream::process(std::vector<SphinxEvent>& events, bool final)
{
    size_t pos = 0;
    while (_pcm.size() - pos >= kBlockSamples) {
        if (!process_block(_pcm.data() + pos, kBlockSamples, events)) return;
        pos += kBlockSamples;
    }
    if (final && pos < _pcm.size()) {
        if (!process_block(_pcm.data() + pos, _pcm.size() - pos, events)) return;
        pos = _pcm.size();
    }
    _pcm.erase(_pcm.begin(), _pcm.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool SphinxStream::process_block(const int16_t* samples, size_t n, std::vector<SphinxEvent>& events)
{
    if (!_utt_started) {
        if (ps_start_utt(_ps) < 0) {
            fail("decoder refused to start an utterance", events);
            return false;
        }
        _utt_started = true;
    }
    if (ps_process_raw(_ps, samples, n, FALSE, FALSE) < 0) {
        fail("decoding failed", events);
        return false;
    }
    _samples += static_cast<int64_t>(n);
    const int64_t now = stream_ms();
    const bool speech = ps_get_in_speech(_ps) != 0;
    if (!_in_utterance) {
        if (speech) open_utterance(events);
        return true;
    }
    if (speech) {
        _last_speech_ms = now;
        if (_opts.interim_results) check_partial(events);
    } else if (now - _last_speech_ms + kVadPostMs >= _opts.vad_tail_ms) {
        // The decoder stops calling it speech kVadPostMs after the last speech frame.
        close_utterance(events);
        return true;
    }
    if (now - _utt_start_ms >= kMaxUtteranceMs) close_utterance(events);
    return true;
}

void SphinxStream::open_utterance(std::vector<SphinxEvent>& events)
{
    const int64_t now = stream_ms();
    _in_utterance = true;
    // Speech is declared kVadStartFrames after it began.
    _utt_start_ms = std::max(_last_end_ms, now - kVadStartFrames * 10);
    _last_speech_ms = now;
    _last_partial_ms = now;
    _last_partial.clear();
    SphinxEvent ev;
    ev.type = SphinxEvent::eVoiceStart;
    events.push_back(std::move(ev));
}

void SphinxStream::check_partial(std::vector<SphinxEvent>& events)
{
    const int64_t now = stream_ms();
    if (now - _last_partial_ms < kPartialEveryMs) return;
    _last_partial_ms = now;
    int32 best = 0;
    const char* hyp = ps_get_hyp(_ps, &best);
    if (!hyp || !*hyp || _last_partial == hyp) return;
    _last_partial = hyp;
    SphinxEvent ev;
    ev.type = SphinxEvent::eResult;
    ev.segment.text = _last_partial;
    ev.segment.start_time = _utt_start_ms;
    ev.segment.end_time = now;
    ev.segment.is_final = false;
    events.push_back(std::move(ev));
}

void SphinxStream::close_utterance(std::vector<SphinxEvent>& events)
{
    const int64_t now = stream_ms();
    if (_utt_started) {
        ps_end_utt(_ps);
        _utt_started = false;
    }
    int32 best = 0;
    const char* hyp = ps_get_hyp(_ps, &best);
    const std::string text = hyp ? hyp : "";
    float score = 0.0f;
    if (!text.empty()) {
        const double posterior = logmath_exp(ps_get_logmath(_ps), ps_get_prob(_ps));
        score = std::isfinite(posterior) ? static_cast<float>(std::clamp(posterior, 0.0, 1.0)) : 0.0f;
    }
    // Cut while speech went on (end of stream, longest utterance): it ends now; otherwise where
    // the decoder's hangover began.
    const int64_t end = _last_speech_ms == now ? now : std::max(_utt_start_ms, _last_speech_ms - kVadPostMs);
    _in_utterance = false;
    _last_end_ms = end;

    SphinxEvent voice_end;
    voice_end.type = SphinxEvent::eVoiceEnd;
    events.push_back(std::move(voice_end));
    if (!text.empty()) {
        SphinxEvent ev;
        ev.type = SphinxEvent::eResult;
        ev.segment.text = text;
        ev.segment.start_time = _utt_start_ms;
        ev.segment.end_time = end;
        ev.segment.is_final = true;
        ev.segment.score = score;
        events.push_back(std::move(ev));
    }
}

void SphinxStream::fail(const std::string& what, std::vector<SphinxEvent>& events)
{
    _done = true;
    SphinxEvent ev;
    ev.type = SphinxEvent::eError;
    ev.error = what;
    events.push_back(std::move(ev));
}

std::vector<std::string> decode_buffer(const std::string& audio, const StreamOptions& opts, std::string* err)
{
    std::vector<std::string> texts;
    for (auto& seg : decode_segments(audio, opts, err)) texts.push_back(std::move(seg.text));
    return texts;
}

std::vector<SphinxSegment> decode_segments(const std::string& audio, const StreamOptions& opts, std::string* err,
                                           size_t* closed_at_end)
{
    std::vector<SphinxSegment> segments;
    if (closed_at_end) *closed_at_end = 0;
    std::string why;
    auto stream = SphinxStream::create(opts, why);
    if (!stream) {
        if (err) *err = why;
        return segments;
    }
    auto collect = [&](const std::vector<SphinxEvent>& events, bool at_end) {
        for (const auto& ev : events) {
            if (ev.type == SphinxEvent::eResult && ev.segment.is_final) {
                segments.push_back(ev.segment);
                if (at_end && closed_at_end) ++*closed_at_end;
            }
            if (ev.type == SphinxEvent::eError && err) *err = ev.error;
        }
    };
    collect(stream->feed(audio.data(), audio.size()), false);
    collect(stream->finish(), true);
    return segments;
}

}  // namespace sphinx
