// The sample recordings of pocketsphinx-testdata, as tests and benchmarks feed them to the
// plugin, and the recognized text read back out of a result document.
#pragma once

#include <string>
#include <vector>

namespace zz_test {

// Where the recordings live.
extern const std::string kRecordingsDir;

// The samples of a recording under kRecordingsDir: 16 kHz 16-bit mono, from a .raw file or a
// WAV's data chunk. Empty when the file is missing or in another format.
std::string pcm16k_of(const std::string& file);

// The recordings that come with a transcript: the ids at the ends of the transcript lines,
// "<s> ten of clubs </s> (001)", name the WAV files beside it; and goforward.raw.
std::vector<std::string> transcribed_recordings();

// The text between open and the next close; false when either is missing.
bool between(const std::string& body, const std::string& open, const std::string& close, std::string& out);

// The result document escapes the text (an apostrophe comes as &apos;).
std::string xml_unescape(std::string s);

}  // namespace zz_test
