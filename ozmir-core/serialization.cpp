// State dictionaries in safetensors files.
//
// File layout: u64 little-endian header length H, H bytes of UTF-8 JSON
// (space-padded to a multiple of 8), then the tensors' bytes back to back.
//
// Writing builds the whole image in memory and replaces the target through a
// temporary file in the same directory (write, fsync, rename), so a failed
// save never destroys the previous model.
//
// Reading treats the file as hostile input: it reads only as many bytes as the
// header accounts for, checks every size and offset for overflow before using
// it, and converts every known element type by value to f32. It never
// allocates much more than the file really holds.
#include "ozmir-core/serialization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ozmir-core/json.h"

namespace ozmir {
namespace {

constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;
// No real tensor comes close; the bound keeps a hostile shape array small.
constexpr std::size_t kMaxRank = 1024;
constexpr std::string_view kMetadataKey = "__metadata__";
constexpr std::string_view kFormatVersion = "0.1.0";

TensorError parse_error(std::string_view fault) {
  return TensorError::serialization("Failed to parse safetensors: " + std::string(fault));
}
TensorError read_error(int err) { return TensorError::io("Failed to read file: " + std::string(std::strerror(err))); }
TensorError write_error(int err) { return TensorError::io("Failed to write file: " + std::string(std::strerror(err))); }

// ---------------------------------------------------------------- element types

template <class U>
U load_le(const unsigned char* p) {
  U v = 0;
  for (std::size_t k = 0; k < sizeof(U); ++k) v |= static_cast<U>(static_cast<U>(p[k]) << (8 * k));
  return v;
}

float f32_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// IEEE half -> single: exact for every value, NaN payloads kept.
float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t mant = h & 0x3FFu;
  if (exp == 0x1F) return f32_bits(sign | 0x7F800000u | (mant << 13));
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24, exact in f32.
    float mag = static_cast<float>(mant) * 0x1p-24f;
    return f32_bits(sign | std::bit_cast<std::uint32_t>(mag));
  }
  return f32_bits(sign | ((exp + 112) << 23) | (mant << 13));
}

// float8 e4m3fn: bias 7, no infinities, S.1111.111 is NaN (widened like the
// other NaNs: its mantissa bits move to the top of the f32 mantissa).
float f8_e4m3_to_f32(std::uint8_t b) {
  const std::uint32_t sign = static_cast<std::uint32_t>(b & 0x80u) << 24;
  const int exp = (b >> 3) & 0xF;
  const int mant = b & 0x7;
  if (exp == 0xF && mant == 0x7) return f32_bits(sign | 0x7FF00000u);
  float mag = exp == 0 ? std::ldexp(static_cast<float>(mant), -9) : std::ldexp(static_cast<float>(8 + mant), exp - 10);
  return f32_bits(sign | std::bit_cast<std::uint32_t>(mag));
}

using Convert = void (*)(const unsigned char* src, std::size_t n, float* dst);

template <class Load>
Convert converter() {
  return [](const unsigned char* src, std::size_t n, float* dst) {
    constexpr std::size_t size = Load::size;
    for (std::size_t i = 0; i < n; ++i) dst[i] = Load::get(src + i * size);
  };
}

#define OZ_ELEMENT(Name, Size, expr)                               \
  struct Name {                                                    \
    static constexpr std::size_t size = Size;                      \
    static float get(const unsigned char* p) { return expr; }      \
  };
OZ_ELEMENT(LoadBool, 1, p[0] != 0 ? 1.0f : 0.0f)
OZ_ELEMENT(LoadU8, 1, static_cast<float>(p[0]))
OZ_ELEMENT(LoadI8, 1, static_cast<float>(static_cast<std::int8_t>(p[0])))
OZ_ELEMENT(LoadF8E5M2, 1, f16_to_f32(static_cast<std::uint16_t>(p[0] << 8)))
OZ_ELEMENT(LoadF8E4M3, 1, f8_e4m3_to_f32(p[0]))
OZ_ELEMENT(LoadI16, 2, static_cast<float>(static_cast<std::int16_t>(load_le<std::uint16_t>(p))))
OZ_ELEMENT(LoadU16, 2, static_cast<float>(load_le<std::uint16_t>(p)))
OZ_ELEMENT(LoadF16, 2, f16_to_f32(load_le<std::uint16_t>(p)))
OZ_ELEMENT(LoadBF16, 2, f32_bits(static_cast<std::uint32_t>(load_le<std::uint16_t>(p)) << 16))
OZ_ELEMENT(LoadI32, 4, static_cast<float>(static_cast<std::int32_t>(load_le<std::uint32_t>(p))))
OZ_ELEMENT(LoadU32, 4, static_cast<float>(load_le<std::uint32_t>(p)))
OZ_ELEMENT(LoadF32, 4, f32_bits(load_le<std::uint32_t>(p)))
OZ_ELEMENT(LoadF64, 8, static_cast<float>(std::bit_cast<double>(load_le<std::uint64_t>(p))))
OZ_ELEMENT(LoadI64, 8, static_cast<float>(static_cast<std::int64_t>(load_le<std::uint64_t>(p))))
OZ_ELEMENT(LoadU64, 8, static_cast<float>(load_le<std::uint64_t>(p)))
#undef OZ_ELEMENT

struct FileDType {
  std::string_view name;
  std::size_t size;  // bytes per element
  Convert convert;   // little-endian elements -> f32 by value (correctly rounded)
};

const FileDType* find_dtype(std::string_view name) {
  static const FileDType kTypes[] = {
      {"BOOL", 1, converter<LoadBool>()},   {"U8", 1, converter<LoadU8>()},
      {"I8", 1, converter<LoadI8>()},       {"F8_E5M2", 1, converter<LoadF8E5M2>()},
      {"F8_E4M3", 1, converter<LoadF8E4M3>()}, {"I16", 2, converter<LoadI16>()},
      {"U16", 2, converter<LoadU16>()},     {"F16", 2, converter<LoadF16>()},
      {"BF16", 2, converter<LoadBF16>()},   {"I32", 4, converter<LoadI32>()},
      {"U32", 4, converter<LoadU32>()},     {"F32", 4, converter<LoadF32>()},
      {"F64", 8, converter<LoadF64>()},     {"I64", 8, converter<LoadI64>()},
      {"U64", 8, converter<LoadU64>()},
  };
  for (const auto& t : kTypes)
    if (t.name == name) return &t;
  return nullptr;
}

// ---------------------------------------------------------------- header

struct TensorEntry {
  std::string name;
  const FileDType* dtype = nullptr;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0, end = 0;
  std::uint64_t numel = 0;
};

struct Layout {
  std::vector<TensorEntry> tensors;
  std::uint64_t data_bytes = 0;  // where the last tensor ends
};

using json::Parsed;

// "{" ... "}" with the given member parser; duplicates are refused.
template <class Member>
json::Fault parse_object(json::Reader& r, json::Fault not_object, json::Fault duplicate, Member&& member) {
  if (!r.accept('{')) return json::Reader::starts_value(r.peek()) ? not_object : "invalid JSON";
  if (r.accept('}')) return nullptr;
  std::unordered_set<std::string> seen;
  for (;;) {
    if (r.peek() != '"') return "invalid JSON";
    auto key = r.string();
    if (!key) return key.error();
    if (!r.accept(':')) return "invalid JSON";
    if (!seen.insert(*key).second) return duplicate;
    if (json::Fault f = member(*key)) return f;
    if (r.accept(',')) continue;
    if (r.accept('}')) return nullptr;
    return "invalid JSON";
  }
}

json::Fault parse_uint_array(json::Reader& r, json::Fault wrong, std::vector<std::uint64_t>& out) {
  if (!r.accept('[')) return json::Reader::starts_value(r.peek()) ? wrong : "invalid JSON";
  if (r.accept(']')) return nullptr;
  for (;;) {
    auto v = r.uint(wrong);
    if (!v) return v.error();
    if (out.size() == kMaxRank) return "too many dimensions";
    out.push_back(*v);
    if (r.accept(',')) continue;
    if (r.accept(']')) return nullptr;
    return "invalid JSON";
  }
}

json::Fault parse_tensor(json::Reader& r, TensorEntry& e) {
  bool has_dtype = false, has_shape = false, has_offsets = false;
  json::Fault f = parse_object(r, "tensor info is not an object", "duplicate tensor field", [&](const std::string& key) -> json::Fault {
    if (key == "dtype") {
      if (r.peek() != '"') return json::Reader::starts_value(r.peek()) ? "dtype is not a string" : "invalid JSON";
      auto name = r.string();
      if (!name) return name.error();
      e.dtype = find_dtype(*name);
      if (!e.dtype) return "unknown dtype";
      has_dtype = true;
      return nullptr;
    }
    if (key == "shape") {
      has_shape = true;
      return parse_uint_array(r, "invalid shape", e.shape);
    }
    if (key == "data_offsets") {
      std::vector<std::uint64_t> offsets;
      if (json::Fault g = parse_uint_array(r, "invalid data_offsets", offsets)) return g;
      if (offsets.size() != 2) return "invalid data_offsets";
      e.begin = offsets[0];
      e.end = offsets[1];
      has_offsets = true;
      return nullptr;
    }
    return "unknown tensor field";
  });
  if (f) return f;
  if (!has_dtype || !has_shape || !has_offsets) return "missing tensor field";
  return nullptr;
}

json::Fault parse_metadata(json::Reader& r) {
  return parse_object(r, "metadata is not an object", "duplicate metadata key", [&](const std::string&) -> json::Fault {
    if (r.peek() != '"') return json::Reader::starts_value(r.peek()) ? "metadata value is not a string" : "invalid JSON";
    auto v = r.string();
    return v ? nullptr : v.error();
  });
}

// Parses the header and checks that the tensors tile the data section.
Result<Layout> parse_header(std::string_view text) {
  if (json::Fault f = json::check_utf8(text)) return fail(parse_error(f));
  json::Reader r(text);
  Layout layout;
  json::Fault f = parse_object(r, "header is not a JSON object", "duplicate name", [&](const std::string& key) -> json::Fault {
    if (key == kMetadataKey) return parse_metadata(r);
    TensorEntry e;
    e.name = key;
    if (json::Fault g = parse_tensor(r, e)) return g;
    layout.tensors.push_back(std::move(e));
    return nullptr;
  });
  if (f) return fail(parse_error(f));
  if (!r.at_end()) return fail(parse_error("trailing characters after header"));

  // Sizes, with every product checked.
  std::vector<std::size_t> idx(layout.tensors.size());
  std::vector<std::uint64_t> bytes(layout.tensors.size());
  for (std::size_t i = 0; i < layout.tensors.size(); ++i) {
    TensorEntry& e = layout.tensors[i];
    std::uint64_t n = 1;
    for (std::uint64_t d : e.shape)
      if (__builtin_mul_overflow(n, d, &n)) return fail(parse_error("tensor size overflow"));
    if (__builtin_mul_overflow(n, e.dtype->size, &bytes[i])) return fail(parse_error("tensor size overflow"));
    e.numel = n;
    idx[i] = i;
  }
  // In offset order, each tensor starts where the previous one ended.
  std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    const TensorEntry &x = layout.tensors[a], &y = layout.tensors[b];
    return x.begin != y.begin ? x.begin < y.begin : x.end < y.end;
  });
  std::uint64_t cursor = 0;
  for (std::size_t i : idx) {
    const TensorEntry& e = layout.tensors[i];
    if (e.end < e.begin) return fail(parse_error("invalid data_offsets"));
    if (e.begin != cursor) return fail(parse_error("data offsets not contiguous"));
    if (e.end - e.begin != bytes[i]) return fail(parse_error("tensor size does not match data_offsets"));
    cursor = e.end;
  }
  layout.data_bytes = cursor;
  return layout;
}

// ---------------------------------------------------------------- file input

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error close() gives (delayed write errors).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Appends up to `want` bytes of `fd` to `out`, stopping early only at end of
// file. The buffer grows with what actually arrives (starting from `hint`,
// the bytes the file is known to hold), never with what a header claims.
Result<std::uint64_t> read_up_to(int fd, std::string& out, std::uint64_t want, std::uint64_t hint,
                                 InterruptCheck interrupted) {
  constexpr std::uint64_t kChunk = 1 << 20;
  constexpr std::size_t kMaxRead = 1 << 30;
  const std::size_t base = out.size();
  std::size_t filled = base;
  while (filled - base < want) {
    if (filled == out.size()) {
      std::uint64_t got = filled - base;
      std::uint64_t step = std::min(want - got, std::max({kChunk, got, hint > got ? hint - got : 0}));
      out.resize(filled + static_cast<std::size_t>(step));
    }
    ssize_t k = ::read(fd, out.data() + filled, std::min(out.size() - filled, kMaxRead));
    if (k < 0) {
      if (errno == EINTR && !(interrupted && interrupted())) continue;
      return fail(read_error(errno));
    }
    if (k == 0) break;
    filled += static_cast<std::size_t>(k);
  }
  out.resize(filled);
  return filled - base;
}

// ---------------------------------------------------------------- file output

Status write_all(int fd, std::string_view bytes, InterruptCheck interrupted) {
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (k < 0) {
      if (errno == EINTR && !(interrupted && interrupted())) continue;
      return fail(write_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  return {};
}

// open() that retries when a signal interrupts it (opening a pipe blocks
// until the other end opens), unless `interrupted` says to give up.
int open_retrying(const char* path, int flags, InterruptCheck interrupted) {
  for (;;) {
    int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
    if (interrupted && interrupted()) {
      errno = EINTR;
      return -1;
    }
  }
}

// Follows symbolic links at the last component of `path`, as open() does:
// a relative link target is taken from the link's own directory, and a
// chain longer than the kernel's limit (40) fails with ELOOP. Returns the
// path of the first component that is not a link, existing or not.
Result<std::string> follow_links(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (hops == 40) return fail(write_error(ELOOP));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t k = ::readlink(path.c_str(), target.data(), target.size());
    if (k < 0) return fail(write_error(errno));
    if (static_cast<std::size_t>(k) == target.size()) return fail(write_error(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(k));
    if (target.empty()) return fail(write_error(ENOENT));
    if (target.front() != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
}

mode_t current_umask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Replaces the file at `path` with `bytes`: write a temporary file beside it,
// flush it to disk, then rename it over the target. On failure the previous
// file is untouched and the temporary file is gone.
Status replace_file(const std::string& path, std::string_view bytes, InterruptCheck interrupted) {
  // Through a link, the file the link names is replaced (or created, when
  // the link dangles) and the link stays.
  OZ_TRY(std::string target, follow_links(path));
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(write_error(EISDIR));
  // A file its owner made read-only stays protected, as with a write in place.
  if (exists && ::access(target.c_str(), W_OK) != 0) return fail(write_error(errno));
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or pipe: there is no previous file to keep, write straight through.
    Fd fd(open_retrying(target.c_str(), O_WRONLY | O_CLOEXEC, interrupted));
    if (fd.get() < 0) return fail(write_error(errno));
    OZ_CHECK(write_all(fd.get(), bytes, interrupted));
    if (fd.close() != 0) return fail(write_error(errno));
    return {};
  }

  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "." + base.substr(0, 200) + ".tmp-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(write_error(errno));

  auto abandon = [&](int err) {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return fail(write_error(err));
  };
  // The new file gets the old file's permissions, or those a fresh file would get.
  mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  (void)::fchmod(fd.get(), mode);
  if (auto w = write_all(fd.get(), bytes, interrupted); !w) {
    fd.close();
    ::unlink(tmp.c_str());
    return w;
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return abandon(errno);
  if (fd.close() != 0) return abandon(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);
  // Make the rename itself durable; the new file is in place either way.
  Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

void append_dims(std::string& out, std::span<const std::uint64_t> dims) {
  out += '[';
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ',';
    json::write_u64(out, dims[i]);
  }
  out += ']';
}

}  // namespace

// ---------------------------------------------------------------- save

Status save_safetensors(const StateDict& map, const std::string& path, InterruptCheck interrupted) {
  struct Item {
    const std::string* name;
    const Shape* shape;
    std::vector<float> values;
  };
  std::vector<Item> items;
  items.reserve(map.size());
  for (const auto& [name, tensor] : map) {
    OZ_TRY(std::vector<float> values, tensor.to_vec());
    items.push_back({&name, &tensor.shape(), std::move(values)});
  }
  // Ascending byte order of the names (char_traits compares as unsigned bytes).
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return *a.name < *b.name; });

  // The shapes text: {"name":[d0,d1],...}
  std::string shapes = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) shapes += ',';
    if (!json::write_string(shapes, *items[i].name))
      return fail(TensorError::serialization("Failed to serialize shapes: tensor name is not valid UTF-8"));
    shapes += ':';
    append_dims(shapes, items[i].shape->dims());
  }
  shapes += '}';

  // {"__metadata__":{...},"name":{"dtype":"F32","shape":[...],"data_offsets":[b,e]},...}
  std::string header = "{\"__metadata__\":{\"ozmir_version\":\"";
  header += kFormatVersion;
  header += "\",\"format_version\":\"";
  header += kFormatVersion;
  header += "\",\"shapes\":";
  json::write_string(header, shapes);
  header += '}';
  std::uint64_t offset = 0;
  for (const Item& it : items) {
    if (*it.name == kMetadataKey)
      return fail(TensorError::serialization("Failed to serialize: the tensor name __metadata__ is reserved"));
    std::uint64_t size;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(it.values.size()), 4u, &size) ||
        __builtin_add_overflow(offset, size, &size))
      return fail(TensorError::serialization("Failed to serialize: data section too large"));
    header += ',';
    json::write_string(header, *it.name);
    header += ":{\"dtype\":\"F32\",\"shape\":";
    append_dims(header, it.shape->dims());
    header += ",\"data_offsets\":[";
    json::write_u64(header, offset);
    header += ',';
    json::write_u64(header, size);
    header += "]}";
    offset = size;
  }
  header += '}';
  header.append((8 - header.size() % 8) % 8, ' ');

  std::string image;
  image.reserve(8 + header.size() + static_cast<std::size_t>(offset));
  const std::uint64_t h = header.size();
  for (int k = 0; k < 8; ++k) image += static_cast<char>((h >> (8 * k)) & 0xFF);
  image += header;
  for (const Item& it : items)
    for (float v : it.values) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
      for (int k = 0; k < 4; ++k) image += static_cast<char>((b >> (8 * k)) & 0xFF);
    }

  if (has_nul(path)) return fail(TensorError::io("Failed to write file: path contains a NUL byte"));
  return replace_file(path, image, interrupted);
}

// ---------------------------------------------------------------- load

Result<StateDict> load_safetensors(const std::string& path, Device device, InterruptCheck interrupted) {
  if (has_nul(path)) return fail(TensorError::io("Failed to read file: path contains a NUL byte"));
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, interrupted));
  if (fd.get() < 0) return fail(read_error(errno));
  struct stat st {};
  const std::uint64_t file_size =
      ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  std::string prefix;
  OZ_TRY(std::uint64_t got, read_up_to(fd.get(), prefix, 8, 8, interrupted));
  if (got < 8) return fail(parse_error("file too small"));
  const std::uint64_t h = load_le<std::uint64_t>(reinterpret_cast<const unsigned char*>(prefix.data()));
  if (h > kMaxHeaderBytes) return fail(parse_error("header too large"));

  std::string header;
  OZ_TRY(got, read_up_to(fd.get(), header, h, h, interrupted));
  if (got < h) return fail(parse_error("header length beyond end of file"));
  OZ_TRY(Layout layout, parse_header(header));

  std::string data;
  const std::uint64_t data_hint = file_size > 8 + h ? file_size - 8 - h : 0;
  OZ_TRY(got, read_up_to(fd.get(), data, layout.data_bytes, data_hint, interrupted));
  if (got < layout.data_bytes) return fail(parse_error("data section shorter than data_offsets"));
  std::string extra;
  OZ_TRY(got, read_up_to(fd.get(), extra, 1, 0, interrupted));
  if (got != 0) return fail(parse_error("data after the last tensor"));

  StateDict out;
  out.reserve(layout.tensors.size());
  std::vector<float> values;
  for (TensorEntry& e : layout.tensors) {
    // numel * element size == end - begin <= data size: the counts are real.
    values.resize(static_cast<std::size_t>(e.numel));
    e.dtype->convert(reinterpret_cast<const unsigned char*>(data.data()) + e.begin, values.size(), values.data());
    OZ_TRY(Tensor t, Tensor::from_slice(values, Shape(e.shape), device));
    out.emplace(std::move(e.name), std::move(t));
  }
  return out;
}

}  // namespace ozmir
