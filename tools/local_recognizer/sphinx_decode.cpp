// Reference decoder: runs a WAV or raw file through the local recognizer's offline back end in
// one piece and prints the final texts, one per line. What the whole plugin chain reports for the
// same file must read the same.
//
//   sphinx_decode [--format NAME] [--vad-tail MS] [--chunk BYTES] [--events] [--interim]
//                 [--hmm DIR] [--lm FILE] [--dict FILE] FILE
//
// A WAV file names its own format (mono; 16-bit PCM, A-law or mu-law; 8 or 16 kHz); a raw file
// needs --format (ulaw8k8bit, alaw8k8bit, pcm8k16bit, pcm16k16bit, ulaw16k8bit, alaw16k8bit).
// --chunk feeds the file in pieces of that many bytes instead of one; --events prints every
// event as the recognizer's JSON message instead of the texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sphinx_backend.h"

namespace {

uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Finds the format and the samples of a RIFF/WAVE file. False with a reason when the file is
// not one this back end can take.
bool parse_wav(const std::string& file, std::string& format, std::string& audio, std::string& err)
{
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) {
        err = "not a RIFF/WAVE file";
        return false;
    }
    bool have_fmt = false;
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        const std::string id = file.substr(pos, 4);
        const size_t size = le32(file, pos + 4);
        const size_t body = pos + 8;
        const size_t avail = std::min(size, file.size() - body);
        if (id == "fmt ") {
            if (avail < 16) {
                err = "short fmt chunk";
                return false;
            }
            uint16_t tag = le16(file, body);
            const uint16_t channels = le16(file, body + 2);
            const uint32_t rate = le32(file, body + 4);
            const uint16_t bits = le16(file, body + 14);
            if (tag == 0xFFFE && avail >= 26) tag = le16(file, body + 24);  // extensible: sub-format
            if (channels != 1) {
                err = "only mono audio is supported";
                return false;
            }
            const char* codec = tag == 1 && bits == 16 ? "pcm" : tag == 6 && bits == 8 ? "alaw" : tag == 7 && bits == 8 ? "ulaw" : nullptr;
            if (!codec || (rate != 8000 && rate != 16000)) {
                err = "unsupported WAV format (tag " + std::to_string(tag) + ", " + std::to_string(bits) + " bits, " +
                      std::to_string(rate) + " Hz)";
                return false;
            }
            format = std::string(codec) + (rate == 8000 ? "8k" : "16k") + (bits == 16 ? "16bit" : "8bit");
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) {
                err = "data chunk before fmt chunk";
                return false;
            }
            audio = file.substr(body, avail);
            return true;
        }
        pos = body + size + (size & 1);
    }
    err = "no data chunk";
    return false;
}

int usage()
{
    std::cerr << "usage: sphinx_decode [--format NAME] [--vad-tail MS] [--chunk BYTES] [--events] [--interim]\n"
                 "                     [--hmm DIR] [--lm FILE] [--dict FILE] FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path, format;
    int vad_tail = 0;
    size_t chunk = 0;
    bool events_out = false, interim = false;
    sphinx::ModelConfig model = sphinx::default_model_config();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--format" && (v = next())) format = v;
        else if (a == "--vad-tail" && (v = next())) vad_tail = std::atoi(v);
        else if (a == "--chunk" && (v = next())) chunk = std::strtoul(v, nullptr, 10);
        else if (a == "--hmm" && (v = next())) model.hmm = v;
        else if (a == "--lm" && (v = next())) model.lm = v;
        else if (a == "--dict" && (v = next())) model.dict = v;
        else if (a == "--events") events_out = true;
        else if (a == "--interim") interim = true;
        else if (!a.empty() && a[0] != '-' && path.empty()) path = a;
        else return usage();
    }
    if (path.empty()) return usage();

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "sphinx_decode: cannot read " << path << "\n";
        return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string file = ss.str(), audio, err;
    if (file.compare(0, 4, "RIFF") == 0) {
        std::string wav_format;
        if (!parse_wav(file, wav_format, audio, err)) {
            std::cerr << "sphinx_decode: " << path << ": " << err << "\n";
            return 1;
        }
        if (format.empty()) format = wav_format;
    } else {
        if (format.empty()) {
            std::cerr << "sphinx_decode: a raw file needs --format\n";
            return 2;
        }
        audio.swap(file);
    }

    nlohmann::json config = {{"audio_format", format}, {"vad_tail", vad_tail}, {"interim_results", interim ? "yes" : "no"}};
    sphinx::StreamOptions opts;
    if (!sphinx::parse_start_config(config, opts, err) || !sphinx::SphinxModel::configure(model, err)) {
        std::cerr << "sphinx_decode: " << err << "\n";
        return 2;
    }

    if (!events_out && chunk == 0) {
        const auto texts = sphinx::decode_buffer(audio, opts, &err);
        if (!err.empty()) {
            std::cerr << "sphinx_decode: " << err << "\n";
            return 1;
        }
        for (const auto& t : texts) std::cout << t << "\n";
        return 0;
    }

    auto stream = sphinx::SphinxStream::create(opts, err);
    if (!stream) {
        std::cerr << "sphinx_decode: " << err << "\n";
        return 1;
    }
    int rc = 0;
    auto print = [&](const std::vector<sphinx::SphinxEvent>& evs) {
        for (const auto& ev : evs) {
            if (ev.type == sphinx::SphinxEvent::eError) rc = 1;
            if (events_out)
                std::cout << sphinx::event_message(ev).dump() << "\n";
            else if (ev.type == sphinx::SphinxEvent::eResult && ev.segment.is_final)
                std::cout << ev.segment.text << "\n";
        }
    };
    const size_t step = chunk ? chunk : audio.size();
    for (size_t pos = 0; pos < audio.size(); pos += step) print(stream->feed(audio.data() + pos, std::min(step, audio.size() - pos)));
    print(stream->finish());
    return rc;
}
