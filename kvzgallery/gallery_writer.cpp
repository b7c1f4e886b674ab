#include "kvzgallery/gallery_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/descriptor_gate.h"
#include "cli/feed.h"
#include "cli/json_text.h"
#include "cli/parallel_check.h"
#include "cli/reason_text.h"
#include "image/image_file.h"
#include "image/open_file.h"
#include "image/partial_picture.h"
#include "kvzgallery/gallery_dir.h"
#include "kvzgallery/page_files.h"
#include "kvzgallery/thumbnail.h"
#include "picture/picture.h"
#include "picture/write_png.h"

namespace kvz {
namespace {

// Sheets are one cell wide, so a thumbnail's rows lie one after the other
// in the file as in the picture, and a column of cells as tall as needed.
constexpr std::size_t kSheetWidth = kCellSize;
constexpr std::size_t kMostSheetRows = kCellsPerSheet * kCellSize;
// Files one worker takes at a time.
constexpr std::size_t kChunkFiles = 16;
// Chunks do not straddle batches, so a chunk's number is its first file's
// index over kChunkFiles.
static_assert(kCellsPerSheet % kChunkFiles == 0);
// Pictures of at most kPlatedSide x kPlatedSide pixels are put, those of one
// chunk together, on a plate: a few thousand files for a tree of any size,
// rather than one per picture. Larger pictures get a file of their own.
constexpr std::uint32_t kPlatedSide = 512;
constexpr std::size_t kFilesPerDirectory = 1024;
// Bytes that loads and their pictures hold at once over all threads; a
// file that needs more waits until it can be loaded alone.
constexpr std::uint64_t kLoadBudget = std::uint64_t{512} << 20;
// A stream writes at most this many bytes per byte of its input, and at
// most the largest declared length.
constexpr std::uint64_t kMostDecodedPerInputByte = 65;
constexpr std::uint64_t kMostDecoded = std::uint64_t{1} << 24;
// A picture's PNG and its rows next to the decoded data.
constexpr std::uint64_t kPictureBytesPerDecodedByte = 3;
constexpr int kFileMode = 0644;
// The largest width and height a PNG holds.
constexpr std::uint32_t kMaxPngSide = 0x7FFFFFFF;
constexpr int kDirectoryMode = 0755;

constexpr std::string_view kShardOpening = "kvzGallery.add([\n";
constexpr std::string_view kShardClosing = "\n]);\n";

std::string Numbered(const char* format, std::size_t value) {
  char name[64];
  std::snprintf(name, sizeof name, format, value);
  return name;
}

std::string ShardName(std::size_t number) { return Numbered("data/shard-%04zu.js", number); }
std::string SheetName(std::size_t number) { return Numbered("sheets/sheet-%04zu.png", number); }
// Plates and pictures lie in directories of kFilesPerDirectory files, which
// are made when their first file comes.
std::string PlateDirectory(std::size_t chunk) {
  return Numbered("plates/%04zu", chunk / kFilesPerDirectory);
}
std::string PlateName(std::size_t chunk) {
  return PlateDirectory(chunk) + Numbered("/plate-%06zu.png", chunk + 1);
}
std::string PictureDirectory(std::size_t index) {
  return Numbered("pictures/%04zu", index / kFilesPerDirectory);
}
std::string PictureName(std::size_t index) {
  return PictureDirectory(index) + Numbered("/%06zu.png", index + 1);
}

// Makes the directory of a file about to be written, when no other thread
// has: 0, or the errno of what failed.
int MakeDirectoryOf(int directory, const std::string& name) {
  const std::string parent = name.substr(0, name.rfind('/'));
  if (::mkdirat(directory, parent.c_str(), kDirectoryMode) == 0 || errno == EEXIST) return 0;
  return errno;
}

void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendSigned(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes a new file below `directory`: 0, or the errno of what failed.
int WriteFileAt(int directory, const std::string& name, const std::uint8_t* data,
                std::size_t size) {
  UniqueFd fd(
      ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return errno;
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd.get(), data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return EIO;
    done += static_cast<std::size_t>(wrote);
  }
  // The close is checked: a file system may tell only then that it is full.
  if (::close(fd.Release()) != 0) return errno;
  return 0;
}

int WriteTextAt(int directory, const std::string& name, std::string_view text) {
  return WriteFileAt(directory, name, reinterpret_cast<const std::uint8_t*>(text.data()),
                     text.size());
}

struct Failure {
  GalleryOutcome outcome = GalleryOutcome::kWritten;
  std::string name;
  int error = 0;
};

// The budget of bytes that loads hold at once.
class LoadBudget {
 public:
  explicit LoadBudget(std::uint64_t limit) : limit(limit) {}

  // Waits until `bytes` (at most the whole budget) fit beside what is held.
  std::uint64_t Reserve(std::uint64_t bytes) {
    bytes = std::min(bytes, limit);
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return held + bytes <= limit; });
    held += bytes;
    return bytes;
  }

  void Release(std::uint64_t bytes) {
    {
      const std::lock_guard lock(mutex);
      held -= bytes;
    }
    released.notify_all();
  }

 private:
  const std::uint64_t limit;
  std::mutex mutex;
  std::condition_variable released;
  std::uint64_t held = 0;
};

// The pictures of one chunk, one below the other in a PNG as wide as the
// widest of them: pictures of one width, as a tree's often are, leave no
// room unused, and their rows are laid out already as they are drawn.
class Plate {
 public:
  void Clear() {
    used = 0;
    width = 0;
    height = 0;
    spots.clear();
  }
  bool empty() const { return spots.empty(); }
  std::size_t Width() const { return width; }
  std::size_t Height() const { return height; }

  // Draws `picture` for the plate; it will lie at the top given back.
  // False when memory ran out.
  bool Add(const Picture& picture, std::size_t& top) {
    const RgbCanvas own{nullptr, picture.width};
    const std::size_t bytes = own.Stride() * picture.height;
    if (!Reach(used + bytes)) return false;
    const RgbCanvas at{staged.data() + used, picture.width};
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      at.rows[y * at.Stride()] = kPngFilterNone;
      WidenPixels(picture, std::uint64_t{y} * picture.width, picture.width, at.At(0, y));
    }
    spots.push_back(Spot{used, picture.width, picture.height});
    used += bytes;
    top = height;
    height += picture.height;
    width = std::max<std::size_t>(width, picture.width);
    return true;
  }

  // The plate's rows, valid until the next Clear or Add; null when memory
  // ran out.
  const std::uint8_t* Lay() {
    if (std::all_of(spots.begin(), spots.end(), [&](const Spot& s) { return s.width == width; })) {
      return staged.data();
    }
    // Narrower pictures are drawn again with room to their right.
    const RgbCanvas plate{nullptr, width};
    if (!laid.Allocate(plate.Stride() * height)) return nullptr;
    const RgbCanvas out{laid.data(), width};
    ClearRows(out, 0, height);
    std::size_t row = 0;
    for (const Spot& spot : spots) {
      const RgbCanvas from{staged.data() + spot.at, spot.width};
      for (std::size_t y = 0; y < spot.height; ++y, ++row) {
        std::memcpy(out.At(0, row), from.At(0, y), spot.width * kPngRgbBytes);
      }
    }
    return laid.data();
  }

 private:
  struct Spot {
    std::size_t at;  // its first row's byte in `staged`
    std::size_t width;
    std::size_t height;
  };

  bool Reach(std::size_t bytes) {
    if (bytes <= staged.size()) return true;
    return staged.Resize(std::max(bytes, staged.size() * 2));
  }

  // Each picture's rows at its own width, one after the other.
  ByteBuffer staged;
  std::size_t used = 0;
  std::vector<Spot> spots;
  std::size_t width = 0;
  std::size_t height = 0;
  ByteBuffer laid;
};

// Places a batch's thumbnails on its sheet, in walk order: those wider than
// half a cell on rows of their own, the narrower side by side on shelves a
// cell high, so that little of the sheet is left empty.
class SheetPacker {
 public:
  void Clear() {
    bottom = 0;
    shelfLeft = kCellSize;
  }
  std::size_t Rows() const { return bottom; }

  // Where the thumbnail of `shape` goes; the rows it takes are cleared
  // first.
  void Place(const ThumbnailShape& shape, const RgbCanvas& sheet, std::size_t& x, std::size_t& y) {
    if (shape.width > kCellSize / 2) {
      x = 0;
      y = bottom;
      ClearRows(sheet, bottom, shape.height);
      bottom += shape.height;
      return;
    }
    if (shelfLeft + shape.width > kCellSize) {
      shelfTop = bottom;
      shelfLeft = 0;
      ClearRows(sheet, bottom, kCellSize);
      bottom += kCellSize;
    }
    x = shelfLeft;
    y = shelfTop;
    shelfLeft += shape.width;
  }

 private:
  std::size_t bottom = 0;  // the rows taken
  std::size_t shelfTop = 0;
  std::size_t shelfLeft = kCellSize;  // at the right end: no shelf open
};

// Where a file's picture went, and the rest of its entry, which waits for
// the chunk's plate to be laid out.
struct PendingEntry {
  enum class Place : std::uint8_t { kNone, kPlate, kSheet, kOwn } place = Place::kNone;
  std::size_t left = 0;
  std::size_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string recovered;  // the entry's last field
};

// Up to one sheet's worth of files, in walk order, as the walk handed them
// on: the engine's unit of work.
struct FileBatch {
  std::size_t number = 0;  // from 0
  std::size_t first = 0;   // the index of its first file in the walk
  std::vector<CollectedFile> files;
};

// What a batch leaves for the owner: its entries, in order.
struct BatchResult {
  std::vector<std::string> entries;
  bool hasThumbnail = false;
  std::optional<Failure> failure;  // the first
};

// What one thread keeps from batch to batch, so no file needs fresh blocks.
struct WorkerState {
  KVZImage image{std::string()};
  ByteBuffer png;
  std::size_t pngSize = 0;
  DeflateScratch scratch;
  Plate plate;
  std::vector<PendingEntry> pending;  // the chunk's files, in order
  ByteBuffer sheetRows;
  SheetPacker packer;
};

// Hands the walk's files on to the engine a batch at a time; its messages
// go on at once.
class BatchingFeed final : public Feed<CollectedFile> {
 public:
  explicit BatchingFeed(Feed<FileBatch>& out) : out(out) {
    out.beforeWait = [this] {
      if (beforeWait) beforeWait();
    };
  }

  bool Add(const CollectedFile& file) override {
    batch.files.push_back(file);
    return batch.files.size() < kCellsPerSheet || Flush();
  }
  bool Tell(std::string_view message) override { return out.Tell(message); }
  bool ChecksOnThisThread() const override { return out.ChecksOnThisThread(); }

  // Hands on the batch begun, if any.
  bool Flush() {
    if (batch.files.empty()) return true;
    const bool taken = out.Add(batch);
    ++batch.number;
    batch.first += batch.files.size();
    batch.files.clear();
    return taken;
  }

 private:
  Feed<FileBatch>& out;
  FileBatch batch;
};

class Writer {
 public:
  Writer(int directory, const GalleryOptions& options) : directory(directory), options(options) {}

  GalleryResult Run(const std::string& walked, WalkTop& top, MessageSink& messages);

 private:
  bool Prepare();
  BatchResult ProcessBatch(const FileBatch& batch, WorkerState& state) noexcept;
  void ProcessChunk(const FileBatch& batch, std::size_t first, std::size_t end, WorkerState& state,
                    BatchResult& result);
  void ProcessFile(const FileBatch& batch, std::size_t index, WorkerState& state,
                   BatchResult& result, PendingEntry& pending);
  // Finds the picture a place for the large view: its thumbnail when that
  // is the picture itself, a plate, or a PNG of its own. False when the
  // batch failed.
  bool AddPicture(const Picture& picture, const ThumbnailShape& shape, std::size_t index,
                  std::size_t x, std::size_t y, WorkerState& state, BatchResult& result,
                  PendingEntry& pending);
  bool WritePng(const Picture& picture, const std::string& name, WorkerState& state,
                BatchResult& result);
  // Writes keyed RGB rows laid out already.
  bool WriteRows(const std::uint8_t* rows, std::size_t width, std::size_t height,
                 const std::string& name, WorkerState& state, BatchResult& result);
  bool WriteSheet(const FileBatch& batch, WorkerState& state, BatchResult& result);
  Take Deliver(const FileBatch& batch, const BatchResult& result);
  bool AddEntries(const BatchResult& result);
  bool FlushShard();
  bool WriteManifest();
  void Fail(Failure f) {
    if (!failure) failure = std::move(f);
  }
  GalleryResult Result() const;

  const int directory;
  const GalleryOptions& options;
  LoadBudget budget{kLoadBudget};
  DescriptorGate gate;
  int walkedFd = -1;  // the walked directory, which every path is below

  // The owner's alone.
  std::optional<Failure> failure;
  std::string shard;
  std::vector<std::string> shardNames;
  std::vector<bool> sheetWritten;
  std::size_t files = 0;
};

void FailBatch(BatchResult& result, Failure f) {
  if (!result.failure) result.failure = std::move(f);
}

BatchResult Writer::ProcessBatch(const FileBatch& batch, WorkerState& state) noexcept {
  BatchResult result;
  try {
    const std::size_t count = batch.files.size();
    // Taken once per thread, for the tallest sheet.
    const RgbCanvas sheet{nullptr, kSheetWidth};
    if (state.sheetRows.size() == 0 && !state.sheetRows.Allocate(sheet.Stride() * kMostSheetRows)) {
      FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
      return result;
    }
    state.packer.Clear();
    result.entries.resize(count);
    for (std::size_t first = 0; first < count && !result.failure; first += kChunkFiles) {
      ProcessChunk(batch, first, std::min(first + kChunkFiles, count), state, result);
    }
    if (!result.failure && result.hasThumbnail) WriteSheet(batch, state, result);
  } catch (const std::bad_alloc&) {
    // Only the standard library's strings and vectors throw.
    FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
  }
  return result;
}

void Writer::ProcessChunk(const FileBatch& batch, std::size_t first, std::size_t end,
                          WorkerState& state, BatchResult& result) {
  state.plate.Clear();
  state.pending.assign(end - first, PendingEntry{});
  for (std::size_t index = first; index < end && !result.failure; ++index) {
    ProcessFile(batch, index, state, result, state.pending[index - first]);
  }
  if (result.failure) return;
  const std::size_t chunkNumber = (batch.first + first) / kChunkFiles;
  const std::string plateName = PlateName(chunkNumber);
  const std::string sheetName = SheetName(batch.number + 1);
  if (!state.plate.empty()) {
    const std::uint8_t* rows = state.plate.Lay();
    if (rows == nullptr) {
      FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
      return;
    }
    if (!WriteRows(rows, state.plate.Width(), state.plate.Height(), plateName, state, result)) {
      return;
    }
  }
  for (std::size_t index = first; index < end; ++index) {
    const PendingEntry& pending = state.pending[index - first];
    std::string& entry = result.entries[index];
    if (pending.place == PendingEntry::Place::kNone) {
      entry += "null,";
    } else {
      std::size_t fileWidth = pending.width;
      const std::string* name = &plateName;
      std::string own;
      if (pending.place == PendingEntry::Place::kPlate) {
        fileWidth = state.plate.Width();
      } else if (pending.place == PendingEntry::Place::kSheet) {
        fileWidth = kSheetWidth;
        name = &sheetName;
      } else {
        own = PictureName(batch.first + index);
        name = &own;
      }
      entry += '[';
      AppendJsonString(entry, *name);
      for (const std::uint64_t value :
           {std::uint64_t{pending.left}, std::uint64_t{pending.top}, std::uint64_t{pending.width},
            std::uint64_t{pending.height}, std::uint64_t{fileWidth}}) {
        entry += ',';
        AppendNumber(entry, value);
      }
      entry += "],";
    }
    entry += pending.recovered;
    entry += ']';
  }
}

bool Writer::WritePng(const Picture& picture, const std::string& name, WorkerState& state,
                      BatchResult& result) {
  const PictureStatus encoded =
      EncodePng(picture, state.png, PngEffort::kFast, PngTransparency::kColorKey);
  if (encoded != PictureStatus::kOk) {
    FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
    return false;
  }
  int error = MakeDirectoryOf(directory, name);
  if (error == 0) error = WriteFileAt(directory, name, state.png.data(), state.png.size());
  state.png.Release();
  if (error != 0) {
    FailBatch(result, {GalleryOutcome::kWriteFailed, name, error});
    return false;
  }
  return true;
}

bool Writer::WriteRows(const std::uint8_t* rows, std::size_t width, std::size_t height,
                       const std::string& name, WorkerState& state, BatchResult& result) {
  const PictureStatus encoded =
      EncodePngRows(rows, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                    PngRowsLayout::kRgbKeyed, state.png, state.pngSize, state.scratch);
  if (encoded != PictureStatus::kOk) {
    FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
    return false;
  }
  int error = MakeDirectoryOf(directory, name);
  if (error == 0) error = WriteFileAt(directory, name, state.png.data(), state.pngSize);
  if (error != 0) {
    FailBatch(result, {GalleryOutcome::kWriteFailed, name, error});
    return false;
  }
  return true;
}

bool Writer::AddPicture(const Picture& picture, const ThumbnailShape& shape, std::size_t index,
                        std::size_t x, std::size_t y, WorkerState& state, BatchResult& result,
                        PendingEntry& pending) {
  pending.width = picture.width;
  pending.height = picture.height;
  if (shape.scale == 1) {
    // The thumbnail is the picture, pixel for pixel: the large view shows
    // it on the sheet.
    pending.left = x;
    pending.top = y;
    pending.place = PendingEntry::Place::kSheet;
    return true;
  }
  if (picture.width <= kPlatedSide && picture.height <= kPlatedSide) {
    if (!state.plate.Add(picture, pending.top)) {
      FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
      return false;
    }
    pending.place = PendingEntry::Place::kPlate;
    return true;
  }
  // Larger than a PNG holds: the thumbnail only.
  if (picture.width > kMaxPngSide || picture.height > kMaxPngSide) return true;
  if (!WritePng(picture, PictureName(index), state, result)) return false;
  pending.place = PendingEntry::Place::kOwn;
  return true;
}

void Writer::ProcessFile(const FileBatch& batch, std::size_t cell, WorkerState& state,
                         BatchResult& result, PendingEntry& pending) {
  const CollectedFile& file = batch.files[cell];
  const std::size_t index = batch.first + cell;
  KVZImage& image = state.image;
  OpenedFile opened;
  for (;;) {
    const std::uint64_t ticket = gate.Ticket();
    opened = OpenToLoad(walkedFd, file.PathBelow());
    // A shortage of descriptors lasts while others hold them; it is no
    // property of the file, so without anyone to give one back the run
    // cannot go on rather than show a wrong verdict.
    if (opened.file.valid() || !IsDescriptorShortage(opened.refusal.systemError)) break;
    if (!gate.AwaitClose(ticket)) {
      FailBatch(result, {GalleryOutcome::kCannotOpen, file.path, opened.refusal.systemError});
      return;
    }
  }
  LoadResult loaded = opened.refusal;
  std::uint64_t reserved = 0;
  if (opened.file.valid()) {
    gate.Took();
    struct stat info {};
    if (::fstat(opened.file.get(), &info) != 0) {
      loaded = image.Load(opened.file.get());  // tells why, without reading
    } else {
      if (S_ISREG(info.st_mode) && info.st_size <= kMaxKvzFileSize) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::uint64_t decoded = std::min(kMostDecodedPerInputByte * size, kMostDecoded);
        reserved = budget.Reserve(size + decoded * (1 + kPictureBytesPerDecodedByte));
      }
      loaded = image.Load(opened.file.get(), info);
    }
    opened.file.Reset();
    gate.Gave();
  }
  struct Releasing {
    LoadBudget& budget;
    std::uint64_t& bytes;
    ~Releasing() {
      if (bytes != 0) budget.Release(bytes);
    }
  } releasing{budget, reserved};
  if (loaded.status == LoadStatus::kOutOfMemory) {
    FailBatch(result, {GalleryOutcome::kOutOfMemory, {}, 0});
    return;
  }

  Picture picture;
  std::optional<PartialPicture> partial;
  if (loaded.ok()) {
    picture = WholePicture(image);
  } else if ((partial = FindPartialPicture(loaded, image.GetDecodedPart()))) {
    picture = PictureOf(*partial);
  }

  // As kvzinfo --json tells the file.
  std::string& entry = result.entries[cell];
  entry.reserve(file.path.size() + 160);
  entry += '[';
  AppendJsonString(entry, file.path);
  entry += ',';
  AppendJsonString(entry, loaded.ok() ? "ok" : ReasonCode(loaded.status));
  entry += ',';
  AppendJsonString(entry, loaded.ok() ? std::string() : ReasonMessage(loaded));
  entry += ',';
  if (loaded.ok()) {
    AppendNumber(entry, image.GetWidth());
    entry += ',';
    AppendNumber(entry, image.GetHeight());
  } else {
    entry += "null,null";
  }
  entry += ',';
  if (loaded.hasStreamHeader) {
    AppendJsonString(entry, StreamTypeName(loaded.streamHeader.type));
  } else {
    entry += "null";
  }
  entry += ',';
  if (loaded.fileSize >= 0) {
    AppendNumber(entry, static_cast<std::uint64_t>(loaded.fileSize));
  } else {
    entry += "null";
  }
  entry += ',';

  pending.recovered = "null";
  if (picture.PixelCount() == 0) {
    entry += "null,";  // no thumbnail, no picture
    return;
  }
  const ThumbnailShape shape = ShapeThumbnail(picture.width, picture.height);
  const RgbCanvas sheet{state.sheetRows.data(), kSheetWidth};
  std::size_t x = 0;
  std::size_t y = 0;
  state.packer.Place(shape, sheet, x, y);
  DrawThumbnail(picture, shape, sheet, x, y);
  result.hasThumbnail = true;
  entry += '[';
  AppendNumber(entry, batch.number);
  entry += ',';
  AppendNumber(entry, x);
  entry += ',';
  AppendNumber(entry, y);
  entry += ',';
  AppendNumber(entry, shape.width);
  entry += ',';
  AppendNumber(entry, shape.height);
  entry += ',';
  AppendSigned(entry, shape.scale);
  entry += "],";

  if (!AddPicture(picture, shape, index, x, y, state, result, pending)) return;
  if (partial) {
    pending.recovered = '[';
    AppendNumber(pending.recovered, partial->extent.recoveredPixels);
    pending.recovered += ',';
    AppendNumber(pending.recovered, partial->extent.totalPixels);
    pending.recovered += ']';
  }
}

bool Writer::WriteSheet(const FileBatch& batch, WorkerState& state, BatchResult& result) {
  return WriteRows(state.sheetRows.data(), kSheetWidth, state.packer.Rows(),
                   SheetName(batch.number + 1), state, result);
}

bool Writer::Prepare() {
  const auto made = [&](const std::string& name) {
    if (::mkdirat(directory, name.c_str(), kDirectoryMode) == 0) return true;
    Fail({GalleryOutcome::kWriteFailed, name, errno});
    return false;
  };
  if (!made("data") || !made("sheets") || !made("plates") || !made("pictures")) return false;
  for (const PageFile& page : PageFiles()) {
    if (const int error = WriteFileAt(directory, page.name, page.bytes, page.size)) {
      Fail({GalleryOutcome::kWriteFailed, page.name, error});
      return false;
    }
  }
  if (const int error = WriteTextAt(directory, kGalleryMarker, kGalleryMarkerText)) {
    Fail({GalleryOutcome::kWriteFailed, kGalleryMarker, error});
    return false;
  }
  return true;
}

Take Writer::Deliver(const FileBatch& batch, const BatchResult& result) {
  if (result.failure) {
    Fail(*result.failure);
    return Take::kStop;
  }
  try {
    if (!AddEntries(result)) return Take::kStop;
    sheetWritten.push_back(result.hasThumbnail);
  } catch (const std::bad_alloc&) {
    Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    return Take::kStop;
  }
  files += batch.files.size();
  return Take::kGoOn;
}

bool Writer::AddEntries(const BatchResult& result) {
  // Taken once at its largest, rather than doubled past it.
  if (shard.capacity() < kShardLimit) shard.reserve(kShardLimit);
  for (const std::string& entry : result.entries) {
    const std::size_t separator = shard.empty() ? kShardOpening.size() : 2;
    if (!shard.empty() && shard.size() + separator + entry.size() + kShardClosing.size() >
                              (shardNames.empty() ? kFirstShardLimit : kShardLimit)) {
      if (!FlushShard()) return false;
    }
    shard += shard.empty() ? kShardOpening : ",\n";
    shard += entry;
  }
  return true;
}

bool Writer::FlushShard() {
  if (shard.empty()) return true;
  shard += kShardClosing;
  const std::string name = ShardName(shardNames.size() + 1);
  if (const int error = WriteTextAt(directory, name, shard)) {
    Fail({GalleryOutcome::kWriteFailed, name, error});
    return false;
  }
  shardNames.push_back(name);
  shard.clear();
  return true;
}

bool Writer::WriteManifest() {
  std::string text = "kvzGallery.manifest({\"title\":";
  AppendJsonString(text, options.title);
  text += ",\"files\":";
  AppendNumber(text, files);
  text += ",\"shards\":[";
  for (std::size_t i = 0; i < shardNames.size(); ++i) {
    if (i > 0) text += ',';
    AppendJsonString(text, shardNames[i]);
  }
  text += "],\"sheets\":[";
  for (std::size_t i = 0; i < sheetWritten.size(); ++i) {
    if (i > 0) text += ',';
    if (sheetWritten[i]) {
      AppendJsonString(text, SheetName(i + 1));
    } else {
      text += "null";
    }
  }
  text += "]});\n";
  const std::string name = "data/manifest.js";
  if (const int error = WriteTextAt(directory, name, text)) {
    Fail({GalleryOutcome::kWriteFailed, name, error});
    return false;
  }
  return true;
}

GalleryResult Writer::Result() const {
  GalleryResult result;
  result.files = files;
  if (failure) {
    result.outcome = failure->outcome;
    result.failedName = failure->name;
    result.error = failure->error;
  }
  return result;
}

GalleryResult Writer::Run(const std::string& walked, WalkTop& top, MessageSink& messages) {
  try {
    if (!Prepare()) return Result();
  } catch (const std::bad_alloc&) {
    Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    return Result();
  }
  walkedFd = top.directory.get();
  CheckOptions engine;
  engine.threads = options.threads;
  // A slot holds a batch of paths and its entries: a few batches per
  // thread keep every thread busy while the oldest is finished.
  engine.window = std::max<std::size_t>(4, 4 * std::size_t{options.threads});
  engine.stop = options.stop;
  CollectResult walk = CollectResult::kNoFiles;
  const CheckRun run = CheckInOrder<FileBatch, BatchResult, WorkerState>(
      engine,
      [&](Feed<FileBatch>& feed) {
        BatchingFeed batches(feed);
        walk = WalkKvzFiles(walked, top, batches, gate);
        if (walk != CollectResult::kOutOfMemory) batches.Flush();
      },
      [this](const FileBatch& batch, WorkerState& state) noexcept {
        return ProcessBatch(batch, state);
      },
      [this](std::size_t, const FileBatch& batch, const BatchResult& result, Produced) {
        return Deliver(batch, result);
      },
      [&](std::string_view message) { messages.Write("%s", {message}); });
  GalleryResult result = Result();
  result.walk = walk;
  if (failure) return result;
  if (walk == CollectResult::kOutOfMemory) {
    result.outcome = GalleryOutcome::kOutOfMemory;
    return result;
  }
  if (run.outcome == CheckOutcome::kStopped) {
    result.outcome = GalleryOutcome::kStopped;
    return result;
  }
  if (files == 0) return result;  // nothing to show: the caller says so
  try {
    if (FlushShard()) WriteManifest();
  } catch (const std::bad_alloc&) {
    Fail({GalleryOutcome::kOutOfMemory, {}, 0});
  }
  GalleryResult written = Result();
  written.walk = walk;
  return written;
}

}  // namespace

GalleryResult WriteGallery(int directory, const std::string& walked, WalkTop& top,
                           MessageSink& messages, const GalleryOptions& options) {
  Writer writer(directory, options);
  return writer.Run(walked, top, messages);
}

}  // namespace kvz
