// Recording of the audio a cloud session sends: a raw file or a WAV file with a 44-byte
// header, named by the file-name script, appended to when the same name comes again.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#include "kv_param_base.h"
#include "wav_header.h"

// Creates, owner rwx and group r-x, every missing directory on the way to the directory
// that holds file_path (the text before its last "/", or before its last backslash when
// it has no "/"). A path without either separator needs no directory. False on failure.
bool make_dir(const std::string& file_path);

// No lock of its own: the owner serialises open, write, close and get_audio_duration_base.
class AudioFile {
public:
    AudioFile();
    virtual ~AudioFile();
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Names, creates and opens the recording for the channel store vals and stores
    // "_pcm_file_path" and "_pcm_file_name" in it; true when the file is open.
    bool open(const param_base_t& vals);
    // Appends to the open file; false for null data, no data or no open file.
    bool write(const char* data, size_t data_len);
    // Writes the final WAV header (for WAV recordings) and closes.
    void close();

    // Milliseconds of audio that were already in the file when it was opened, so that
    // segment times can refer to the whole recording; 0 when the rate is unknown.
    size_t get_audio_duration_base(const param_base_t& vals) const;
    // Directory + "/" + script name + "." + suffix; "" when the script gives no name.
    std::string get_audio_full_path(const param_base_t& vals);
    // The 44-byte header with the current lengths, at the start of the open file.
    void write_wav_info();
    // Bytes of audio in the open file (its length less a valid WAV header).
    size_t get_file_audio_len();

    // The recording switch, read at every call (the status API changes it at run time).
    static bool is_enable_save();
    // The file format, read once per process.
    static std::string get_file_suffix();
    static bool need_wav();

    const char* file_path() const { return _file_path.c_str(); }
    const char* file_name() const { return _file_name.c_str(); }

private:
    static WavHeader template_header();
    // Moves existing content 44 bytes on so the header goes in front of it, not over it.
    bool insert_header_room();

    std::string _file_path;
    std::string _file_name;
    std::fstream _file;
    size_t _audio_src_len;   // audio already in the file when it was opened
    size_t _audio_new_len;   // audio written since
    size_t _audio_sample;
    WavHeader _wav_head;
};
