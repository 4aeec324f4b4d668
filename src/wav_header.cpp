/*
 * Converts between the 44-byte header at the start of a WAV file and the fields of WavHeader.
 * readHeader checks the RIFF (or RIFX), WAVE and "fmt " ids and unpacks each field from its fixed
 * offset. writeHeader packs the same fields back at the same offsets. The byte helpers build each
 * number one byte at a time, least significant first, so neither the host's byte order nor the
 * buffer's alignment matters.
 */
#include "wav_header.h"

#include <cstring>

namespace {

void put16(char* p, uint16_t v)
{
    // Low byte first: put16(p, 0x1234) writes 0x34 and then 0x12.
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

void put32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint16_t get16(const char* p)
{
    // Going through unsigned char before shifting stops a byte such as 0xFF from sign-extending
    // through char into the upper bits.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

uint32_t get32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
           (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace

// Both headers start zeroed, so writeHeader before any successful readHeader writes zero ids and
// sizes.
WavHeader::WavHeader()
{
    std::memset(&_info_head, 0, sizeof(_info_head));
    std::memset(&_data_head, 0, sizeof(_data_head));
}

bool WavHeader::readHeader(const char* buffer)
{
    // The header is cleared before any check, so a rejected buffer leaves nothing behind from an
    // earlier read.
    std::memset(&_info_head, 0, sizeof(_info_head));
    std::memset(&_data_head, 0, sizeof(_data_head));
    is_wav = false;
    if (buffer == nullptr) return false;
    // The buffer must hold at least 44 readable bytes. Only the ids at offsets 0, 8 and 12 are
    // checked; the data id at 36 is copied as it is.
    if ((std::memcmp(buffer, "RIFF", 4) != 0 && std::memcmp(buffer, "RIFX", 4) != 0) ||
        std::memcmp(buffer + 8, "WAVE", 4) != 0 || std::memcmp(buffer + 12, "fmt ", 4) != 0) {
        return false;
    }
    RIFFHeader& riff = _info_head.riff;
    std::memcpy(riff.descriptor.id, buffer, 4);
    riff.descriptor.size = get32(buffer + 4);
    std::memcpy(riff.type, buffer + 8, 4);
    WAVEHeader& wave = _info_head.wave;
    std::memcpy(wave.descriptor.id, buffer + 12, 4);
    wave.descriptor.size = get32(buffer + 16);
    wave.audioFormat = get16(buffer + 20);
    wave.numChannels = get16(buffer + 22);
    // Bytes 24 to 27 read 44 AC 00 00 give 0x0000AC44, that is 44100.
    wave.sampleRate = get32(buffer + 24);
    wave.byteRate = get32(buffer + 28);
    wave.blockAlign = get16(buffer + 32);
    wave.bitsPerSample = get16(buffer + 34);
    std::memcpy(_data_head.descriptor.id, buffer + 36, 4);
    _data_head.descriptor.size = get32(buffer + 40);
    is_wav = true;
    return true;
}

// buffer needs room for 44 bytes. The offsets mirror readHeader, so an accepted header is written
// back byte for byte.
void WavHeader::writeHeader(char* buffer) const
{
    const RIFFHeader& riff = _info_head.riff;
    std::memcpy(buffer, riff.descriptor.id, 4);
    put32(buffer + 4, riff.descriptor.size);
    std::memcpy(buffer + 8, riff.type, 4);
    const WAVEHeader& wave = _info_head.wave;
    std::memcpy(buffer + 12, wave.descriptor.id, 4);
    put32(buffer + 16, wave.descriptor.size);
    put16(buffer + 20, wave.audioFormat);
    put16(buffer + 22, wave.numChannels);
    put32(buffer + 24, wave.sampleRate);
    put32(buffer + 28, wave.byteRate);
    put16(buffer + 32, wave.blockAlign);
    put16(buffer + 34, wave.bitsPerSample);
    std::memcpy(buffer + 36, _data_head.descriptor.id, 4);
    put32(buffer + 40, _data_head.descriptor.size);
}
