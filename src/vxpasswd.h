// Encrypted password texts: the decoder the plugin exports to its host and companions, and the
// three keys behind it (built in, or read from the "pwd_key_file" setting at configuration
// load). The companion tool vx_encrypt_pwd makes the texts with the same keys.
//
// A text is base64 of the ciphertext alone (AES-256-CBC; its length a multiple of 16), or of
// "AES-" or "SM4-" followed by the ciphertext (AES-256-CBC or SM4-CBC). The plaintext is
// 8 filler bytes, the secret, 8 filler bytes; PKCS#7 padding.
#pragma once

#include <string>

// The secret in encrypted, into *pwd. False (and *pwd untouched) when either is null or the
// text does not decode and decrypt to 16 bytes or more; the empty text gives the empty secret.
// Uses the keys of the last configuration load (the built-in ones until then); never loads
// the configuration itself. Safe on any thread.
__attribute__((visibility("default"))) bool vx_decode_pwd(const char* encrypted, std::string* pwd);

struct vx_pwd_keys_t {
    unsigned char key[32];     // AES-256
    unsigned char sm4key[16];  // SM4
    unsigned char iv[16];      // both ciphers
};

// The keys compiled into the plugin and the companion tool.
const vx_pwd_keys_t& vx_pwd_builtin_keys();

// Reads a key file: three hexadecimal lines, the AES-256 key (64 digits), the SM4 key (32)
// and the IV (32), in either case; blank lines and spaces around a line are ignored.
// False with why set (a reason that never quotes the file) when it cannot be read or parsed.
bool vx_pwd_keys_read(const std::string& path, vx_pwd_keys_t* keys, std::string* why);

// Chooses the keys vx_decode_pwd uses from now on: those of the file at path (an info line
// names it), or the built-in ones when path is empty or the file cannot be used (an error
// line names the file and the reason). False only in the last case. Key material is never
// logged.
bool vx_pwd_keys_load(const std::string& path);

// vx_decode_pwd with the keys given.
bool vx_decode_pwd_with(const vx_pwd_keys_t& keys, const char* encrypted, std::string* pwd);
