/*
 * Decrypts a whole AES-128-CBC message in one call through OpenSSL's EVP interface, with a context
 * that is freed on every return path.
 */
#include "stream/aes_decrypt.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace klipsa {
namespace {

struct cipher_deleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::optional<std::string> aes128_cbc_decrypt(std::string_view data, std::string_view key, const aes_block& iv) {
    // Padding adds at least one byte, so even an empty message has one block and empty data is
    // refused. The upper bound keeps the length within the int that OpenSSL takes.
    if (key.size() != 16 || data.empty() || data.size() % 16 != 0 || data.size() > INT_MAX - 16)
        return std::nullopt;
    const std::unique_ptr<EVP_CIPHER_CTX, cipher_deleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr,
                                       reinterpret_cast<const unsigned char*>(key.data()), iv.data()) != 1)
        return std::nullopt;
    std::string out(data.size() + 16, '\0');
    int written = 0;
    int last = 0;
    // Update holds back the last block until Final has checked its padding. For 32 bytes with 5 of
    // padding, written is 16 and last is 11, so 27 bytes remain.
    if (EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(&out[0]), &written,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(&out[0]) + written, &last) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
    return out;
}

}  // namespace klipsa
