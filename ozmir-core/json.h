// The little JSON this library needs for safetensors headers: a strict,
// allocation-light token reader over validated UTF-8 text, and compact writers
// (no whitespace anywhere). Private to ozmir-core.
//
// The reader is deliberately not a DOM: callers walk the structure they expect
// and stop at the first surprise, so a hostile header can never make us build
// a tree many times its own size. Every failure is a short fault name that the
// caller puts after its error prefix.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ozmir::json {

// nullptr when `s` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); otherwise a fault name.
inline const char* check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return "invalid UTF-8";
    }
    if (n - i < len) return "invalid UTF-8";
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return "invalid UTF-8";
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return "invalid UTF-8";
    i += len;
  }
  return nullptr;
}

// ---------------------------------------------------------------- writing

// Appends `s` as a JSON string literal. Fails (returns false, appends a
// partial literal) when `s` is not valid UTF-8.
inline bool write_string(std::string& out, std::string_view s) {
  if (check_utf8(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return true;
}

inline void write_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// ---------------------------------------------------------------- reading

using Fault = const char*;  // short name of what was wrong

template <class T>
using Parsed = std::expected<T, Fault>;

// A cursor over JSON text that the caller has already checked is valid UTF-8.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }
  // Next significant character without consuming it ('\0' at the end).
  char peek() {
    skip_ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Consumes `c` if it is next.
  bool accept(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // A string literal, unescaped into UTF-8.
  Parsed<std::string> string() {
    if (!accept('"')) return std::unexpected("expected a string");
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected("unterminated string");
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::unexpected("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return std::unexpected("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          std::uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected("lone surrogate in string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return std::unexpected("lone surrogate in string");
            i_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected("lone surrogate in string");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return std::unexpected("invalid escape in string");
      }
    }
  }

  // A non-negative integer written without sign, fraction or exponent that
  // fits in 64 bits. Other valid JSON numbers fail with `not_uint`.
  Parsed<std::uint64_t> uint(Fault not_uint) {
    char c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i_;
      Fault f = skip_number();
      if (f) return std::unexpected(f);
      std::string_view t = s_.substr(start, i_ - start);
      std::uint64_t v = 0;
      for (char d : t) {
        if (d < '0' || d > '9') return std::unexpected(not_uint);
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(d - '0'), &v))
          return std::unexpected(not_uint);
      }
      return v;
    }
    return std::unexpected(starts_value(c) ? not_uint : "invalid JSON");
  }

  // True when `c` can begin some JSON value (to tell a wrong type from
  // broken JSON in fault names).
  static bool starts_value(char c) {
    return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
  }

 private:
  Parsed<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::unexpected("invalid escape in string");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return std::unexpected("invalid escape in string");
    }
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Fault skip_number() {
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (!digit()) return "invalid JSON";
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) return "invalid JSON";
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return "invalid JSON";
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return "invalid JSON";
      while (digit()) ++i_;
    }
    return nullptr;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace ozmir::json
