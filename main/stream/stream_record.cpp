#include "stream/stream_record.h"

#include "http/url.h"
#include "system/handles.h"
#include "system/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace klipsa {
namespace {

constexpr const char* record_magic = "klipsa-stream-record 1";
constexpr size_t longest_record = 1u << 20;

uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

struct digest_deleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex_of(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

std::string identity_of(const std::vector<stream_track>& tracks) {
    const std::unique_ptr<EVP_MD_CTX, digest_deleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    std::string text;
    for (const stream_track& track : tracks) {
        text = "track " + std::to_string(track.pieces.size()) + "\n";
        for (const std::string& key : track.key_uris)
            text += "key " + key + "\n";
        EVP_DigestUpdate(context.get(), text.data(), text.size());
        for (const stream_piece& piece : track.pieces) {
            text = piece.uri + "\n";
            if (piece.range)
                text += std::to_string(piece.range->offset) + "+" + std::to_string(piece.range->length) + "\n";
            text += std::to_string(piece.key) + " " + hex_of(piece.iv.data(), piece.iv.size()) +
                    (piece.init ? " i\n" : "\n");
            EVP_DigestUpdate(context.get(), text.data(), text.size());
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1)
        return {};
    return hex_of(digest.data(), size);
}

std::string encoded_record(const stream_record& record) {
    std::string text = std::string(record_magic) + "\n";
    text += "address " + escape_request_bytes(record.address) + "\n";
    text += "identity " + record.identity + "\n";
    for (const auto& track : record.tracks)
        text += "track " + std::to_string(track.segments) + " " + std::to_string(track.bytes) + "\n";
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", crc32(text));
    return text + "crc " + crc + "\n";
}

std::optional<stream_record> decoded_record(std::string_view text) {
    const size_t crc_at = text.rfind("crc ");
    if (crc_at == std::string_view::npos || text.size() != crc_at + 13 || text.back() != '\n')
        return std::nullopt;
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", crc32(text.substr(0, crc_at)));
    if (text.substr(crc_at + 4, 8) != crc)
        return std::nullopt;
    stream_record record;
    size_t at = 0;
    bool first = true;
    while (at < crc_at) {
        const size_t end = text.find('\n', at);
        const std::string line(text.substr(at, end - at));
        at = end + 1;
        if (first) {
            if (line != record_magic)
                return std::nullopt;
            first = false;
        } else if (line.compare(0, 8, "address ") == 0) {
            record.address = line.substr(8);
        } else if (line.compare(0, 9, "identity ") == 0) {
            record.identity = line.substr(9);
        } else if (line.compare(0, 6, "track ") == 0) {
            unsigned long long segments = 0, bytes = 0;
            if (std::sscanf(line.c_str() + 6, "%llu %llu", &segments, &bytes) != 2)
                return std::nullopt;
            record.tracks.push_back({segments, bytes});
        } else {
            return std::nullopt;
        }
    }
    if (first || record.identity.empty())
        return std::nullopt;
    return record;
}

int write_record(const std::string& path, const stream_record& record) {
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    unique_fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return errno;
    const std::string text = encoded_record(record);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        done += static_cast<size_t>(wrote);
    }
    if (::fdatasync(fd.get()) != 0 || !fd.close())
        return errno;
    if (::rename(fresh.c_str(), path.c_str()) != 0)
        return errno;
    const unique_fd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        ::fsync(folder.get());
    return 0;
}

std::optional<stream_record> read_record(const std::string& path) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > static_cast<off_t>(longest_record))
        return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return decoded_record(text);
}

}  // namespace klipsa
