// Offline speech back end of the local recognizer: PocketSphinx decoding of one audio stream per
// connection, with the decoder's own speech detection cutting the stream into utterances.
//
// Each stream decodes with a decoder of its own, freshly loaded from the model files (about half
// a second of CPU and some 90 MB each); `SphinxModel` keeps spare ones loaded ahead of demand.
// The library writes no log lines of its own; failures come back as texts for the caller.
//
// Determinism: the stream is fed to the decoder in fixed 10 ms blocks of 16 kHz audio whatever
// the sizes of the pieces handed to `SphinxStream::feed`, and no decoder serves two streams, so
// the same audio always gives the same events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ps_decoder_s;

namespace sphinx {

// The model of the Debian package pocketsphinx-en-us.
extern const char* const kDefaultModelDir;

// The rate the acoustic model was trained at; 8 kHz input is resampled to it.
constexpr int kModelRate = 16000;

enum class AudioCodec { eUlaw, eAlaw, ePcm16 };

struct AudioFormat {
    AudioCodec codec = AudioCodec::ePcm16;
    int sample_rate = kModelRate;  // 8000 or 16000
};

// "ulaw8k8bit", "alaw8k8bit", "pcm8k16bit" and their 16k forms. 16-bit PCM is little-endian.
// False for any other name.
bool parse_audio_format(const std::string& name, AudioFormat& out);

// G.711 expansion to 16-bit linear.
int16_t ulaw_to_linear(uint8_t u);
int16_t alaw_to_linear(uint8_t a);
// G.711 compression (the inverse of ulaw_to_linear / alaw_to_linear up to the code's step size).
uint8_t linear_to_ulaw(int16_t sample);
uint8_t linear_to_alaw(int16_t sample);

// Telephone audio made from a wideband recording: 16 kHz 16-bit little-endian PCM to 8 kHz
// mu-law (A-law), low-passed by the half-band filter that AudioConverter interpolates with (so
// the band that survives is the one the interpolation expects), then every other sample. N
// input samples give (N + 1) / 2 output bytes. For tests, benchmarks and the reference decoder.
std::string pcm16k_to_ulaw8k(const std::string& pcm16k);
std::string pcm16k_to_alaw8k(const std::string& pcm16k);

// Turns the bytes of one stream into 16 kHz 16-bit samples. Bytes may be split anywhere (a
// 16-bit sample split across two calls is joined). 8 kHz audio is interpolated by a half-band
// low-pass filter, with a mirror image of the 0-4 kHz band kept at half its level in 4-8 kHz,
// because the 16 kHz model recognizes band-limited speech far worse without it. The filter's
// history is kept between calls, so the output does not depend on how the input was cut; it
// looks a few samples ahead, and flush() lets out the rest, padding with silence, so N input
// samples give exactly 2N output samples in total.
class AudioConverter {
public:
    explicit AudioConverter(const AudioFormat& format);

    void convert(const uint8_t* data, size_t len, std::vector<int16_t>& out);
    void flush(std::vector<int16_t>& out);

private:
    void push_sample(float s, std::vector<int16_t>& out);
    void upsample(bool final, std::vector<int16_t>& out);

    AudioFormat _format;
    bool _has_odd_byte = false;  // low byte of a 16-bit sample whose high byte is still to come
    uint8_t _odd_byte = 0;
    std::vector<float> _hist;    // 8 kHz input from the oldest sample the filter still needs
    size_t _hist_next = 0;       // index in _hist of the next input sample to interpolate after
    bool _flushed = false;
};

// The recognizer settings a stream is opened with: the START command's "config".
struct StreamOptions {
    AudioFormat format;
    int vad_tail_ms = 500;         // silence that ends an utterance
    bool interim_results = false;  // send non-final segments while an utterance is open
};

constexpr int kDefaultVadTailMs = 500;

// Reads "audio_format" (required), "vad_tail" (ms; 0, negative or absent gives the default)
// and "interim_results" ("yes"/"true" or true) from a START command's "config" object. Other
// keys are accepted and ignored. False, with the reason in err, when the format is missing or
// not one of the names above or config is not an object.
bool parse_start_config(const nlohmann::json& config, StreamOptions& out, std::string& err);

// One recognized segment. Times are in ms from the start of the stream.
struct SphinxSegment {
    std::string text;
    int64_t start_time = 0;
    int64_t end_time = 0;
    bool is_final = false;
    float score = 0.0f;  // final segments: the posterior of the hypothesis, in [0, 1]; interim: 0
};

struct SphinxEvent {
    enum Type { eVoiceStart, eVoiceEnd, eResult, eError };
    Type type = eError;
    SphinxSegment segment;  // eResult only
    std::string error;      // eError only: the stream is unusable from then on
};

// The recognizer's message for an event: {"resp_type":"EVENT","event":"VOICE_START"},
// {"resp_type":"RESULT","segments":[{"start_time":..,"end_time":..,"is_final":..,
// "result":{"text":..,"score":..}}]}; an eError event gives {"resp_type":"ERROR",
// "error_msg":..}.
nlohmann::json event_message(const SphinxEvent& ev);

// Where the model files are, and how many decoders may be loaded.
struct ModelConfig {
    std::string hmm;   // acoustic model directory
    std::string lm;    // language model (binary or ARPA)
    std::string dict;  // pronunciation dictionary
    size_t spare = 1;         // decoders kept loaded ahead of demand after warm_up
    size_t max_decoders = 0;  // streams open at once; 0: no limit
};

// The files of kDefaultModelDir.
ModelConfig default_model_config();

// The process-wide decoder supply. A decoder keeps state from one utterance to the next that
// cannot be reset, so each stream gets a freshly loaded one and frees it when it closes.
// All members are safe to call from any thread.
class SphinxModel {
public:
    // Replaces the configuration; only before the first decoder is loaded (false after).
    static bool configure(const ModelConfig& cfg, std::string& err);
    // Loads the spare decoders now (at least one, so that a broken model shows at start-up) and
    // starts the background thread that keeps `spare` decoders ready. Without it, each stream
    // loads its decoder when it is created. False when the model cannot be loaded.
    static bool warm_up(std::string& err);
    // Stops the background thread and frees the spare decoders; streams still open keep theirs.
    static void shutdown();
    // Decoders loaded (spare, in use and being loaded), and in use by streams.
    static size_t loaded_count();
    static size_t in_use_count();

    // Used by SphinxStream: take a fresh decoder (loading one if none is spare), or free it.
    static ps_decoder_s* acquire(std::string& err);
    static void release(ps_decoder_s* ps);
};

// One connection's recognizer: audio in, VOICE_START / VOICE_END / RESULT events out.
// Not thread-safe: one thread at a time (the connection's).
//
// One utterance gives: VOICE_START when the decoder detects speech; with interim results, a
// non-final RESULT (the text so far) at most every 200 ms of audio, when the text changed; and
// after "vad_tail" ms of silence (at least the decoder's own 200 ms hangover) VOICE_END and one
// final RESULT, left out when nothing was recognized. An utterance is cut after 60 s of audio.
// start_time is where speech began (the decoder declares it 100 ms late); end_time is where the
// silence began, or the end of the audio when the stream ends mid-speech.
class SphinxStream {
public:
    // Null, with the reason in err, when no decoder can be had.
    static std::unique_ptr<SphinxStream> create(const StreamOptions& opts, std::string& err);
    ~SphinxStream();
    SphinxStream(const SphinxStream&) = delete;
    SphinxStream& operator=(const SphinxStream&) = delete;

    // Audio in the stream's format, in pieces of any size. Returns the events it completes.
    std::vector<SphinxEvent> feed(const void* data, size_t len);
    // End of the stream: decodes what is left and closes an open utterance with its final
    // result. Later calls to feed or finish return nothing.
    std::vector<SphinxEvent> finish();

    // Audio received so far, in ms.
    int64_t stream_ms() const { return _samples / (kModelRate / 1000); }

private:
    explicit SphinxStream(const StreamOptions& opts, ps_decoder_s* ps);
    void process(std::vector<SphinxEvent>& events, bool final);
    bool process_block(const int16_t* samples, size_t n, std::vector<SphinxEvent>& events);
    void open_utterance(std::vector<SphinxEvent>& events);
    void check_partial(std::vector<SphinxEvent>& events);
    void close_utterance(std::vector<SphinxEvent>& events);
    void fail(const std::string& what, std::vector<SphinxEvent>& events);

    StreamOptions _opts;
    ps_decoder_s* _ps;            // this stream's own; freed by the destructor
    AudioConverter _conv;
    std::vector<int16_t> _pcm;    // converted samples not yet fed (less than a block after feed)
    int64_t _samples = 0;         // 16 kHz samples fed to the decoder
    bool _utt_started = false;    // ps_start_utt done and not yet ended
    bool _in_utterance = false;   // speech detected and its utterance not yet closed
    int64_t _utt_start_ms = 0;
    int64_t _last_speech_ms = 0;  // end of the last block the decoder took for speech
    int64_t _last_end_ms = 0;     // end of the previous utterance
    int64_t _last_partial_ms = 0;
    std::string _last_partial;
    bool _done = false;           // finished or failed
};

// Decodes a whole buffer in one piece through SphinxStream and returns the final texts in
// order. Empty, with the reason in err (when given), if the stream cannot be opened.
std::vector<std::string> decode_buffer(const std::string& audio, const StreamOptions& opts,
                                       std::string* err = nullptr);

// The same decoding, with the final segments whole (text, times, score). closed_at_end, when
// given, receives how many of them were still open when the audio ran out and only the end of
// the stream closed them: a recognizer whose client hangs up after its last frame never sends
// those, so a comparison with such a client wants it to be 0 (enough trailing silence).
std::vector<SphinxSegment> decode_segments(const std::string& audio, const StreamOptions& opts,
                                           std::string* err = nullptr, size_t* closed_at_end = nullptr);

}  // namespace sphinx
