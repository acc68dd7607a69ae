// The floor's output: the text of every InName in an application answer's body, one a
// line, as `xmlenum apps` prints them. It takes the body in runs as they are received
// and looks for nothing else: no check of the document, no item structure, only the
// five named entities and character references below 128 decoded. An element cut by
// the end of a run is carried, a few bytes, into the next.
#ifndef XMLENUM_BENCH_FLOOR_NAMES_H
#define XMLENUM_BENCH_FLOOR_NAMES_H

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace xmlenum::bench {

class NameWriter {
 public:
  explicit NameWriter(int fd) : fd_(fd) {}
  NameWriter(const NameWriter&) = delete;
  NameWriter& operator=(const NameWriter&) = delete;

  void operator()(const char* data, size_t size) { Take(data, data + size); }

  // Writes what is buffered; false when a write failed or an element was left open.
  bool Finish() {
    Drain();
    return !failed_ && carry_.empty();
  }
  uint64_t names() const { return names_; }

 private:
  static constexpr char kOpen[] = "<InName>";
  static constexpr size_t kOpenSize = sizeof kOpen - 1;
  static constexpr size_t kCloseSize = sizeof "</InName>" - 1;

  void Take(const char* p, const char* end) {
    // Completes a carried element one tag at a time, so that only its own bytes move.
    while (!carry_.empty() && p < end) {
      const char* gt = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
      const char* upto = gt != nullptr ? gt + 1 : end;
      carry_.append(p, static_cast<size_t>(upto - p));
      p = upto;
      const char* rest = Scan(carry_.data(), carry_.data() + carry_.size());
      carry_.erase(0, static_cast<size_t>(rest - carry_.data()));
    }
    if (p == end) return;
    const char* rest = Scan(p, end);
    carry_.assign(rest, static_cast<size_t>(end - rest));
  }

  // The first "<InName>" in [p, end), or null. A name's text holds no '<', so "<I"
  // is rare enough that sixteen bytes a step find its candidates.
  static const char* Find(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i i = _mm_set1_epi8('I');
    for (; end - p >= 17; p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lt), _mm_cmpeq_epi8(b, i))));
      while (mask != 0) {
        const char* at = p + __builtin_ctz(mask);
        if (end - at < static_cast<ptrdiff_t>(kOpenSize)) return nullptr;
        if (std::memcmp(at, kOpen, kOpenSize) == 0) return at;
        mask &= mask - 1;
      }
    }
#endif
    return static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), kOpen, kOpenSize));
  }

  // Writes every whole name in [p, end); answers where an unfinished element or tag
  // starts, or end.
  const char* Scan(const char* p, const char* end) {
    for (;;) {
      const char* open = Find(p, end);
      if (open == nullptr) {
        // A tag cut short, which may be an InName's.
        const char* from = end - p > static_cast<ptrdiff_t>(kOpenSize) ? end - kOpenSize : p;
        const char* lt =
            static_cast<const char*>(memrchr(from, '<', static_cast<size_t>(end - from)));
        if (lt != nullptr && std::memchr(lt, '>', static_cast<size_t>(end - lt)) == nullptr) {
          return lt;
        }
        return end;
      }
      const char* text = open + kOpenSize;
      bool entity = false;
      const char* close = TextEnd(text, end, &entity);
      if (close == nullptr || static_cast<size_t>(end - close) < kCloseSize) return open;
      Name(text, close, entity);
      p = close + kCloseSize;
    }
  }

  // The '<' that ends a name's text, or null; *entity when an '&' comes before it.
  static const char* TextEnd(const char* p, const char* end, bool* entity) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i amp = _mm_set1_epi8('&');
    for (; end - p >= 16; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned lts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)));
      const unsigned amps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)));
      if (lts != 0) {
        if ((amps & (lts ^ (lts - 1))) != 0) *entity = true;
        return p + __builtin_ctz(lts);
      }
      if (amps != 0) *entity = true;
    }
#endif
    const char* close = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (close != nullptr && std::memchr(p, '&', static_cast<size_t>(close - p)) != nullptr) {
      *entity = true;
    }
    return close;
  }

  void Name(const char* p, const char* end, bool entity) {
    ++names_;
    const size_t size = static_cast<size_t>(end - p);
    if (!entity) {
      Append(p, size);
    } else {
      Decode(p, end);
    }
    Put('\n');
  }

  void Decode(const char* p, const char* end) {
    static const struct {
      const char* name;
      char c;
    } kEntities[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    while (p < end) {
      const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
      if (amp == nullptr) amp = end;
      Append(p, static_cast<size_t>(amp - p));
      if (amp == end) return;
      p = amp + 1;
      bool known = false;
      for (const auto& entity : kEntities) {
        const size_t n = std::strlen(entity.name);
        if (static_cast<size_t>(end - p) >= n && std::memcmp(p, entity.name, n) == 0) {
          Put(entity.c);
          p += n;
          known = true;
          break;
        }
      }
      if (!known && p < end && *p == '#') {
        char* after = nullptr;
        const bool hex = p + 1 < end && p[1] == 'x';
        const unsigned long code = std::strtoul(p + (hex ? 2 : 1), &after, hex ? 16 : 10);
        if (after < end && *after == ';' && code > 0 && code < 128) {
          Put(static_cast<char>(code));
          p = after + 1;
          known = true;
        }
      }
      if (!known) Put('&');
    }
  }

  void Put(char c) {
    if (used_ == sizeof buffer_) Drain();
    buffer_[used_++] = c;
  }
  void Append(const char* p, size_t size) {
    if (sizeof buffer_ - used_ < size) Drain();
    if (size > sizeof buffer_) {
      Write(p, size);
      return;
    }
    std::memcpy(buffer_ + used_, p, size);
    used_ += size;
  }
  void Drain() {
    Write(buffer_, used_);
    used_ = 0;
  }
  void Write(const char* p, size_t size) {
    while (size != 0 && !failed_) {
      const ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  const int fd_;
  std::string carry_;
  uint64_t names_ = 0;
  bool failed_ = false;
  size_t used_ = 0;
  char buffer_[32768];  // as much as the program's own output buffer
};

}  // namespace xmlenum::bench

#endif  // XMLENUM_BENCH_FLOOR_NAMES_H
