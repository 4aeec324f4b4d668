// A scripted recognizer: what to answer and when, read from a small JSON file.
//
// {
//   "refuse_handshake": 0,        HTTP status to refuse every handshake with (0: accept)
//   "answer_start": true,         false: START is never answered
//   "start_delay_ms": 0,          extra delay of the START answer
//   "reply_delay_ms": 0,          delay of every message sent (order is kept)
//   "answer_end": true,           false: END is never answered
//   "result_every_ms": 0,         generator: one final RESULT per N ms of audio (benchmarks)
//   "bytes_per_ms": 0,            audio bytes per ms for the generator (0: from "audio_format")
//   "stamp_results": false,       generator: end each text with " t" and the CLOCK_MONOTONIC
//                                 time in ns (19 digits) at which the frame is written
//   "stall_when": {"vocabulary_id": "x"},  a START whose config holds all these values is
//                                 answered, then the connection stalls as by the "stall" action
//   "steps": [                    fired in order, each once, when the audio received reaches
//     {"at_bytes": 3200, "event": "VOICE_START"},                          "at_bytes"
//     {"at_bytes": 6400, "text": "hello", "start_time": 100, "end_time": 900,
//      "is_final": true, "score": 0.9},
//     {"at_bytes": 6400, "segments": [{...segment...}, {...}]},
//     {"at_bytes": 0, "message": {"resp_type": "WHAT"}},     any JSON object verbatim
//     {"at_bytes": 0, "raw": "{not json"},                    a text frame verbatim
//     {"at_bytes": 0, "raw_hex": "7b22d6"},                   a text frame of these bytes, which
//                                                             need not be UTF-8
//     {"at_bytes": 0, "binary": "xyz"},                       a binary frame
//     {"at_bytes": 0, "action": "drop"},                      "drop" (no close handshake), "close",
//                                                             or "stall" (stop reading: a close from
//                                                             the client is never answered)
//     {"at_end": true, "text": "bye", ...}                    sent when END arrives, before its answer
//   ]
// }
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognizer_backend.h"

namespace local_recognizer {

struct ScenarioStep {
    size_t at_bytes = 0;
    bool at_end = false;
    std::vector<Reply> replies;   // what the step sends, in order
};

struct Scenario {
    int refuse_handshake = 0;
    bool answer_start = true;
    int start_delay_ms = 0;
    int reply_delay_ms = 0;
    bool answer_end = true;
    int result_every_ms = 0;
    size_t bytes_per_ms = 0;
    bool stamp_results = false;
    nlohmann::json stall_when;   // null or an object: the START configs to stall on
    std::vector<ScenarioStep> steps;

    // True when config (a START's "config") matches stall_when.
    bool stalls_on(const nlohmann::json& config) const;

    // Parses the scenario text; false with a reason in err.
    static bool parse(const std::string& text, Scenario& out, std::string& err);
    static bool load(const std::string& path, Scenario& out, std::string& err);

    // Misbehaviours by name, for the command line: "invalid_json", "binary", "unknown_type",
    // "bad_event", "drop", "close", each sent once at_bytes of audio have arrived.
    bool add_misbehaviour(const std::string& name, size_t at_bytes, std::string& err);
};

// Plays a Scenario's steps and its result generator.
class ScenarioBackend : public RecognizerBackend {
public:
    explicit ScenarioBackend(Scenario scenario) : _scenario(std::move(scenario)) {}

    bool start(const nlohmann::json& config, std::vector<Reply>& out) override;
    void audio(const std::string& data, std::vector<Reply>& out) override;
    void finish(bool cancel, std::vector<Reply>& out) override;

private:
    void fire_due(std::vector<Reply>& out);

    Scenario _scenario;
    size_t _next_step = 0;
    size_t _received = 0;
    size_t _bytes_per_ms = 8;
    size_t _generated_ms = 0;   // audio already covered by generated results
    size_t _generated = 0;
};

}  // namespace local_recognizer
