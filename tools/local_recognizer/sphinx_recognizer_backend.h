// The offline speech back end as the local recognizer's per-connection backend ("--backend
// sphinx"): START's config opens a SphinxStream, audio frames are decoded as they arrive, END
// finishes the open utterance (or drops it when cancelled), and every event goes back as the
// recognizer's EVENT or RESULT message.
//
// Decoding runs on the caller's thread (about 0.15 s of CPU per second of audio): the service
// gives every connection's backend a worker thread of its own. Call
// sphinx::SphinxModel::warm_up() once at start-up, so that opening a stream takes a decoder
// already loaded instead of loading one (half a second) before START can be answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recognizer_backend.h"
#include "sphinx_backend.h"

namespace sphinx {

class SphinxRecognizerBackend : public local_recognizer::RecognizerBackend {
public:
    bool start(const nlohmann::json& config, std::vector<local_recognizer::Reply>& out) override
    {
        StreamOptions opts;
        std::string err;
        if (parse_start_config(config, opts, err)) _stream = SphinxStream::create(opts, err);
        if (!_stream) {
            SphinxEvent ev;
            ev.error = err;
            out.push_back(local_recognizer::Reply::json(event_message(ev)));
            return false;
        }
        return true;
    }

    void audio(const std::string& data, std::vector<local_recognizer::Reply>& out) override
    {
        if (_stream) reply(_stream->feed(data.data(), data.size()), out);
    }

    void finish(bool cancel, std::vector<local_recognizer::Reply>& out) override
    {
        if (_stream && !cancel) reply(_stream->finish(), out);
        _stream.reset();  // the decoder goes as soon as the recognition is over
    }

private:
    static void reply(const std::vector<SphinxEvent>& events, std::vector<local_recognizer::Reply>& out)
    {
        for (const auto& ev : events) out.push_back(local_recognizer::Reply::json(event_message(ev)));
    }

    std::unique_ptr<SphinxStream> _stream;  // the connection's worker thread's
};

}  // namespace sphinx
