#include "bspatch.h"

#include <bzlib.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace ombrix {
namespace {

constexpr size_t kHeaderSize = 32;
constexpr char kMagic[] = "BSDIFF40";

// bsdiff's 64-bit numbers: little-endian magnitude with the sign in the top bit.
int64_t offtin(const unsigned char* p) {
  uint64_t magnitude = p[7] & 0x7f;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | p[i];
  const int64_t value = static_cast<int64_t>(magnitude);
  return (p[7] & 0x80) ? -value : value;
}

// One bzip2 block of the patch, read exactly as much as asked.
class BzReader {
 public:
  explicit BzReader(std::string_view data) {
    std::memset(&stream_, 0, sizeof stream_);
    stream_.next_in = const_cast<char*>(data.data());
    stream_.avail_in = static_cast<unsigned>(data.size());
    ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  BzReader(const BzReader&) = delete;
  BzReader& operator=(const BzReader&) = delete;
  ~BzReader() {
    if (ok_) BZ2_bzDecompressEnd(&stream_);
  }

  // Fills n bytes at out; an error when the block ends early or is damaged. `what` names the
  // block in the error text ("de controle", "de diferenças", "extra").
  Error Read(char* out, size_t n, const char* what) {
    if (!ok_) return Error::New("bspatch: falha ao iniciar o bzip2");
    while (n > 0) {
      if (ended_) return Error::New(std::string("bspatch: bloco ") + what + " incompleto");
      const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
      stream_.next_out = out;
      stream_.avail_out = chunk;
      const int rc = BZ2_bzDecompress(&stream_);
      const size_t got = chunk - stream_.avail_out;
      out += got;
      n -= got;
      if (rc != BZ_OK && rc != BZ_STREAM_END) {
        return Error::New(std::string("bspatch: bloco ") + what + " corrompido");
      }
      if (rc == BZ_STREAM_END || (got == 0 && stream_.avail_in == 0)) ended_ = true;
    }
    return {};
  }

 private:
  bz_stream stream_;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::string> ApplyPatch(std::string_view old, std::string_view patch, size_t max_new_size) {
  if (patch.size() < kHeaderSize || std::memcmp(patch.data(), kMagic, 8) != 0) {
    return Error::New("bspatch: cabeçalho do patch corrompido");
  }
  const auto* header = reinterpret_cast<const unsigned char*>(patch.data());
  const int64_t ctrl_len = offtin(header + 8);
  const int64_t diff_len = offtin(header + 16);
  const int64_t new_size = offtin(header + 24);
  const uint64_t body = patch.size() - kHeaderSize;
  if (ctrl_len < 0 || diff_len < 0 || new_size < 0 || static_cast<uint64_t>(ctrl_len) > body ||
      static_cast<uint64_t>(diff_len) > body - static_cast<uint64_t>(ctrl_len)) {
    return Error::New("bspatch: tamanhos do patch corrompidos");
  }
  if (static_cast<uint64_t>(new_size) > max_new_size) {
    return Error::New("bspatch: arquivo resultante grande demais");
  }

  const size_t ctrl_at = kHeaderSize;
  const size_t diff_at = ctrl_at + static_cast<size_t>(ctrl_len);
  const size_t extra_at = diff_at + static_cast<size_t>(diff_len);
  BzReader ctrl(patch.substr(ctrl_at, static_cast<size_t>(ctrl_len)));
  BzReader diff(patch.substr(diff_at, static_cast<size_t>(diff_len)));
  BzReader extra(patch.substr(extra_at));

  std::string out(static_cast<size_t>(new_size), '\0');
  const int64_t old_size = static_cast<int64_t>(old.size());
  int64_t old_pos = 0;
  int64_t new_pos = 0;
  // A control stream of empty triples decompresses from almost nothing; bound the count so a
  // tiny patch cannot spin for ever.
  uint64_t triples = 0;
  const uint64_t max_triples = static_cast<uint64_t>(new_size) + 1024;
  while (new_pos < new_size) {
    if (++triples > max_triples) return Error::New("bspatch: entradas de controle demais");
    unsigned char raw[24];
    if (Error err = ctrl.Read(reinterpret_cast<char*>(raw), sizeof raw, "de controle"); !err.ok())
      return err;
    const int64_t add = offtin(raw);
    const int64_t copy = offtin(raw + 8);
    const int64_t seek = offtin(raw + 16);
    if (add < 0 || copy < 0 || add > new_size - new_pos) {
      return Error::New("bspatch: entrada de controle corrompida");
    }
    char* dst = out.data() + new_pos;
    if (Error err = diff.Read(dst, static_cast<size_t>(add), "de diferenças"); !err.ok())
      return err;
    // Bytes of the old file under the window are added; outside it they count as zero.
    for (int64_t i = 0; i < add; ++i) {
      const int64_t at = old_pos + i;
      if (at >= 0 && at < old_size)
        dst[i] = static_cast<char>(dst[i] + old[static_cast<size_t>(at)]);
    }
    new_pos += add;
    // old_pos stays far from overflow: each step moves it by at most new_size or |seek|.
    old_pos += add;
    if (copy > new_size - new_pos) return Error::New("bspatch: entrada de controle corrompida");
    if (Error err = extra.Read(out.data() + new_pos, static_cast<size_t>(copy), "extra"); !err.ok())
      return err;
    new_pos += copy;
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 4;
    if (seek > kLimit || seek < -kLimit || old_pos > kLimit - seek || old_pos < -kLimit - seek) {
      return Error::New("bspatch: entrada de controle corrompida");
    }
    old_pos += seek;
  }
  return out;
}

}  // namespace ombrix
