// vx_encrypt_pwd: makes the encrypted password texts that vx_decode_pwd turns back into
// secrets. The secret comes from the argument or, without one, from standard input (which
// keeps it out of the process list); a line end at the end of the input is dropped.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "vxpasswd.h"

namespace {

const char USAGE[] =
    "usage: vx_encrypt_pwd [--aes | --sm4] [--key-file FILE] [[--] SECRET]\n"
    "  Prints the encrypted text of SECRET (standard input when not given) as one base64 line.\n"
    "  default      untagged AES-256-CBC\n"
    "  --aes        \"AES-\" tagged AES-256-CBC\n"
    "  --sm4        \"SM4-\" tagged SM4-CBC\n"
    "  --key-file   three hexadecimal lines (AES-256 key, SM4 key, IV) instead of the\n"
    "               built-in keys, as the plugin's \"pwd_key_file\" setting\n";

enum class Form { Untagged, Aes, Sm4 };

// Random bytes are placed on both sides of the secret, so the same secret encrypts to different
// texts each run, even though the key and IV come from the keys and stay fixed.
const size_t FILLER_LEN = 8;

// tag + ciphertext of filler + secret + filler, base64 on one line.
bool encrypt(const vx_pwd_keys_t& keys, Form form, const std::string& secret, std::string* text)
{
    // The layout is 8 random bytes, then the secret, then 8 random bytes. For example, a 3-byte
    // secret gives 19 plain bytes.
    std::vector<unsigned char> plain(secret.size() + 2 * FILLER_LEN);
    if (RAND_bytes(plain.data(), FILLER_LEN) != 1 ||
        RAND_bytes(plain.data() + FILLER_LEN + secret.size(), FILLER_LEN) != 1) {
        return false;
    }
    memcpy(plain.data() + FILLER_LEN, secret.data(), secret.size());

    std::string tag;
    // AES-256 with keys.key is the default. The Aes form only adds the tag, and Sm4 changes the
    // tag, the cipher and the key.
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    const unsigned char* key = keys.key;
    if (form == Form::Aes) tag = "AES-";
    if (form == Form::Sm4) {
        tag = "SM4-";
        cipher = EVP_sm4_cbc();
        key = keys.sm4key;
    }
    // The extra 16 bytes cover CBC padding. For example, 19 plain bytes pad to 32, and with a
    // 4-byte tag the buffer of 39 bytes holds the 36 bytes written.
    std::vector<unsigned char> out(tag.size() + plain.size() + 16);
    memcpy(out.data(), tag.data(), tag.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    unsigned char* ct = out.data() + tag.size();
    // The && chain stops at the first failing step, and the context is freed afterwards whatever
    // the outcome.
    const bool ok = ctx != nullptr && cipher != nullptr &&
                    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, keys.iv) == 1 &&
                    EVP_EncryptUpdate(ctx, ct, &n1, plain.data(), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, ct + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The plaintext holding the secret is wiped before the result is checked, so the failure path
    // also clears it.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) return false;

    // The tag is counted in raw, so it is base64-encoded together with the ciphertext.
    const size_t raw = tag.size() + static_cast<size_t>(n1 + n2);
    // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL. For example, 36 raw
    // bytes give 48 characters, and the buffer holds 49.
    std::vector<unsigned char> b64(4 * ((raw + 2) / 3) + 1);
    const int len = EVP_EncodeBlock(b64.data(), out.data(), static_cast<int>(raw));
    text->assign(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(len));
    return true;
}

}  // namespace

// Exit status is 0 after printing the text or the help, 2 for unusable arguments, and 1 when the
// key file cannot be read or encryption fails.
int main(int argc, char** argv)
{
    Form form = Form::Untagged;
    std::string key_file;
    std::string secret;
    bool have_secret = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--aes") {
            form = Form::Aes;
        } else if (arg == "--sm4") {
            form = Form::Sm4;
        } else if (arg == "--key-file" && i + 1 < argc) {
            key_file = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            std::cout << USAGE;
            return 0;
        } else if (!have_secret && arg == "--" && i + 1 < argc) {
            secret = argv[++i];   // a secret that starts with "-"
            have_secret = true;
        } else if (!have_secret && (arg.empty() || arg[0] != '-')) {
            secret = arg;
            have_secret = true;
        } else {
            std::cerr << USAGE;
            return 2;
        }
    }

    vx_pwd_keys_t keys = vx_pwd_builtin_keys();
    if (!key_file.empty()) {
        std::string why;
        // A key file that cannot be read ends the program with 1 before any secret is read from
        // standard input.
        if (!vx_pwd_keys_read(key_file, &keys, &why)) {
            std::cerr << "vx_encrypt_pwd: key file " << key_file << " " << why << "\n";
            return 1;
        }
    }
    if (!have_secret) {
        // All of standard input is read, so a multi-line secret keeps its inner line ends. Only
        // one final line end is dropped; for example, "pw\r\n" becomes "pw".
        secret.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (!secret.empty() && secret.back() == '\n') secret.pop_back();
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    }

    std::string text;
    const bool ok = encrypt(keys, form, secret, &text);
    // The keys and the secret are wiped before the result is reported, so they are also cleared
    // when encryption fails.
    OPENSSL_cleanse(&keys, sizeof(keys));
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    if (!ok) {
        std::cerr << "vx_encrypt_pwd: encryption failed\n";
        return 1;
    }
    std::cout << text << "\n";
    return 0;
}
