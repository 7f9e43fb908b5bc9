#include "stream/aes_decrypt.h"
#include "stream/hls_playlist.h"

#include <gtest/gtest.h>

#include <string>

using namespace klipsa;

namespace {

std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

aes_block iv_of_hex(const std::string& hex) {
    const std::string bytes = bytes_of_hex(hex);
    aes_block iv{};
    std::copy(bytes.begin(), bytes.end(), iv.begin());
    return iv;
}

}  // namespace

// NIST SP 800-38A F.2.2 (CBC-AES128.Decrypt), its four blocks followed by a block of padding made with
// `openssl enc -aes-128-cbc` on the same key and IV.
TEST(Aes128Cbc, DecryptsTheNistVectorAndTakesOffThePadding) {
    const std::string key = bytes_of_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const aes_block iv = iv_of_hex("000102030405060708090a0b0c0d0e0f");
    const std::string cipher = bytes_of_hex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"
        "8cb82807230e1321d3fae00d18cc2012");
    const auto clear = aes128_cbc_decrypt(cipher, key, iv);
    ASSERT_TRUE(clear);
    EXPECT_EQ(*clear, bytes_of_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                   "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"));
}

TEST(Aes128Cbc, RefusesWhatCannotBeTheClearText) {
    const std::string key(16, 'k');
    const aes_block iv{};
    EXPECT_FALSE(aes128_cbc_decrypt(std::string(32, 'x'), key, iv));  // padding wrong
    EXPECT_FALSE(aes128_cbc_decrypt(std::string(31, 'x'), key, iv));  // not whole blocks
    EXPECT_FALSE(aes128_cbc_decrypt("", key, iv));
    EXPECT_FALSE(aes128_cbc_decrypt(std::string(16, 'x'), std::string(15, 'k'), iv));
}

// The IV HLS takes from the media sequence number: segment 7's is 7 as 16 bytes, big-endian.
TEST(Aes128Cbc, TheSequenceIvDecryptsWhatOpensslEncrypted) {
    const std::string key = bytes_of_hex("000102030405060708090a0b0c0d0e0f");
    // printf 'segment seven...' | openssl enc -aes-128-cbc -K 000102030405060708090a0b0c0d0e0f
    //   -iv 00000000000000000000000000000007
    const std::string cipher = bytes_of_hex("2a77a24aacebfde215e9a8e66eafa7ff27109e6913815927a5038b93ca16c1e6");
    const auto clear = aes128_cbc_decrypt(cipher, key, iv_of_sequence(7));
    ASSERT_TRUE(clear);
    EXPECT_EQ(*clear, "segment seven...");
    EXPECT_FALSE(aes128_cbc_decrypt(cipher, key, iv_of_sequence(8)) == std::optional<std::string>("segment seven..."));
}
