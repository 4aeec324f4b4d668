#include "vxpasswd.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "logger.h"
#include "utils.h"

namespace {

// Whatever makes the encrypted texts must use these same values (tools/vx_encrypt_pwd does,
// through vx_pwd_builtin_keys).
const vx_pwd_keys_t BUILTIN_KEYS = {
    {0xac, 0x39, 0x76, 0x75, 0xec, 0x8c, 0x8f, 0xdb, 0x2d, 0xfe, 0x88, 0x70, 0xc3, 0x17, 0xd2, 0x21,
     0x5f, 0x79, 0x61, 0x77, 0xae, 0xe5, 0x48, 0x11, 0x2d, 0xab, 0xf2, 0xcf, 0xc7, 0xca, 0x80, 0x45},
    {0xeb, 0x8f, 0x4d, 0x68, 0x88, 0x84, 0xbb, 0xe2, 0x2c, 0x45, 0xf1, 0x8e, 0x57, 0x76, 0x1c, 0x43},
    {0xd5, 0x44, 0x4a, 0x44, 0xfc, 0x0a, 0x4d, 0x1e, 0xca, 0xad, 0x68, 0x42, 0x4e, 0x93, 0x0d, 0x36},
};

// The keys in use: written by vx_pwd_keys_load (configuration load), read by every decode.
// Both guarded by g_keys_lock; a decode copies the keys out and works on its copy.
std::mutex g_keys_lock;
vx_pwd_keys_t g_keys = BUILTIN_KEYS;   // guarded by g_keys_lock

const size_t TAG_LEN = 4;
const size_t FILLER_LEN = 8;

// The base64 filter over a memory source, as the texts have always been read: the whole
// text, then a line feed so that the last line counts, and end of data at the end.
int base64_decode(const char* text, size_t len, std::vector<unsigned char>& out)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (b64 == nullptr || mem == nullptr) {
        BIO_free(b64);
        BIO_free(mem);
        return 0;
    }
    BIO_push(b64, mem);
    BIO_write(mem, text, static_cast<int>(len));
    (void)BIO_flush(mem);
    BIO_write(mem, "\n", 1);
    BIO_set_mem_eof_return(mem, 0);
    int total = 0;
    const int room = static_cast<int>(out.size());
    while (total < room) {
        const int n = BIO_read(b64, out.data() + total, room - total);
        if (n <= 0) break;
        total += n;
    }
    BIO_free_all(b64);
    return total;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// line holds exactly 2 * len hexadecimal digits.
bool parse_hex(const std::string& line, unsigned char* out, size_t len)
{
    if (line.size() != 2 * len) return false;
    for (size_t i = 0; i < len; ++i) {
        const int hi = hex_digit(line[2 * i]);
        const int lo = hex_digit(line[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

bool parse_keys(const std::string& text, vx_pwd_keys_t* keys)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const size_t b = text.find_first_not_of(" \t\r", pos);
        if (b != std::string::npos && b < end) {
            const size_t e = text.find_last_not_of(" \t\r", end - 1);
            lines.push_back(text.substr(b, e - b + 1));
        }
        pos = end + 1;
    }
    vx_pwd_keys_t parsed;
    const bool ok = lines.size() == 3 && parse_hex(lines[0], parsed.key, sizeof(parsed.key)) &&
                    parse_hex(lines[1], parsed.sm4key, sizeof(parsed.sm4key)) &&
                    parse_hex(lines[2], parsed.iv, sizeof(parsed.iv));
    if (ok) *keys = parsed;
    OPENSSL_cleanse(&parsed, sizeof(parsed));
    for (auto& l : lines) OPENSSL_cleanse(&l[0], l.size());
    return ok;
}

}  // namespace

const vx_pwd_keys_t& vx_pwd_builtin_keys()
{
    return BUILTIN_KEYS;
}

bool vx_pwd_keys_read(const std::string& path, vx_pwd_keys_t* keys, std::string* why)
{
    std::string text;
    if (!read_regular_file(path, text)) {
        *why = "can not be read";
        return false;
    }
    const bool ok = parse_keys(text, keys);
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    if (!ok) *why = "is not three lines of 64, 32 and 32 hexadecimal digits";
    return ok;
}

bool vx_pwd_keys_load(const std::string& path)
{
    vx_pwd_keys_t keys = BUILTIN_KEYS;
    bool ok = true;
    if (!path.empty()) {
        std::string why;
        ok = vx_pwd_keys_read(path, &keys, &why);
        if (ok) {
            LOG_INFO("=> pwd_key_file:[%s] loaded", path.c_str());
        } else {
            keys = BUILTIN_KEYS;
            LOG_ERROR("=> pwd_key_file:[%s] %s, built-in keys in use", path.c_str(), why.c_str());
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_keys_lock);
        g_keys = keys;
    }
    OPENSSL_cleanse(&keys, sizeof(keys));
    return ok;
}

bool vx_decode_pwd(const char* encrypted, std::string* pwd)
{
    vx_pwd_keys_t keys;
    {
        std::lock_guard<std::mutex> lock(g_keys_lock);
        keys = g_keys;
    }
    const bool ok = vx_decode_pwd_with(keys, encrypted, pwd);
    OPENSSL_cleanse(&keys, sizeof(keys));
    return ok;
}

bool vx_decode_pwd_with(const vx_pwd_keys_t& keys, const char* encrypted, std::string* pwd)
{
    if (encrypted == nullptr || pwd == nullptr) return false;
    const size_t len = strlen(encrypted);
    if (len == 0) {
        pwd->clear();
        return true;
    }
    // The library counts in int; no password text comes anywhere near this.
    if (len > static_cast<size_t>(INT_MAX) - 64) return false;

    std::vector<unsigned char> decoded(len + 1);
    const int n = base64_decode(encrypted, len, decoded);
    if (n <= 0) return false;

    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    const unsigned char* key = keys.key;
    const unsigned char* ct = decoded.data();
    size_t ct_len = static_cast<size_t>(n);
    if (ct_len % 16 != 0) {
        // Anything that is not a whole number of blocks must carry its cipher's tag.
        if (ct_len < TAG_LEN) return false;
        if (memcmp(ct, "AES-", TAG_LEN) == 0) {
            cipher = EVP_aes_256_cbc();
        } else if (memcmp(ct, "SM4-", TAG_LEN) == 0) {
            cipher = EVP_sm4_cbc();
            key = keys.sm4key;
        } else {
            return false;
        }
        ct += TAG_LEN;
        ct_len -= TAG_LEN;
    }
    if (cipher == nullptr) return false;

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // The library asks for a block more than the input, whatever it ends up writing.
    std::vector<unsigned char> plain(ct_len + 16);
    int out1 = 0;
    int out2 = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key, keys.iv) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &out1, ct, static_cast<int>(ct_len)) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + out1, &out2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    const size_t total = ok ? static_cast<size_t>(out1) + static_cast<size_t>(out2) : 0;
    // Too short to hold both fillers: there is no secret in it.
    const bool has_secret = ok && total >= 2 * FILLER_LEN;
    if (has_secret) pwd->assign(reinterpret_cast<const char*>(plain.data()) + FILLER_LEN, total - 2 * FILLER_LEN);
    OPENSSL_cleanse(plain.data(), plain.size());
    return has_secret;
}
