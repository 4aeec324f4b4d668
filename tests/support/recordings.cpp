/*
 * Reads the pocketsphinx sample recordings as raw 16 kHz samples, walking a WAV file's chunks
 * until it reaches the data chunk. Also lists the recordings that have transcripts and pulls
 * escaped text out of a result document.
 */
#include "recordings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

#include "test_support.h"

namespace zz_test {

const std::string kRecordingsDir = "/usr/share/pocketsphinx/test/data/";

namespace {

uint32_t le(const std::string& s, size_t at, int bytes)
{
    uint32_t v = 0;
    // Little-endian: the last byte ends up most significant, so the bytes 80 3E 00 00 give 0x3E80,
    // which is 16000.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

}  // namespace

std::string pcm16k_of(const std::string& file)
{
    const std::string f = read_file(kRecordingsDir + file);
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".raw") == 0) return f;
    if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) return "";
    bool pcm16k = false;
    for (size_t at = 12; at + 8 <= f.size();) {
        const std::string id = f.substr(at, 4);
        // A declared size that runs past a truncated file is clamped to the bytes actually left.
        const size_t size = std::min<size_t>(le(f, at + 4, 4), f.size() - at - 8);
        // The fmt fields must be format 1, one channel, a rate of 16000 and 16 bits per sample. A
        // data chunk met before any fmt chunk yields "".
        if (id == "fmt " && size >= 16)
            pcm16k = le(f, at + 8, 2) == 1 && le(f, at + 10, 2) == 1 && le(f, at + 12, 4) == 16000 && le(f, at + 22, 2) == 16;
        else if (id == "data")
            return pcm16k ? f.substr(at + 8, size) : "";
        // Chunks are padded to an even length: a 9-byte chunk is followed by one pad byte, so the
        // next header starts 18 bytes on.
        at += 8 + size + (size & 1);
    }
    return "";
}

std::vector<std::string> transcribed_recordings()
{
    std::vector<std::string> files;
    for (const auto& t : {std::make_pair("cards/", "cards.transcription"), std::make_pair("librivox/", "transcription")}) {
        std::istringstream lines(read_file(kRecordingsDir + t.first + t.second));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t open = line.rfind('('), close = line.rfind(')');
            // rfind takes the last pair of parentheses, and close > open + 1 skips "()". For
            // example, "(001)" under cards/ gives "cards/001.wav".
            if (open != std::string::npos && close != std::string::npos && close > open + 1)
                files.push_back(std::string(t.first) + line.substr(open + 1, close - open - 1) + ".wav");
        }
    }
    files.push_back("goforward.raw");
    return files;
}

bool between(const std::string& body, const std::string& open, const std::string& close, std::string& out)
{
    const size_t b = body.find(open);
    const size_t e = b == std::string::npos ? b : body.find(close, b + open.size());
    if (e == std::string::npos) return false;
    out = body.substr(b + open.size(), e - b - open.size());
    return true;
}

std::string xml_unescape(std::string s)
{
    // &amp; comes last so that "&amp;lt;" becomes "&lt;" and not "<".
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& e : kEntities) {
        for (size_t at = s.find(e.first); at != std::string::npos; at = s.find(e.first, at + 1))
            s.replace(at, strlen(e.first), e.second);
    }
    return s;
}

}  // namespace zz_test
