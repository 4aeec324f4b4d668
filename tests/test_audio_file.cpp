// Recording files: WAV and raw, appending to an existing recording with the duration
// base, headers for other formats, files that should but do not carry a header, the
// switch, script failures, the directory and its modes. The file format and the directory are
// read once per process, so each test sets the configuration it needs before its first open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_file.h"
#include "host_log.h"
#include "kv_param_local_conf.h"
#include "plugin_config.h"
#include "test_support.h"

namespace {

using zz_test::TempDir;

uint32_t le32(const std::string& s, size_t off)
{
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + off);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

uint16_t le16(const std::string& s, size_t off)
{
    const auto* u = reinterpret_cast<const unsigned char*>(s.data() + off);
    return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

struct Fmt {
    uint16_t format, channels;
    uint32_t rate, byte_rate;
    uint16_t align, bits;
};

// Checks every field of the 44-byte header against the expected format and data size.
void expect_header(const std::string& file, const Fmt& f, uint32_t data_size)
{
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(file, 4), data_size + 36);
    EXPECT_EQ(file.substr(8, 4), "WAVE");
    EXPECT_EQ(file.substr(12, 4), "fmt ");
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le16(file, 20), f.format);
    EXPECT_EQ(le16(file, 22), f.channels);
    EXPECT_EQ(le32(file, 24), f.rate);
    EXPECT_EQ(le32(file, 28), f.byte_rate);
    EXPECT_EQ(le16(file, 32), f.align);
    EXPECT_EQ(le16(file, 34), f.bits);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(le32(file, 40), data_size);
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return s;
}

struct AudioFileTest : ::testing::Test {
    TempDir tmp;
    std::string dir = tmp.file("rec/day");

    void configure(const std::string& suffix, const std::string& enable = "1",
                   const std::string& script = ParamConf::DEFAULT_AUDIO_FILE_NAME_SCRIPT)
    {
        ParamConf& conf = PluginConfig::Param();
        conf.set("audio_file_save_enable", enable);
        conf.set("audio_file_save_fmt", suffix);
        conf.set("audio_file_save_dir", dir);
        conf.set("audio_file_name_script_string", script);
        conf.set("audio_format", "LPCM");
    }

    static param_base_t channel(const std::string& id, int rate = 8000, int bits = 16)
    {
        auto vals = std::make_shared<ParamBase>();
        vals->set("_channel_id", id);
        vals->set("sample_rate", rate);
        vals->set("bits_per_sample", bits);
        return vals;
    }
};

const Fmt kLpcm8k{1, 1, 8000, 16000, 2, 16};

}  // namespace

TEST_F(AudioFileTest, WavRecordingIsWrittenThenAppendedWithDurationBase)
{
    configure("wav");
    const mode_t old_mask = umask(0);   // show the modes asked for, not the ones left by a mask
    mrcp_host::LogCapture logs;
    const std::string path = dir + "/abc.wav";
    const std::string first = pattern(16000, 1);

    auto vals = channel("abc");
    {
        AudioFile af;
        ASSERT_TRUE(af.open(vals));
        EXPECT_EQ(std::string(af.file_path()), path);
        EXPECT_EQ(std::string(af.file_name()), "abc.wav");
        EXPECT_EQ(vals->get("_pcm_file_path").to_string(), path);
        EXPECT_EQ(vals->get("_pcm_file_name").to_string(), "abc.wav");
        EXPECT_EQ(logs.count("Open Audio File OK [" + path + "]", APT_PRIO_DEBUG), 1u);
        EXPECT_EQ(af.get_audio_duration_base(vals), 0u);
        // The header is on disk from the start, before any audio.
        expect_header(zz_test::read_file(path), kLpcm8k, 0);

        for (size_t off = 0; off < first.size(); off += 1600) {
            EXPECT_TRUE(af.write(first.data() + off, 1600));
        }
        EXPECT_FALSE(af.write(nullptr, 10));
        EXPECT_FALSE(af.write(first.data(), 0));
        af.close();
        EXPECT_FALSE(af.write(first.data(), 10));
    }
    umask(old_mask);

    std::string file = zz_test::read_file(path);
    ASSERT_EQ(file.size(), 44u + 16000u);
    expect_header(file, kLpcm8k, 16000);
    EXPECT_EQ(file.substr(44), first);

    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (const std::string& d : {tmp.file("rec"), dir}) {
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
    }

    // A later session with the same name appends, and its times shift by what was there.
    const std::string second = pattern(3200, 2);
    {
        AudioFile af;
        ASSERT_TRUE(af.open(vals));
        EXPECT_EQ(af.get_audio_duration_base(vals), 1000u);   // 16000 bytes at 16000 bytes/s
        EXPECT_TRUE(af.write(second.data(), second.size()));
        // The destructor closes and fixes the header.
    }
    file = zz_test::read_file(path);
    ASSERT_EQ(file.size(), 44u + 19200u);
    expect_header(file, kLpcm8k, 19200);
    EXPECT_EQ(file.substr(44), first + second);
}

TEST_F(AudioFileTest, HeaderFollowsFormatAndStreamFacts)
{
    configure("WAV");
    PluginConfig::Param().set("audio_format", "PCMU");
    auto vals = channel("ulaw", 8000, 8);
    AudioFile af;
    ASSERT_TRUE(af.open(vals));
    af.write("\x7f\xff", 2);
    af.close();
    expect_header(zz_test::read_file(dir + "/ulaw.WAV"), Fmt{7, 1, 8000, 8000, 1, 8}, 2);

    // The format is read at every open; the stream facts come from the channel.
    PluginConfig::Param().set("audio_format", "PCMA");
    auto alaw = channel("alaw", 16000, 8);
    ASSERT_TRUE(af.open(alaw));
    af.close();
    expect_header(zz_test::read_file(dir + "/alaw.WAV"), Fmt{6, 1, 16000, 16000, 1, 8}, 0);
}

TEST_F(AudioFileTest, RawRecordingHasNoHeaderAndCountsWholeFileOnReopen)
{
    configure("pcm");
    auto vals = channel("raw1");
    const std::string first = pattern(8000, 3);
    {
        AudioFile af;
        ASSERT_TRUE(af.open(vals));
        af.write(first.data(), first.size());
    }
    EXPECT_EQ(zz_test::read_file(dir + "/raw1.pcm"), first);

    AudioFile af;
    ASSERT_TRUE(af.open(vals));
    EXPECT_EQ(af.get_audio_duration_base(vals), 500u);
    auto no_rate = channel("raw1");
    no_rate->set("sample_rate", "");
    EXPECT_EQ(af.get_audio_duration_base(no_rate), 0u);
    af.write("xy", 2);
    af.close();
    EXPECT_EQ(zz_test::read_file(dir + "/raw1.pcm"), first + "xy");
}

TEST_F(AudioFileTest, ExistingFilesWithAndWithoutHeader)
{
    configure("wav");
    // A valid recording: 44 + 8000 bytes at 8000 Hz, 16 bits.
    {
        std::string head(44, '\0');
        const std::string body = pattern(8000, 4);
        const std::string existing = std::string("RIFF") + std::string("\x64\x1f\0\0", 4) + "WAVEfmt " +
                                     std::string("\x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0", 20) +
                                     "data" + std::string("\x40\x1f\0\0", 4) + body;
        ASSERT_EQ(existing.size(), 44u + 8000u);
        tmp.write("rec/day/old.wav", existing);
        auto vals = channel("old");
        AudioFile af;
        ASSERT_TRUE(af.open(vals));
        EXPECT_EQ(af.get_audio_duration_base(vals), 500u);
        af.write("ab", 2);
        af.close();
        const std::string file = zz_test::read_file(dir + "/old.wav");
        expect_header(file, kLpcm8k, 8002);
        EXPECT_EQ(file.substr(44), body + "ab");
    }
    // Shorter than a header, or long enough but without the ids: all of it is audio, and
    // a proper header goes in front of it instead of over it.
    struct Case { const char* id; std::string content; size_t base_ms; };
    for (const Case& c : {Case{"short", "0123456789", 0}, Case{"noriff", std::string(1600, 'x'), 100}}) {
        tmp.write(std::string("rec/day/") + c.id + ".wav", c.content);
        auto vals = channel(c.id);
        AudioFile af;
        ASSERT_TRUE(af.open(vals)) << c.id;
        EXPECT_EQ(af.get_audio_duration_base(vals), c.base_ms) << c.id;
        af.write("NEW", 3);
        af.close();
        const std::string file = zz_test::read_file(dir + "/" + c.id + ".wav");
        SCOPED_TRACE(c.id);
        expect_header(file, kLpcm8k, static_cast<uint32_t>(c.content.size() + 3));
        EXPECT_EQ(file.substr(44), c.content + "NEW");
    }
}

TEST_F(AudioFileTest, ScriptFailuresAndUnopenablePaths)
{
    configure("wav", "1",
              "function get_file_name()\n"
              "  if _mode == 'fail' then error('boom') end\n"
              "  return _name\n"
              "end\n");
    mrcp_host::LogCapture logs;
    AudioFile af;

    auto failing = channel("c1");
    failing->set("_mode", "fail");
    EXPECT_FALSE(af.open(failing));
    EXPECT_TRUE(logs.contains("boom", APT_PRIO_ERROR));

    auto unnamed = channel("c2");   // _name absent: the function returns nil
    EXPECT_FALSE(af.open(unnamed));
    EXPECT_TRUE(logs.contains("get_file_name return type is not string", APT_PRIO_ERROR));
    EXPECT_TRUE(failing->get("_pcm_file_path").is_null());
    EXPECT_TRUE(unnamed->get("_pcm_file_name").is_null());

    // Request values may reach the name; they must not lead out of the save directory.
    auto escaping = channel("c3");
    escaping->set("_name", "../../outside");
    EXPECT_FALSE(af.open(escaping));
    EXPECT_FALSE(zz_test::file_exists(tmp.file("outside.wav")));
    EXPECT_FALSE(zz_test::file_exists(tmp.file("rec/outside.wav")));

    // Sub-directories inside it are created.
    auto nested = channel("c4");
    nested->set("_name", "2024/01/c4");
    EXPECT_TRUE(af.open(nested));
    af.close();
    EXPECT_TRUE(zz_test::file_exists(dir + "/2024/01/c4.wav"));

    // A directory where the file should be: the open fails, the names are still stored.
    ASSERT_TRUE(make_dir(dir + "/taken.wav/x"));
    auto blocked = channel("c5");
    blocked->set("_name", "taken");
    logs.clear();
    EXPECT_FALSE(af.open(blocked));
    EXPECT_EQ(logs.count("Open Audio File Failed [" + dir + "/taken.wav]", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(blocked->get("_pcm_file_path").to_string(), dir + "/taken.wav");
    EXPECT_EQ(blocked->get("_pcm_file_name").to_string(), "taken.wav");
    EXPECT_FALSE(af.write("x", 1));
}

class AudioFileDisabled : public AudioFileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AudioFileDisabled, NothingIsRecorded)
{
    configure("wav", GetParam());
    auto vals = channel("abc");
    vals->set("_pcm_file_name", "stale");
    AudioFile af;
    EXPECT_FALSE(af.open(vals));
    EXPECT_EQ(vals->get("_pcm_file_name").to_string(), "");
    EXPECT_FALSE(af.write("x", 1));
    EXPECT_FALSE(zz_test::file_exists(tmp.file("rec")));
}

INSTANTIATE_TEST_SUITE_P(Switch, AudioFileDisabled, ::testing::Values("0", "false", "FALSE", ""));

// The status API switches recording at run time: every open reads the switch.
TEST_F(AudioFileTest, SwitchIsReadAtEveryOpen)
{
    configure("wav", "0");
    int n = 0;
    for (const char* enable : {"0", "1", "0", "1"}) {
        PluginConfig::Param().set("audio_file_save_enable", enable);
        const std::string id = "s" + std::to_string(n++);
        auto vals = channel(id);
        AudioFile af;
        EXPECT_EQ(af.open(vals), enable[0] == '1') << enable;
        af.close();
        EXPECT_EQ(zz_test::file_exists(dir + "/" + id + ".wav"), enable[0] == '1') << enable;
    }
}

// Recordings go into the configured directory or nowhere. The channel id names a file where
// nothing can be created (/proc), so that the test writes no file at the root even when the
// directory is wrongly taken to be the root.
TEST_F(AudioFileTest, EmptyDirectoryTurnsRecordingOff)
{
    dir = "";
    configure("wav");
    mrcp_host::LogCapture logs;
    auto vals = channel("proc/zz-recording");
    AudioFile af;
    EXPECT_FALSE(af.open(vals));
    EXPECT_EQ(logs.count("=> recording off for <proc/zz-recording>: audio_file_save_dir is empty", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(logs.count("", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(vals->get("_pcm_file_name").to_string(), "");
    EXPECT_TRUE(vals->get("_pcm_file_path").is_null());
    EXPECT_FALSE(af.write("x", 1));
}

TEST_F(AudioFileTest, DirectoryThatCannotBeMadeTurnsRecordingOff)
{
    dir = tmp.write("plain-file", "x") + "/rec";
    configure("wav");
    mrcp_host::LogCapture logs;
    auto vals = channel("abc");
    AudioFile af;
    EXPECT_FALSE(af.open(vals));
    EXPECT_EQ(logs.count("=> recording off for <abc>: no directory for [" + dir + "/abc.wav]", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(logs.count("", APT_PRIO_ERROR), 1u);
    EXPECT_EQ(vals->get("_pcm_file_name").to_string(), "");
    EXPECT_FALSE(af.write("x", 1));
}
