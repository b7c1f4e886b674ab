// kvz2bmp: writes the pixels of one KVZ image as a 16-bit (5-5-5) top-down
// BMP or as a PNG, so that what kvzbatch checks can be looked at; with
// --partial, also what a damaged file still holds.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/output_file.h"
#include "cli/reason_text.h"
#include "cli/standard_options.h"
#include "codec/byte_buffer.h"
#include "image/image_file.h"
#include "image/open_file.h"
#include "image/partial_picture.h"
#include "picture/picture.h"
#include "picture/write_bmp.h"
#include "picture/write_png.h"

namespace {

// What every program says when memory runs out, whatever ran out of it.
constexpr const char* kOutOfMemory = "Error: Memory is not enough.\n";
constexpr const char* kUsage = "usage: kvz2bmp [--partial] IN.kvz OUT.bmp|OUT.png\n";
constexpr std::string_view kPartialOption = "--partial";
constexpr std::string_view kPngSuffix = ".png";
constexpr std::string_view kHelp =
    "usage: kvz2bmp [--partial] IN.kvz OUT.bmp|OUT.png\n"
    "Loads IN.kvz as kvzbatch checks it and writes its pixels as a 16-bit BMP, or\n"
    "as a PNG when OUT ends in .png, replacing OUT only once the whole file is\n"
    "written.\n"
    "  --partial  write what a damaged file still holds\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "See kvz2bmp(1).\n";
// Names the temporary file beside the output.
constexpr std::string_view kProgramName = "kvz2bmp";

int Fail(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "kvz2bmp: %s: %s\n", path.c_str(), reason.c_str());
  return 1;
}

// An input refused before it is read, in the words of every other load
// failure.
std::string Refusal(kvz::LoadStatus status, int error, std::uint32_t fileType = 0) {
  kvz::LoadResult refused;
  refused.status = status;
  refused.systemError = error;
  refused.fileType = fileType;
  return kvz::ReasonMessage(refused);
}

// Opens the input without waiting (a FIFO) and without taking a terminal,
// and keeps it open for the load, so what is judged is what is read. An
// invalid descriptor and the reason when it is no regular file or cannot
// be opened.
kvz::UniqueFd OpenInput(const std::string& inPath, struct stat& info, std::string& reason) {
  kvz::OpenedFile opened = kvz::OpenToLoad(AT_FDCWD, inPath);
  if (!opened.file.valid()) {
    reason = kvz::ReasonMessage(opened.refusal);
    return kvz::UniqueFd();
  }
  if (::fstat(opened.file.get(), &info) != 0) {
    reason = Refusal(kvz::LoadStatus::kUnreadable, errno);
    return kvz::UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    reason = Refusal(kvz::LoadStatus::kNotRegular, 0, info.st_mode & S_IFMT);
    return kvz::UniqueFd();
  }
  return std::move(opened.file);
}

// PNG for a name ending in ".png" in any letter case, BMP for every other.
bool NamesPng(std::string_view path) {
  return path.size() >= kPngSuffix.size() &&
         ::strncasecmp(path.data() + path.size() - kPngSuffix.size(), kPngSuffix.data(),
                       kPngSuffix.size()) == 0;
}

int OutOfMemory() {
  std::fputs(kOutOfMemory, stderr);
  return 1;
}

}  // namespace

int Run(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which is told,
  // and the temporary file is removed, where the signal would end the run.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 2) {
    if (const kvz::StandardOption option = kvz::FindStandardOption(argv[1]);
        option != kvz::StandardOption::kNone) {
      return kvz::WriteStandardAnswer(option, kProgramName, kHelp) ? 0 : 1;
    }
  }
  const bool partial = argc > 1 && argv[1] == kPartialOption;
  if (argc != (partial ? 4 : 3)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string inPath = argv[partial ? 2 : 1];
  const std::string outPath = argv[partial ? 3 : 2];
  const bool png = NamesPng(outPath);

  struct stat inputInfo {};
  std::string inputProblem;
  const kvz::UniqueFd input = OpenInput(inPath, inputInfo, inputProblem);
  if (!input.valid()) return Fail(inPath, inputProblem);
  kvz::OutputFile output(kProgramName);
  const kvz::FileIdentity inputIdentity = kvz::FileIdentity::Of(inputInfo);
  if (const kvz::OutputResult taken = output.Open(outPath, {&inputIdentity, 1}); !taken.ok()) {
    return Fail(outPath, kvz::OutputProblem(taken));
  }

  kvz::KVZImage image(inPath);
  const kvz::LoadResult loaded = image.Load(input.get());
  if (loaded.status == kvz::LoadStatus::kOutOfMemory) return OutOfMemory();

  kvz::Picture picture;
  std::string recovered;  // what --partial tells of a damaged file
  if (loaded.ok()) {
    const std::uint64_t width = image.GetWidth();
    if (width == 0) return Fail(inPath, "width is 0, so there is no row of pixels");
    const std::uint64_t pixelCount = image.GetPixelCount();
    if (pixelCount < width) {
      return Fail(inPath, std::to_string(pixelCount) + " pixels make no complete row of width " +
                              std::to_string(width));
    }
    picture = kvz::WholePicture(image);
  } else if (partial && kvz::StopsEarly(loaded.status)) {
    const std::optional<kvz::PartialPicture> part =
        kvz::FindPartialPicture(loaded, image.GetDecodedPart());
    if (!part) {
      return Fail(inPath, kvz::ReasonMessage(loaded) + "; nothing of the picture was recovered");
    }
    picture = kvz::PictureOf(*part);
    recovered = "recovered " + kvz::RecoveredText(part->extent) + "; " + kvz::ReasonMessage(loaded);
  } else {
    return Fail(inPath, kvz::ReasonMessage(loaded));
  }

  kvz::ByteBuffer bytes;
  switch (png ? kvz::EncodePng(picture, bytes) : kvz::EncodeBmp(picture, bytes)) {
    case kvz::PictureStatus::kOk:
      break;
    case kvz::PictureStatus::kEmpty:  // every picture here has a row
    case kvz::PictureStatus::kTooLarge:
      return Fail(inPath, png ? "too large for a PNG file" : "too large for a BMP file");
    case kvz::PictureStatus::kOutOfMemory:
      return OutOfMemory();
  }

  kvz::OutputResult written = output.Write(std::span(bytes.data(), bytes.size()));
  if (written.ok()) written = output.Commit();
  if (!written.ok()) return Fail(outPath, kvz::OutputProblem(written));
  if (!recovered.empty())
    std::fprintf(stderr, "kvz2bmp: %s: %s\n", inPath.c_str(), recovered.c_str());
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // From a string of a path or a message; the output's temporary file
    // went with the stack.
    return OutOfMemory();
  }
}
