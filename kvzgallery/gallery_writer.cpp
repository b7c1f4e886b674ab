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
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/reason_text.h"
#include "image/image_file.h"
#include "image/open_file.h"
#include "image/partial_picture.h"
#include "kvzgallery/gallery_dir.h"
#include "kvzgallery/json_text.h"
#include "kvzgallery/page_files.h"
#include "kvzgallery/thumbnail.h"
#include "picture/picture.h"
#include "picture/write_png.h"

namespace kvz {
namespace {

constexpr std::size_t kSheetWidth = kSheetColumns * kCellSize;
// Files one worker takes at a time.
constexpr std::size_t kChunkFiles = 16;
// Chunks do not straddle batches, so a chunk's number is its first file's
// index over kChunkFiles.
static_assert(kCellsPerSheet % kChunkFiles == 0);
// Batches in the making at once: enough that no worker waits while one
// batch's sheet is encoded, few enough that memory stays small.
constexpr std::size_t kBatchesInFlight = 8;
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

// One sheet's worth of files.
struct Batch {
  std::size_t number = 0;  // from 0
  std::size_t first = 0;   // the index of its first file
  std::size_t count = 0;
  std::size_t sheetHeight = 0;
  ByteBuffer words;        // the sheet's pixel words
  ByteBuffer transparent;  // per sheet pixel: 1 where nothing opaque is drawn
  std::vector<std::string> entries;
  std::atomic<std::size_t> chunksLeft{0};
  std::atomic<bool> hasThumbnail{false};
  std::mutex failureMutex;
  std::optional<Failure> failure;   // the first, under failureMutex
  std::atomic<bool> failed{false};  // whether there is one, for the workers
  // Under the writer's mutex: every chunk is done, so the entries are; and
  // the sheet is written too, so nothing uses the batch any more.
  bool entriesReady = false;
  bool done = false;
  bool entriesWritten = false;  // the owner's alone

  void Fail(Failure f) {
    const std::lock_guard lock(failureMutex);
    if (!failure) failure = std::move(f);
    failed = true;
  }
  Failure FirstFailure() {
    const std::lock_guard lock(failureMutex);
    return *failure;
  }
};

struct Chunk {
  Batch* batch = nullptr;
  std::size_t first = 0;  // file index
  std::size_t end = 0;
};

// The pictures of one chunk, one below the other in a PNG as wide as the
// widest of them: pictures of one width, as a tree's often are, leave no
// room unused.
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

  // Keeps `picture` for the plate; it will lie at the top given back.
  // False when memory ran out.
  bool Add(const Picture& picture, std::size_t& top) {
    const std::size_t pixels = picture.PixelCount();
    if (!Reach(used + pixels)) return false;
    const ThumbnailShape whole{picture.width, picture.height, 1};
    const SheetView own{stagedWords.data() + used * kPixelSize, stagedTransparent.data() + used,
                        picture.width};
    DrawThumbnail(picture, whole, own, 0, 0);
    spots.push_back(Spot{used, picture.width, picture.height});
    used += pixels;
    top = height;
    height += picture.height;
    width = std::max<std::size_t>(width, picture.width);
    return true;
  }

  // Lays the pictures kept out in the plate's rows; false when memory ran
  // out. The picture stays valid until the next Clear or Add.
  bool Lay(Picture& picture) {
    const std::size_t pixels = width * height;
    if (!words.Allocate(pixels * kPixelSize) || !transparent.Allocate(pixels)) return false;
    std::memset(words.data(), 0, words.size());
    std::memset(transparent.data(), 1, transparent.size());
    std::size_t row = 0;
    for (const Spot& spot : spots) {
      for (std::size_t y = 0; y < spot.height; ++y, ++row) {
        const std::size_t from = spot.at + y * spot.width;
        std::memcpy(words.data() + row * width * kPixelSize, stagedWords.data() + from * kPixelSize,
                    spot.width * kPixelSize);
        std::memcpy(transparent.data() + row * width, stagedTransparent.data() + from, spot.width);
      }
    }
    picture = Picture{};
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    picture.pixelWords = words.data();
    picture.decodedPixels = picture.PixelCount();
    picture.undecoded = transparent.data();
    picture.keyed = false;  // each picture's key is marked transparent already
    return true;
  }

 private:
  struct Spot {
    std::size_t at;  // first staged pixel
    std::size_t width;
    std::size_t height;
  };

  bool Reach(std::size_t pixels) {
    if (pixels * kPixelSize <= stagedWords.size()) return true;
    const std::size_t grown = std::max(pixels, stagedTransparent.size() * 2);
    return stagedWords.Resize(grown * kPixelSize) && stagedTransparent.Resize(grown);
  }

  // Each picture's pixels as DrawThumbnail leaves them, one after the other.
  ByteBuffer stagedWords;
  ByteBuffer stagedTransparent;
  std::size_t used = 0;
  std::vector<Spot> spots;
  std::size_t width = 0;
  std::size_t height = 0;
  ByteBuffer words;
  ByteBuffer transparent;
};

// Where a file's picture went, and the rest of its entry, which waits for
// the chunk's plate to be laid out.
struct PendingEntry {
  enum class Place : std::uint8_t { kNone, kPlate, kOwn } place = Place::kNone;
  std::size_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string recovered;  // the entry's last field
};

// What one thread keeps from file to file, so no file needs fresh blocks.
struct WorkerState {
  KVZImage image{std::string()};
  ByteBuffer png;
  Plate plate;
  std::vector<PendingEntry> pending;  // the chunk's files, in order
};

class Writer {
 public:
  Writer(int directory, const Collection& collection, const GalleryOptions& options)
      : directory(directory), collection(collection), options(options) {}

  GalleryResult Run();

 private:
  bool Prepare();
  bool Loop(WorkerState& state);
  void Work();
  void ProcessChunk(const Chunk& chunk, WorkerState& state);
  void ProcessFile(std::size_t index, Batch& batch, WorkerState& state, PendingEntry& pending);
  // Writes the picture's PNG, on a plate or on its own, and appends its
  // place to `entry`. False when the batch failed.
  bool AddPicture(const Picture& picture, std::size_t index, Batch& batch, WorkerState& state,
                  PendingEntry& pending);
  bool WritePng(const Picture& picture, const std::string& name, Batch& batch, WorkerState& state);
  void FinishBatch(Batch& batch, WorkerState& state);
  std::unique_ptr<Batch> Admit(std::size_t number);
  bool TakeChunk(Chunk& chunk, bool wait);
  bool AddEntries(const Batch& batch);
  bool FlushShard();
  bool WriteManifest();
  void Fail(Failure f) {
    if (!failure) failure = std::move(f);
  }
  GalleryResult Result() const;

  const int directory;
  const Collection& collection;
  const GalleryOptions& options;
  LoadBudget budget{kLoadBudget};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> queue;
  bool ending = false;  // workers take no more chunks
  bool stopRequested = false;
  bool outOfMemoryInWorker = false;

  // The owner's alone.
  std::deque<std::unique_ptr<Batch>> inFlight;
  std::optional<Failure> failure;
  std::string shard;
  std::vector<std::string> shardNames;
  std::vector<bool> sheetWritten;
};

std::unique_ptr<Batch> Writer::Admit(std::size_t number) {
  auto batch = std::make_unique<Batch>();
  batch->number = number;
  batch->first = number * kCellsPerSheet;
  batch->count = std::min(kCellsPerSheet, collection.files.size() - batch->first);
  const std::size_t cellRows = (batch->count + kSheetColumns - 1) / kSheetColumns;
  batch->sheetHeight = cellRows * kCellSize;
  const std::size_t pixels = kSheetWidth * batch->sheetHeight;
  if (!batch->words.Allocate(pixels * kPixelSize) || !batch->transparent.Allocate(pixels)) {
    return nullptr;
  }
  std::memset(batch->words.data(), 0, batch->words.size());
  std::memset(batch->transparent.data(), 1, batch->transparent.size());
  batch->entries.resize(batch->count);
  const std::size_t chunks = (batch->count + kChunkFiles - 1) / kChunkFiles;
  batch->chunksLeft = chunks;
  const std::lock_guard lock(mutex);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t first = batch->first + c * kChunkFiles;
    queue.push_back(
        Chunk{batch.get(), first, std::min(first + kChunkFiles, batch->first + batch->count)});
  }
  changed.notify_all();
  return batch;
}

bool Writer::TakeChunk(Chunk& chunk, bool wait) {
  std::unique_lock lock(mutex);
  if (wait) changed.wait(lock, [&] { return ending || !queue.empty(); });
  if (ending || queue.empty()) return false;
  chunk = queue.front();
  queue.pop_front();
  return true;
}

void Writer::Work() {
  try {
    WorkerState state;
    Chunk chunk;
    while (TakeChunk(chunk, true)) ProcessChunk(chunk, state);
  } catch (const std::bad_alloc&) {
    // Only the standard library's strings and vectors throw; the batch in
    // hand is then never done, and the owner learns of it below.
    const std::lock_guard lock(mutex);
    ending = true;
    stopRequested = true;
    outOfMemoryInWorker = true;
    changed.notify_all();
  }
}

void Writer::ProcessChunk(const Chunk& chunk, WorkerState& state) {
  Batch& batch = *chunk.batch;
  state.plate.Clear();
  state.pending.assign(chunk.end - chunk.first, PendingEntry{});
  for (std::size_t index = chunk.first; index < chunk.end; ++index) {
    ProcessFile(index, batch, state, state.pending[index - chunk.first]);
  }
  const std::size_t chunkNumber = chunk.first / kChunkFiles;
  const std::string plateName = PlateName(chunkNumber);
  if (!state.plate.empty() && !batch.failed) {
    Picture plate;
    if (!state.plate.Lay(plate)) {
      batch.Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    } else {
      WritePng(plate, plateName, batch, state);
    }
  }
  for (std::size_t index = chunk.first; index < chunk.end; ++index) {
    const PendingEntry& pending = state.pending[index - chunk.first];
    std::string& entry = batch.entries[index - batch.first];
    if (pending.place == PendingEntry::Place::kNone) {
      entry += "null,";
    } else {
      const bool plated = pending.place == PendingEntry::Place::kPlate;
      entry += '[';
      AppendJsonString(entry, plated ? plateName : PictureName(index));
      for (const std::uint64_t value :
           {std::uint64_t{0}, std::uint64_t{pending.top}, std::uint64_t{pending.width},
            std::uint64_t{pending.height},
            std::uint64_t{plated ? state.plate.Width() : pending.width}}) {
        entry += ',';
        AppendNumber(entry, value);
      }
      entry += "],";
    }
    entry += pending.recovered;
    entry += ']';
  }
  if (batch.chunksLeft.fetch_sub(1) == 1) FinishBatch(batch, state);
}

bool Writer::WritePng(const Picture& picture, const std::string& name, Batch& batch,
                      WorkerState& state) {
  const PictureStatus encoded =
      EncodePng(picture, state.png, PngEffort::kFast, PngTransparency::kColorKey);
  if (encoded != PictureStatus::kOk) {
    batch.Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    return false;
  }
  int error = MakeDirectoryOf(directory, name);
  if (error == 0) error = WriteFileAt(directory, name, state.png.data(), state.png.size());
  state.png.Release();
  if (error != 0) {
    batch.Fail({GalleryOutcome::kWriteFailed, name, error});
    return false;
  }
  return true;
}

bool Writer::AddPicture(const Picture& picture, std::size_t index, Batch& batch, WorkerState& state,
                        PendingEntry& pending) {
  pending.width = picture.width;
  pending.height = picture.height;
  if (picture.width <= kPlatedSide && picture.height <= kPlatedSide) {
    if (!state.plate.Add(picture, pending.top)) {
      batch.Fail({GalleryOutcome::kOutOfMemory, {}, 0});
      return false;
    }
    pending.place = PendingEntry::Place::kPlate;
    return true;
  }
  // Larger than a PNG holds: the thumbnail only.
  if (picture.width > kMaxPngSide || picture.height > kMaxPngSide) return true;
  if (!WritePng(picture, PictureName(index), batch, state)) return false;
  pending.place = PendingEntry::Place::kOwn;
  return true;
}

void Writer::ProcessFile(std::size_t index, Batch& batch, WorkerState& state,
                         PendingEntry& pending) {
  const CollectedFile& file = collection.files[index];
  KVZImage& image = state.image;
  OpenedFile opened = OpenToLoad(collection.directory.get(), file.PathBelow());
  LoadResult result = opened.refusal;
  std::uint64_t reserved = 0;
  if (opened.file.valid()) {
    struct stat info {};
    if (::fstat(opened.file.get(), &info) != 0) {
      result = image.Load(opened.file.get());  // tells why, without reading
    } else {
      if (S_ISREG(info.st_mode) && info.st_size <= kMaxKvzFileSize) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::uint64_t decoded = std::min(kMostDecodedPerInputByte * size, kMostDecoded);
        reserved = budget.Reserve(size + decoded * (1 + kPictureBytesPerDecodedByte));
      }
      result = image.Load(opened.file.get(), info);
    }
    opened.file.Reset();
  }
  struct Releasing {
    LoadBudget& budget;
    std::uint64_t& bytes;
    ~Releasing() {
      if (bytes != 0) budget.Release(bytes);
    }
  } releasing{budget, reserved};
  if (result.status == LoadStatus::kOutOfMemory) {
    batch.Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    return;
  }

  Picture picture;
  std::optional<PartialPicture> partial;
  if (result.ok()) {
    picture = WholePicture(image);
  } else if ((partial = FindPartialPicture(result, image.GetDecodedPart()))) {
    picture = PictureOf(*partial);
  }

  // As kvzinfo --json tells the file.
  std::string& entry = batch.entries[index - batch.first];
  entry.reserve(file.path.size() + 160);
  entry += '[';
  AppendJsonString(entry, file.path);
  entry += ',';
  AppendJsonString(entry, result.ok() ? "ok" : ReasonCode(result.status));
  entry += ',';
  AppendJsonString(entry, result.ok() ? std::string() : ReasonMessage(result));
  entry += ',';
  if (result.ok()) {
    AppendNumber(entry, image.GetWidth());
    entry += ',';
    AppendNumber(entry, image.GetHeight());
  } else {
    entry += "null,null";
  }
  entry += ',';
  if (result.hasStreamHeader) {
    AppendJsonString(entry, StreamTypeName(result.streamHeader.type));
  } else {
    entry += "null";
  }
  entry += ',';
  if (result.fileSize >= 0) {
    AppendNumber(entry, static_cast<std::uint64_t>(result.fileSize));
  } else {
    entry += "null";
  }
  entry += ',';

  pending.recovered = "null";
  if (picture.PixelCount() == 0) {
    entry += "null,";  // no thumbnail, no picture
    return;
  }
  const std::size_t cell = index - batch.first;
  const ThumbnailShape shape = ShapeThumbnail(picture.width, picture.height);
  const SheetView sheet{batch.words.data(), batch.transparent.data(), kSheetWidth};
  DrawThumbnail(picture, shape, sheet, cell % kSheetColumns * kCellSize,
                cell / kSheetColumns * kCellSize);
  batch.hasThumbnail = true;
  entry += '[';
  AppendNumber(entry, batch.number);
  entry += ',';
  AppendNumber(entry, cell);
  entry += ',';
  AppendNumber(entry, shape.width);
  entry += ',';
  AppendNumber(entry, shape.height);
  entry += ',';
  AppendSigned(entry, shape.scale);
  entry += "],";

  if (!AddPicture(picture, index, batch, state, pending)) return;
  if (partial) {
    pending.recovered = '[';
    AppendNumber(pending.recovered, partial->extent.recoveredPixels);
    pending.recovered += ',';
    AppendNumber(pending.recovered, partial->extent.totalPixels);
    pending.recovered += ']';
  }
}

void Writer::FinishBatch(Batch& batch, WorkerState& state) {
  // The owner writes the entries while the sheet is encoded here.
  {
    const std::lock_guard lock(mutex);
    batch.entriesReady = true;
  }
  changed.notify_all();
  if (batch.hasThumbnail && !batch.failed) {
    Picture sheet;
    sheet.width = static_cast<std::uint32_t>(kSheetWidth);
    sheet.height = static_cast<std::uint32_t>(batch.sheetHeight);
    sheet.pixelWords = batch.words.data();
    sheet.decodedPixels = sheet.PixelCount();
    sheet.undecoded = batch.transparent.data();
    sheet.keyed = false;  // each thumbnail's key is marked transparent already
    const PictureStatus encoded =
        EncodePng(sheet, state.png, PngEffort::kFastUnfiltered, PngTransparency::kColorKey);
    if (encoded != PictureStatus::kOk) {
      batch.Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    } else {
      const std::string name = SheetName(batch.number + 1);
      if (const int error = WriteFileAt(directory, name, state.png.data(), state.png.size())) {
        batch.Fail({GalleryOutcome::kWriteFailed, name, error});
      }
      state.png.Release();
    }
  }
  batch.words.Release();
  batch.transparent.Release();
  {
    const std::lock_guard lock(mutex);
    batch.done = true;
  }
  changed.notify_all();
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

bool Writer::AddEntries(const Batch& batch) {
  for (const std::string& entry : batch.entries) {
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
  AppendNumber(text, collection.files.size());
  text += ",\"cell\":";
  AppendNumber(text, kCellSize);
  text += ",\"columns\":";
  AppendNumber(text, kSheetColumns);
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
  if (failure) {
    result.outcome = failure->outcome;
    result.failedName = failure->name;
    result.error = failure->error;
  }
  return result;
}

// Takes the batches in order, admitting a few ahead: writes each one's
// entries as soon as every earlier one's are written, lets it go once its
// sheet is written too, and helps with the chunks meanwhile. True when a
// stop ended it.
bool Writer::Loop(WorkerState& state) {
  const std::size_t batches = (collection.files.size() + kCellsPerSheet - 1) / kCellsPerSheet;
  std::size_t admitted = 0;
  std::size_t released = 0;
  while (released < batches && !failure) {
    if (!inFlight.empty()) {
      Batch& front = *inFlight.front();
      bool frontDone = false;
      {
        const std::lock_guard lock(mutex);
        frontDone = front.done;
      }
      if (front.entriesWritten && frontDone) {
        if (front.failed) {
          Fail(front.FirstFailure());  // its sheet could not be written
          break;
        }
        inFlight.pop_front();
        ++released;
        continue;
      }
    }
    while (admitted < batches && inFlight.size() < kBatchesInFlight) {
      std::unique_ptr<Batch> batch = Admit(admitted);
      if (!batch) break;
      inFlight.push_back(std::move(batch));
      ++admitted;
    }
    if (inFlight.empty()) {
      Fail({GalleryOutcome::kOutOfMemory, {}, 0});
      break;
    }
    Batch* next = nullptr;
    for (const std::unique_ptr<Batch>& batch : inFlight) {
      if (!batch->entriesWritten) {
        next = batch.get();
        break;
      }
    }
    bool ready = false;
    {
      const std::lock_guard lock(mutex);
      if (stopRequested) return true;
      ready = next != nullptr && next->entriesReady;
    }
    if (ready) {
      // Every chunk is done: no worker writes its entries any more.
      if (next->failed) {
        Fail(next->FirstFailure());
        break;
      }
      if (!AddEntries(*next)) break;
      sheetWritten.push_back(next->hasThumbnail);
      next->entriesWritten = true;
      continue;
    }
    Chunk chunk;
    if (TakeChunk(chunk, false)) {
      ProcessChunk(chunk, state);
      continue;
    }
    Batch& front = *inFlight.front();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return stopRequested || (next != nullptr && next->entriesReady) ||
             (front.entriesWritten && front.done);
    });
  }
  return false;
}

GalleryResult Writer::Run() {
  try {
    if (!Prepare()) return Result();
  } catch (const std::bad_alloc&) {
    Fail({GalleryOutcome::kOutOfMemory, {}, 0});
    return Result();
  }
  const std::stop_callback onStop(options.stop, [this] {
    {
      const std::lock_guard lock(mutex);
      stopRequested = true;
    }
    changed.notify_all();
  });

  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < options.workers; ++i) {
    try {
      workers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the system gives no more threads: the others and the owner do the work
    }
  }

  WorkerState state;
  bool stopped = false;
  try {
    stopped = Loop(state);
  } catch (const std::bad_alloc&) {
    Fail({GalleryOutcome::kOutOfMemory, {}, 0});
  }
  {
    const std::lock_guard lock(mutex);
    ending = true;
    queue.clear();
    if (outOfMemoryInWorker) Fail({GalleryOutcome::kOutOfMemory, {}, 0});
  }
  changed.notify_all();
  workers.clear();  // joins, before the batches they work on go
  inFlight.clear();
  if (failure) return Result();
  if (stopped) {
    GalleryResult result;
    result.outcome = GalleryOutcome::kStopped;
    return result;
  }
  try {
    if (FlushShard()) WriteManifest();
  } catch (const std::bad_alloc&) {
    Fail({GalleryOutcome::kOutOfMemory, {}, 0});
  }
  return Result();
}

}  // namespace

GalleryResult WriteGallery(int directory, const Collection& collection,
                           const GalleryOptions& options) {
  Writer writer(directory, collection, options);
  return writer.Run();
}

}  // namespace kvz
