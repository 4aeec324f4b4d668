// Encrypted password texts: made by the companion tool (run as a program) or, for the texts it
// would never make, by the cipher library right here; decoded by vx_decode_pwd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_log.h"
#include "plugin_config.h"
#include "test_support.h"
#include "vxpasswd.h"

// Declared here so posix_spawn can hand the test's own environment to the tool; the tool must see
// the same variables as the test.
extern char** environ;

using mrcp_host::LogCapture;
using zz_test::TempDir;

namespace {

// Result of one tool run: how it exited and everything it wrote to standard output.
struct ToolRun {
    int status = -1;   // exit status, -1 when it did not exit normally
    std::string out;
};

// Runs the tool with args, feeding input on its standard input.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "")
{
    // Standard input and output go through files in a scratch directory rather than pipes, so
    // nothing is read until the child has exited. The files are removed when `dir` goes out of
    // scope on return.
    TempDir dir;
    const std::string in = dir.write("in", input);
    const std::string out = dir.file("out");
    // The tool path is both the program run and its argv[0]. posix_spawn does no PATH search, so
    // VX_ENCRYPT_PWD_PATH must be a usable path.
    std::vector<std::string> all = {VX_ENCRYPT_PWD_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into the strings held by `all`, which is not changed again, so they stay
    // valid through the spawn.
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptors 0 and 1 are redirected in the child; standard error is inherited from the
    // test.
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ToolRun run;
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // If the spawn fails, `run` keeps status -1 and empty output, which callers treat as a failed
    // run.
    if (rc != 0) return run;
    int status = 0;
    // status stays -1 when waitpid fails or the child is ended by a signal. The output file is
    // still read, so any partial output shows up in a failure message.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = zz_test::read_file(out);
    return run;
}

// The tool's text for secret (one line, its line feed dropped); "" when it failed.
std::string tool_encrypt(const std::string& secret, const std::vector<std::string>& opts = {})
{
    std::vector<std::string> args = opts;
    // "--" ends the options, so a secret that starts with "-" is taken as the secret and not as an
    // option.
    args.push_back("--");
    args.push_back(secret);
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    // A good run prints exactly one text followed by a line feed. Any other result gives "", which
    // no decode accepts as this secret.
    if (r.status != 0 || r.out.empty() || r.out.back() != '\n') return "";
    r.out.pop_back();
    EXPECT_EQ(r.out.find('\n'), std::string::npos);
    return r.out;
}

std::string b64(const std::string& raw)
{
    // Base64 needs 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes.
    // For 16 bytes that is 4*6+1 = 25.
    std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(raw.data()),
                                  static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

std::string unb64(const std::string& text)
{
    // Decoding never yields more bytes than there are input characters.
    std::vector<unsigned char> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    // EVP_DecodeBlock returns 3 bytes for every 4 characters, counting "=" padding as zero bytes.
    // Each trailing "=" is therefore taken off the length: "QQ==" gives n=3 and pad=2, so 1 byte
    // is returned.
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n) - pad);
}

// CBC with PKCS#7 padding, as the texts are made.
std::string cbc_encrypt(const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv,
                        const std::string& plain)
{
    // PKCS#7 adds 1 to 16 bytes, so 16 spare bytes always fit. A 16-byte plaintext becomes 32
    // bytes.
    std::vector<unsigned char> out(plain.size() + 16);
    int n1 = 0;
    int n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The steps short-circuit, so a failed step skips the rest. ok=false then fails the test.
    const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n1 + n2));
}

// AES-256-CBC under the key and iv of k, with the built-in keys by default.
std::string aes(const std::string& plain, const vx_pwd_keys_t& k = vx_pwd_builtin_keys())
{
    return cbc_encrypt(EVP_aes_256_cbc(), k.key, k.iv, plain);
}

// SM4-CBC uses its own key but the same iv as AES.
std::string sm4(const std::string& plain, const vx_pwd_keys_t& k = vx_pwd_builtin_keys())
{
    return cbc_encrypt(EVP_sm4_cbc(), k.sm4key, k.iv, plain);
}

// Lowercase hex, two digits per byte with the high nibble first: 0xA5 gives "a5".
std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

vx_pwd_keys_t random_keys()
{
    vx_pwd_keys_t k;
    // Every byte of the struct is random, so the key, SM4 key and iv all come out random.
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof(k)), 1);
    return k;
}

// The key file layout: three lines holding the AES key, the SM4 key and the iv, in hex.
std::string key_file_text(const vx_pwd_keys_t& k)
{
    return hex(k.key, sizeof(k.key)) + "\n" + hex(k.sm4key, sizeof(k.sm4key)) + "\n" + hex(k.iv, sizeof(k.iv)) + "\n";
}

// Every test starts and ends on the built-in keys.
class VxPasswd : public ::testing::Test {
protected:
    // An empty path selects the built-in keys, so a key file loaded by one test cannot reach the
    // next.
    void SetUp() override { vx_pwd_keys_load(""); }
    void TearDown() override { vx_pwd_keys_load(""); }
};

// Each form pairs the tool option with the tag its raw text must start with; the untagged form has
// neither.
struct Form {
    const char* label;
    std::vector<std::string> opts;
    const char* tag;
};
const Form FORMS[] = {
    {"untagged", {}, ""},
    {"AES-", {"--aes"}, "AES-"},
    {"SM4-", {"--sm4"}, "SM4-"},
};

}  // namespace

TEST_F(VxPasswd, EveryFormRoundTripsWithTheBuiltInKeys)
{
    // The secrets cover an empty one, exactly one 16-byte block, multibyte UTF-8 and one longer
    // than several blocks.
    const std::string secrets[] = {"p@ssw0rd", "", "exactly16bytes!!", "ünïcødé 密码", std::string(100, 'x') + "-end"};
    for (const auto& f : FORMS) {
        for (const auto& secret : secrets) {
            SCOPED_TRACE(std::string(f.label) + " [" + secret + "]");
            const std::string text = tool_encrypt(secret, f.opts);
            const std::string raw = unb64(text);
            const size_t tag_len = strlen(f.tag);
            EXPECT_EQ(raw.substr(0, tag_len), f.tag);
            // Both fillers and the padding around the secret.
            EXPECT_EQ(raw.size(), tag_len + (secret.size() + 16) / 16 * 16 + 16);
            // pwd starts out non-empty, so a success has to overwrite it.
            std::string pwd = "previous";
            EXPECT_TRUE(vx_decode_pwd(text.c_str(), &pwd));
            EXPECT_EQ(pwd, secret);
        }
    }
    // Standard input (a line end dropped), and a text broken into 64-character lines.
    const ToolRun r = run_tool({"--sm4"}, std::string(120, 's') + "\r\n");
    ASSERT_EQ(r.status, 0);
    // Drops the line feed the tool prints.
    std::string text = r.out.substr(0, r.out.size() - 1);
    ASSERT_GT(text.size(), 128u);
    // Inserts a line feed after every 64 characters. The step is 65 because each insertion moves
    // the following text up by one: breaks go at 64, 129, and so on.
    for (size_t p = 64; p < text.size(); p += 65) text.insert(p, "\n");
    std::string pwd;
    EXPECT_TRUE(vx_decode_pwd(text.c_str(), &pwd));
    EXPECT_EQ(pwd, std::string(120, 's'));
}

TEST_F(VxPasswd, NullAndEmptyArguments)
{
    std::string pwd = "previous";
    // A null text fails and leaves pwd as it was.
    EXPECT_FALSE(vx_decode_pwd(nullptr, &pwd));
    EXPECT_EQ(pwd, "previous");
    EXPECT_FALSE(vx_decode_pwd(tool_encrypt("x").c_str(), nullptr));
    // An empty text succeeds and yields an empty secret.
    EXPECT_TRUE(vx_decode_pwd("", &pwd));
    EXPECT_EQ(pwd, "");
}

TEST_F(VxPasswd, WholeBlocksAreAesEvenWhenTheyStartWithTheSm4Tag)
{
    // A first block of our choosing ("SM4-..."), chained into an AES text of the rest: the
    // first plaintext block comes out as noise, the rest as encrypted.
    const std::string first = "SM4-0123456789ab";
    const vx_pwd_keys_t& k = vx_pwd_builtin_keys();
    // Using the first block as the iv makes `rest` the CBC continuation of `first`. Decrypting raw
    // as AES therefore turns only the first block into noise.
    const std::string rest = cbc_encrypt(EVP_aes_256_cbc(), k.key, reinterpret_cast<const unsigned char*>(first.data()),
                                         "the-tail-of-the-secret" + std::string("FILLER!!"));
    const std::string raw = first + rest;
    // raw starts with "SM4-" yet is whole blocks long, and so is decoded as untagged AES.
    ASSERT_EQ(raw.size() % 16, 0u);
    std::string pwd;
    ASSERT_TRUE(vx_decode_pwd(b64(raw).c_str(), &pwd));
    // Dropping 8 bytes from each end leaves 8 noise bytes of the first block in front of the tail.
    // The last 8 bytes are dropped whatever they hold.
    ASSERT_EQ(pwd.size(), 8 + strlen("the-tail-of-the-secret"));
    EXPECT_EQ(pwd.substr(8), "the-tail-of-the-secret");
}

TEST_F(VxPasswd, TextsWithoutASecretLeavePwdUnchanged)
{
    // The secret sits between two 8-byte fillers, as the tool builds it.
    const std::string filled = "12345678" + std::string("the secret") + "87654321";
    vx_pwd_keys_t other;
    memset(&other, 0x11, sizeof(other));
    struct Case {
        const char* label;
        std::string text;
    };
    // The cases cover wrong keys, lengths that are not whole blocks, tags not spelled exactly
    // "AES-" or "SM4-", plaintexts shorter than the 16 filler bytes, and text that is not base64.
    const Case cases[] = {
        {"wrong AES key", b64(aes(filled, other))},
        {"wrong SM4 key", b64("SM4-" + sm4(filled, other))},
        {"last block cut off", b64(aes(filled + filled).substr(0, 48))},
        {"untagged, not whole blocks", b64("XYZ-" + aes(filled))},
        {"tag in the wrong case", b64("aes-" + aes(filled))},
        {"tag alone", b64("SM4-")},
        {"tag and a part block", b64("AES-" + aes(filled).substr(0, 10))},
        {"three bytes", b64("AES")},
        {"15-byte plaintext", b64(aes("123456789012345"))},
        {"empty plaintext, tagged", b64("SM4-" + sm4(""))},
        {"not base64", "!!!!****"},
    };
    for (const auto& c : cases) {
        std::string pwd = "previous";
        EXPECT_FALSE(vx_decode_pwd(c.text.c_str(), &pwd)) << c.label;
        EXPECT_EQ(pwd, "previous") << c.label;
    }
    // Exactly the two fillers: an empty secret, and true.
    std::string pwd = "previous";
    // A 16-byte plaintext is only the fillers, so decoding succeeds with an empty secret.
    EXPECT_TRUE(vx_decode_pwd(b64(aes("1234567887654321")).c_str(), &pwd));
    EXPECT_EQ(pwd, "");
}

TEST_F(VxPasswd, KeyFileKeysAreUsedOnceLoaded)
{
    TempDir dir;
    const vx_pwd_keys_t k = random_keys();
    const std::string file = dir.write("keys.hex", key_file_text(k));
    // Upper case, CR LF and blank lines are fine too.
    std::string loose = "\r\n  " + key_file_text(k) + "\n";
    for (char& ch : loose) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The search starts past the leading "\r\n" so the first line end is not doubled. It resumes
    // at p+2, past the new "\r" and its "\n".
    for (size_t p = loose.find('\n', 3); p != std::string::npos; p = loose.find('\n', p + 2)) loose.insert(p, "\r");
    const std::string loose_file = dir.write("loose.hex", loose);

    // Made with k directly rather than by the tool, so it can be decoded only once k is loaded.
    const std::string fixed = b64("SM4-" + sm4("12345678fixed-secret87654321", k));
    // Wrong keys pass the padding check about one time in 256, and give
    // garbage then; what must never happen is the secret coming out.
    const auto reveals_fixed = [&fixed] {
        std::string out;
        return vx_decode_pwd(fixed.c_str(), &out) && out == "fixed-secret";
    };
    EXPECT_FALSE(reveals_fixed());   // still the built-in keys
    std::string pwd = "previous";

    // Both spellings of the file must load the same keys.
    for (const std::string& path : {file, loose_file}) {
        ASSERT_TRUE(vx_pwd_keys_load(path)) << path;
        EXPECT_TRUE(vx_decode_pwd(fixed.c_str(), &pwd));
        EXPECT_EQ(pwd, "fixed-secret");
        for (const auto& f : FORMS) {
            std::vector<std::string> opts = f.opts;
            // The tool reads the same file, so its texts must decode under the loaded keys.
            opts.insert(opts.end(), {"--key-file", path});
            const std::string text = tool_encrypt("from-the-file", opts);
            EXPECT_TRUE(vx_decode_pwd(text.c_str(), &pwd)) << f.label;
            EXPECT_EQ(pwd, "from-the-file") << f.label;
        }
    }
    // An empty setting goes back to the built-in keys.
    EXPECT_TRUE(vx_pwd_keys_load(""));
    EXPECT_TRUE(vx_decode_pwd(tool_encrypt("built-in").c_str(), &pwd));
    EXPECT_EQ(pwd, "built-in");
    EXPECT_FALSE(reveals_fixed());
}

TEST_F(VxPasswd, AnUnusableKeyFileLeavesTheBuiltInKeysAndNamesOnlyTheFile)
{
    TempDir dir;
    const vx_pwd_keys_t k = random_keys();
    const std::string good = dir.write("good.hex", key_file_text(k));
    // The hex of each key part; no log line may contain any of them or their pieces.
    const std::string a = hex(k.key, 32);
    const std::string s = hex(k.sm4key, 16);
    const std::string v = hex(k.iv, 16);
    struct Case {
        const char* name;
        const char* content;   // nullptr: no such file
        std::string text;
    };
    const Case cases[] = {
        {"missing.hex", nullptr, ""},
        {"two-lines.hex", "", a + "\n" + s + "\n"},
        {"four-lines.hex", "", a + "\n" + s + "\n" + v + "\n" + v + "\n"},
        {"short-key.hex", "", a.substr(1) + "\n" + s + "\n" + v + "\n"},
        {"swapped.hex", "", s + "\n" + a + "\n" + v + "\n"},
        {"not-hex.hex", "", a + "\n" + s.substr(0, 31) + "g\n" + v + "\n"},
        {"inner-space.hex", "", a + "\n" + s.substr(0, 16) + " " + s.substr(16) + "\n" + v + "\n"},
    };
    const std::string builtin_text = b64(aes("12345678built-in87654321"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.content ? dir.write(c.name, c.text) : dir.file(c.name);
        // The good keys are loaded first, so the decode of builtin_text below shows that a failed
        // load falls back to the built-in keys rather than keeping the file's.
        ASSERT_TRUE(vx_pwd_keys_load(good));
        LogCapture cap;
        EXPECT_FALSE(vx_pwd_keys_load(path));
        // Exactly one error line names the file.
        EXPECT_EQ(cap.count("=> pwd_key_file:[" + path + "] ", APT_PRIO_ERROR), 1u);
        for (const auto& line : cap.lines()) {
            for (const std::string& secret : {a, s, v, a.substr(1), s.substr(0, 16), s.substr(16)}) {
                EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
            }
        }
        std::string pwd;
        EXPECT_TRUE(vx_decode_pwd(builtin_text.c_str(), &pwd));
        EXPECT_EQ(pwd, "built-in");

        // The tool refuses it too, and makes nothing.
        const ToolRun r = run_tool({"--key-file", path, "x"});
        // The tool exits with status 1 and prints nothing for a file it cannot use.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
    // A good file says so, without the keys either.
    LogCapture cap;
    ASSERT_TRUE(vx_pwd_keys_load(good));
    EXPECT_TRUE(cap.contains("=> pwd_key_file:[" + good + "] loaded", APT_PRIO_INFO));
    for (const auto& line : cap.lines()) EXPECT_EQ(line.text.find(s), std::string::npos);
}

TEST_F(VxPasswd, LoadingThePluginConfigurationLoadsTheKeyFile)
{
    TempDir root;
    const vx_pwd_keys_t k = random_keys();
    root.write("keys/pwd.hex", key_file_text(k));
    root.write("plugin/.keep", "");
    root.write("bin/.keep", "");
    // The configuration names the key file through this variable; the expected log line shows the
    // expanded path.
    ASSERT_EQ(setenv("ZZ_TEST_KEY_DIR", root.file("keys").c_str(), 1), 0);
    root.write("conf/host_k.toml", "[service]\npwd_key_file = \"$ZZ_TEST_KEY_DIR/pwd.hex\"\n[api]\ncredentials_file = \"" +
                                       root.file("cred") + "\"\n");
    root.write("cred", "AK####SK");
    const std::string text = tool_encrypt("configured", {"--sm4", "--key-file", root.file("keys/pwd.hex")});

    LogCapture cap;
    // Loading this configuration must load the key file as a side effect, so the SM4 text made
    // with it then decodes.
    ASSERT_TRUE(PluginConfig::init(root.path() + "/plugin/", "host_k"));
    EXPECT_TRUE(cap.contains("pwd_key_file => \t " + root.file("keys/pwd.hex"), APT_PRIO_INFO));
    std::string pwd;
    EXPECT_TRUE(vx_decode_pwd(text.c_str(), &pwd));
    EXPECT_EQ(pwd, "configured");
}

TEST_F(VxPasswd, DecodesRunAlongsideAKeyChange)
{
    TempDir dir;
    const std::string file = dir.write("keys.hex", key_file_text(random_keys()));
    // Made with the built-in keys, so a decode gives the secret only while those keys are active.
    const std::string text = tool_encrypt("concurrent");
    std::atomic<bool> stop{false};
    std::atomic<int> decoded{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string pwd;
                if (vx_decode_pwd(text.c_str(), &pwd) && pwd == "concurrent") decoded.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // The keys flip between the file and the built-in ones 50 times while the readers decode.
        vx_pwd_keys_load(i % 2 ? "" : file);
    }
    // Ending on the built-in keys lets the readers eventually succeed, so the wait below can end
    // well before its 10 seconds.
    vx_pwd_keys_load("");
    EXPECT_TRUE(zz_test::wait_until([&] { return decoded.load() > 0; }, std::chrono::milliseconds(10000)));
    // The readers stop only after at least one good decode has been seen or the wait has timed
    // out.
    stop = true;
    for (auto& t : readers) t.join();
}
