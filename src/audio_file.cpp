/*
 * Records a recognition's audio into a file under the configured save directory, as raw audio or
 * with a WAV header. open asks a Lua script for the file name, rejects names with a ".." segment,
 * creates the directories and reopens an existing file instead of truncating it. It then measures
 * the audio already there and writes a header when WAV is wanted. write appends and counts bytes,
 * and close rewrites the header with the final length. get_audio_duration_base turns the audio
 * present before this open into milliseconds, so result times can be placed on the whole file.
 */
#include "audio_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include <apr_file_info.h>
#include <apr_pools.h>

#include "kv_param_grammar_rule.h"
#include "logger.h"
#include "lua_helper.h"
#include "plugin_config.h"
#include "utils.h"

namespace {

// Recordings are shared with the group that processes them, never with everyone.
const apr_fileperms_t kDirPerms =
    APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE | APR_FPROT_GREAD | APR_FPROT_GEXECUTE;
// Owner read/write and group read, matching the directory rights; applied by chmod after every
// open, so a file that already existed gets it too.
const mode_t kFileMode = 0640;

// Read once per process; a later change of the setting does not reach it. The same holds for
// save_dir, get_file_suffix and need_wav.
const std::string& file_name_script()
{
    static const std::string script = PluginConfig::Param().get("audio_file_name_script_string").to_string();
    return script;
}

const std::string& save_dir()
{
    static const std::string dir = get_abs_path(PluginConfig::Param().get("audio_file_save_dir").to_string());
    return dir;
}

// The name comes from a deployment script that may copy request values into it; a ".."
// segment would put the recording outside the configured directory.
bool escapes_dir(const std::string& name)
{
    // Splits on '/' and compares each whole segment: "a/../b" yields "a", "..", "b" and is
    // rejected, while "a..b" or "..x" pass.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

// Creates only the directory part of file_path with any missing parents, e.g. "/data/rec/a.wav"
// gives "/data/rec". A backslash is looked for only when no slash exists.
bool make_dir(const std::string& file_path)
{
    size_t pos = file_path.rfind('/');
    if (pos == std::string::npos) pos = file_path.rfind('\\');
    if (pos == std::string::npos || pos == 0) return true;   // current or root directory
    const std::string dir = file_path.substr(0, pos);

    apr_pool_t* pool = nullptr;
    // A pool per call, destroyed right after, so the recursive creation keeps no memory.
    if (apr_pool_create(&pool, parent_pool()) != APR_SUCCESS || pool == nullptr) return false;
    const apr_status_t st = apr_dir_make_recursive(dir.c_str(), kDirPerms, pool);
    apr_pool_destroy(pool);
    return st == APR_SUCCESS;
}

// The defaults describe 8 kHz 16-bit mono PCM (byteRate 8000 * 16 / 8 = 16000, blockAlign 2); both
// size fields stay 0 until write_wav_info fills them.
WavHeader AudioFile::template_header()
{
    WavHeader h;
    std::memcpy(h._info_head.riff.descriptor.id, "RIFF", 4);
    h._info_head.riff.descriptor.size = 0;
    std::memcpy(h._info_head.riff.type, "WAVE", 4);
    WAVEHeader& w = h._info_head.wave;
    std::memcpy(w.descriptor.id, "fmt ", 4);
    w.descriptor.size = 16;
    w.audioFormat = 1;
    w.numChannels = 1;
    w.sampleRate = 8000;
    w.byteRate = 16000;
    w.blockAlign = 2;
    w.bitsPerSample = 16;
    std::memcpy(h._data_head.descriptor.id, "data", 4);
    h._data_head.descriptor.size = 0;
    return h;
}

AudioFile::AudioFile() : _audio_src_len(0), _audio_new_len(0), _audio_sample(0), _wav_head(template_header()) {}

AudioFile::~AudioFile()
{
    close();
}

bool AudioFile::is_enable_save()
{
    // Read at every open: the status API switches recording at run time, from the next
    // recognition on.
    return PluginConfig::Param().get("audio_file_save_enable").is_true();
}

std::string AudioFile::get_file_suffix()
{
    static const std::string suffix = PluginConfig::Param().get("audio_file_save_fmt").to_string();
    return suffix;
}

bool AudioFile::need_wav()
{
    static const bool wav = [] {
        const std::string suffix = get_file_suffix();
        return suffix.find("wav") != std::string::npos || suffix.find("WAV") != std::string::npos;
    }();
    return wav;
}

// Also clears _file_path and records the sample rate. On a script failure or a rejected name it
// returns empty, and open then stops without setting "_pcm_file_name". A name "abc" with suffix
// "wav" gives "<dir>/abc.wav".
std::string AudioFile::get_audio_full_path(const param_base_t& vals)
{
    _file_path.clear();
    if (!vals) return "";
    const std::string& script = file_name_script();
    _audio_sample = vals->get("sample_rate").to_size_t();

    LuaHelper lua;
    _file_name = lua.call(script, "get_file_name", vals->snapshot());
    if (_file_name.empty()) {
        LOG_ERROR("%s", lua.last_error());
        return "";
    }
    if (escapes_dir(_file_name)) {
        LOG_ERROR("=> audio file name [%s] leaves the save directory", _file_name.c_str());
        _file_name.clear();
        return "";
    }
    const std::string& dir = save_dir();
    _file_name = _file_name + "." + get_file_suffix();
    return dir + "/" + _file_name;
}

bool AudioFile::open(const param_base_t& vals)
{
    if (!vals) return false;
    if (!is_enable_save()) {
        vals->set("_pcm_file_name", "");
        return false;
    }
    // Recordings go into the configured directory or nowhere: an empty setting would put
    // them at the root of the file system.
    if (save_dir().empty()) {
        LOG_ERROR("=> recording off for <%s>: audio_file_save_dir is empty", vals->get("_channel_id").to_c_str());
        vals->set("_pcm_file_name", "");
        return false;
    }
    _file_path = get_audio_full_path(vals);
    if (_file_path.empty()) return false;

    if (!make_dir(_file_path)) {
        LOG_ERROR("=> recording off for <%s>: no directory for [%s]", vals->get("_channel_id").to_c_str(),
                  _file_path.c_str());
        vals->set("_pcm_file_name", "");
        _file_path.clear();
        return false;
    }

    // Reopening for the next recognition resets stream flags and the count of new bytes;
    // _audio_src_len is measured from the file below.
    if (_file.is_open()) _file.close();
    _file.clear();
    _audio_new_len = 0;

    // An existing file is opened without truncation, so earlier audio stays and this recognition
    // appends after it.
    const bool exists = access(_file_path.c_str(), F_OK) == 0;
    if (exists) {
        _file.open(_file_path, std::ios::in | std::ios::out | std::ios::binary);
    } else {
        // Created readable as well, so that the length checks below work on it.
        _file.open(_file_path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        _audio_src_len = 0;
    }
    chmod(_file_path.c_str(), kFileMode);

    if (!_file.is_open()) {
        LOG_ERROR("Open Audio File Failed [%s]", _file_path.c_str());
    } else {
        LOG_DEBUG("Open Audio File OK [%s]", _file_path.c_str());
        // Also resets _wav_head: a valid header already in the file is kept and not counted as
        // audio.
        _audio_src_len = get_file_audio_len();
        if (need_wav()) {
            // A non-empty file with no valid header is raw audio; it is shifted by one header's
            // size so the header written next lands on zeros, not on audio.
            if (!_wav_head.is_wav && _audio_src_len > 0) insert_header_room();
            const std::string format = PluginConfig::Param().get("audio_format").to_string();
            const int sample_rate = vals->get("sample_rate").to_int();
            const int bits = vals->get("bits_per_sample").to_int();
            WAVEHeader& w = _wav_head._info_head.wave;
            // WAV format tags: 7 is mu-law, 6 is A-law, 1 is linear PCM. With 8000 Hz and 16 bits,
            // byteRate is 16000 and blockAlign is 2 for the one channel.
            w.audioFormat = format == "PCMU" ? 7 : (format == "PCMA" ? 6 : 1);
            w.sampleRate = static_cast<uint32_t>(sample_rate);
            w.bitsPerSample = static_cast<uint16_t>(bits);
            w.byteRate = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(sample_rate) * bits / 8));
            w.blockAlign = static_cast<uint16_t>(static_cast<int64_t>(w.numChannels) * bits / 8);
            write_wav_info();
        }
        _file.clear();
        // Write position at the end, so write appends after the header and any earlier audio.
        _file.seekp(0, std::ios::end);
    }

    // Set even when opening failed; the return value tells whether recording runs.
    vals->set("_pcm_file_path", _file_path);
    vals->set("_pcm_file_name", _file_name);
    return _file.is_open();
}

bool AudioFile::insert_header_room()
{
    _file.clear();
    _file.seekg(0, std::ios::beg);
    // The whole file is read into memory before being written back one header further on.
    std::vector<char> content((std::istreambuf_iterator<char>(_file)), std::istreambuf_iterator<char>());
    _file.clear();
    _file.seekp(0, std::ios::beg);
    const char room[WavHeader::kHeadSize] = {0};
    _file.write(room, sizeof(room));
    _file.write(content.data(), static_cast<std::streamsize>(content.size()));
    _file.flush();
    return static_cast<bool>(_file);
}

size_t AudioFile::get_file_audio_len()
{
    if (!_file.is_open()) return 0;
    // A header is only taken from the file when it is one; anything else keeps the
    // template, and the file's content is all audio.
    _wav_head = template_header();
    _file.clear();
    _file.seekg(0, std::ios::end);
    const std::streamoff end = _file.tellg();
    if (end <= 0) return 0;
    size_t len = static_cast<size_t>(end);
    // A file shorter than a header is counted entirely as audio.
    if (need_wav() && len >= WavHeader::kHeadSize) {
        char buf[WavHeader::kHeadSize];
        _file.seekg(0, std::ios::beg);
        if (_file.read(buf, sizeof(buf))) {
            WavHeader read;
            if (read.readHeader(buf)) {
                _wav_head = read;
                len -= WavHeader::kHeadSize;
            }
        }
        _file.clear();
    }
    return len;
}

bool AudioFile::write(const char* data, size_t data_len)
{
    if (data == nullptr || data_len == 0 || !_file.is_open()) return false;
    _file.write(data, static_cast<std::streamsize>(data_len));
    // The running count that close turns into the header's data size.
    _audio_new_len += data_len;
    return true;
}

void AudioFile::write_wav_info()
{
    if (!_file.is_open()) return;
    // Sizes are cut to 32 bits. The RIFF size adds the 36 header bytes after that field, e.g.
    // 16000 bytes of audio give 16000 and 16036.
    const uint32_t data_size = static_cast<uint32_t>(_audio_src_len + _audio_new_len);
    _wav_head._data_head.descriptor.size = data_size;
    _wav_head._info_head.riff.descriptor.size = data_size + 36;
    char buf[WavHeader::kHeadSize];
    _wav_head.writeHeader(buf);
    _file.clear();
    _file.seekp(0, std::ios::beg);
    _file.write(buf, sizeof(buf));
}

void AudioFile::close()
{
    if (!_file.is_open()) return;
    // The header is rewritten before closing; both counts are cleared for the next open.
    if (need_wav()) write_wav_info();
    _file.close();
    _audio_src_len = 0;
    _audio_new_len = 0;
}

// Counts only audio present before the current open. For 8000 Hz 16-bit (16000 bytes/s), 32000
// earlier bytes give a base of 2000 ms; a rate of zero or less gives 0.
size_t AudioFile::get_audio_duration_base(const param_base_t& vals) const
{
    if (!vals) return 0;
    const int64_t rate = static_cast<int64_t>(vals->get("sample_rate").to_int()) * vals->get("bits_per_sample").to_int() / 8;
    if (rate <= 0) return 0;
    return static_cast<size_t>(static_cast<uint64_t>(_audio_src_len) * 1000 / static_cast<uint64_t>(rate));
}
