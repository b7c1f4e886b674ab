// kvzmake: turns a BMP or PNG picture into a KVZ file, in the smallest
// stream of the type asked for (by default the smallest of every type),
// and writes it only once the toolset's own loader has read it back to the
// same header, palette and pixel words.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/output_file.h"
#include "cli/reason_text.h"
#include "cli/standard_options.h"
#include "codec/byte_buffer.h"
#include "codec/decode_stream.h"
#include "encode/encode.h"
#include "image/image_file.h"
#include "image/open_file.h"
#include "image/unique_fd.h"
#include "picture/read_picture.h"

namespace {

constexpr const char* kUsage =
    "usage: kvzmake [--type TYPE] [--vram-safe] [--key RRGGBB] [--palette FILE] IN OUT.kvz\n";
// The usage line stands here and in kUsage, so a new option has to be entered in both as well as
// in ParseArguments.
constexpr std::string_view kHelp =
    "usage: kvzmake [--type TYPE] [--vram-safe] [--key RRGGBB] [--palette FILE] IN OUT.kvz\n"
    "Makes a KVZ file of the picture IN (a BMP of 16, 24 or 32 bits, or a PNG) and\n"
    "writes it to OUT.kvz, once the loader has read it back to the same pixels.\n"
    "  --type TYPE     stored, lz77, huffman4, huffman8, run-length, diff8, diff16,\n"
    "                  or smallest (the default): every type tried, the smallest\n"
    "                  file kept, of equal ones the type that decodes fastest\n"
    "  --vram-safe     no LZ77 reference to the byte just written\n"
    "  --key RRGGBB    the transparent key colour, in hexadecimal; fully transparent\n"
    "                  pixels take it (default: the first 15-bit colour not used)\n"
    "  --palette FILE  FILE's bytes as the palette (default: no palette)\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "See kvzmake(1).\n";
constexpr std::string_view kProgramName = "kvzmake";
constexpr std::string_view kSmallest = "smallest";
// A picture file is read whole; larger ones are refused unread.
constexpr std::uint64_t kMaxInputSize = std::uint64_t{1} << 30;
constexpr std::size_t kKeyDigits = 6;
constexpr int kUsageExit = 2;

// Names the file at fault and returns exit code 1, so that main can leave with `return Fail(...)`.
// Bad usage returns 2 instead.
int Fail(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "kvzmake: %s: %s\n", path.c_str(), reason.c_str());
  return 1;
}

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "kvzmake: %s\n%s", problem.c_str(), kUsage);
  return kUsageExit;
}

// Filled by ParseArguments and complete only when that returned "" without setting `answer`. An
// empty palettePath means no palette, which is why an empty --palette value is refused there.
struct Options {
  std::optional<kvz::StreamType> type;  // none: the smallest
  bool vramSafe = false;
  std::optional<std::uint16_t> key;
  std::string palettePath;
  std::string inPath;
  std::string outPath;
};

// No type is returned both for "smallest" and for an unknown name; `smallest` tells the two apart,
// so a caller has to look at both before it calls the name wrong.
std::optional<kvz::StreamType> ParseType(std::string_view name, bool& smallest) {
  smallest = name == kSmallest;
  for (kvz::StreamType type : kvz::kAllStreamTypes) {
    if (name == kvz::StreamTypeName(type)) return type;
  }
  return std::nullopt;
}

// RRGGBB in hexadecimal, each channel narrowed to 5 bits as a picture's.
std::optional<std::uint16_t> ParseKey(std::string_view text) {
  // Exactly six digits, four bits each, fill 24 bits, so the shifts below cannot overflow. A
  // shorter form or a leading "#" is refused.
  if (text.size() != kKeyDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  // For "FF8000" the loop leaves 0xFF8000; the shifts by 16, 8 and 0 take out 0xFF, 0x80 and 0x00
  // for red, green and blue.
  return kvz::PixelWord(kvz::NarrowChannel8(value >> 16 & 0xFF),
                        kvz::NarrowChannel8(value >> 8 & 0xFF), kvz::NarrowChannel8(value & 0xFF));
}

// Options and the two paths; a usage problem as text, or "" when they are
// fine. `answer` is set for --help and --version, which end the parse.
std::string ParseArguments(int argc, char** argv, Options& options, kvz::StandardOption& answer) {
  answer = kvz::StandardOption::kNone;
  std::string positional[2];
  int positionals = 0;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // An empty argument and a lone "-" count as paths, as does everything after "--". The test for
    // empty has to come before the look at the first character.
    if (optionsEnd || argument.empty() || argument[0] != '-' || argument == "-") {
      if (positionals == 2) return "too many arguments";
      positional[positionals++] = std::string(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnd = true;
      continue;
    }
    if (const kvz::StandardOption option = kvz::FindStandardOption(argument);
        option != kvz::StandardOption::kNone) {
      // Returns "" although the paths may be missing, so the caller must test `answer` before it
      // uses the options. Arguments are judged from left to right: a mistake before --help is
      // reported, one after it is never seen.
      answer = option;
      return "";
    }
    if (argument == "--vram-safe") {
      options.vramSafe = true;
      continue;
    }
    // Options with a value: "--name VALUE" or "--name=VALUE".
    std::string_view name = argument;
    std::optional<std::string_view> value;
    // The split is at the first '=', so "--palette=a=b" names the file "a=b". A flag given a
    // value, such as "--vram-safe=1", misses the exact match above and ends as an unknown option.
    if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    if (name != "--type" && name != "--key" && name != "--palette") {
      return "unknown option " + std::string(argument);
    }
    // "--key=" has a value, an empty one, and does not take the next argument. Without '=' the
    // next argument is taken whatever it looks like, even when it begins with '-'.
    if (!value) {
      if (i + 1 == argc) return std::string(name) + " needs a value";
      value = argv[++i];
    }
    if (name == "--type") {
      bool smallest = false;
      const std::optional<kvz::StreamType> type = ParseType(*value, smallest);
      if (!type && !smallest) return "unknown stream type " + std::string(*value);
      // The last --type wins: "smallest" after "lz77" clears the type again.
      options.type = type;
    } else if (name == "--key") {
      options.key = ParseKey(*value);
      if (!options.key) return "the key colour must be six hexadecimal digits RRGGBB";
    } else {
      if (value->empty()) return "--palette needs a file";
      options.palettePath = std::string(*value);
    }
  }
  if (positionals != 2) return "needs a picture and an output file";
  options.inPath = positional[0];
  options.outPath = positional[1];
  return "";
}

// A file read whole, opened as the loader opens files: without waiting on
// a FIFO, refused when it is no regular file.
struct WholeFile {
  kvz::ByteBuffer bytes;
  // Taken by fstat from the descriptor that is read; main passes it to output.Open with the output
  // path.
  kvz::FileIdentity identity;
};

// Returns the problem as text, or "" when `file` holds the bytes and the identity. After a problem
// `file` may be partly filled and is not to be used.
std::string ReadWholeFile(const std::string& path, WholeFile& file) {
  kvz::OpenedFile opened = kvz::OpenToLoad(AT_FDCWD, path);
  if (!opened.file.valid()) return kvz::ReasonMessage(opened.refusal);
  struct stat info {};
  // Asks the open descriptor, not the path, so that type, size and identity belong to the very
  // file that is read, even if the path is given to another one meanwhile.
  if (::fstat(opened.file.get(), &info) != 0) {
    return std::string("cannot read: ") + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    // In the words every program uses for a file that is not read.
    kvz::LoadResult refused;
    // A result filled in by hand, only to get its sentence from ReasonMessage. The mask keeps the
    // file type bits of the mode and drops the permissions.
    refused.status = kvz::LoadStatus::kNotRegular;
    refused.fileType = info.st_mode & S_IFMT;
    return kvz::ReasonMessage(refused);
  }
  // The size is settled here: bytes appended to the file later are not read.
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > kMaxInputSize) {
    return "the file has " + kvz::GroupDigits(size) + " bytes, more than the " +
           kvz::GroupDigits(kMaxInputSize) + " read as a picture";
  }
  file.identity = kvz::FileIdentity::Of(info);
  if (!file.bytes.Allocate(static_cast<std::size_t>(size))) return "not enough memory";
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(opened.file.get(), file.bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("cannot read: ") + std::strerror(errno);
    if (got == 0) break;  // the file shrank while read: take what it holds
    done += static_cast<std::size_t>(got);
  }
  // Cuts the buffer to what was read. Its size is what main passes on as the length of the picture
  // or palette, so an unread tail would count as content.
  if (done < size && !file.bytes.Resize(done)) return "not enough memory";
  return "";
}

std::string ReadProblem(kvz::ReadStatus status, const kvz::SourcePicture& picture,
                        std::size_t paletteSize) {
  switch (status) {
    case kvz::ReadStatus::kOk:
      return "";
    case kvz::ReadStatus::kUnknownFormat:
      return "not a picture: neither a BMP nor a PNG file";
    case kvz::ReadStatus::kUnsupportedBmp:
      return "unsupported BMP variant: only uncompressed BMPs of 16 bits (5-5-5), 24 bits and "
             "32 bits are read";
    case kvz::ReadStatus::kDamagedBmp:
      return "damaged BMP file: its headers or rows are cut short or out of range";
    case kvz::ReadStatus::kDamagedPng:
      return "damaged PNG file: libpng could not read it";
    case kvz::ReadStatus::kTooLarge: {
      // Widened to 64 bits before multiplying: 70,000 x 70,000 pixels are 4,900,000,000, more than
      // 32 bits hold. This message is the one that needs the picture's width and height although
      // reading failed.
      const std::uint64_t bytes = kvz::kKvzHeaderSize + paletteSize +
                                  std::uint64_t{picture.width} * picture.height * kvz::kPixelSize;
      return "too large for a KVZ file: " + kvz::GroupDigits(picture.width) + " x " +
             kvz::GroupDigits(picture.height) + " pixels" +
             (paletteSize > 0 ? " with the palette" : "") + " decode to " +
             kvz::GroupDigits(bytes) + " bytes, more than the " +
             kvz::GroupDigits(kvz::kMaxDeclaredLength) + " a stream declares";
    }
    case kvz::ReadStatus::kOutOfMemory:
      return "not enough memory";
  }
  return "";
}

// Lowest byte first whatever the host's byte order: 0x12345678 is written as 78 56 34 12.
void PutLe32(std::uint8_t* out, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// The decoded content of the KVZ file: header, palette, pixel words.
bool BuildContent(const kvz::SourcePicture& picture, const kvz::ByteBuffer* palette,
                  std::uint16_t key, kvz::ByteBuffer& content) {
  // A null palette and an empty one both have size 0 but are not the same: the header's no-palette
  // word becomes 1 for the first and 0 for the second.
  const std::size_t paletteSize = palette != nullptr ? palette->size() : 0;
  const std::size_t pixelBytes = picture.PixelCount() * kvz::kPixelSize;
  if (!content.Allocate(kvz::kKvzHeaderSize + paletteSize + pixelBytes)) return false;
  std::uint8_t* out = content.data();
  // Header bytes that none of the fields below covers are thereby written as 0 and not left as the
  // allocation had them.
  std::memset(out, 0, kvz::kKvzHeaderSize);
  PutLe32(out + kvz::kMagicOffset, kvz::kKvzMagic);
  PutLe32(out + kvz::kWidthOffset, picture.width);
  PutLe32(out + kvz::kHeightOffset, picture.height);
  PutLe32(out + kvz::kPaletteSizeOffset, static_cast<std::uint32_t>(paletteSize));
  PutLe32(out + kvz::kNoPaletteOffset, palette != nullptr ? 0 : 1);
  // The key takes two bytes, the low one first: 0x7C1F is written as 1F 7C.
  out[kvz::kTransparentColorOffset] = static_cast<std::uint8_t>(key);
  out[kvz::kTransparentColorOffset + 1] = static_cast<std::uint8_t>(key >> 8);
  // The size is 0 for a null palette, so this test also keeps the pointer from being followed.
  if (paletteSize > 0) std::memcpy(out + kvz::kKvzHeaderSize, palette->data(), paletteSize);
  std::memcpy(out + kvz::kKvzHeaderSize + paletteSize, picture.words.data(), pixelBytes);
  return true;
}

// Loads `stream` as the checker loads a file and compares what it holds
// with the picture; a problem as text.
std::string CheckByLoading(std::span<const std::uint8_t> stream, const kvz::SourcePicture& picture,
                           const kvz::ByteBuffer* palette, std::uint16_t key) {
  kvz::KVZImage image("");
  const kvz::LoadResult loaded = image.LoadBytes(stream);
  if (!loaded.ok()) return "the file made does not load: " + kvz::ReasonMessage(loaded);
  const std::size_t paletteSize = palette != nullptr ? palette->size() : 0;
  const std::size_t pixelBytes = picture.PixelCount() * kvz::kPixelSize;
  // The order matters: && stops at the first difference, so each memcmp runs only once the sizes
  // are known to match and cannot read past the shorter buffer.
  const bool same =
      image.GetWidth() == picture.width && image.GetHeight() == picture.height &&
      image.GetTransparentColor() == key && image.GetPaletteSize() == paletteSize &&
      (paletteSize == 0 || std::memcmp(image.GetPalette(), palette->data(), paletteSize) == 0) &&
      std::size_t{image.GetPixelCount()} * kvz::kPixelSize == pixelBytes &&
      std::memcmp(image.GetPixelData(), picture.words.data(), pixelBytes) == 0;
  return same ? "" : "the file made does not load back to the picture";
}

std::string EncodeProblem(const kvz::EncodeResult& result, kvz::StreamType type) {
  switch (result.status) {
    case kvz::EncodeStatus::kOk:
      return "";
    case kvz::EncodeStatus::kOddLength:
      return "a diff16 stream cannot hold the odd number of bytes that the palette makes";
    case kvz::EncodeStatus::kTooLong:
      return "too large for a KVZ file";
    case kvz::EncodeStatus::kOutOfMemory:
      return "not enough memory";
    // These three share the general sentence after the switch, which names the type asked for or,
    // without one, the type that EncodeSmallest reported.
    case kvz::EncodeStatus::kEmptyInput:
    case kvz::EncodeStatus::kNoRoom:
    case kvz::EncodeStatus::kNoTree:
      break;
  }
  return std::string("the ") + kvz::StreamTypeName(type) + " coder failed";
}

}  // namespace

// Leaves at the first problem. The output is opened before the picture is decoded and encoded, so
// a refused path is told before that work is done; Commit comes last, after the loading check and
// a successful Write.
int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which is told,
  // and the temporary file is removed, where the signal would end the run.
  std::signal(SIGXFSZ, SIG_IGN);
  Options options;
  kvz::StandardOption answer = kvz::StandardOption::kNone;
  if (const std::string problem = ParseArguments(argc, argv, options, answer); !problem.empty()) {
    return UsageError(problem);
  }
  if (answer != kvz::StandardOption::kNone) {
    return kvz::WriteStandardAnswer(answer, kProgramName, kHelp) ? 0 : 1;
  }

  WholeFile input;
  if (const std::string problem = ReadWholeFile(options.inPath, input); !problem.empty()) {
    return Fail(options.inPath, problem);
  }
  WholeFile palette;
  // Judged by the option and not by the size read, so an empty palette file still counts as a
  // palette.
  const bool hasPalette = !options.palettePath.empty();
  if (hasPalette) {
    if (const std::string problem = ReadWholeFile(options.palettePath, palette); !problem.empty()) {
      return Fail(options.palettePath, problem);
    }
  }
  const std::size_t paletteSize = hasPalette ? palette.bytes.size() : 0;
  // Has to come before maxPixels is worked out: with a larger palette the unsigned subtraction
  // there would wrap round to a huge limit.
  if (kvz::kKvzHeaderSize + paletteSize > kvz::kMaxDeclaredLength) {
    return Fail(options.palettePath, "too large for a palette: a KVZ file decodes to at most " +
                                         kvz::GroupDigits(kvz::kMaxDeclaredLength) + " bytes");
  }

  kvz::OutputFile output(kProgramName);
  // The array always has two places; without a palette the input's identity fills both, which adds
  // no further file.
  const kvz::FileIdentity inputs[] = {input.identity,
                                      hasPalette ? palette.identity : input.identity};
  if (const kvz::OutputResult taken = output.Open(options.outPath, inputs); !taken.ok()) {
    return Fail(options.outPath, kvz::OutputProblem(taken));
  }

  kvz::SourcePicture picture;
  // The whole pixels that fit beside header and palette. The division rounds down, so a remainder
  // too small for a pixel is left unused.
  const std::uint64_t maxPixels =
      (kvz::kMaxDeclaredLength - kvz::kKvzHeaderSize - paletteSize) / kvz::kPixelSize;
  const kvz::ReadStatus read =
      kvz::ReadPicture(input.bytes.data(), input.bytes.size(), maxPixels, picture);
  if (read != kvz::ReadStatus::kOk) {
    return Fail(options.inPath, ReadProblem(read, picture, paletteSize));
  }
  // The decoded words are all that is needed from here on. The file may be up to 1 GiB, so it is
  // given back before the content and stream buffers are allocated.
  input.bytes.Release();

  std::uint16_t key = 0;
  if (options.key) {
    key = *options.key;
  } else if (!kvz::FirstUnusedColor(picture, key) && picture.hasClear) {
    return Fail(options.inPath,
                "every 15-bit colour is used, so none is free as the key colour of the "
                "transparent pixels; name one with --key");
  }
  // Must come before BuildContent, which copies the pixel words. CheckByLoading later compares
  // with these same words, so they must not change after this.
  kvz::ApplyKey(picture, key);

  kvz::ByteBuffer content;
  if (!BuildContent(picture, hasPalette ? &palette.bytes : nullptr, key, content)) {
    return Fail(options.inPath, "not enough memory");
  }
  kvz::ByteBuffer stream;
  // Sized by EncodeRoom from the content's length, before the type is chosen; encoded.size then
  // tells how much of it the stream fills.
  if (!stream.Allocate(kvz::EncodeRoom(content.size()))) {
    return Fail(options.inPath, "not enough memory");
  }
  const kvz::EncodeOptions encodeOptions{options.vramSafe};
  kvz::EncodeResult encoded;
  kvz::StreamType type = kvz::StreamType::kStored;
  if (options.type) {
    type = *options.type;
    encoded = kvz::EncodeAs(type, content.data(), content.size(), stream.data(), stream.size(),
                            encodeOptions);
  } else {
    const kvz::SmallestResult smallest = kvz::EncodeSmallest(
        content.data(), content.size(), stream.data(), stream.size(), encodeOptions);
    encoded = smallest.result;
    type = smallest.type;
  }
  if (!encoded.ok()) return Fail(options.inPath, EncodeProblem(encoded, type));
  // The check below compares with the picture and the palette, not with this buffer, so a mistake
  // in BuildContent would show there too.
  content.Release();

  // A view of the used part of `stream`, not a copy: the buffer has to stay as it is until Write
  // has returned.
  const std::span<const std::uint8_t> bytes(stream.data(), encoded.size);
  if (const std::string problem =
          CheckByLoading(bytes, picture, hasPalette ? &palette.bytes : nullptr, key);
      !problem.empty()) {
    return Fail(options.inPath, problem);
  }
  kvz::OutputResult written = output.Write(bytes);
  // Reached only when every byte was written; after a failed Write its own result is reported and
  // nothing is committed.
  if (written.ok()) written = output.Commit();
  if (!written.ok()) return Fail(options.outPath, kvz::OutputProblem(written));
  return 0;
}
