/*
 * Turns the result of checking one file into one line of output, as text or as JSON.
 * DescribeChecked gathers what the check found into a FileInfo, and TextLine and JsonLine each
 * build their line from that alone. How far the check got decides what is told: sizes need a full
 * success, while offsets and the decoded size depend on the status. Both lines end with their own
 * newline.
 */
#include "kvzinfo/info_line.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/json_text.h"
#include "cli/reason_text.h"
#include "codec/decode_stream.h"

namespace kvz {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kBase64Group = 3;
constexpr const char* kBase64Digits =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Whether decoding ran and stopped inside the stream, so that its offsets
// mean something.
bool StoppedInStream(LoadStatus status) {
  return status == LoadStatus::kZeroLength || status == LoadStatus::kTruncated ||
         status == LoadStatus::kBadReference || status == LoadStatus::kBadTree;
}

// Whether the stream decoded and its count is what the header checks saw.
bool Decoded(LoadStatus status) {
  // Three of these are failures, so a file with an invalid verdict can still report a decoded
  // size.
  return status == LoadStatus::kOk || status == LoadStatus::kShortHeader ||
         status == LoadStatus::kShortPalette || status == LoadStatus::kBadMagic;
}

}  // namespace

FileInfo DescribeChecked(std::string path, const CheckResult& check) {
  FileInfo info;
  info.path = std::move(path);
  info.result = check.load;
  // After a failed check these fields keep FileInfo's defaults; both line writers read them only
  // when the result is ok.
  if (check.load.ok()) {
    info.width = check.header.width;
    info.height = check.header.height;
    info.paletteSize = check.paletteSize;
    info.decodedSize = check.decodedSize;
    info.pixelBytes = check.pixelBytes;
  }
  // The check keeps the header of a stream that stopped early, which is all
  // the extent needs.
  info.recovered = FindPartialExtent(check.load, check.header);
  return info;
}

std::string TextLine(const FileInfo& info) {
  const LoadResult& result = info.result;
  if (!result.ok()) {
    // The extent is optional, and without one the line ends after the reason.
    const std::string recovered =
        info.recovered ? "; recoverable: " + RecoveredText(*info.recovered) : std::string();
    return info.path + ": INVALID " + ReasonMessage(result) + recovered + "\n";
  }
  const std::string palette = info.paletteSize == 0
                                  ? std::string("no palette")
                                  : "palette of " + GroupDigits(info.paletteSize) + " bytes";
  return info.path + ": OK " + GroupDigits(info.width) + " x " + GroupDigits(info.height) + ", " +
         palette + ", " + GroupDigits(info.pixelBytes) + " pixel bytes, " +
         StreamTypeName(result.streamHeader.type) + ", declared " +
         GroupDigits(result.streamHeader.declaredLength) + " bytes, decoded " +
         GroupDigits(info.decodedSize) + " bytes\n";
}

std::string JsonLine(const FileInfo& info) {
  const LoadResult& result = info.result;
  const bool ok = result.ok();
  // ordered_json keeps keys in the order they are assigned, so these statements fix the order in
  // the output. A default Json() prints as null, which keeps a key present when its value is
  // unknown.
  Json line;
  line["path"] = info.path;
  // The one key that may be absent: it is added when the path is not valid UTF-8 and "path" alone
  // would lose bytes.
  if (!IsValidUtf8(info.path)) line["pathBytes"] = Base64(info.path);
  line["verdict"] = ok ? "ok" : "invalid";
  line["reason"] = ok ? Json() : Json(ReasonCode(result.status));
  line["message"] = ok ? Json() : Json(ReasonMessage(result));
  // A negative size stands for none known and becomes null; 0 is a real size and is printed.
  line["fileSize"] = result.fileSize >= 0 ? Json(result.fileSize) : Json();
  // Tied to the stream header rather than to the verdict, so an invalid file still shows the type
  // and length it declared.
  line["streamType"] =
      result.hasStreamHeader ? Json(StreamTypeName(result.streamHeader.type)) : Json();
  line["declaredLength"] =
      result.hasStreamHeader ? Json(result.streamHeader.declaredLength) : Json();
  // Taken from the decoder's own count, since info.decodedSize is not filled in for the failures
  // that Decoded accepts.
  line["decodedSize"] = Decoded(result.status) ? Json(result.decode.count) : Json();
  line["width"] = ok ? Json(info.width) : Json();
  line["height"] = ok ? Json(info.height) : Json();
  line["paletteSize"] = ok ? Json(info.paletteSize) : Json();
  line["pixelBytes"] = ok ? Json(info.pixelBytes) : Json();
  const bool offsets = StoppedInStream(result.status);
  line["inputOffset"] = offsets ? Json(result.decode.inputOffset) : Json();
  line["outputOffset"] = offsets ? Json(result.decode.outputOffset) : Json();
  line["recoveredPixels"] = info.recovered ? Json(info.recovered->recoveredPixels) : Json();
  // The replacing handler keeps dump from throwing on the bytes that
  // "pathBytes" carries exactly.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Encodes with padding, four digits for every group of up to three bytes; empty input gives an
// empty string.
std::string Base64(const std::string& bytes) {
  std::string encoded;
  // The group count is rounded up: 4 bytes make 2 groups, so 8 digits.
  encoded.reserve((bytes.size() + kBase64Group - 1) / kBase64Group * 4);
  for (std::size_t at = 0; at < bytes.size(); at += kBase64Group) {
    const std::size_t taken = std::min(kBase64Group, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < kBase64Group; ++i) {
      // The cast keeps a byte above 0x7F from being sign-extended over its neighbours in the
      // group. Bytes past the end count as zero.
      const auto byte = i < taken ? static_cast<unsigned char>(bytes[at + i]) : 0u;
      group = group << 8 | byte;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // A group of n bytes fills n + 1 digits and pads the rest: the single byte 0x4D makes the
      // group 0x4D0000, whose first two digits are 19 and 16, giving "TQ==".
      encoded += i <= taken ? kBase64Digits[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return encoded;
}

}  // namespace kvz
