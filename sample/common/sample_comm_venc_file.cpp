// Stream files: a frame written from the stream buffer across its wrap-around, and the
// thumbnail copied out of a JPEG file.
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "platform/safe_mem.h"
#include "sample/common/sample_comm_venc_stream.h"

// Writes encoder packs to a file and extracts the embedded thumbnail of a JPEG. For a pack,
// physical addresses are turned into user addresses, and a pack that runs past the end of the ring
// buffer is written in the right order from its two parts. For a thumbnail, the source is scanned
// for image markers, the bytes between them are read into memory, and only then is the destination
// opened. Both paths print their failures and return -1 when a write fails.
#define FILE_PRT(step, fmt, ...)                                 \
  do {                                                           \
    std::printf("[%s]-%d: " fmt, step, __LINE__, ##__VA_ARGS__); \
    std::fflush(stdout);                                         \
  } while (0)

namespace {

constexpr long kMaxThmSize = 65536;
constexpr size_t kPathLen = 128;

// One block of n bytes; a zero-length block is not a write.
bool write_block(FILE* file, const uint8_t* data, uint64_t n, const char* step) {
  if (n == 0) return true;
  // The block is written as one item, so fwrite returns 1 or 0 and a partly written block counts
  // as a failure.
  const size_t written = std::fwrite(data, static_cast<size_t>(n), 1, file);
  if (written != 1) {
    FILE_PRT(step, "fwrite err %d\n", static_cast<int>(written));
    return false;
  }
  return true;
}

struct Thumbnail {
  std::vector<uint8_t> bytes;
};

// The bytes from the last start-of-image marker before the first end-of-image marker after it.
bool find_thumbnail(FILE* f, long& start, long& end) {
  int prev = -1;
  long pos = 0;
  bool seen = false;
  for (int c; (c = std::fgetc(f)) != EOF; prev = c) {
    ++pos;
    // A later start marker replaces an earlier one, which selects the inner image. With start
    // markers at bytes 0 and 200 and the first end marker at 5000, the result is 200 to 5002, end
    // excluded.
    if (prev == 0xFF && c == 0xD8) {
      start = pos - 2;
      seen = true;
    } else if (prev == 0xFF && c == 0xD9 && seen) {
      end = pos;
      return true;
    }
  }
  return false;
}

bool read_thumbnail(const char* src, Thumbnail& thm) {
  // With a null buffer realpath allocates the result, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(src, nullptr), &std::free);
  if (!real) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "file %s error!\n", src);
    return false;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(real.get(), "rb"), &std::fclose);
  if (!f) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "file %s not exist!\n", src);
    return false;
  }
  struct stat st {};
  // Changes the mode of the source file itself to owner read and write, through the open
  // descriptor, so it acts on the same file that is read.
  if (fchmod(fileno(f.get()), 0600) != 0 || fstat(fileno(f.get()), &st) != 0) return false;
  long start = 0, end = 0;
  find_thumbnail(f.get(), start, end);
  // If no complete image is found, end is still 0 and the length is zero or negative; this is how
  // the search failure is noticed.
  const long len = end - start;
  if (len <= 0) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "get .thm 11 fail!\n");
    return false;
  }
  if (len > kMaxThmSize) {
    FILE_PRT("sample_comm_venc_get_dcf_info",
             "thm is too large than MAX_THM_SIZE, get .thm 22 fail!\n");
    return false;
  }
  // An image as long as the file is the main picture itself, with no smaller one inside.
  if (len >= st.st_size) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "NO DCF info, get .thm 33 fail!\n");
    return false;
  }
  // The exception is caught here because the callers are reached through a C interface.
  try {
    thm.bytes.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "memory malloc fail!\n");
    return false;
  }
  // The scan has moved the file position, so it is set back to the start marker first.
  if (std::fseek(f.get(), start, SEEK_SET) != 0 ||
      std::fread(thm.bytes.data(), 1, thm.bytes.size(), f.get()) != thm.bytes.size()) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "fread fail!\n");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t sample_comm_venc_save_stream_phys_addr(FILE* file, const qv_venc_stream_buf_info* buf,
                                               const qv_venc_stream* stream) {
  const uint64_t base = buf->phys_addr;
  const uint64_t size = buf->buf_size;
  const uint64_t end = base + size;
  const auto user = [&](uint64_t phys) { return buf->user_addr + (phys - base); };
  for (uint32_t i = 0; i < stream->pack_count; ++i) {
    const qv_venc_pack& p = stream->pack[i];
    const uint64_t a = p.phys_addr;
    const uint64_t o = p.offset;
    const uint64_t len = p.len;
    // These limits keep the subtractions below from going under zero and ensure that a pack wraps
    // at most once. A pack that breaks them is skipped without changing the return value.
    if (buf->user_addr == nullptr || o > len || len > size || a < base || a > end) {
      FILE_PRT("sample_comm_venc_save_stream_phys_addr",
               "pack %u outside the stream buffer, skipped\n", i);
      continue;
    }
    bool ok;
    // Take a buffer from 0x1000 to 0x1100. A pack at 0x10F0 of length 0x30 does not fit before the
    // end, so it continues at 0x1000.
    if (a + len <= end) {
      ok = write_block(file, user(a + o), len - o, "sample_comm_venc_save_stream_phys_addr");
    } else if (a + o >= end) {
      // The offset alone passes the end: with offset 0x18 the data starts at 0x1008, and 0x18
      // bytes are written in one piece.
      ok = write_block(file, user(a + o - size), len - o, "sample_comm_venc_phys_addr_retrace");
    } else {
      // The data itself is split: with offset 8, 8 bytes come from 0x10F8 and then 0x20 from the
      // base. The second write is tried only if the first succeeded.
      ok = write_block(file, user(a + o), end - a - o, "sample_comm_venc_phys_addr_retrace") &&
           write_block(file, user(base), len - (end - a), "sample_comm_venc_phys_addr_retrace");
    }
    if (!ok) return -1;
    std::fflush(file);
  }
  return 0;
}

int32_t sample_comm_venc_get_dcf_info(const char* src_path, const char* dst_path) {
  char src[kPathLen];
  char dst[kPathLen];
  // Paths of 128 characters or more are refused, as the terminator needs a place too.
  if (strcpy_s(src, sizeof src, src_path) != 0 || strcpy_s(dst, sizeof dst, dst_path) != 0) {
    return -1;
  }
  Thumbnail thm;
  // Runs before the destination is opened, so a source without a thumbnail leaves that file
  // untouched.
  if (!read_thumbnail(src, thm) || thm.bytes.empty()) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "fail to get thm\n");
    return -1;
  }
  FILE* out = sample_comm_open_private_file(dst);
  if (out == nullptr) {
    FILE_PRT("sample_comm_venc_get_dcf_info", "file to create file %s\n", dst);
    return -1;
  }
  size_t done = 0;
  int32_t result = 0;
  while (done < thm.bytes.size()) {
    // A short write is continued from where it stopped; only a write of nothing gives up.
    const size_t n = std::fwrite(thm.bytes.data() + done, 1, thm.bytes.size() - done, out);
    if (n == 0) {
      FILE_PRT("sample_comm_venc_get_dcf_info", "fail to write file, rtn=%d\n",
               static_cast<int>(n));
      result = -1;
      break;
    }
    done += n;
  }
  // Buffered bytes may reach the file only on closing, so a failure here also counts as a failed
  // copy.
  if (std::fclose(out) != 0) result = -1;
  return result;
}

}  // extern "C"
