// One recognized segment as handed to the recognition modes and the result script.
#pragma once

#include <cstddef>
#include <string>

struct SentenceResult {
    bool _is_begin = false;          // marker entry ahead of the first results of a session
    size_t _time_start = 0;          // ms, plus the recording's duration base
    size_t _time_end = 0;            // ms, same reference
    bool _is_finished = false;       // the recognizer marks the segment final
    float _score = 0;
    size_t _sentence_index = 0;      // final sentences counted before this one
    size_t _silence_duration = 0;    // ms since the previous final segment ended (final segments only)
    std::string _asr_text;           // UTF-8 as received

    SentenceResult() = default;
    SentenceResult(bool is_begin, size_t time_start, size_t time_end, bool is_finished, float score,
                   size_t sentence_index, size_t silence_duration, std::string asr_text)
        : _is_begin(is_begin), _time_start(time_start), _time_end(time_end), _is_finished(is_finished),
          _score(score), _sentence_index(sentence_index), _silence_duration(silence_duration),
          _asr_text(std::move(asr_text))
    {
    }

    bool empty() const { return _asr_text.empty(); }
    void clear() { *this = SentenceResult(); }
};
