// The 44-byte RIFF/WAVE header of a recording: one "fmt " chunk followed by the "data"
// chunk header; all numbers little-endian on disk.
#pragma once

#include <cstddef>
#include <cstdint>

struct chunk {
    char id[4];
    uint32_t size;
};

struct RIFFHeader {
    chunk descriptor;   // "RIFF", file size - 8
    char type[4];       // "WAVE"
};

struct WAVEHeader {
    chunk descriptor;   // "fmt ", 16
    uint16_t audioFormat;
    uint16_t numChannels;
    uint32_t sampleRate;
    uint32_t byteRate;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
};

struct DATAHeader {
    chunk descriptor;   // "data", bytes of audio
};

struct CombinedHeader {
    RIFFHeader riff;
    WAVEHeader wave;
};

class WavHeader {
public:
    static constexpr size_t kHeadSize = 44;

    WavHeader();

    // Accepts the first 44 bytes of a file when they carry the RIFF (or RIFX), WAVE and
    // "fmt " ids; the header is emptied first either way, so a false result leaves it empty.
    bool readHeader(const char* buffer);
    // Fills the first 44 bytes of buffer.
    void writeHeader(char* buffer) const;
    static size_t HeadSize() { return kHeadSize; }

    CombinedHeader _info_head;
    DATAHeader _data_head;
    bool is_wav = false;   // a header was read from a file
};
